// The examples of README.md, docs/ and bench/RESULTS.md, and the sample
// configurations and policies of examples/, run the way an operator would run
// them: a page that stops telling the truth fails here. The info string of a
// fenced block says what it is (docs/architecture.md has the table).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_package_server.h"
#include "fakes/fake_transfer_server.h"
#include "package/testing/keys.h"
#include "doc_blocks.h"
#include "process.h"

namespace validator::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string& kSource = kSourceDir;
using Block = DocBlock;

std::string Where(const Block& b) { return b.page + ":" + std::to_string(b.line) + " (" + b.info + ")"; }

std::vector<std::string> Pages() {
  std::vector<std::string> pages = {"README.md", "bench/RESULTS.md"};
  std::vector<std::string> docs;
  for (const auto& entry : std::filesystem::directory_iterator(kSource + "/docs")) {
    if (entry.path().extension() == ".md") docs.push_back("docs/" + entry.path().filename().string());
  }
  std::sort(docs.begin(), docs.end());
  pages.insert(pages.end(), docs.begin(), docs.end());
  return pages;
}

std::vector<Block> AllBlocks(const std::string& info) {
  std::vector<Block> found;
  for (const std::string& page : Pages()) {
    for (Block& b : DocBlocks(page, info)) {
      found.push_back(std::move(b));
    }
  }
  return found;
}

// The lines of `text` that begin with one of `severities` and name `file`.
std::vector<std::string> FindingsAbout(const std::string& text, const std::string& file,
                                       const std::vector<std::string>& severities) {
  std::vector<std::string> found;
  for (const std::string& line : SplitLines(text)) {
    for (const std::string& severity : severities) {
      if (line.rfind(severity + " " + file, 0) == 0) found.push_back(line);
    }
  }
  return found;
}

// The options of a command that reads its configuration from `dir` (which
// need not exist: then the defaults apply).
ProcessOptions ConfigIn(const std::string& dir) {
  ProcessOptions options;
  options.env["VALIDATOR_CONFIG_PATH"] = dir;
  return options;
}

TEST(DocsExamples, EveryBlockSaysWhatItIs) {
  const std::set<std::string> kinds = {"lua",  "lua fragment", "yaml", "yaml servers", "yaml foreign", "ini systemd-unit",
                                       "logrotate", "json", "sh", "text"};
  std::size_t blocks = 0;
  for (const std::string& page : Pages()) {
    for (const Block& b : DocBlocks(page)) {
      ++blocks;
      EXPECT_TRUE(kinds.count(b.info)) << Where(b) << ": give the block one of the kinds of docs/architecture.md";
    }
  }
  EXPECT_GT(blocks, 0u) << "no page read from " << kSource;
}

// A whole policy, run once by test-script on a small file: it reports a
// verdict and raises no script error.
TEST(DocsExamples, WholePoliciesJudgeASmallFile) {
  const std::vector<Block> policies = AllBlocks("lua");
  ASSERT_FALSE(policies.empty());
  for (const Block& b : policies) {
    TempDir dir;
    const std::string script = dir.Write("policy.lua", b.text);
    const std::string file = dir.Write("sample.txt", "a small file to judge\n");
    ProcessOptions options = ConfigIn(dir / "config");
    const ProcessResult r = RunValidator({"test-script", "-f", script, "-t", file}, options);
    EXPECT_EQ(r.status, 0) << Where(b) << "\n" << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Status: ")) << Where(b) << "\n" << r.out << r.err;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("Lua error"))) << Where(b);
  }
}

// A fragment needs what a page leaves out (a scanner, a database, a
// variable), so it is compiled as the workers compile a script, not run.
TEST(DocsExamples, FragmentsCompile) {
  const std::vector<Block> fragments = AllBlocks("lua fragment");
  ASSERT_FALSE(fragments.empty());
  for (const Block& b : fragments) {
    TempDir dir;
    const std::string script = dir.Write("fragment.lua", b.text);
    dir.Write("config/validator.yaml", "DropwellFileProcessingEnabled: false\nDropwell: false\nLuaFilePath: " +
                                           script + "\n");
    dir.Write("config/node_servers.yaml", "Servers: []\n");
    ProcessOptions options = ConfigIn(dir / "config");
    const ProcessResult r = RunValidator({"check"}, options);
    EXPECT_THAT(FindingsAbout(r.out, script, {"OK"}), ::testing::SizeIs(1)) << Where(b) << "\n" << r.out << r.err;
    EXPECT_THAT(FindingsAbout(r.out, script, {"ERROR", "WARNING"}), ::testing::IsEmpty())
        << Where(b) << "\n" << b.text;
  }
}

