// `validator check` as an operator meets it: the built binary, a private
// configuration directory, a fake transfer server over TLS, and the lines it
// prints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_package_server.h"
#include "fakes/fake_transfer_server.h"
#include "fakes/tls.h"
#include "obfuscation/obfuscation.h"
#include "package/testing/keys.h"
#include "process.h"

namespace validator::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the built binary's check command against fake transfer and package servers and compares its
// standard output, exit status and the servers' counters with what each configuration should give.
// SetUp makes the certificate, the keys and both servers; Check then writes one set of files into
// a fresh directory and runs the binary there. Fill turns placeholders into the paths and ports of
// the present test, in the configuration as well as in the expected lines. Since @DIR@ stands for
// the directory of the last Check, expected lines must be filled after Check has run. The two
// table-driven tests share one pair of servers across their rows.
constexpr const char* kUser = "validator";
constexpr const char* kPassword = "s3cret";
constexpr const char* kValidatorId = "check-test";

// A configuration that is right in every respect; each broken case changes
// one thing in it.
class CheckTest : public ::testing::Test {
 protected:
  // The order matters: the certificate must exist before the transfer server's options take it,
  // and the client's key pair before the package server is given its public half. The fatal
  // assertions end SetUp at the first step that fails, and the test body is then not run.
  void SetUp() override {
    auto tls = fakes::MakeSelfSignedCertificate(tlsDir_.path());
    ASSERT_TRUE(tls.ok()) << tls.error().Message();
    fakes::FakeTransferServerOptions options;
    options.tls = *tls;
    options.user = kUser;
    options.password = kPassword;
    options.validatorId = kValidatorId;
    server_ = std::make_unique<fakes::FakeTransferServer>(options);
    // Start's result converts to true when the server could not start, hence ASSERT_FALSE for
    // success.
    ASSERT_FALSE(server_->Start());
    // A file that awaits validation: the check must not take it.
    server_->AddFile({.fileId = "f1", .path = "/in/a.txt", .sessionUuid = "s1", .size = 10});

    // The package server knows the client's key; "stranger" is a key it does
    // not know, "ec" one of a kind that cannot sign the assertion.
    ASSERT_TRUE(package::testing::MakeRsaKeyPair(keyDir_.path(), "client"));
    ASSERT_TRUE(package::testing::MakeRsaKeyPair(keyDir_.path(), "stranger"));
    ASSERT_TRUE(package::testing::Shell(keyDir_.path(), "openssl genpkey -algorithm EC -pkeyopt "
                                                        "ec_paramgen_curve:P-256 -out ec.pem"));
    fakes::FakePackageServerOptions packageOptions;
    // Only the public half of "client" is handed over, so an assertion signed with stranger.pem is
    // well signed but matches nothing the server knows.
    packageOptions.publicKeyPem = ReadFile(keyDir_ / "client.pub.pem");
    packageServer_ = std::make_unique<fakes::FakePackageServer>(packageOptions);
    ASSERT_FALSE(packageServer_->Start());
    packageServer_->AddFile({.id = "p1", .path = "/in/p.txt", .fileName = "p.txt", .packageId = "pk1", .size = 3});

    // A port where nothing listens: a server started and stopped again.
    fakes::FakeTransferServer gone;
    ASSERT_FALSE(gone.Start());
    // The port is read while the server still runs; Stop then frees it, and a connection to it is
    // refused instead of answered.
    closedPort_ = gone.Port();
    gone.Stop();
  }

