// The command line as a user meets it: the built binary, a private
// configuration directory, and what it prints and returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "process.h"

namespace validator::testing {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the built binary with given arguments in a directory of the test's own and checks its exit
// status, its standard output and its standard error. Run supplies the configuration path and the
// working directory; tests that need a shell, another user or a different directory call the
// process helpers directly. Many tests are tables whose rows share conf_, so a file written for
// one row is still there for the next unless it is written again. Much of what is checked is which
// stream a line goes to: commands whose output is their product log to standard error, the others
// to standard output.
class CommandLineTest : public ::testing::Test {
 protected:
  // emplace adds the configuration path only if the caller's env has none, so a test could name
  // another directory. The working directory is conf_ in any case, which lets tests pass relative
  // file names.
  ProcessResult Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    ProcessOptions options;
    options.env = std::move(env);
    options.env.emplace("VALIDATOR_CONFIG_PATH", conf_.path());
    options.cwd = conf_.path();
    return RunValidator(args, options);
  }

  TempDir conf_;
};

TEST_F(CommandLineTest, HelpReadsNoConfigurationAndRunsNoInitializer) {
  // An undecodable file would end any initializer with status 1.
  conf_.Write("validator.yaml", "MaxRoutines: seven\n");
  // Each row is a separate run that looks for one piece of text, which is why the same --help
  // appears several times.
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"--help"}, "Kedra Validator is a daemon/service that uses a Lua script\nto validate transfers."},
      // The two modes, where the configuration is read, and the documentation.
      {{"--help"}, "transfer-server\nmode (DropwellFileProcessingEnabled: false)"},
      {{"--help"}, "VALIDATOR_CONFIG_PATH"},
      {{"--help"}, "/usr/share/doc/kedra-validator"},
      {{"-h"}, "Available Commands:"},
      {{"version", "--help"}, "Get program version"},
      {{"version", "-h"}, "validator version [flags]"},
  };
  for (const auto& c : cases) {
    ProcessResult r = Run(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_THAT(r.out, HasSubstr(c.expected));
    // The broken file would show itself through one of these two texts, on whichever stream, if
    // help had read it.
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("Can't read config")));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("Error:")));
  }
}

TEST_F(CommandLineTest, RootHelpListsCommandsAlphabeticallyAndTheFourFlags) {
  ProcessResult r = Run({"--help"});
  ASSERT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("  completion "));
  // The names are searched with spaces around them so that a mention inside a sentence is less
  // likely to match. A missing "help" would give npos, the largest value, and fail the comparison
  // on the next line.
  EXPECT_LT(r.out.find("  completion "), r.out.find("  help "));
  EXPECT_LT(r.out.find("  help "), r.out.find("  version "));
  EXPECT_THAT(r.out, AllOf(HasSubstr("-d, --debug"), HasSubstr("Enable debug logging"),
                           HasSubstr("-L, --logpath string"), HasSubstr("Logpath \"-\" for stdout (default \"-\")"),
                           HasSubstr("-m, --maxroutines int"), HasSubstr("Script workers (MaxRoutines) (default 5)"),
                           HasSubstr("-f, --luafile string"), HasSubstr("Lua script file to use")));
}

TEST_F(CommandLineTest, VersionPrintsTheBanner) {
  ProcessResult r = Run({"version"});
  EXPECT_EQ(r.status, 0);
  // The pattern leaves the numbers open because they are set at build time: three dotted numbers
  // with an optional suffix, then a stamp of eight digits, a dot and six digits, such as
  // 20240119.181052.
  EXPECT_THAT(r.out, ::testing::ContainsRegex(
                         "Tessaro Kedra Validator -- Out of Transfer File Validation [0-9]+\\.[0-9]+\\.[0-9]+[^ ]* -- "
                         "[0-9]{8}\\.[0-9]{6}\n"));
}

