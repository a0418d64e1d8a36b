#include "config/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/test_support.h"

namespace validator::config {
namespace {

using LoaderTest = ConfigEnvTest;

// Which file wins: every candidate holds a different MaxRoutines, so the
// value read tells which file was used (0: none was).
TEST_F(LoaderTest, SearchOrder) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, MaxRoutines
    std::optional<std::string> configPath;                     // "@" stands for the temporary root
    std::vector<std::pair<std::string, std::string>> env;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"first directory wins", {{"config/validator.yaml", "1"}, {"bin/config/validator.yaml", "2"}}, std::nullopt, {}, 1},
      {"second directory when the first has none", {{"bin/config/validator.yml", "2"}}, std::nullopt, {}, 2},
      {"yaml before yml", {{"config/validator.yml", "1"}, {"config/validator.yaml", "2"}}, std::nullopt, {}, 2},
      {"json before yaml", {{"config/validator.yaml", "1"}, {"config/validator.json", "3"}}, std::nullopt, {}, 3},
      {"a directory named like the file is skipped", {{"config/validator.json/x", "1"}, {"config/validator.yaml", "2"}},
       std::nullopt, {}, 2},
      {"env path excludes the others", {{"config/validator.yaml", "1"}}, "@/etc", {}, 0},
      {"env path is searched", {{"config/validator.yaml", "1"}, {"etc/validator.yaml", "4"}}, "@/etc", {}, 4},
      {"env path with $HOME", {{"home/etc/validator.yaml", "5"}}, "$HOME/etc", {{"HOME", "@/home"}}, 5},
      {"env path with ${NAME} and a trailing slash", {{"site/validator.yaml", "6"}}, "${SITE}/", {{"SITE", "@/site"}}, 6},
      {"empty env path means the default directories", {{"config/validator.yaml", "1"}}, "", {}, 1},
      // The first file found is the file, even in a format we do not read.
      {"unsupported format still shadows later extensions", {{"config/validator.toml", "1"}, {"config/validator.yaml", "2"}},
       std::nullopt, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const auto withRoot = [&](std::string s) {
      if (auto at = s.find('@'); at != std::string::npos) s.replace(at, 1, root_);
      return s;
    };
    for (const auto& [path, value] : c.files) {
      if (path.ends_with("/x")) {
        WriteFile(path, "");
      } else if (path.ends_with(".json")) {
        WriteFile(path, "{\"MaxRoutines\": " + value + "}");
      } else {
        WriteFile(path, "MaxRoutines: " + value + "\n");
      }
    }
    if (c.configPath) {
      SetEnv("VALIDATOR_CONFIG_PATH", withRoot(*c.configPath));
    } else {
      ::unsetenv("VALIDATOR_CONFIG_PATH");
    }
    for (const auto& [name, value] : c.env) SetEnv(name, withRoot(value));

    Loader loader;
    loader.SetConfigName("validator");
    readConfigFile(loader);
    EXPECT_EQ(loader.GetInt64("MaxRoutines"), c.want);
  }
}

TEST_F(LoaderTest, RelativeEnvPathIsTakenFromTheWorkingDirectory) {
  WriteFile("etc/validator.yaml", "MaxRoutines: 9\n");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  SetEnv("VALIDATOR_CONFIG_PATH", "./bin/../etc");
  Loader loader;
  loader.SetConfigName("validator");
  readConfigFile(loader);
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(loader.ConfigPaths(), std::vector<std::string>{root_ + "/etc"});
  EXPECT_EQ(loader.GetInt64("MaxRoutines"), 9);
}

TEST_F(LoaderTest, DefaultSearchDirectoriesAreCleanedAndUnique) {
  ::unsetenv("VALIDATOR_CONFIG_PATH");
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"/srv/kedra/bin", {"/srv/kedra/config", "/srv/kedra/bin/config", "/opt/kedra/etc"}},
      // "/.." is "/", so both joins give /config.
      {"/", {"/config", "/opt/kedra/etc"}},
  };
  for (const auto& [exeDir, want] : cases) {
    SCOPED_TRACE(exeDir);
    SetExecutableDirForTesting(exeDir);
    Loader loader;
    for (const auto& dir : SearchDirectories()) loader.AddConfigPath(dir);
    EXPECT_EQ(loader.ConfigPaths(), want);
  }
}

TEST_F(LoaderTest, NotFoundNamesTheFileAndTheDirectories) {
  Loader loader;
  loader.SetConfigName("validator");
  loader.AddConfigPath(root_ + "/a");
  loader.AddConfigPath(root_ + "/a/./");  // the same directory
  loader.AddConfigPath(root_ + "/b \"q\"");
  EXPECT_EQ(loader.ReadInConfig().Message(),
            "Config File \"validator\" Not Found in \"[" + root_ + "/a " + root_ + "/b \\\"q\\\"]\"");
}

