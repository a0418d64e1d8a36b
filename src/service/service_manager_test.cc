/*
 * Drives the systemd, System V and Upstart managers through their life against a simulated
 * machine, and checks real text and processes where a simulation would prove little. The table
 * tests build a fresh root directory and SimulatedManager for each case, get a manager from
 * NewServiceManager and send it operations through Apply. What the manager did is then read back
 * from two places: the command lines the machine recorded and the files Listing finds under the
 * root. The expected values for each manager come from kDialects. Further tests compare definition
 * texts, hand them to sh and systemd-analyze, and run SystemCommandRunner on real programs.
 */
#include "service/service_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "service/testing/simulated_manager.h"
#include "util/testing/temp_dir.h"

namespace validator::service {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using validator::testing::TempDir;
namespace fs = std::filesystem;

// Compared as a whole with the error's text, so a change of wording in the manager has to be made
// here too. Status pairs this error with the shorter message "Service not installed".
constexpr const char* kNotInstalled = "Service is not installed";
// Expected for a group number that can be read but is not zero, such as "1000". An answer that is
// no number gives "Unsupported system" instead.
constexpr const char* kNotRoot =
    "You must have root user privileges. Possibly using 'sudo' command should help";

// The tabs belong to the expected message: Ok("Install") is the action, the description, a colon,
// the tabs and the mark for success, and the tests compare all of it.
std::string Ok(const std::string& action) {
  return action + " Kedra Out of Transfer Validation Daemon:\t\t\t\t\t" + std::string(StatusMark(true));
}
std::string Failed(const std::string& action) {
  return action + " Kedra Out of Transfer Validation Daemon:\t\t\t\t\t" + std::string(StatusMark(false));
}

// Every file and link under the root, with its mode or its target.
std::vector<std::string> Listing(const std::string& root) {
  // Directories get no entry, so a root that holds just an empty /etc still gives an empty list.
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = entry.path().lexically_relative(root).string();
    // Links are asked about first because is_regular_file follows them: a link in rc2.d would
    // otherwise be listed as a file with the script's mode and lose its target.
    if (entry.is_symlink()) {
      out.push_back(rel + " -> " + fs::read_symlink(entry.path()).string());
    } else if (entry.is_regular_file()) {
      struct stat st {};
      ::stat(entry.path().c_str(), &st);
      char mode[8];
      // The mask drops the file type bits and leaves at most four octal digits, so the buffer is
      // large enough. A mode of 0644 is written as "644", the form the Dialect lists use.
      std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
      out.push_back(rel + " " + mode);
    }
  }
  // Directory iteration has no fixed order. Sorting makes two listings comparable, and it means
  // that the expected lists must be written in sorted order as well.
  std::sort(out.begin(), out.end());
  return out;
}

// A machine's root directory: it has an /etc, and nothing else yet.
struct MachineRoot : TempDir {
  // The systemd and System V installs ask for the directories below /etc but not for /etc itself,
  // so it has to be there beforehand.
  MachineRoot() { fs::create_directory(path() + "/etc"); }
};

// The default path needs no quoting in a definition; tests about quoting or refusal pass a path of
// their own.
ServiceIdentity Identity(std::string executable = "/opt/kedra/bin/validator") {
  return {kServiceName, kServiceDescription, std::move(executable)};
}

// How each manager's machine looks when the service is installed, and the
// command lines it runs for each step.
struct Dialect {
  ManagerKind kind;
  // In the form and order of Listing: a file with its octal mode, a link with its target. This is
  // the complete content of the root while the service is installed.
  std::vector<std::string> files;
  // Each list is in the order the commands run. The privilege check is left out, and the query is
  // a list of its own because start, stop and remove run it before their own commands.
  std::vector<std::string> install, remove, start, stop, query;
};