// The row with "-m abc" leaves the error empty, so it asks only for the "Error: " prefix and the
// usage text.
TEST_F(CommandLineTest, CommandLineErrorsExitOneAndSayTheErrorOnce) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string pointer;  // what follows the error on standard error
  } cases[] = {
      {{"bogus"}, "unknown command \"bogus\" for \"validator\"", "Run 'validator --help' for usage."},
      {{"--bogus"}, "unknown flag: --bogus", "Usage:"},
      {{"version", "--bogus"}, "unknown flag: --bogus", "validator version [flags]"},
      {{"-m", "abc", "version"}, "", "Usage:"},
  };
  for (const auto& c : cases) {
    ProcessResult r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_THAT(r.err, HasSubstr("Error: " + c.error));
    // The first and the last occurrence are the same exactly when the text appears once. An empty
    // text must be left out: find gives 0 for it and rfind the length of the output, which differ.
    if (!c.error.empty()) {
      EXPECT_EQ(r.err.find(c.error), r.err.rfind(c.error)) << r.err;
    }
    EXPECT_THAT(r.err, HasSubstr(c.pointer));
    // Usage and errors belong on standard error, so a script that captures the output of a failed
    // call gets nothing.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CommandLineTest, UndecodableConfigurationStopsBeforeTheAction) {
  // The same file that help ignores must stop version, because a real command runs the initializer
  // first.
  conf_.Write("validator.yaml", "MaxRoutines: seven\n");
  ProcessResult r = Run({"version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out + r.err, HasSubstr("Error: "));
  EXPECT_THAT(r.out + r.err, HasSubstr("MaxRoutines"));
  // The banner is the command's own output; its absence shows that the command never started.
  EXPECT_THAT(r.out, Not(HasSubstr("Tessaro")));
}

TEST_F(CommandLineTest, MissingConfigurationIsNoFailure) {
  // conf_ is still empty here, so neither a main file nor a server file exists.
  ProcessResult r = Run({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Tessaro Kedra Validator"));
  EXPECT_EQ(r.err, "");
}

TEST_F(CommandLineTest, VersionFlagIsTheVersionCommand) {
  ProcessResult flag = Run({"--version"});
  EXPECT_EQ(flag.status, 0);
  EXPECT_EQ(flag.out, Run({"version"}).out);
}

TEST_F(CommandLineTest, AllSettingsShowsTheEffectiveValueOfEachSource) {
  // The first key is in lower case and the second is not, and both are expected to be read: the
  // case of a key does not matter.
  conf_.Write("validator.yaml", "maxroutines: 7\nLuaFilePath: from-file.lua\nFileWait: 4\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> expected;
  } cases[] = {
      {{"-d", "version"}, {}, {"maxroutines:7", "luafilepath:from-file.lua", "filewait:4", "updatebatchsize:25"}},
      {{"-d", "version"}, {{"KEDRA_MAXROUTINES", "3"}}, {"maxroutines:3"}},
      {{"-d", "version"}, {{"KEDRA_MAXROUTINES", ""}}, {"maxroutines:7"}},
      {{"-d", "-m", "4", "version"}, {{"KEDRA_MAXROUTINES", "3"}}, {"maxroutines:4"}},
      {{"version", "--debug", "--luafile", "flag.lua"}, {}, {"luafilepath:flag.lua"}},
  };
  for (const auto& c : cases) {
    ProcessResult r = Run(c.args, c.env);
    EXPECT_EQ(r.status, 0);
    // Fatal, since without this line the searches for single values below would only repeat the
    // same failure. It is on standard error because version keeps its standard output for the
    // banner.
    ASSERT_THAT(r.err, HasSubstr("All Settings:map["));
    for (const auto& e : c.expected) EXPECT_THAT(r.err, HasSubstr(e)) << c.args[1];
  }
  // Without debug the line is not written.
  ProcessResult quiet = Run({"version"});
  EXPECT_THAT(quiet.out + quiet.err, Not(HasSubstr("All Settings")));
}

TEST_F(CommandLineTest, LogPathFlagSendsLinesToAFile) {
  const std::string logFile = conf_.path() + "/validator.log";
  // Debug is on so that there is at least one log line to send to the file.
  ProcessResult r = Run({"-d", "-L", logFile, "version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(ReadFile(logFile), HasSubstr("All Settings:"));
  EXPECT_THAT(r.out, Not(HasSubstr("All Settings:")));
  EXPECT_THAT(r.out, HasSubstr("Tessaro Kedra Validator"));
}

TEST_F(CommandLineTest, UnopenableLogFileIsReportedAndLoggingFallsBackToStandardError) {
  // The parent directories do not exist, so the open fails for any user, root included; permission
  // bits would not stop root.
  ProcessResult r = Run({"-L", conf_.path() + "/missing/dir/validator.log", "version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("Unable to open log file"));
  EXPECT_THAT(r.out, HasSubstr("Tessaro Kedra Validator"));
}

TEST_F(CommandLineTest, CompletionScriptsForEveryShell) {
  for (const std::string shell : {"bash", "zsh", "fish", "powershell"}) {
    ProcessResult r = Run({"completion", shell});
    EXPECT_EQ(r.status, 0) << shell;
    EXPECT_THAT(r.out, HasSubstr("validator")) << shell;
    EXPECT_THAT(r.out, HasSubstr("version")) << shell;
  }
  // The bash script must at least parse and register the completion function.
  TempDir dir;
  const std::string script = dir.Write("validator.bash", Run({"completion", "bash"}).out);
  // "complete -p" fails when no completion is registered for the name, so status 0 means both that
  // bash could parse the script and that sourcing it had its effect.
  ProcessResult check =
      RunProcess({"/bin/bash", "-c", "source " + script + " && complete -p validator"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_THAT(check.out, HasSubstr("_validator"));

  // What <TAB> offers: after `help` the commands alone; flags once each.
  auto offered = [&](const std::string& words, int current) {
    // Does by hand what bash does on a key press: it sets the words and the index of the one being
    // completed, calls the function and prints its offers, joined by spaces. The words are pasted
    // into a shell array, so "validator help ''" makes three, and index 2 is the empty word still
    // to be typed.
    return RunProcess({"/bin/bash", "-c",
                       "source " + script + " && COMP_WORDS=(" + words + ") && COMP_CWORD=" + std::to_string(current) +
                           " && _validator && echo \"${COMPREPLY[*]}\""})
        .out;
  };
  EXPECT_EQ(offered("validator help ''", 2),
            "check completion deobfuscate help install obfuscate remove restart start status stop test-script "
            "version\n");
  EXPECT_EQ(offered("validator check -", 2), "--help -h --debug -d --logpath -L --maxroutines -m --luafile -f "
                                              "--version -v\n");
}

// Commands whose standard output is their product print nothing else there,
// whatever the configuration makes the initializer log; other commands keep
// logging to standard output.
TEST_F(CommandLineTest, OutputOnlyCommandsKeepLogLinesOffStandardOutput) {
  // The reference outputs come from runs with an empty configuration directory, where nothing is
  // logged. The temporary TempDir lives until the end of the full expression, and so through the
  // run that uses it.
  const std::string banner = RunValidator({"version"}, {.env = {{"VALIDATOR_CONFIG_PATH", TempDir().path()}}}).out;
  // Guards the comparisons below: with an empty reference, a command that prints nothing would
  // pass as equal.
  ASSERT_THAT(banner, ::testing::StartsWith("Tessaro Kedra Validator"));
  const std::string completion =
      RunValidator({"completion", "bash"}, {.env = {{"VALIDATOR_CONFIG_PATH", TempDir().path()}}}).out;

  // Debug in JSON: the "All Settings" line.
  conf_.Write("validator.yaml", "Debug: true\nLogConfigFormat: json\n");
  conf_.Write("node_servers.yaml", "Servers:\n- ID: 1\n  Name: a\n  URL: http://127.0.0.1:1\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;  // standard output, whole, or its start when `whole` is false
    bool whole;
  } cases[] = {
      {{"version"}, banner, true},
      {{"completion", "bash"}, completion, true},
      {{"completion"}, "Generate the autocompletion script for validator", false},
      {{"help"}, "Kedra Validator is a daemon/service", false},
      {{"help", "version"}, "Get program version", false},
  };
  for (const Case& c : cases) {
    ProcessResult r = Run(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0];
    // The two references are compared in full, so a single log line anywhere in the output fails
    // the row. Help texts are compared by their start, where a line logged during start-up would
    // show.
    if (c.whole) {
      EXPECT_EQ(r.out, c.out) << c.args[0];
    } else {
      EXPECT_THAT(r.out, ::testing::StartsWith(c.out)) << c.args[0];
    }
    // Log lines are JSON here and carry this key, so it stands for any of them. The next check
    // makes sure that there was something to log and that it went to standard error.
    EXPECT_THAT(r.out, Not(HasSubstr("\"level\""))) << c.args[0];
    EXPECT_THAT(r.err, HasSubstr("All Settings:map[")) << c.args[0];
  }

  // A command that is not one of them logs where it always has.
  const std::string file = conf_.Write("sample.txt", "x");
  const std::string script = conf_.Write("ok.lua", "update_status('ok', 0)");
  // test-script has a verdict to show, not a product to pipe on, so it keeps its log lines on
  // standard output.
  ProcessResult r = Run({"test-script", "-f", script, "-t", file});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("All Settings:map["));
}

// `validator completion bash > file` is a script bash can source, whether or
// not a configuration makes the initializer log (JSON lines would be run as
// commands).
TEST_F(CommandLineTest, BashCompletionWrittenToAFileIsSourcedCleanly) {
  struct Case {
    const char* name;
    std::string validatorYaml;  // empty: no configuration at all
  } cases[] = {
      {"no configuration", ""},
      {"debug, JSON lines", "Debug: true\nLogConfigFormat: json\n"},
  };
  for (const Case& c : cases) {
    TempDir conf;
    if (!c.validatorYaml.empty()) conf.Write("validator.yaml", c.validatorYaml);
    const std::string script = conf.path() + "/validator.bash";
    // With "sh -c", the first argument after the command text becomes $0. The binary's path gets
    // in that way, as one word whatever characters it holds, while the redirection is left to the
    // shell as it would be for a user.
    ProcessResult wrote = RunProcess({"/bin/sh", "-c", "\"$0\" completion bash > " + script, ValidatorPath()},
                                     {.env = {{"VALIDATOR_CONFIG_PATH", conf.path()}}, .cwd = conf.path()});
    ASSERT_EQ(wrote.status, 0) << c.name << wrote.err;
    ProcessResult sourced = RunProcess({"/bin/bash", "-c", "source " + script + " && complete -p validator"});
    EXPECT_EQ(sourced.status, 0) << c.name;
    // A log line that slipped into the script would be run as a command, and bash would complain
    // about it here even if the completion was registered all the same.
    EXPECT_EQ(sourced.err, "") << c.name;
    EXPECT_THAT(sourced.out, HasSubstr("_validator")) << c.name;
  }
}

TEST_F(CommandLineTest, ObfuscateAndDeobfuscateRewriteTheServerFileInUse) {
  // alpha has a password and beta has none. beta must be reported in both directions without
  // stopping the work on alpha or changing the exit status.
  const std::string file = conf_.Write("node_servers.yaml",
                                       "Servers:\n"
                                       "- ID: 3\n  Name: alpha\n  URL: https://a.example\n  User: u\n  Pass: s3cret\n"
                                       "- ID: 4\n  Name: beta\n  URL: https://b.example\n");
  ProcessResult r = Run({"obfuscate"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Tessaro Kedra Validator -- Out of Transfer File Validation Obfuscate secrets in "
                               "config file \n"));
  EXPECT_THAT(r.out, HasSubstr("[OK] Obfuscated Server Pass for server (alpha).\n"));
  EXPECT_THAT(r.out, HasSubstr("[ERR] Invalid Server Pass for server (beta). The key `Pass` must be present for "
                               "obfuscation.\n"));
  std::string written = ReadFile(file);
  EXPECT_THAT(written, Not(HasSubstr("s3cret")));
  EXPECT_THAT(written, Not(HasSubstr("\n  Pass: ")));
  EXPECT_THAT(written, HasSubstr("ObfuscatedPass: "));

  r = Run({"deobfuscate"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Deobfuscate secrets in config file. \n"));
  EXPECT_THAT(r.out, HasSubstr("[OK] Deobfuscated Server Pass for server (alpha).\n"));
  EXPECT_THAT(r.out, HasSubstr("[ERR] Invalid Obfuscated Server Pass for server (beta)."));
  EXPECT_THAT(ReadFile(file), HasSubstr("Pass: s3cret"));
}

// The operator's file stays as written: comments, order, blank lines and the
// last line's break; only the password lines change, and back again.
TEST_F(CommandLineTest, ObfuscateAndDeobfuscateKeepTheFileAsWritten) {
  // Each oddity is there to catch a rewrite that reformats the file: comments on their own lines
  // and behind a value, a blank line, keys in different orders, and a Pass that shares its line
  // with the list dash. The first password holds a colon and a space, so without its quotes it
  // would no longer be read as plain text.
  const std::string original =
      "# Transfer servers of the east site.\n"
      "Servers:\n"
      "\n"
      "  # the main one\n"
      "- Name: alpha   # named after the hall\n"
      "  ID: 3\n"
      "  URL: https://a.example\n"
      "  User: u\n"
      "  Pass: \"s3cret: yes\"\n"
      "  # spare, no login\n"
      "- ID: 4\n"
      "  URL: https://b.example\n"
      "- Pass: second\n"
      "  ID: 5\n"
      "  User: v\n";
  const std::string file = conf_.Write("node_servers.yaml", original);
  ASSERT_EQ(Run({"obfuscate"}).status, 0);
  const std::string obfuscated = ReadFile(file);
  EXPECT_THAT(obfuscated, Not(HasSubstr("s3cret")));
  EXPECT_THAT(obfuscated, HasSubstr("# the main one\n- Name: alpha   # named after the hall\n"));
  // Each value keeps its quoting.
  EXPECT_THAT(obfuscated,
              ::testing::ContainsRegex("\n  User: u\n  ObfuscatedPass: \"[0-9a-f]+\"\n  # spare"));
  // The dollar sign ties the match to the end of the file, so the final line break must still be
  // there and nothing may follow it.
  EXPECT_THAT(obfuscated, ::testing::ContainsRegex("\n- ObfuscatedPass: [0-9a-f]+\n  ID: 5\n  User: v\n$"));
  ASSERT_EQ(Run({"deobfuscate"}).status, 0);
  // Byte for byte equality after both commands is the strongest form of the rule: the round trip
  // leaves no trace.
  EXPECT_EQ(ReadFile(file), original);
}

// A server file that is there but holds no list of servers (its "Servers:"
// line lost, or a map in its place) is left as it is: the commands say where
// and why, and exit 1.
TEST_F(CommandLineTest, ObfuscateLeavesAFileWithoutAServersListAlone) {
  struct Case {
    const char* name;
    std::string text;
    std::string why;  // after the file
  } cases[] = {
      {"list at the top", "- ID: 0\n  Name: alpha\n  Pass: s3cret\n",
       ":1:1: the top level is a list, not a map with the key Servers"},
      {"Servers is a map", "Servers:\n  ID: 0\n  Pass: s3cret\n",
       ":2:3: Servers is a map, not a list of servers"},
  };
  for (const Case& c : cases) {
    const std::string file = conf_.Write("node_servers.yaml", c.text);
    // Both commands run on the same file without writing it anew, which works only because the
    // first must leave it untouched.
    for (const char* command : {"obfuscate", "deobfuscate"}) {
      ProcessResult r = Run({command});
      EXPECT_EQ(r.status, 1) << c.name << command;
      EXPECT_THAT(r.out, HasSubstr("level=fatal msg=\"Error: " + file + c.why +
                                   "; the server file is left as it is\"\n"))
          << c.name << command;
      // No banner may appear: the file is refused before the command begins its work.
      EXPECT_THAT(r.out, Not(HasSubstr("Tessaro"))) << c.name << command;
      EXPECT_EQ(ReadFile(file), c.text) << c.name << command;
    }
  }
}

// Counts occurrences that do not overlap, since the search resumes behind each match: "aa" is
// found twice in "aaaa", at 0 and at 2. `part` must not be empty, as the position would then never
// advance and the loop would not end.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Every command warns at its start of a server with both passwords (by the
// ID written in the file) and of one with a User but neither; a server
// without User needs none. A run then ends on the User without a password.
TEST_F(CommandLineTest, EveryCommandWarnsOfServerPasswords) {
  const std::string servers =
      "Servers:\n"
      "- ID: 7\n  Name: both\n  URL: http://127.0.0.1:1\n  User: u\n  Pass: p\n  ObfuscatedPass: \"5152\"\n"
      "- ID: 9\n  Name: none\n  URL: http://127.0.0.1:1\n  User: u\n"
      "- ID: 11\n  Name: open\n  URL: http://127.0.0.1:1\n";
  const std::string both =
      "level=warning msg=\"Both Pass and Obfuscated Pass found, using Pass for server 7\"";
  const std::string missing = "level=warning msg=\"Both Pass and Obfuscated Pass were missing.\"";
  conf_.Write("ok.lua", "update_status('ok', 0)\n");
  conf_.Write("sample.txt", "x");
  // Transfer-server mode and a script that compiles take the bare run as far as its look at the
  // servers, so that it fails on the password and not on something earlier.
  conf_.Write("validator.yaml",
              "DropwellFileProcessingEnabled: false\nLuaFilePath: " + conf_.path() + "/ok.lua\n");
  struct Case {
    std::vector<std::string> args;
    bool logsToStandardError;  // an output-only command
    int status;
  } cases[] = {
      {{"version"}, true, 0},
      {{"help"}, true, 0},
      {{"obfuscate"}, false, 0},
      {{"deobfuscate"}, false, 0},
      {{"test-script", "-t", "sample.txt"}, false, 0},
      {{}, false, 1},  // the run
  };
  for (const Case& c : cases) {
    const std::string name = c.args.empty() ? "run" : c.args[0];
    conf_.Write("node_servers.yaml", servers);
    ProcessResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << name;
    const std::string& log = c.logsToStandardError ? r.err : r.out;
    // Exactly one is expected: the third server must not add a warning, and a command that loads
    // the servers twice must not repeat one.
    EXPECT_EQ(Count(log, both), 1u) << name << "\n" << log;
    EXPECT_EQ(Count(log, missing), 1u) << name << "\n" << log;
  }
  // The run's own lines say where, and it stops on the server without a password.
  ProcessResult run = Run({});
  // The server is named by its position counted from 0, so ID 9 is server 1. The quotes around its
  // name are escaped because the text stands inside the quoted msg field of the log line.
  EXPECT_THAT(run.out, HasSubstr("node_servers.yaml:8: server 1 \\\"none\\\""));
  EXPECT_THAT(run.out, HasSubstr("level=fatal"));
}

// With standard output in a pipe, the start-up's log lines come ahead of
// what the command prints, in the order they were made.
TEST_F(CommandLineTest, LogLinesComeAheadOfTheCommandsOutput) {
  // This server has both passwords, so the start-up logs a warning after the settings line that -d
  // brings; the order of two log lines can then be checked as well as their place before the
  // banner.
  conf_.Write("node_servers.yaml",
              "Servers:\n- ID: 1\n  Name: alpha\n  User: u\n  Pass: x\n  ObfuscatedPass: ab\n");
  ProcessResult r = Run({"-d", "obfuscate"});
  EXPECT_EQ(r.status, 0);
  const std::size_t settings = r.out.find("All Settings:map[");
  const std::size_t warning = r.out.find("Both Pass and Obfuscated Pass found, using Pass for server 1");
  const std::size_t banner = r.out.find("Tessaro Kedra Validator");
  // Missing text gives npos, the largest value. A missing banner would make the comparisons
  // against it succeed, so its presence is checked first.
  ASSERT_NE(settings, std::string::npos) << r.out;
  ASSERT_NE(banner, std::string::npos) << r.out;
  EXPECT_LT(settings, banner) << r.out;
  EXPECT_LT(settings, warning) << r.out;
  EXPECT_LT(warning, banner) << r.out;
}

TEST_F(CommandLineTest, ObfuscateReportsAWriteErrorAndStillExitsZero) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes through any permission bits";
  conf_.Write("node_servers.yaml", "Servers:\n- ID: 0\n  Name: alpha\n  Pass: x\n");
  // Both permissions are needed: the read-only file stops a write in place, and the read-only
  // directory stops a new file from being put in its place.
  chmod(conf_.path().c_str(), 0555);
  chmod((conf_.path() + "/node_servers.yaml").c_str(), 0444);
  ProcessResult r = Run({"obfuscate"});
  // Restored before the checks, since entries of a directory without write permission cannot be
  // removed when the test cleans up.
  chmod(conf_.path().c_str(), 0755);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Command execution error, message "));
}

TEST_F(CommandLineTest, HelpCommandShowsTheHelpOfATopic) {
  ProcessResult r = Run({"help", "version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("validator version [flags]"));
}

TEST_F(CommandLineTest, ServiceCommandsAreInTheHelpAndTheCompletions) {
  ProcessResult help = Run({"--help"});
  const char* commands[] = {"  install ", "  obfuscate ", "  remove ", "  restart ", "  start ", "  status ", "  stop "};
  // Starts at 1 because each step compares a command with the one before it. The first name needs
  // no check of its own: if it were missing, npos would fail the first comparison.
  for (std::size_t i = 1; i < std::size(commands); ++i) {
    ASSERT_THAT(help.out, HasSubstr(commands[i]));
    EXPECT_LT(help.out.find(commands[i - 1]), help.out.find(commands[i])) << commands[i];
  }
  EXPECT_THAT(Run({"install", "--help"}).out,
              HasSubstr("The install command supports multiple platforms including:\nsystemd\nsystemv\nupstart\n"));
  EXPECT_THAT(Run({"completion", "bash"}).out, HasSubstr("install obfuscate remove restart start status stop"));
}

// Without group id 0 every service command refuses, prints why and exits 1.
// As root the test drops to the user nobody to see it.
TEST_F(CommandLineTest, ServiceCommandsWithoutGroupZeroRefuseAndExitOne) {
  // Stays empty for an ordinary user, so the same command line is built in both situations.
  std::vector<std::string> prefix;
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to drop root";
    prefix = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    std::vector<std::string> probe = prefix;
    probe.insert(probe.end(), {ValidatorPath(), "--help"});
    // The binary may lie below a directory that nobody cannot enter. Without this trial run, such
    // a failure would look like a wrong refusal by the service commands.
    if (RunProcess(probe).status != 0) GTEST_SKIP() << "the user nobody cannot run " << ValidatorPath();
  } else if (::getgid() == 0) {
    // The commands look at the group id, so with group 0 they would not refuse and might act on
    // the machine's real services.
    GTEST_SKIP() << "group id 0 without root";
  }
  const std::string root = "You must have root user privileges. Possibly using 'sudo' command should help\n";
  const std::string failed = " Kedra Out of Transfer Validation Daemon:\t\t\t\t\t[FAILED]\n";
  struct Case {
    std::string command;
    std::string printed;
  } cases[] = {
      {"status", "\n" + root},
      {"install", "Install" + failed + root},
      {"remove", "Removing" + failed + root},
      {"start", "Starting" + failed + root},
      {"stop", "Stopping" + failed + root},
      {"restart", "Stopping" + failed + root},  // no start after a failed stop
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = prefix;
    // The log goes to /dev/null because standard output is compared whole below. RunProcess is
    // used instead of Run, as the prefix has to come before the binary.
    argv.insert(argv.end(), {ValidatorPath(), "-L", "/dev/null", c.command});
    ProcessResult r = RunProcess(argv);
    EXPECT_EQ(r.status, 1) << c.command << r.err;
    EXPECT_EQ(r.out, c.printed) << c.command;
  }
}

// What a script may do to the process that runs it: test-script runs the same
// worker as the daemon, so a hazard that ends it would end a run too.
TEST_F(CommandLineTest, ScriptHazardsStayInsideTheScript) {
  const std::string file = conf_.Write("sample.txt", "0123456789");
  struct Case {
    const char* name;
    const char* script;
    std::string out;  // standard output, whole or its start
    const char* log;  // a line the run logs
    int status = 0;   // test-script's exit status
  } cases[] = {
      {"os.exit", "os.exit(3)",
       "Status: error VALIDATION FAILED: Lua error: [os.exit is not available to validation scripts", "", 1},
      {"os.exit caught", "local ok, e = pcall(os.exit, 3)\nupdate_status(tostring(e), 0)",
       "Status: os.exit is not available to validation scripts\n", ""},
      // The reader ends at once and never reads: the write meets a closed pipe.
      {"write to a closed pipe",
       "local p = io.popen('exec true', 'w')\n"
       "local ok, e = p:write(string.rep('x', 1048576))\n"
       "if ok then ok, e = p:flush() end\n"
       "p:close()\n"
       "update_status(tostring(e), 0)",
       "Status: Broken pipe\n", ""},
      {"stray signals", "os.execute('kill -USR1 $PPID; kill -USR2 $PPID; kill -PIPE $PPID')\nupdate_status('alive', 0)",
       "Status: alive\n", ""},
      {"no verdict", "local quiet = true", "\n",
       "level=warning msg=\"The script reported no verdict for \\\"", 2},
  };
  for (const Case& c : cases) {
    const std::string script = conf_.Write("hazard.lua", c.script);
    const std::string log = conf_.path() + "/hazard.log";
    // Each row starts without a log, so a line found below was written by this row's run and not
    // by an earlier one.
    std::remove(log.c_str());
    ProcessResult r = Run({"-L", log, "test-script", "-f", script, "-t", file});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    EXPECT_THAT(r.out, ::testing::StartsWith(c.out)) << c.name;
    // An empty text is found in anything, so rows that expect no particular line pass here.
    EXPECT_THAT(ReadFile(log), HasSubstr(c.log)) << c.name;
  }
}

// A script that does not compile is reported at its own line (not at the
// line of the wrapper the workers run it in), and test-script fails.
TEST_F(CommandLineTest, ScriptCompileErrorsNameTheScriptsOwnLine) {
  const std::string file = conf_.Write("sample.txt", "x");
  struct Case {
    const char* name;
    const char* script;
    const char* error;  // after "<path>:"
  } cases[] = {
      {"unclosed if", "local n = 1\nif n > 0 then\n  update_status('ok', 0)\n-- done",
       "4: script does not compile: 'end' expected (to close 'if' at line 2) near '<eof>'"},
      {"unclosed string", "update_status('ok', 0)\nlocal s = \"open\nupdate_status('ok', 0)\n",
       "2: script does not compile: unfinished string near '\\\"open'"},
      {"stray end", "update_status('ok', 0)\nend\n", "2: script does not compile: '<eof>' expected near 'end'"},
  };
  for (const Case& c : cases) {
    const std::string script = conf_.Write("bad.lua", c.script);
    ProcessResult r = Run({"test-script", "-f", script, "-t", file});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_THAT(r.out, HasSubstr("level=fatal msg=\"" + script + ":" + c.error + "\"")) << c.name << r.out;
    // The script never ran, so there is no verdict, not even the "error" that a failure while
    // running gives.
    EXPECT_THAT(r.out, Not(HasSubstr("Status:"))) << c.name;
  }
}

// test-script in CI: its exit status is the verdict's (0 accepted, 1 "error",
// 2 no verdict), progress reports show only at debug level, and each run
// offers the file under a new FileId.
TEST_F(CommandLineTest, TestScriptExitsWithTheVerdictAndShowsProgressOnlyAtDebugLevel) {
  const std::string file = conf_.Write("sample.txt", "0123456789");
  struct Case {
    const char* name;
    const char* script;
    bool debug;
    int status;
    const char* out;  // the start of standard output
  } cases[] = {
      {"accepted", "update_status('validating', 5)\nupdate_status('ok', 10)", false, 0, "Status: ok\n"},
      {"another accepting word", "update_status('quarantine', 10)", false, 0, "Status: quarantine\n"},
      {"refused", "update_status('validating', 5)\nupdate_status('error', 0, 'infected')", false, 1,
       "Status: error VALIDATION FAILED: infected\n"},
      {"script error", "error('boom', 0)", false, 1, "Status: error VALIDATION FAILED: Lua error: [boom\n"},
      {"progress at debug level", "update_status('validating', 5)\nupdate_status('ok', 10)", true, 0,
       "Status: validating\nStatus: ok\n"},
      {"no verdict", "local quiet = true", false, 2, "\n"},
  };
  for (const Case& c : cases) {
    const std::string script = conf_.Write("verdict.lua", c.script);
    const std::string log = conf_.path() + "/verdict.log";
    std::vector<std::string> args = {"-L", log, "test-script", "-f", script, "-t", file};
    // The flag goes in front of the command name; the log file keeps the debug lines away from the
    // standard output that is compared below.
    if (c.debug) args.insert(args.begin(), "--debug");
    ProcessResult r = Run(args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    EXPECT_THAT(r.out, ::testing::StartsWith(c.out)) << c.name;
  }

  // The script reports its FileId as the status, which is how the id gets to standard output where
  // the test can read it.
  const std::string script = conf_.Write("id.lua", "update_status(env.FileId, 0)");
  const ProcessResult first = Run({"test-script", "-f", script, "-t", file});
  const ProcessResult second = Run({"test-script", "-f", script, "-t", file});
  // The pattern is that of a random UUID, version 4: the third group begins with 4 and the fourth
  // with 8, 9, a or b.
  const std::regex uuid("Status: [0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n");
  EXPECT_TRUE(std::regex_search(first.out, uuid)) << first.out;
  // Script and file are the same in both runs, so the outputs can differ only through the id.
  EXPECT_NE(first.out, second.out);
}

TEST_F(CommandLineTest, TestScriptWithoutAFileSaysWhatItNeeds) {
  const std::string script = conf_.Write("ok.lua", "update_status('ok', 0)");
  // The script is valid, so the missing -t is the one thing left to complain about.
  ProcessResult r = Run({"test-script", "-f", script});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("level=fatal msg=\"test-script needs the file to scan: -t FILE\""));
}

}  // namespace
}  // namespace validator::testing
