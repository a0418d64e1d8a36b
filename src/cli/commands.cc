#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "cli/check.h"
#include "cli/command_tree.h"
#include "cli/service_commands.h"
#include "cli/start_up.h"
#include "config/config.h"
#include "config/loader.h"
#include "log/log.h"
#include "obfuscation/obfuscation.h"
#include "transfer/script_test.h"
#include "version/version.h"

namespace validator::cli {
namespace {

void addVersionCommand(CommandTree& tree) {
  tree.SetOutputOnly(tree.Add("version", "Get program version", [](service::Service&) {
    std::cout << fmt::format("Tessaro Kedra Validator -- Out of Transfer File Validation {} -- {}\n", Version,
                             BuildDate);
    return 0;
  }));
}

// Prints the banner, reads the server file, runs the operation and prints
// its error, if any. A server file that cannot be taken for a list of
// servers is left as it is and ends the command with status 1; otherwise the
// status is 0 either way: the lines say what happened.
Action obfuscationAction(const char* banner,
                         Error (*operation)(obfuscation::ServerFile, std::string_view, std::ostream&)) {
  return [banner, operation](service::Service& service) {
    std::cout << banner;
    Result<obfuscation::ServerFile> file = obfuscation::ReadServerFile();
    if (!file.ok()) {
      std::cout << fmt::format("Command execution error, message {}; the server file is left as it is\n",
                               file.error().Message());
      return 1;
    }
    if (Error err = operation(std::move(file).value(), service.config.ObfuscationKey, std::cout)) {
      std::cout << fmt::format("Command execution error, message {}\n", err.Message());
    }
    return 0;
  };
}

void addObfuscationCommands(CommandTree& tree) {
  CLI::App* commands[] = {
      tree.Add(
          "obfuscate", "Obfuscate password in validator configuration yaml.",
          obfuscationAction("Tessaro Kedra Validator -- Out of Transfer File Validation Obfuscate secrets in "
                            "config file \n",
                            obfuscation::Obfuscate)),
      tree.Add("deobfuscate", "Deobfuscate password in validator configuration yaml.",
               obfuscationAction(
                   "Tessaro Kedra Validator -- Out of Transfer File Validation Deobfuscate secrets in "
                   "config file. \n",
                   obfuscation::Deobfuscate)),
  };
  // A server file that cannot be taken for a list of servers ends the command
  // before anything else reads it, with its place: it would otherwise go
  // for the default list, or fail to decode without saying where.
  for (CLI::App* command : commands) {
    tree.SetStartUpCheck(command, [](const config::Flags&) {
      if (Error err = config::ServerListError(config::InitServerConfig())) {
        log::Fatal(fmt::format("Error: {}; the server file is left as it is", err.Message()));
      }
    });
  }
}

void addTestScriptCommand(CommandTree& tree) {
  // The command's action owns the options; the parser fills them in before
  // the action runs.
  auto options = std::make_shared<transfer::ScriptTestOptions>();
  CLI::App* command = tree.Add(
      "test-script", "Test a lua script",
      [options](service::Service& service) { return transfer::RunScriptTest(service.config, *options); },
      "Test-script runs the configured script (LuaFilePath, or -f) once on a local file, as if a transfer\n"
      "server had offered it: a new FileId each run, the size from the file, ServerName and ServerId from\n"
      "-n and -i. It prints the verdict (\"Status: ...\"; progress reports only with --debug) and exits\n"
      "with the verdict: 0 when the script accepts the file (any status but \"error\"), 1 when it reports\n"
      "\"error\" or fails, or when the file or the script cannot be read, 2 when it reports nothing.",
      "[OPTIONS]");
  tree.SetStartUpCheck(command, [options](const config::Flags& flags) {
    if (options->file.empty()) log::Fatal("test-script needs the file to scan: -t FILE");
    CheckStartUp(flags, StartUpScope::kScript);
  });
  command->add_option("-t,--file", options->file, "File to scan")->type_name("string");
  command->add_option("-n,--server-name", options->serverName, "Server name to simulate")->type_name("string");
  command->add_option("-i,--server-id", options->serverId, "Server id to simulate")->type_name("int");
}

void addCheckCommand(CommandTree& tree) {
  tree.AddWithOwnStartUp(
      "check", "Check the configuration, the script and the servers",
      [](const config::Flags& flags) { return RunCheck(flags, std::cout); },
      "Check reads the configuration as a run would and reports every problem it finds, one line each:\n"
      "OK, WARNING or ERROR, then the file and line (or the environment variable) where there is one.\n"
      "It compiles the script and asks each server once whether it answers; it changes nothing on any\n"
      "server or file. Exit status 0 when no line is an ERROR, 1 otherwise.");
}

}  // namespace

int Execute(int argc, const char* const* argv) {
  CommandTree tree;
  // The root command: the foreground run, until a stop signal. A reload
  // asked for while it starts waits for the run, which answers it.
  tree.SetRootFirstStep(service::HoldReloadSignal);
  tree.SetStartUpCheck(nullptr, [](const config::Flags& flags) { CheckStartUp(flags, StartUpScope::kRun); });
  tree.SetRootAction([](service::Service& service) {
    // Only a transfer-server run needs the servers' passwords; the start-up
    // check has said already what is wrong with their files.
    if (!service.config.DropwellFileProcessingEnabled) {
      if (Error err = config::ReadPassFiles(service.serverConfig)) log::Fatal("Error: " + err.Message());
    }
    Result<std::string> ran = service::Run(service);
    if (!ran.ok()) log::Fatal("Error: " + ran.error().Message());
    if (!ran->empty()) std::cout << *ran << "\n";
    return 0;
  });
  AddServiceCommands(tree);
  addObfuscationCommands(tree);
  addTestScriptCommand(tree);
  addVersionCommand(tree);
  addCheckCommand(tree);
  return tree.Execute(argc, argv);
}

}  // namespace validator::cli