// Configuration blocks, read by `validator check` from a directory of their
// own: nothing it says about the file may be an error or a warning. What the
// file names lies on another machine (the script and key files, the servers),
// so the findings about those are left out: only the keys and their values
// are the block's own.
TEST(DocsExamples, ConfigurationsAreReadWithoutComplaint) {
  struct Case {
    std::string info;
    std::string file;       // the block's name in the configuration directory
    std::string otherFile;  // what the directory holds beside it
    std::string otherText;
  };
  const Case cases[] = {
      {"yaml", "validator.yaml", "node_servers.yaml", "Servers: []\n"},
      {"yaml servers", "node_servers.yaml", "validator.yaml",
       "DropwellFileProcessingEnabled: false\nDropwell: false\n"},
  };
  for (const Case& c : cases) {
    const std::vector<Block> blocks = AllBlocks(c.info);
    ASSERT_FALSE(blocks.empty()) << c.info;
    for (const Block& b : blocks) {
      TempDir dir;
      const std::string file = dir.Write("config/" + c.file, b.text);
      dir.Write("config/" + c.otherFile, c.otherText);
      ProcessOptions options = ConfigIn(dir / "config");
      const ProcessResult r = RunValidator({"check"}, options);
      EXPECT_THAT(FindingsAbout(r.out, file + ": read as", {"OK"}), ::testing::SizeIs(1))
          << Where(b) << "\n" << r.out << r.err;
      std::vector<std::string> complaints;
      for (const std::string& line : FindingsAbout(r.out, file, {"ERROR", "WARNING"})) {
        const bool elsewhere = line.find(" cannot be read: open ") != std::string::npos ||
                               line.find("does not accept the poll: ") != std::string::npos ||
                               line.find("does not answer its ping at ") != std::string::npos;
        if (!elsewhere) complaints.push_back(line);
      }
      EXPECT_THAT(complaints, ::testing::IsEmpty()) << Where(b) << "\n" << b.text;
    }
  }
}

// The unit file shown is the one `validator install` writes for the
// executable of its ExecStart line.
TEST(DocsExamples, TheUnitFileIsTheOneInstallWrites) {
  const std::vector<Block> units = AllBlocks("ini systemd-unit");
  ASSERT_FALSE(units.empty());
  for (const Block& b : units) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(b.text, m, std::regex("ExecStart=\"([^\"]+)\""))) << Where(b);
    const ProcessResult r = RunProcess({SYSTEMD_UNIT_BINARY, m[1].str()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(b.text, r.out) << Where(b);
  }
}

// GitHub's anchor of a heading: lower case, punctuation but '-' and '_'
// dropped, blanks as '-'.
std::string Anchor(const std::string& heading) {
  std::string anchor;
  for (unsigned char c : heading) {
    if (std::isalnum(c) || c == '-' || c == '_') {
      anchor += static_cast<char>(std::tolower(c));
    } else if (c == ' ') {
      anchor += '-';
    } else if (c >= 0x80) {
      anchor += static_cast<char>(c);
    }
  }
  return anchor;
}

std::set<std::string> Anchors(const std::string& path) {
  std::set<std::string> anchors;
  bool inBlock = false;
  for (const std::string& line : SplitLines(ReadFile(path))) {
    if (TrimBlanks(line).rfind("```", 0) == 0) inBlock = !inBlock;
    if (inBlock || line.rfind('#', 0) != 0) continue;
    anchors.insert(Anchor(TrimBlanks(line.substr(line.find_first_not_of('#')))));
  }
  return anchors;
}