// System V has empty lists for install and remove because that manager writes and deletes the
// script and its links itself and tells no running program. Upstart needs the same reload for
// both. The seven links follow from the run levels: S87 in 2 to 5, K17 in 0, 1 and 6.
const Dialect kDialects[] = {
    {ManagerKind::kSystemd,
     {"etc/systemd/system/kedra-validator.service 644"},
     {"systemctl daemon-reload", "systemctl enable kedra-validator.service"},
     {"systemctl disable kedra-validator.service", "systemctl daemon-reload"},
     {"systemctl start kedra-validator.service"},
     {"systemctl stop kedra-validator.service"},
     {"systemctl status kedra-validator.service"}},
    {ManagerKind::kSystemV,
     {"etc/init.d/kedra-validator 755", "etc/rc0.d/K17kedra-validator -> ../init.d/kedra-validator",
      "etc/rc1.d/K17kedra-validator -> ../init.d/kedra-validator",
      "etc/rc2.d/S87kedra-validator -> ../init.d/kedra-validator",
      "etc/rc3.d/S87kedra-validator -> ../init.d/kedra-validator",
      "etc/rc4.d/S87kedra-validator -> ../init.d/kedra-validator",
      "etc/rc5.d/S87kedra-validator -> ../init.d/kedra-validator",
      "etc/rc6.d/K17kedra-validator -> ../init.d/kedra-validator"},
     {},
     {},
     {"service kedra-validator start"},
     {"service kedra-validator stop"},
     {"service kedra-validator status"}},
    {ManagerKind::kUpstart,
     {"etc/init/kedra-validator.conf 644"},
     {"initctl reload-configuration"},
     {"initctl reload-configuration"},
     {"start kedra-validator"},
     {"stop kedra-validator"},
     {"status kedra-validator"}},
};

// The public operations as values, so a table row can name the one to call.
enum class Op { kInstall, kRemove, kStart, kStop, kStatus };
// What a step runs, in order, by the names of the Dialect's lists.
enum class Runs { kInstall, kRemove, kStart, kStop, kQuery };

// Turns a table's Op into the call on the manager and hands back its Outcome unchanged.
Outcome Apply(ServiceManager& m, Op op) {
  switch (op) {
    case Op::kInstall:
      return m.Install();
    case Op::kRemove:
      return m.Remove();
    case Op::kStart:
      return m.Start();
    case Op::kStop:
      return m.Stop();
    case Op::kStatus:
      // Leaves the switch for the return below it, which gives the function a result on every
      // path.
      break;
  }
  return m.Status();
}