// The loader logs nothing (the start of a run says what it found); a file it
// cannot parse is kept as its read error and an "unreadable" finding with the
// parser's place, and the defaults apply meanwhile.
TEST_F(LoaderTest, ReadFailuresAreKeptAndDefaultsApply) {
  struct Case {
    std::string file, text, wantError;
    bool unreadable;  // a file was found but cannot be parsed
    int line, column;
  };
  const std::vector<Case> cases = {
      {"", "", "Config File ", false, 0, 0},
      {"validator.yaml", "MaxRoutines: [1\n", "While parsing config: yaml-cpp: error at line", true, 2, 1},
      {"validator.json", "{\"MaxRoutines\": }", "While parsing config: [json.exception.parse_error", true, 1, 17},
      {"validator.yaml", "- a list\n", "While parsing config: the top level is not a map of keys", true, 0, 0},
      {"validator.toml", "MaxRoutines = 1\n", "While parsing config: unsupported config format", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.text);
    TearDown();
    SetUp();
    if (!c.file.empty()) WriteFile("etc/" + c.file, c.text);
    testing::internal::CaptureStderr();
    const Loader loader = InitConfig();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_THAT(loader.ReadError().Message(), ::testing::StartsWith(c.wantError));
    EXPECT_EQ(loader.GetInt64("MaxRoutines"), 5);
    const auto unreadable = std::find_if(loader.Diagnostics().begin(), loader.Diagnostics().end(),
                                         [](const Diagnostic& d) { return d.unreadable; });
    ASSERT_EQ(unreadable != loader.Diagnostics().end(), c.unreadable);
    if (c.unreadable) {
      EXPECT_EQ(unreadable->line, c.line);
      EXPECT_EQ(unreadable->column, c.column);
    }
  }
}

// flag > KEDRA_<KEY> (set and not empty) > file > default, for any spelling
// of the key in the file.
TEST_F(LoaderTest, Precedence) {
  struct Case {
    std::string name;
    std::optional<std::string> file, env, flag;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"default", std::nullopt, std::nullopt, std::nullopt, 5},
      {"file", "MaxRoutines: 7", std::nullopt, std::nullopt, 7},
      {"file key in lower case", "maxroutines: 7", std::nullopt, std::nullopt, 7},
      {"file key in upper case", "MAXROUTINES: 7", std::nullopt, std::nullopt, 7},
      {"null in the file is absent", "MaxRoutines:", std::nullopt, std::nullopt, 5},
      {"env over file", "MaxRoutines: 7", "3", std::nullopt, 3},
      {"empty env is ignored", "MaxRoutines: 7", "", std::nullopt, 7},
      {"env over default", std::nullopt, "3", std::nullopt, 3},
      {"flag over env and file", "MaxRoutines: 7", "3", "9", 9},
      {"flag over default", std::nullopt, std::nullopt, "9", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.file) WriteFile("etc/validator.yaml", *c.file + "\n");
    if (c.env) SetEnv("KEDRA_MAXROUTINES", *c.env);
    Flags flags;
    if (c.flag) flags["maxroutines"] = *c.flag;
    testing::internal::CaptureStderr();
    auto loaded = GetConfig(flags);
    const int64_t viaGetter = InitConfig(flags).GetInt64("MaxRoutines");
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    EXPECT_EQ(loaded->first.MaxRoutines, c.want);
    EXPECT_EQ(viaGetter, c.want);
  }
}

TEST_F(LoaderTest, EnvironmentReachesKeysOnlyInTheFileButNotUnknownOnesInAllSettings) {
  WriteFile("etc/validator.yaml", "Extra: from-file\n");
  SetEnv("KEDRA_EXTRA", "from-env");
  SetEnv("KEDRA_UNKNOWN", "x");
  testing::internal::CaptureStderr();
  const Loader loader = InitConfig();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(loader.GetString("extra"), "from-env");
  const auto keys = loader.AllKeys();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "extra"), keys.end());
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "unknown"), keys.end());
}

