/*
 * Runs the service commands against a simulated System V machine and compares the exit status and
 * the exact text printed. A test builds a Machine in the wanted state, may then change what its
 * runner answers, and calls the command with a string stream for output. Besides the text, some
 * tests look at the commands the runner recorded or at the init script under the temporary root.
 * The last test needs no machine and gives PrintOutcome handmade outcomes.
 */
#include "cli/service_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "service/testing/simulated_manager.h"
#include "util/testing/temp_dir.h"

namespace validator::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The marks as this process would print them (coloured only on a terminal).
const std::string kOk = "\t\t\t\t\t" + std::string(service::StatusMark(true)) + "\n";
const std::string kFailed = "\t\t\t\t\t" + std::string(service::StatusMark(false)) + "\n";

// The marker brings the tabs and the newline, so callers append the error text directly:
// Line("Stopping", kFailed) + "Service is not installed\n" is two complete lines.
std::string Line(const std::string& action, const std::string& marker) {
  return action + " Kedra Out of Transfer Validation Daemon:" + marker;
}

// A System V machine under a temporary root, played by the simulated manager.
struct Machine {
  // Stopped and running both mean installed; they differ only in the runner's running flag.
  enum class State { kNotInstalled, kStopped, kRunning };

  explicit Machine(State state) {
    std::filesystem::create_directory(root.path() + "/etc");
    manager = service::NewServiceManager(service::ManagerKind::kSystemV,
                                         {service::kServiceName, service::kServiceDescription, "/bin/v"}, runner,
                                         root.path());
    // The real Install prepares the machine, so later commands find the registration a user's
    // machine would have.
    if (state != State::kNotInstalled) {
      // EXPECT and not ASSERT, because GoogleTest's fatal assertions return from the function and
      // cannot be used in a constructor.
      EXPECT_FALSE(manager->Install().error);
    }
    runner.running = state == State::kRunning;
    // Takes away the commands that the setup ran, so that a later Take shows those of the command
    // under test.
    runner.Take();
  }

  // The root and the runner are declared before the manager, so they are destroyed after it. The
  // manager goes on using this very runner, which is why tests can change its answers after
  // construction.
  validator::testing::TempDir root;
  service::testing::SimulatedManager runner;
  std::unique_ptr<service::ServiceManager> manager;
};

using Command = std::function<int(service::ServiceManager&, std::ostream&)>;

// Gives a manager's member function the same signature as RestartService, so that one table can
// hold every command.
Command Operation(service::Outcome (service::ServiceManager::*operation)()) {
  return [operation](service::ServiceManager& m, std::ostream& out) { return ServiceOperation(operation, m, out); };
}

// Every path that prints [FAILED] (or the privilege error of status) exits
// with 1; every other with 0.
TEST(ServiceCommandsTest, TheExitStatusIsOneExactlyWhenTheCommandFailed) {
  using State = Machine::State;
  // The empty path skips the check of the executable and keeps the program the Machine was made
  // with, hence "/bin/v" in the expected line.
  const Command install = [](service::ServiceManager& m, std::ostream& out) { return InstallService(m, "", out); };
  const Command remove = Operation(&service::ServiceManager::Remove);
  const Command start = Operation(&service::ServiceManager::Start);
  const Command stop = Operation(&service::ServiceManager::Stop);
  const Command status = Operation(&service::ServiceManager::Status);
  const Command restart = RestartService;
  const std::string notRoot = "You must have root user privileges. Possibly using 'sudo' command should help\n";
  // One row is a command, the machine it meets and the complete result. For example, "stop" on a
  // stopped service expects 1 and a failure mark, while "restart" on the same machine expects 0,
  // the bare "already been stopped" line and a successful start.
  struct Case {
    const char* name;
    Command command;
    State state;
    std::string gid;           // what "id -g" says; empty: id cannot run
    std::string failingStep;   // a manager command that exits with 1
    int status;
    std::string printed;
  } cases[] = {
      {"install", install, State::kNotInstalled, "0", "", 0,
       Line("Install", kOk) + "Service kedra-validator (System V init) registers /bin/v\n"},
      {"install", install, State::kStopped, "0", "", 1,
       Line("Install", kFailed) + "Service has already been installed\n"},
      {"install", install, State::kNotInstalled, "1000", "", 1, Line("Install", kFailed) + notRoot},
      {"install", install, State::kNotInstalled, "", "", 1, Line("Install", kFailed) + "Unsupported system\n"},
      {"remove", remove, State::kRunning, "0", "", 0, Line("Removing", kOk)},
      {"remove", remove, State::kNotInstalled, "0", "", 1,
       Line("Removing", kFailed) + "Service is not installed\n"},
      {"remove", remove, State::kRunning, "0", "service kedra-validator stop", 1,
       Line("Removing", kFailed) + "service kedra-validator stop: exit status 1: simulated failure\n"},
      {"start", start, State::kStopped, "0", "", 0, Line("Starting", kOk)},
      {"start", start, State::kRunning, "0", "", 1, Line("Starting", kFailed) + "Service is already running\n"},
      {"start", start, State::kNotInstalled, "0", "", 1, Line("Starting", kFailed) + "Service is not installed\n"},
      {"start", start, State::kStopped, "0", "service kedra-validator start", 1,
       Line("Starting", kFailed) + "service kedra-validator start: exit status 1: simulated failure\n"},
      {"stop", stop, State::kRunning, "0", "", 0, Line("Stopping", kOk)},
      {"stop", stop, State::kStopped, "0", "", 1, Line("Stopping", kFailed) + "Service has already been stopped\n"},
      {"stop", stop, State::kStopped, "1000", "", 1, Line("Stopping", kFailed) + notRoot},
      {"status", status, State::kRunning, "0", "", 0, "Service (pid  4242) is running...\n"},
      {"status", status, State::kStopped, "0", "", 0, "Service is stopped\n"},
      {"status", status, State::kNotInstalled, "0", "", 1, "Service not installed\nService is not installed\n"},
      {"status", status, State::kRunning, "1000", "", 1, "\n" + notRoot},
      {"restart", restart, State::kRunning, "0", "", 0, Line("Stopping", kOk) + Line("Starting", kOk)},
      {"restart", restart, State::kStopped, "0", "", 0,
       "Service has already been stopped\n" + Line("Starting", kOk)},
      {"restart", restart, State::kNotInstalled, "0", "", 1,
       Line("Stopping", kFailed) + "Service is not installed\n"},
      {"restart", restart, State::kRunning, "1000", "", 1, Line("Stopping", kFailed) + notRoot},
      {"restart", restart, State::kRunning, "0", "service kedra-validator start", 1,
       Line("Stopping", kOk) + Line("Starting", kFailed) +
           "service kedra-validator start: exit status 1: simulated failure\n"},
  };
  for (const Case& c : cases) {
    // A new machine for each row, so that a removed or started service does not carry over into
    // the next one.
    Machine machine(c.state);
    // Set only after the machine is built: with "1000" or an id that cannot run, the constructor's
    // own Install would fail.
    machine.runner.gid = c.gid;
    machine.runner.idWorks = !c.gid.empty();
    if (!c.failingStep.empty()) machine.runner.failing.insert(c.failingStep);
    std::ostringstream out;
    const int status = c.command(*machine.manager, out);
    // Several rows share a command name, so the group id and the failing step are added to tell
    // them apart in a failure message.
    const std::string where = std::string(c.name) + " (" + c.gid + ", " + c.failingStep + "): " + out.str();
    EXPECT_EQ(status, c.status) << where;
    // Compares the whole output, so a stray or missing line fails too. Status without root
    // privileges has an empty message, hence the leading newline in its row.
    EXPECT_EQ(out.str(), c.printed) << where;
  }
}