// Joins the command lists of one manager in the order given. For systemd, {kQuery, kStop, kRemove}
// becomes status, stop, disable, daemon-reload.
std::vector<std::string> Expand(const Dialect& d, const std::vector<Runs>& runs) {
  std::vector<std::string> out;
  for (Runs r : runs) {
    // The last arm takes whatever the others did not, which today is kQuery alone. A value added
    // to Runs needs its own arm or it expands to the query.
    const auto& part = r == Runs::kInstall  ? d.install
                       : r == Runs::kRemove ? d.remove
                       : r == Runs::kStart  ? d.start
                       : r == Runs::kStop   ? d.stop
                                            : d.query;
    // An empty list adds nothing, so kInstall on System V rightly expands to no command at all.
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// The whole life of the service, right and wrong steps, on each manager:
// not installed -> installed -> running -> stopped -> running -> removed.
// A wrong step fails with its error, runs nothing that changes anything, and
// leaves the files as they were.
TEST(ServiceManagerTest, EachStepOfTheLifeOnEachManager) {
  // One row: the operation, what it must answer, what it must run, and the state it must leave.
  struct Step {
    Op op;
    std::string message;
    // Empty when the step has to succeed.
    std::string error;
    // Names lists instead of command lines, so the same row serves all three managers through
    // Expand.
    std::vector<Runs> runs;
    bool installedAfter;
    bool runningAfter;
  };
  // The rows share one machine, and each starts from the state the row before it left, so a row
  // cannot be moved or dropped on its own. Steps on a service that is not installed expect no
  // query: the answer has to come without asking the init system. A repeated install expects none
  // either, even while the daemon runs.
  const Step kLife[] = {
      {Op::kStatus, "Service not installed", kNotInstalled, {}, false, false},
      {Op::kStart, Failed("Starting"), kNotInstalled, {}, false, false},
      {Op::kStop, Failed("Stopping"), kNotInstalled, {}, false, false},
      {Op::kRemove, Failed("Removing"), kNotInstalled, {}, false, false},
      {Op::kInstall, Ok("Install"), "", {Runs::kInstall}, true, false},
      {Op::kInstall, Failed("Install"), "Service has already been installed", {}, true, false},
      {Op::kStatus, "Service is stopped", "", {Runs::kQuery}, true, false},
      {Op::kStop, Failed("Stopping"), "Service has already been stopped", {Runs::kQuery}, true, false},
      {Op::kStart, Ok("Starting"), "", {Runs::kQuery, Runs::kStart}, true, true},
      {Op::kStatus, "Service (pid  4242) is running...", "", {Runs::kQuery}, true, true},
      {Op::kStart, Failed("Starting"), "Service is already running", {Runs::kQuery}, true, true},
      {Op::kInstall, Failed("Install"), "Service has already been installed", {}, true, true},
      {Op::kStop, Ok("Stopping"), "", {Runs::kQuery, Runs::kStop}, true, false},
      {Op::kStart, Ok("Starting"), "", {Runs::kQuery, Runs::kStart}, true, true},
      // Removing a running service stops it first: nothing keeps running
      // that no manager knows about.
      {Op::kRemove, Ok("Removing"), "", {Runs::kQuery, Runs::kStop, Runs::kRemove}, false, false},
      {Op::kStatus, "Service not installed", kNotInstalled, {}, false, false},
      {Op::kInstall, Ok("Install"), "", {Runs::kInstall}, true, false},
      {Op::kRemove, Ok("Removing"), "", {Runs::kQuery, Runs::kRemove}, false, false},
  };
  for (const Dialect& d : kDialects) {
    SCOPED_TRACE(std::string(ManagerKindName(d.kind)));
    MachineRoot root;
    testing::SimulatedManager machine;
    // The manager works on this machine by reference. Root and machine are declared first and so
    // outlive it.
    auto manager = NewServiceManager(d.kind, Identity(), machine, root.path());
    int n = 0;
    for (const Step& step : kLife) {
      // Counts from 0: "step 3" in a failure is the first remove.
      SCOPED_TRACE("step " + std::to_string(n++));
      const Outcome got = Apply(*manager, step.op);
      EXPECT_EQ(got.message, step.message);
      EXPECT_EQ(got.error.Message(), step.error);
      // Stops the test here, since front() on an empty vector is undefined.
      ASSERT_FALSE(machine.commands.empty());
      EXPECT_EQ(machine.commands.front(), "id -g") << "the privilege check comes first";
      // Checks order and number as well as content, so a query too many fails the step. Take
      // yields the commands of this step alone, without the privilege check.
      EXPECT_THAT(machine.Take(), ElementsAreArray(Expand(d, step.runs)));
      EXPECT_EQ(machine.running, step.runningAfter);
      // Looked at after failing steps too: they must neither add nor lose a file. After a remove
      // the list has to be empty again, links included.
      EXPECT_THAT(Listing(root.path()),
                  ElementsAreArray(step.installedAfter ? d.files : std::vector<std::string>{}));
    }
  }
}

// Each operation on each manager has to stop at the privilege check. The cases separate a user
// outside group 0 from a system whose answer cannot be used.
TEST(ServiceManagerTest, WithoutGroupZeroNothingHappens) {
  struct Case {
    std::string gid;
    // False makes the simulated id command fail. The last case has it succeed with text that is no
    // number, and must end in the same error.
    bool idWorks;
    std::string error;
  } cases[] = {
      {"1000", true, kNotRoot},
      {"", false, "Unsupported system"},
      {"id: cannot find name for group ID", true, "Unsupported system"},
  };
  for (const Dialect& d : kDialects) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(ManagerKindName(d.kind)) + " gid=" + c.gid);
      MachineRoot root;
      testing::SimulatedManager machine;
      machine.gid = c.gid;
      machine.idWorks = c.idWorks;
      auto manager = NewServiceManager(d.kind, Identity(), machine, root.path());
      // Status reports no action, so its message stays empty and just the error tells what
      // happened.
      const std::pair<Op, std::string> ops[] = {{Op::kInstall, Failed("Install")},
                                                {Op::kStart, Failed("Starting")},
                                                {Op::kStop, Failed("Stopping")},
                                                {Op::kRemove, Failed("Removing")},
                                                {Op::kStatus, ""}};
      for (const auto& [op, message] : ops) {
        const Outcome got = Apply(*manager, op);
        EXPECT_EQ(got.message, message);
        EXPECT_EQ(got.error.Message(), c.error);
      }
      // Looked at once after all five operations, so a command run by any of them would show up
      // here.
      EXPECT_THAT(machine.Take(), IsEmpty());
      EXPECT_THAT(Listing(root.path()), IsEmpty());
    }
  }
}