  // `text` with its placeholders filled in: @DIR@ the configuration directory,
  // @CERT@ the transfer fake's certificate, @URL@ its base URL, @PKG@ the
  // package fake's base URL, @KEYS@ the directory of the key files, @CLOSED@
  // the port where nothing listens.
  std::string Fill(std::string text) const {
    // conf_ is dereferenced here and is null until the first Check, so calling Fill earlier in a
    // test would crash. The table is built anew on each call because @DIR@ changes with every
    // Check.
    const std::map<std::string, std::string> values = {{"@DIR@", conf_->path()},
                                                       {"@CERT@", tlsDir_ / "server.crt"},
                                                       {"@URL@", server_->BaseUrl()},
                                                       {"@PKG@", packageServer_->BaseUrl()},
                                                       {"@KEYS@", keyDir_.path()},
                                                       {"@CLOSED@", std::to_string(closedPort_)}};
    for (const auto& [placeholder, value] : values) {
      // The search resumes behind the inserted value, so a value that held its own placeholder
      // could not loop forever. With "a@DIR@/b" and the value "/tmp/x", the match is at 1, the
      // text becomes "a/tmp/x/b", and the search goes on at 1 + 6 = 7, the slash before "b".
      for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
        text.replace(at, placeholder.size(), value);
        at += value.size();
      }
    }
    return text;
  }

  // Lines 1 to 6 of the main file; a case's extra lines start at line 7.
  static constexpr const char* kMainFile =
      "DropwellFileProcessingEnabled: false\n"
      "Dropwell: false\n"
      "LuaFilePath: @DIR@/policy.lua\n"
      "ValidatorID: check-test\n"
      "RootCertificatePaths:\n"
      "- @CERT@\n";
  // The same for package-server mode; a case's extra lines start at line 6.
  static constexpr const char* kPackageMainFile =
      "LuaFilePath: @DIR@/policy.lua\n"
      "ValidatorID: check-test\n"
      "DropwellURL: @PKG@\n"
      "DropwellAPIClientID: validator-client\n"
      "DropwellAPIClientPrivateKeyFile: @KEYS@/client.pem\n";
  static constexpr const char* kServerFile =
      "Servers:\n"
      "- ID: 7\n"
      "  Name: fake\n"
      "  URL: @URL@\n"
      "  User: validator\n"
      "  Pass: s3cret\n";
  static constexpr const char* kScript = "update_status(\"ok\", env.Size)\n";

  // The defaults make a good transfer-server setup, so a row names just the members it changes.
  // Setting servers or main replaces the whole file, while mainExtra keeps the main file and adds
  // to its end.
  struct Files {
    std::string main = kMainFile;
    std::string mainExtra;  // appended to the main file
    std::string servers = kServerFile;
    std::string script = kScript;
    std::map<std::string, std::string> more;  // further files by name
  };

  // Runs the check in a fresh configuration directory holding `files`, with
  // `env` (placeholders filled in).
  ProcessResult Check(const Files& files, std::map<std::string, std::string> env = {}) {
    // This comes before the Fill calls below, which read the new directory's path. The assignment
    // also destroys the previous TempDir, so nothing from an earlier row can be picked up by this
    // one.
    conf_ = std::make_unique<TempDir>();
    conf_->Write("validator.yaml", Fill(files.main + files.mainExtra));
    conf_->Write("node_servers.yaml", Fill(files.servers));
    // The script is written as it stands, without Fill; a placeholder in it would reach the Lua
    // compiler literally.
    conf_->Write("policy.lua", files.script);
    for (const auto& [name, content] : files.more) conf_->Write(name, Fill(content));
    ProcessOptions options;
    options.env = std::move(env);
    // Values are filled in place through the reference; the variable names are left alone. It has
    // to wait until conf_ is set, since rows point variables at files under @DIR@.
    for (auto& [name, value] : options.env) value = Fill(value);
    // Assigned after the row's own variables are in, so the binary reads the directory just
    // written even if a row sets this variable too.
    options.env["VALIDATOR_CONFIG_PATH"] = conf_->path();
    options.cwd = conf_->path();
    return RunValidator({"check"}, options);
  }

  // getline drops the line breaks, and a break at the very end yields no empty extra line. The
  // last element is therefore the last line printed, which the summary checks rely on. Empty text
  // gives an empty vector.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Members are destroyed in reverse order, so both servers go before the directories that hold
  // the certificate and the keys.
  TempDir tlsDir_;
  TempDir keyDir_;
  std::unique_ptr<fakes::FakePackageServer> packageServer_;
  std::unique_ptr<TempDir> conf_;  // of the last Check
  std::unique_ptr<fakes::FakeTransferServer> server_;
  int closedPort_ = 0;
};