// Every link between the pages reaches a file, and a heading where it names
// one.
TEST(DocsExamples, LinksReachTheirTarget) {
  const std::regex link(R"(\]\(([^)\s]+)\))");
  for (const std::string& page : Pages()) {
    const std::filesystem::path base = std::filesystem::path(kSource) / page;
    const std::string text = ReadFile(base.string());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it) {
      const std::string target = (*it)[1].str();
      if (target.find("://") != std::string::npos) continue;
      const auto hash = target.find('#');
      const std::string file = target.substr(0, hash);
      const std::filesystem::path path = file.empty() ? base : base.parent_path() / file;
      ASSERT_TRUE(std::filesystem::exists(path)) << page << ": " << target;
      if (hash == std::string::npos) continue;
      EXPECT_TRUE(Anchors(path.string()).count(target.substr(hash + 1))) << page << ": " << target;
    }
  }
}

// The configuration reference lists every setting a run has, with its
// environment variable and its default, and nothing else.
TEST(DocsExamples, TheReferenceListsEverySettingWithItsDefault) {
  // The settings as a run sees them, from the "All Settings" debug line
  // (lower-case names; Debug and ValidatorID are the ones set here).
  TempDir dir;
  ProcessOptions options = ConfigIn(dir / "config");
  options.env["KEDRA_VALIDATORID"] = "the-host";
  const ProcessResult r = RunValidator({"version", "-d"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string opening = "All Settings:map[";
  const auto from = r.err.find(opening);
  ASSERT_NE(from, std::string::npos) << r.err;
  const auto to = r.err.find("]\"", from);
  ASSERT_NE(to, std::string::npos) << r.err;
  const std::string line = r.err.substr(from + opening.size(), to - from - opening.size());
  std::map<std::string, std::string> settings;
  std::istringstream fields(line);
  for (std::string field; fields >> field;) {
    const auto colon = field.find(':');
    settings[field.substr(0, colon)] = field.substr(colon + 1);
  }
  ASSERT_TRUE(settings.count("maxroutines")) << line;

  // The rows of the main file's table: | `Key` | type | default | `KEDRA_KEY` | flag |
  std::map<std::string, std::pair<std::string, std::string>> documented;  // key -> default, variable
  const std::string page = ReadFile(kSource + "/docs/operations.md");
  const auto at = page.find("### Main file");
  ASSERT_NE(at, std::string::npos);
  const std::string section = page.substr(at, page.find("\n#", at + 1) - at);
  const std::regex row(R"(\n\| `(\w+)` \| [^|]+ \| ([^|]+) \| `?(\w*)`? \|)");
  for (auto it = std::sregex_iterator(section.begin(), section.end(), row); it != std::sregex_iterator(); ++it) {
    documented[(*it)[1].str()] = {TrimBlanks((*it)[2].str()), (*it)[3].str()};
  }

  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  std::set<std::string> settingKeys, documentedKeys;
  for (const auto& [key, value] : settings) settingKeys.insert(key);
  for (const auto& [key, row] : documented) documentedKeys.insert(lower(key));
  EXPECT_EQ(documentedKeys, settingKeys);

  for (const auto& [key, row] : documented) {
    const auto& [defaultCell, variable] = row;
    std::string upper = key;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(variable, "KEDRA_" + upper) << key;
    if (!settings.count(lower(key)) || key == "Debug" || key == "ValidatorID") continue;
    // A default written as a value (a number, true, false, `text`) is the
    // value a run has when nothing is set; "empty" is an empty one; the rest
    // ("the host name") is prose.
    std::smatch m;
    const std::string& actual = settings.at(lower(key));
    if (std::regex_match(defaultCell, m, std::regex(R"((-?\d+|true|false)\b.*)")) ||
        std::regex_match(defaultCell, m, std::regex(R"(`([^`]*)`.*)"))) {
      EXPECT_EQ(m[1].str(), actual) << key << ": " << defaultCell;
    } else if (defaultCell.rfind("empty", 0) == 0) {
      EXPECT_TRUE(actual.empty() || actual == "[]") << key << " is " << actual;
    }
  }
}

// examples/record-verdicts.lua: each verdict is reported and recorded, and a
// database that cannot be written costs the record, not the verdict.
TEST(ExamplePolicies, RecordVerdictsKeepsEveryVerdictInSqlite) {
  TempDir dir;
  const std::string db = dir / "verdicts.db";
  struct Case {
    std::string name;
    std::string content;
    std::string status;
    std::string reason;
  };
  const Case cases[] = {
      {"report.txt", "twelve bytes", "ok", ""},
      {"empty.txt", "", "error", "empty.txt is empty"},
      {"large.bin", std::string(2000, 'x'), "error", "large.bin has 2000 bytes, more than the 1000 allowed"},
  };
  for (const Case& c : cases) {
    ProcessOptions options = ConfigIn(dir / "config");
    options.env["VALIDATOR_VERDICTS_DB"] = db;
    options.env["VALIDATOR_MAX_SIZE"] = "1000";
    const ProcessResult r = RunValidator(
        {"test-script", "-f", kSource + "/examples/record-verdicts.lua", "-t", dir.Write(c.name, c.content)}, options);
    EXPECT_EQ(r.status, c.status == "error" ? 1 : 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Status: " + c.status)) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("not recorded"))) << c.name;
  }

  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(handle, "SELECT path, size, status, coalesce(reason, '') FROM verdicts ORDER BY rowid",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  std::vector<std::string> rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int col = 0; col < 4; ++col) {
      row += (col ? "|" : "") + std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)));
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    expected.push_back(dir / c.name + "|" + std::to_string(c.content.size()) + "|" + c.status + "|" + c.reason);
  }
  EXPECT_EQ(rows, expected);

  // A directory that does not exist: the verdict still goes, the failure is logged.
  ProcessOptions options = ConfigIn(dir / "config");
  options.env["VALIDATOR_VERDICTS_DB"] = dir / "missing/verdicts.db";
  const ProcessResult r = RunValidator(
      {"test-script", "-f", kSource + "/examples/record-verdicts.lua", "-t", dir.Write("a.txt", "a")}, options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Status: ok"));
  EXPECT_THAT(r.out + r.err, HasSubstr("verdict not recorded in " + dir / "missing/verdicts.db"));
}

// The sample configurations of examples/ against the fake servers they are
// made for, checked by `validator check` from the top of the source tree (their
// relative paths start there). The port they name is the one the README's
// commands give the fake; here the fake takes a free one and the copy is
// pointed at it.
std::string WithPort(std::string text, const std::string& port, int actual) {
  const std::string replacement = std::to_string(actual);
  for (auto at = text.find(port); at != std::string::npos; at = text.find(port, at + replacement.size())) {
    text.replace(at, port.size(), replacement);
  }
  return text;
}

TEST(ExampleConfigurations, TheTransferServerOnesPassTheCheck) {
  fakes::FakeTransferServerOptions serverOptions;
  serverOptions.user = "validator";
  serverOptions.password = "demo";
  fakes::FakeTransferServer server(serverOptions);
  ASSERT_FALSE(server.Start());
  TempDir dir;
  dir.Write("config/validator.yaml", ReadFile(kSource + "/examples/validator.yaml"));
  const std::string servers = ReadFile(kSource + "/examples/node_servers.yaml");
  ASSERT_THAT(servers, HasSubstr("127.0.0.1:40001"));
  dir.Write("config/node_servers.yaml", WithPort(servers, "40001", server.Port()));
  ProcessOptions options = ConfigIn(dir / "config");
  options.cwd = kSource;
  const ProcessResult r = RunValidator({"check"}, options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(ExampleConfigurations, ThePackageServerOnePassesTheCheck) {
  TempDir keys;
  ASSERT_TRUE(package::testing::MakeRsaKeyPair(keys.path(), "client"));
  fakes::FakePackageServerOptions serverOptions;
  serverOptions.clientId = "demo-client";
  serverOptions.publicKeyPem = ReadFile(keys / "client.pub.pem");
  fakes::FakePackageServer server(serverOptions);
  ASSERT_FALSE(server.Start());
  TempDir dir;
  const std::string main = ReadFile(kSource + "/examples/package-server/validator.yaml");
  ASSERT_THAT(main, HasSubstr("http://127.0.0.1:40002"));
  dir.Write("config/validator.yaml", WithPort(main, "40002", server.Port()));
  ProcessOptions options = ConfigIn(dir / "config");
  options.cwd = kSource;
  // The README's commands write the key beside the example; here it is made
  // elsewhere, and the environment names it, as it would any key.
  options.env["KEDRA_DROPWELLAPICLIENTPRIVATEKEYFILE"] = keys / "client.pem";
  const ProcessResult r = RunValidator({"check"}, options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
}  // namespace validator::testing