TEST_F(LoaderTest, LenientGetters) {
  WriteFile("etc/validator.yaml",
            "Debug: \"yes\"\nLogConfigMaxSizeMB: \"0x10\"\nLogConfigMaxAgeDays: 1e2\n"
            "LogConfigCompress: nonsense\nRootCertificatePaths: \" a.pem ,, b.pem\"\n");
  testing::internal::CaptureStderr();
  const Loader loader = InitConfig();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(loader.GetBool("debug"));
  EXPECT_EQ(loader.GetInt64("LogConfigMaxSizeMB"), 16);
  EXPECT_EQ(loader.GetInt64("LogConfigMaxAgeDays"), 100);
  EXPECT_FALSE(loader.GetBool("LogConfigCompress"));  // unconvertible counts as false
  EXPECT_EQ(loader.GetInt64("LogConfigFormat"), 0);    // "text" is no number
  EXPECT_EQ(loader.GetStringList("RootCertificatePaths"), (std::vector<std::string>{"a.pem", "b.pem"}));
  EXPECT_EQ(loader.GetString("NoSuchKey"), "");
}

TEST(ExpandEnvTest, ReplacesVariablesLikeAShell) {
  ::setenv("CFGTEST_A", "alpha", 1);
  ::unsetenv("CFGTEST_UNSET");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$CFGTEST_A/x", "alpha/x"},
      {"${CFGTEST_A}x", "alphax"},
      {"a$CFGTEST_UNSET/b", "a/b"},
      {"cost $", "cost $"},
      {"a$/b", "a$/b"},
      {"${}x", "x"},
      {"no vars", "no vars"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ExpandEnv(in), want) << in;
  ::unsetenv("CFGTEST_A");
}

TEST(CleanPathTest, CleansLexically) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b/../config", "/a/config"}, {"/a/b//./c/", "/a/b/c"}, {"/../x", "/x"},
      {"a/../../b", "../b"},           {"", "."},                {"/opt/kedra/etc/", "/opt/kedra/etc"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// What the loader notices while reading, and where: `validator check` prints
// these lines as they are.
TEST_F(LoaderTest, DiagnosticsSayWhatAndWhere) {
  using Severity = Diagnostic::Severity;
  struct Want {
    Severity severity;
    std::string file;  // relative to the root; empty for none
    int line, column;
    std::string message;  // the start of it
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, text
    bool searchPath;  // the default directories instead of VALIDATOR_CONFIG_PATH
    std::vector<Want> want;
  };
  const std::vector<Case> cases = {
      {"no file", {}, false, {{Severity::kWarning, "", 0, 0, "Config File \"validator\" Not Found in "}}},
      {"JSON syntax error at its line and column",
       {{"etc/validator.json", "{\n  \"MaxRoutines\": ,\n}"}},
       false,
       {{Severity::kError, "etc/validator.json", 2, 18, "cannot be parsed: [json.exception.parse_error"}}},
      {"YAML top level that is no map",
       {{"etc/validator.yaml", "- a\n"}},
       false,
       {{Severity::kError, "etc/validator.yaml", 0, 0, "cannot be parsed: the top level is not a map of keys"}}},
      {"a key far from every known key gets no hint",
       {{"etc/validator.yaml", "Debug: true\nColour: blue\n"}},
       false,
       {{Severity::kError, "etc/validator.yaml", 2, 0, "unknown key 'Colour'"}}},
      {"the same key twice, in another case",
       {{"etc/validator.yaml", "MaxRoutines: 2\nmaxroutines: 3\n"}},
       false,
       {{Severity::kWarning, "etc/validator.yaml", 2, 0,
         "key 'maxroutines' given again (keys match without regard to case; first at line 1): this later one "
         "is used"}}},
      {"a file in a later directory is only a warning",
       {{"config/validator.yaml", "Debug: true\n"}, {"bin/config/validator.yml", "Debug: false\n"}},
       true,
       {{Severity::kWarning, "bin/config/validator.yml", 0, 0,
         "never read: @/config/validator.yaml comes first on the search path"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.searchPath) ::unsetenv("VALIDATOR_CONFIG_PATH");
    for (const auto& [path, text] : c.files) WriteFile(path, text);
    testing::internal::CaptureStderr();  // the "Can't read config" lines
    const Loader loader = InitConfig();
    testing::internal::GetCapturedStderr();

    const auto& got = loader.Diagnostics();
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const Want& w = c.want[i];
      std::string message = w.message;
      if (auto at = message.find('@'); at != std::string::npos) message.replace(at, 1, root_);
      EXPECT_EQ(got[i].severity, w.severity);
      EXPECT_EQ(got[i].file, w.file.empty() ? "" : root_ + "/" + w.file);
      EXPECT_EQ(got[i].line, w.line);
      EXPECT_EQ(got[i].column, w.column);
      EXPECT_EQ(got[i].message.substr(0, message.size()), message) << got[i].message;
    }
  }
}

}  // namespace
}  // namespace validator::config