TEST_F(CheckTest, AGoodConfigurationPassesWithoutTakingAFile) {
  // Check runs first so that the Fill calls in the expected list name the directory it made.
  ProcessResult r = Check({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The whole output is compared, so an additional line, a missing one or a changed order fails
  // the test.
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                              Fill("OK @DIR@/validator.yaml: read as the main configuration file"),
                              Fill("OK @DIR@/policy.lua: script compiles"),
                              Fill("OK @DIR@/node_servers.yaml: read as the server file"),
                              Fill("OK @DIR@/node_servers.yaml:2: server 0 \"fake\" (@URL@) answers the poll"),
                              "check: 0 errors, 0 warnings",
                          }));
  // The one poll shows that the server was really asked, and the zero beside it that the waiting
  // file f1 stayed there: a poll by the check must not claim work.
  const auto stats = server_->GetStats();
  EXPECT_EQ(stats.pollRequests, 1u);
  EXPECT_EQ(stats.filesHandedOut, 0u);
  EXPECT_EQ(stats.updateRequests, 0u);
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(kPassword)));
}

TEST_F(CheckTest, AGoodPackageServerConfigurationPassesWithoutTakingAFile) {
  ProcessResult r = Check({.main = kPackageMainFile});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                              Fill("OK @DIR@/validator.yaml: read as the main configuration file"),
                              Fill("OK @DIR@/policy.lua: script compiles"),
                              Fill("OK @DIR@/validator.yaml:3: package server answers its ping at "
                                   "@PKG@/kedra/dropwell/api/v5/configuration/ping"),
                              Fill("OK @DIR@/validator.yaml:5: RSA key signs an assertion"),
                              Fill("OK @DIR@/validator.yaml:3: package server issues a token to client "
                                   "\"validator-client\""),
                              "check: 0 errors, 0 warnings",
                          }));
  const auto stats = packageServer_->GetStats();
  // One token proves that the signed assertion was accepted. No listing and no report means that
  // the check stopped before it touched the waiting file p1.
  EXPECT_EQ(stats.tokensIssued, 1u);
  EXPECT_EQ(stats.listings, 0u);
  EXPECT_EQ(stats.reports, 0u);
}