// A restart leaves the service running whichever state it found, and a stop
// that failed for another reason starts nothing.
TEST(ServiceCommandsTest, RestartRunsTheServiceFromEitherState) {
  // A machine without the service is left out, since its stop fails with an error that is not
  // marked unchanged and the restart ends there.
  for (Machine::State state : {Machine::State::kStopped, Machine::State::kRunning}) {
    Machine machine(state);
    std::ostringstream out;
    EXPECT_EQ(RestartService(*machine.manager, out), 0) << out.str();
    EXPECT_TRUE(machine.runner.running) << out.str();
    // Only the last command is compared, so the loop holds whatever the stop ran before it.
    EXPECT_EQ(machine.runner.Take().back(), "service kedra-validator start");
  }
  Machine machine(Machine::State::kRunning);
  // A stop that fails this way is not marked unchanged, so RestartService returns 1 before it
  // reaches Start.
  machine.runner.failing.insert("service kedra-validator stop");
  std::ostringstream out;
  EXPECT_EQ(RestartService(*machine.manager, out), 1);
  EXPECT_THAT(machine.runner.Take(), Not(::testing::Contains("service kedra-validator start")));
}

// The rows fail at different points of the check: "bin/sh" at its first character, the plain file
// at the execute permission, and the directory because it is not a regular file.
TEST(ServiceCommandsTest, InstallRegistersTheExecutableItIsToldOf) {
  validator::testing::TempDir dir;
  // Exists and is a regular file, so only the missing execute permission can refuse it.
  const std::string plain = dir.Write("plain", "");
  struct Case {
    std::string executable;
    int status;
    std::string printed;  // after the install line
  } cases[] = {
      {"/bin/sh", 0, "Service kedra-validator (System V init) registers /bin/sh\n"},
      {"bin/sh", 1, "--executable bin/sh: not an absolute path\n"},
      {plain, 1, "--executable " + plain + ": not an executable file\n"},
      {dir.path(), 1, "--executable " + dir.path() + ": not an executable file\n"},
  };
  for (const Case& c : cases) {
    Machine machine(Machine::State::kNotInstalled);
    std::ostringstream out;
    EXPECT_EQ(InstallService(*machine.manager, c.executable, out), c.status) << c.executable;
    // The action line is the same for a refused path as for a failed Install; only the mark and
    // the text after it differ.
    EXPECT_EQ(out.str(), Line("Install", c.status == 0 ? kOk : kFailed) + c.printed);
    const std::string script = machine.root.path() + "/etc/init.d/kedra-validator";
    if (c.status == 0) {
      // The newlines on both sides make the match cover a whole line of the script, so a longer
      // path or another program does not pass.
      EXPECT_THAT(validator::testing::ReadFile(script), HasSubstr("\ncommand='" + c.executable + "'\n"));
    } else {
      // A refused path must leave nothing behind: the check comes before Install, so no script is
      // written.
      EXPECT_FALSE(std::filesystem::exists(script)) << c.executable;
    }
  }
}

// The message line is printed even when it is empty, so the second case starts with a bare newline
// and the error stays on the second line. Without an error there is no second line at all.
TEST(ServiceCommandsTest, TheErrorGoesOnALineOfItsOwnAfterTheMessage) {
  struct Case {
    service::Outcome outcome;
    std::string printed;
  } cases[] = {
      {{"Service is stopped", {}}, "Service is stopped\n"},
      {{"", Error("Unsupported system")}, "\nUnsupported system\n"},
      {{"Service not installed", Error("Service is not installed")},
       "Service not installed\nService is not installed\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    PrintOutcome(c.outcome, out);
    EXPECT_EQ(out.str(), c.printed);
  }
}

}  // namespace
}  // namespace validator::cli
