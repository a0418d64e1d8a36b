#include "cli/service_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "service/testing/simulated_manager.h"
#include "util/testing/temp_dir.h"

namespace validator::cli {
namespace {

// The marks as this process would print them (coloured only on a terminal).
const std::string kOk = "\t\t\t\t\t" + std::string(service::StatusMark(true)) + "\n";
const std::string kFailed = "\t\t\t\t\t" + std::string(service::StatusMark(false)) + "\n";

TEST(ServiceCommandsTest, RestartStartsOnlyAfterASuccessfulStop) {
  struct Case {
    bool running;
    std::string printed;
    std::vector<std::string> commands;
  } cases[] = {
      {false,
       std::string("Stopping Kedra Out of Transfer Validation Daemon:") + kFailed +
           "Service has already been stopped\n",
       {"service kedra-validator status"}},
      {true,
       std::string("Stopping Kedra Out of Transfer Validation Daemon:") + kOk +
           "Starting Kedra Out of Transfer Validation Daemon:" + kOk,
       {"service kedra-validator status", "service kedra-validator stop", "service kedra-validator status",
        "service kedra-validator start"}},
  };
  for (const Case& c : cases) {
    validator::testing::TempDir root;
    std::filesystem::create_directory(root.path() + "/etc");
    service::testing::SimulatedManager machine;
    auto manager = service::NewServiceManager(service::ManagerKind::kSystemV,
                                              {service::kServiceName, service::kServiceDescription, "/bin/v"},
                                              machine, root.path());
    ASSERT_FALSE(manager->Install().error);
    machine.running = c.running;
    machine.Take();
    std::ostringstream out;
    RestartService(*manager, out);
    EXPECT_EQ(out.str(), c.printed);
    EXPECT_EQ(machine.Take(), c.commands);
    EXPECT_EQ(machine.running, c.running) << "a failed stop starts nothing; a restart ends running";
  }
}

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