// A failure half-way through an install takes back what the install wrote;
// a failed manager command leaves the state as it was.
TEST(ServiceManagerTest, FailuresLeaveNothingHalfDone) {
  // Each case breaks one thing, either a path through blocker or a command through failing, and
  // then runs one operation.
  struct Case {
    ManagerKind kind;
    std::string blocker;  // a plain file where the install needs a directory
    std::string failing;  // a command line that fails
    Op op;
    // Start and remove need an installed service to get as far as the command that fails.
    bool startInstalled;
    // Matched as a part of the error, because the real text has the temporary root in front of
    // "/etc/rc3.d".
    std::string error;
  } cases[] = {
      {ManagerKind::kSystemd, "", "systemctl enable kedra-validator.service", Op::kInstall, false,
       "systemctl enable kedra-validator.service: exit status 1: simulated failure"},
      {ManagerKind::kSystemd, "etc/systemd/system", "", Op::kInstall, false,
       "/etc/systemd/system: Not a directory"},
      // The init script and the links of rc0.d to rc2.d are written before
      // rc3.d turns out to be no directory.
      {ManagerKind::kSystemV, "etc/rc3.d", "", Op::kInstall, false, "/etc/rc3.d: Not a directory"},
      {ManagerKind::kUpstart, "", "initctl reload-configuration", Op::kInstall, false,
       "initctl reload-configuration: exit status 1: simulated failure"},
      {ManagerKind::kSystemV, "", "service kedra-validator start", Op::kStart, true,
       "service kedra-validator start: exit status 1: simulated failure"},
      {ManagerKind::kUpstart, "", "start kedra-validator", Op::kStart, true,
       "start kedra-validator: exit status 1: simulated failure"},
      {ManagerKind::kSystemd, "", "systemctl disable kedra-validator.service", Op::kRemove, true,
       "systemctl disable kedra-validator.service: exit status 1: simulated failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ManagerKindName(c.kind)) + " " + c.blocker + c.failing);
    MachineRoot root;
    testing::SimulatedManager machine;
    auto manager = NewServiceManager(c.kind, Identity(), machine, root.path());
    // Done before the failure is set up, so this install goes through and the operation under test
    // is the first to meet it.
    if (c.startInstalled) {
      ASSERT_FALSE(manager->Install().error);
    }
    // Taken before the blocker is written: the comparison at the end is with the machine as the
    // operation should leave it.
    const std::vector<std::string> before = Listing(root.path());
    if (!c.blocker.empty()) root.Write(c.blocker, "");
    machine.failing.insert(c.failing);
    const Outcome got = Apply(*manager, c.op);
    EXPECT_THAT(got.message, HasSubstr(std::string(StatusMark(false))));
    EXPECT_THAT(got.error.Message(), HasSubstr(c.error));
    std::vector<std::string> after = Listing(root.path());
    // The blocker is the test's own file and not in the earlier listing, so its entry, such as
    // "etc/rc3.d 644", is taken out before comparing.
    if (!c.blocker.empty()) std::erase(after, c.blocker + " 644");
    EXPECT_EQ(after, before);
    // No case has a successful start, so the daemon must not be running after any of them.
    EXPECT_FALSE(machine.running);
  }
}

TEST(ServiceManagerTest, SystemdForgetsAUnitWhoseEnableFailed) {
  MachineRoot root;
  testing::SimulatedManager machine;
  machine.failing.insert("systemctl enable kedra-validator.service");
  auto manager = NewServiceManager(ManagerKind::kSystemd, Identity(), machine, root.path());
  // The outcome is ignored here; the error text of this same failure is checked in
  // FailuresLeaveNothingHalfDone.
  manager->Install();
  // The first reload makes the new unit known, then enable fails. The second reload comes after
  // the file has been deleted, so that systemd drops the unit it has just read.
  EXPECT_THAT(machine.Take(),
              ElementsAre("systemctl daemon-reload", "systemctl enable kedra-validator.service",
                          "systemctl daemon-reload"));
}

TEST(ServiceManagerTest, DefinitionsStartTheExecutableWithNoArgumentsAsOneWord) {
  // Holds a blank, a single quote, "%", "$", a backslash and double quotes, so that each of the
  // three formats meets characters it has to escape.
  const std::string odd = "/opt/my kedra/it's 100%/$HOME\\bin \"v\"";
  struct Case {
    ManagerKind kind;
    // For systemd, "%", "$" and the backslash are doubled and the double quotes escaped. The two
    // shell forms change just the single quote, which becomes '\''. The line breaks at the end of
    // the systemd and System V lines prove that no argument follows the path.
    std::string startLine;
    std::vector<std::string> mustHave;
  } cases[] = {
      {ManagerKind::kSystemd,
       "ExecStart=\"/opt/my kedra/it's 100%%/$$HOME\\\\bin \\\"v\\\"\"\n",
       {"Description=Kedra Out of Transfer Validation Daemon\n", "After=network-online.target\n",
        "Wants=network-online.target\n", "ExecStartPre=/bin/rm -f /run/kedra-validator.pid\n",
        "Restart=on-failure\n", "RestartSec=10s\n", "KillSignal=SIGTERM\n", "TimeoutStopSec=300s\n",
        "ExecReload=/bin/kill -HUP $MAINPID\n",
        "WantedBy=multi-user.target\n"}},
      {ManagerKind::kSystemV,
       "command='/opt/my kedra/it'\\''s 100%/$HOME\\bin \"v\"'\n",
       {"### BEGIN INIT INFO\n", "# Provides:          kedra-validator\n", "# Default-Start:     2 3 4 5\n",
        "# Default-Stop:      0 1 6\n", "pid_file='/var/run/kedra-validator.pid'\n",
        "stdout_log='/var/log/kedra-validator.log'\n", "stderr_log='/var/log/kedra-validator.err'\n",
        ">>\"$stdout_log\" 2>>\"$stderr_log\"", "  VALIDATOR_SERVICE_LOG=$stdout_log\n",
        "  export VALIDATOR_SERVICE_LOG\n", "  reload | force-reload) take_lock; do_reload ;;\n",
        "kill -HUP \"$pid\""}},
      {ManagerKind::kUpstart,
       "  exec '/opt/my kedra/it'\\''s 100%/$HOME\\bin \"v\"' </dev/null >>'/var/log/kedra-validator.log' "
       "2>>'/var/log/kedra-validator.err'\n",
       {"description \"Kedra Out of Transfer Validation Daemon\"\n", "start on runlevel [2345]\n",
        "stop on runlevel [016]\n", "respawn\n", "kill timeout 300\n",
        "env VALIDATOR_SERVICE_LOG=/var/log/kedra-validator.log\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ManagerKindName(c.kind)));
    testing::SimulatedManager machine;
    // Needs no root directory and no install. The manager is gone after this statement, but the
    // text was returned by value.
    const std::string text = NewServiceManager(c.kind, Identity(odd), machine)->Definition();
    EXPECT_THAT(text, HasSubstr(c.startLine));
    for (const auto& line : c.mustHave) EXPECT_THAT(text, HasSubstr(line));
  }
}

// Uses the machine's real sh: first to parse the script, then to run it with an argument it does
// not know.
TEST(ServiceManagerTest, TheInitScriptIsValidShell) {
  TempDir dir;
  testing::SimulatedManager machine;
  // The single quote in the path would leave an unclosed string in the script if it were not
  // escaped.
  const std::string script = dir.Write(
      "init",
      NewServiceManager(ManagerKind::kSystemV, Identity("/opt/it's/validator"), machine)->Definition());
  SystemCommandRunner shell;
  // With -n the shell reads the whole script and runs none of it.
  Result<CommandResult> checked = shell.Run({"sh", "-n", script});
  ASSERT_TRUE(checked.ok()) << checked.error().Message();
  EXPECT_EQ(checked->status, 0) << checked->output;
  // An unknown argument goes to the script's last case arm, which takes no lock and looks for no
  // daemon. It prints the usage to standard error, so finding it in the output also shows that
  // this stream is captured.
  Result<CommandResult> usage = shell.Run({"sh", script, "bogus"});
  ASSERT_TRUE(usage.ok());
  EXPECT_EQ(usage->status, 2);
  EXPECT_THAT(usage->output, HasSubstr("Usage: "));
}

// systemd's own parser accepts the unit: no unknown key, no bad value.
TEST(ServiceManagerTest, SystemdAcceptsTheUnitFile) {
  // Machines without the tool skip the test instead of failing it.
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze here";
  TempDir dir;
  testing::SimulatedManager machine;
  // systemd tells the kind of unit from the file name, so it must end in ".service". The
  // executable is /bin/true because the check also wants the program to exist.
  const std::string unit =
      dir.Write("kedra-validator.service",
                NewServiceManager(ManagerKind::kSystemd, Identity("/bin/true"), machine)->Definition());
  SystemCommandRunner runner;
  Result<CommandResult> verified = runner.Run({"/usr/bin/systemd-analyze", "verify", unit});
  ASSERT_TRUE(verified.ok()) << verified.error().Message();
  EXPECT_EQ(verified->status, 0) << verified->output;
  // An unknown key may give just a warning and leave the status at 0, so the output has to be
  // empty too.
  EXPECT_EQ(verified->output, "");
}

TEST(ServiceManagerTest, AnExecutablePathWithALineBreakIsRefused) {
  MachineRoot root;
  testing::SimulatedManager machine;
  auto manager = NewServiceManager(ManagerKind::kSystemV, Identity("/opt/x\nrm -rf /"), machine, root.path());
  // The path has to be refused, not quoted, and without leaving the script or a link behind.
  const Outcome got = manager->Install();
  EXPECT_THAT(got.error.Message(), HasSubstr("control character"));
  EXPECT_THAT(Listing(root.path()), IsEmpty());
}

// System V is the answer when nothing else is found, and systemd wins when initctl is there as
// well.
TEST(ServiceManagerTest, TheManagerIsChosenByWhatTheMachineHas) {
  struct Case {
    // Paths relative to the root.
    std::vector<std::string> dirs, files;
    ManagerKind want;
  } cases[] = {
      {{}, {}, ManagerKind::kSystemV},
      {{"run/systemd/system"}, {}, ManagerKind::kSystemd},
      {{}, {"sbin/initctl"}, ManagerKind::kUpstart},
      {{"run/systemd/system"}, {"sbin/initctl"}, ManagerKind::kSystemd},
      // A file where the directory should be is not systemd.
      {{"run/systemd"}, {"run/systemd/system"}, ManagerKind::kSystemV},
  };
  for (const Case& c : cases) {
    TempDir root;
    // Directories come first, because the last case puts its file into one of them.
    for (const auto& d : c.dirs) fs::create_directories(root.path() + "/" + d);
    for (const auto& f : c.files) root.Write(f, "");
    EXPECT_EQ(DetectManagerKind(root.path()), c.want) << ::testing::PrintToString(c.dirs);
  }
}

// Runs real programs. A program that ran and failed is a result with a status; one that could not
// be started is an error.
TEST(SystemCommandRunnerTest, ReportsStatusAndBothStreamsAndProgramsThatCannotRun) {
  SystemCommandRunner runner;
  Result<CommandResult> ran = runner.Run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(ran.ok()) << ran.error().Message();
  EXPECT_EQ(ran->status, 3);
  // Both streams end up in one string, in the order they were written.
  EXPECT_EQ(ran->output, "out\nerr\n");

  Result<CommandResult> killed = runner.Run({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(killed.ok());
  // A process ended by a signal is reported the way shells do it: 128 plus the signal number, so
  // 143 for SIGTERM.
  EXPECT_EQ(killed->status, 128 + SIGTERM);

  Result<CommandResult> missing = runner.Run({"no-such-program-for-validator"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "exec no-such-program-for-validator: No such file or directory");

  // Standard input is empty, not the caller's.
  Result<CommandResult> input = runner.Run({"sh", "-c", "cat; echo end"});
  ASSERT_TRUE(input.ok());
  // With nothing to read, cat ends at once and "end" is the entire output.
  EXPECT_EQ(input->output, "end\n");
}

}  // namespace
}  // namespace validator::service