// Each broken configuration is named by one line, and the check fails (a
// fault that is only a warning does not fail it).
TEST_F(CheckTest, EachFaultIsSaidOnItsOwnLine) {
  // Only the start of a line is given because several messages end in text from a parser, the
  // system or the TLS library. The members are filled by position, so a row that sets status must
  // also write an env, if only an empty one.
  struct Case {
    std::string name;
    Files files;
    std::string line;  // a line of the output starts with it (after Fill)
    std::map<std::string, std::string> env = {};
    int status = 1;  // 0 for a fault that is only a warning
  };
  // Five lines with a User and no password. Alone it is the row for the missing password; with a
  // wrong Pass appended it becomes the row for refused credentials.
  const std::string badServer = "Servers:\n- ID: 0\n  Name: fake\n  URL: @URL@\n  User: validator\n";
  const std::vector<Case> cases = {
      {"YAML syntax error", {.mainExtra = "MaxRoutines: [5\n"}, "ERROR @DIR@/validator.yaml:8:1: cannot be parsed: "},
      {"a JSON file shadows the YAML file",
       {.more = {{"validator.json", "{\"DropwellFileProcessingEnabled\": false}"}}},
       "ERROR @DIR@/validator.yaml: never read: @DIR@/validator.json comes first"},
      {"typo in a key",
       {.mainExtra = "MaxRoutine: 3\n"},
       "ERROR @DIR@/validator.yaml:7: unknown key 'MaxRoutine' (did you mean 'MaxRoutines'?)"},
      {"typo in a server key",
       {.servers = std::string(kServerFile) + "  Passwd: x\n"},
       "ERROR @DIR@/node_servers.yaml:7: Servers[0]: unknown key 'Passwd' (did you mean 'Pass'?)"},
      {"MaxRoutines 0",
       {.mainExtra = "MaxRoutines: 0\n"},
       "ERROR @DIR@/validator.yaml:7: MaxRoutines is 0; it should be at least 1"},
      {"MaxRoutines 0 from the environment", {}, "ERROR KEDRA_MAXROUTINES: MaxRoutines is 0", {{"KEDRA_MAXROUTINES", "0"}}},
      {"a number that is not one",
       {.mainExtra = "MaxRoutines: seven\n"},
       "ERROR @DIR@/validator.yaml:7: MaxRoutines: cannot parse 'seven' as int"},
      {"negative FileWait", {.mainExtra = "FileWait: -30\n"}, "ERROR @DIR@/validator.yaml:7: FileWait is -30"},
      {"MaxRoutines beyond its bound",
       {.mainExtra = "MaxRoutines: 99999999999\n"},
       "ERROR @DIR@/validator.yaml:7: MaxRoutines is 99999999999; it should be at most 4096"},
      {"negative ScriptTimeout",
       {.mainExtra = "ScriptTimeout: -1\n"},
       "ERROR @DIR@/validator.yaml:7: ScriptTimeout is -1; it should be at least 0"},
      {"negative StopGrace", {}, "ERROR KEDRA_STOPGRACE: StopGrace is -1; it should be at least 0",
       {{"KEDRA_STOPGRACE", "-1"}}},
      {"negative ScriptMemoryLimit",
       {.mainExtra = "ScriptMemoryLimit: -5\n"},
       "ERROR @DIR@/validator.yaml:7: ScriptMemoryLimit is -5; it should be at least 0"},
      {"metrics address on every interface",
       {.mainExtra = "MetricsAddress: \":9464\"\n"},
       "ERROR @DIR@/validator.yaml:7: metrics address \":9464\": no host; name the interface to listen on"},
      {"health window of 0",
       {.mainExtra = "HealthWindow: 0\n"},
       "WARNING @DIR@/validator.yaml:7: HealthWindow is 0; it should be at least 1: the window is taken as 1 second",
       {},
       0},
      {"negative bound of undelivered verdicts",
       {.mainExtra = "MaxUndelivered: -5\n"},
       "WARNING @DIR@/validator.yaml:7: MaxUndelivered is -5; it should be at least 0: the bound is taken as 0: "
       "max(10 x UpdateBatchSize, 1000) verdicts",
       {},
       0},
      {"report window of 0 from the environment",
       {},
       "WARNING KEDRA_REPORTWINDOW: ReportWindow is 0; it should be at least 1: package-server mode: a verdict "
       "waits until its batch is full or the run stops",
       {{"KEDRA_REPORTWINDOW", "0"}},
       0},
      {"log format neither text nor json",
       {.mainExtra = "LogConfigFormat: JSON\n"},
       "ERROR @DIR@/validator.yaml:7: LogConfigFormat \"JSON\" is neither \"text\" nor \"json\""},
      {"unreadable script",
       {.mainExtra = "LuaFilePath: @DIR@/missing.lua\n"},
       "ERROR @DIR@/validator.yaml:7: script cannot be read: open @DIR@/missing.lua: "},
      {"script with a syntax error",
       {.script = "local size = env.Size\nif size > then\n"},
       "ERROR @DIR@/policy.lua:2: script does not compile: unexpected symbol near 'then'"},
      {"server that does not answer",
       {.servers = "Servers:\n- Name: fake\n  URL: https://127.0.0.1:@CLOSED@\n  User: validator\n  Pass: s3cret\n"},
       "ERROR @DIR@/node_servers.yaml:2: server 0 \"fake\" (https://127.0.0.1:@CLOSED@) does not accept the poll: "},
      {"bad credentials",
       {.servers = badServer + "  Pass: wrong\n"},
       "ERROR @DIR@/node_servers.yaml:2: server 0 \"fake\" (@URL@) does not accept the poll: 401 Unauthorized"},
      {"a validator the server does not know",
       {.mainExtra = "ValidatorID: somebody-else\n"},
       "ERROR @DIR@/node_servers.yaml:2: server 0 \"fake\" (@URL@) does not accept the poll: 403 Forbidden"},
      {"User without a password",
       {.servers = badServer},
       "ERROR @DIR@/node_servers.yaml:2: server 0 \"fake\" (@URL@): User is set but none of Pass, ObfuscatedPass and "
       "PassFile"},
      {"URL without a scheme",
       {.servers = "Servers:\n- Name: fake\n  URL: 127.0.0.1:8443\n"},
       "ERROR @DIR@/node_servers.yaml:2: server 0 \"fake\" (127.0.0.1:8443): URL does not parse: "},
      {"TLS not trusted", {.mainExtra = "RootCertificatePaths: []\n"}, "ERROR @DIR@/node_servers.yaml:2: server 0"},
      {"no server at all", {.servers = "Servers: []\n"}, "ERROR @DIR@/node_servers.yaml:1: no transfer server is configured"},
      {"a key that cannot sign",
       {.main = kPackageMainFile, .mainExtra = "DropwellAPIClientPrivateKeyFile: @KEYS@/ec.pem\n"},
       "ERROR @DIR@/validator.yaml:6: key file holds no key that can sign: "},
      {"a key the package server does not know",
       {.main = kPackageMainFile, .mainExtra = "DropwellAPIClientPrivateKeyFile: @KEYS@/stranger.pem\n"},
       "ERROR @DIR@/validator.yaml:3: package server refuses a token to client \"validator-client\": "},
      {"a package server that does not answer",
       {.main = kPackageMainFile, .mainExtra = "DropwellURL: http://127.0.0.1:@CLOSED@\n"},
       "ERROR @DIR@/validator.yaml:6: package server does not answer its ping at http://127.0.0.1:@CLOSED@/"},
      {"transfer-server mode waiting for a package server that is not there",
       {.mainExtra = "Dropwell: true\nDropwellURL: http://127.0.0.1:@CLOSED@\n"},
       "WARNING @DIR@/validator.yaml:7: Dropwell is true, so every start first waits for the package server's ping",
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = Check(c.files, c.env);

    EXPECT_EQ(r.status, c.status) << r.out;
    // Filled only now, after this row's Check, so that @DIR@ is the directory that the output
    // names.
    const std::string want = Fill(c.line);
    const auto lines = Lines(r.out);
    // rfind with position 0 can match nowhere but at the start, which makes it a starts-with test
    // without a scan of the whole line.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(want, 0) == 0; }))
        << "want a line starting with: " << want << "\ngot:\n"
        << r.out;
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    // The regular expression must match the whole line. A row with status 0 still needs at least
    // one warning, so a fault that went unnoticed cannot pass; a failing row needs at least one
    // error.
    EXPECT_THAT(lines.back(), ::testing::MatchesRegex(c.status == 0 ? "check: 0 errors, [1-9][0-9]* warnings?"
                                                                     : "check: [1-9][0-9]* errors?, [0-9]+ warnings?"));
  }
  // The counters have run through all rows, so one check at the end covers every configuration
  // above, the failing ones included.
  EXPECT_EQ(server_->GetStats().filesHandedOut, 0u);
  EXPECT_EQ(packageServer_->GetStats().filesHandedOut, 0u);
}

// Secrets handed over as files are read as a run reads them: said where
// they come from, or which setting's file cannot be read, and never shown.
TEST_F(CheckTest, SecretsFromFiles) {
  constexpr const char* kKey = "0f0e0d0c-0b0a-4908-8706-050403020100";
  const std::string withoutPass = "Servers:\n- ID: 0\n  Name: fake\n  URL: @URL@\n  User: validator\n";
  const std::string server = "@DIR@/node_servers.yaml:2: server 0 \"fake\" (@URL@)";
  // The FIFO has no writer, so a plain open for reading would block; the rows that use it expect a
  // refusal instead. It lives in keyDir_ because that directory stays for the whole test, while
  // each Check replaces the configuration directory.
  ASSERT_EQ(::mkfifo((keyDir_ / "pass.fifo").c_str(), 0600), 0);
  std::string userUrl = server_->BaseUrl();
  std::string maskedUrl = userUrl;
  userUrl.insert(userUrl.find("://") + 3, std::string(kUser) + ":" + kPassword + "@");
  maskedUrl.insert(maskedUrl.find("://") + 3, std::string(kUser) + ":xxxxx@");
  struct Case {
    std::string name;
    Files files;
    std::map<std::string, std::string> env;
    std::vector<std::string> lines;  // lines of the output, each from its start (after Fill)
    int status;
  };
  // A relative PassFile is looked up in CREDENTIALS_DIRECTORY, and the error for a missing one
  // names the resolved path. A final line break, LF or CRLF, must not count as part of the
  // password, or the poll would be refused. The large file has 100000 bytes against a bound of
  // 65536. Rows with a warning still end with status 0.
  const std::vector<Case> cases = {
      {"PassFile with a final line break",
       {.servers = withoutPass + "  PassFile: @DIR@/fake.pass\n", .more = {{"fake.pass", "s3cret\n"}}},
       {},
       {"OK " + server + ": password read from PassFile @DIR@/fake.pass", "OK " + server + " answers the poll"},
       0},
      {"relative PassFile in the credentials directory, CRLF",
       {.servers = withoutPass + "  PassFile: fake.pass\n", .more = {{"creds/fake.pass", "s3cret\r\n"}}},
       {{"CREDENTIALS_DIRECTORY", "@DIR@/creds"}},
       {"OK " + server + ": password read from PassFile @DIR@/creds/fake.pass", "OK " + server + " answers the poll"},
       0},
      {"PassFile over a stale Pass",
       {.servers = withoutPass + "  Pass: wrong\n  PassFile: @DIR@/fake.pass\n", .more = {{"fake.pass", "s3cret"}}},
       {},
       {"WARNING " + server + ": PassFile and Pass are set: PassFile is used", "OK " + server + " answers the poll"},
       0},
      {"missing PassFile",
       {.servers = withoutPass + "  PassFile: gone.pass\n"},
       {{"CREDENTIALS_DIRECTORY", "@DIR@/creds"}},
       {"ERROR " + server + ": PassFile cannot be read: open @DIR@/creds/gone.pass: No such file or directory"},
       1},
      {"PassFile that is a FIFO",
       {.servers = withoutPass + "  PassFile: @KEYS@/pass.fifo\n"},
       {},
       {"ERROR " + server + ": PassFile cannot be read: read @KEYS@/pass.fifo: not a regular file"},
       1},
      {"PassFile over 64 KiB",
       {.servers = withoutPass + "  PassFile: @DIR@/big.pass\n", .more = {{"big.pass", std::string(100000, 'x')}}},
       {},
       {"ERROR " + server + ": PassFile cannot be read: read @DIR@/big.pass: larger than 65536 bytes"},
       1},
      {"PassFile that others can read",
       {.servers = withoutPass + "  PassFile: @DIR@/fake.pass\n", .more = {{"fake.pass", "s3cret"}}},
       {},
       {"WARNING " + server + ": @DIR@/fake.pass can be read by group or others (mode 0644): chmod 600 keeps it to "
                              "its owner",
        "OK " + server + " answers the poll"},
       0},
      {"credentials in the URL",
       {.servers = "Servers:\n- ID: 0\n  Name: fake\n  URL: " + userUrl + "\n"},
       {},
       {"OK @DIR@/node_servers.yaml:2: server 0 \"fake\" (" + maskedUrl +
            "): no User and no password: requests carry the user and password written in the URL",
        "OK @DIR@/node_servers.yaml:2: server 0 \"fake\" (" + maskedUrl + ") answers the poll"},
       0},
      {"a secret variable's file that is a FIFO",
       {},
       {{"KEDRA_OBFUSCATIONKEY_FILE", "@KEYS@/pass.fifo"}},
       {"ERROR KEDRA_OBFUSCATIONKEY_FILE: ObfuscationKey cannot be read: read @KEYS@/pass.fifo: not a regular file"},
       1},
      {"the obfuscation key from a file",
       {.servers = withoutPass + "  ObfuscatedPass: \"" + obfuscation::ObfuscatePassword(kPassword, kKey) + "\"\n",
        .more = {{"key", std::string(kKey) + "\n"}}},
       {{"KEDRA_OBFUSCATIONKEY_FILE", "@DIR@/key"}},
       {"OK KEDRA_OBFUSCATIONKEY_FILE: ObfuscationKey read from @DIR@/key", "OK " + server + " answers the poll"},
       0},
      {"a proxy file that cannot be read",
       {},
       {{"KEDRA_PROXY_FILE", "@DIR@/gone"}},
       {"ERROR KEDRA_PROXY_FILE: Proxy cannot be read: open @DIR@/gone: No such file or directory"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = Check(c.files, c.env);
    EXPECT_EQ(r.status, c.status) << r.out;
    const auto lines = Lines(r.out);
    // Each expected line is searched for on its own; their order and further lines in between are
    // not checked.
    for (const std::string& line : c.lines) {
      const std::string want = Fill(line);
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(want, 0) == 0; }))
          << "want a line starting with: " << want << "\ngot:\n"
          << r.out;
    }
    // Checked for each row and on both streams, so error messages are covered as well as the lines
    // for a good configuration.
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kPassword)));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kKey)));
  }
}

}  // namespace
}  // namespace validator::testing
