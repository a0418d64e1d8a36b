#pragma once
// The command tree of `validator`: the root command with its four persistent
// flags, the subcommands, help, shell completion, and the initializer that
// runs before every action.

#include <CLI/CLI.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/service.h"

namespace validator::cli {

// What a command does once the initializer has run, with the service object
// the initializer built; returns the exit status.
using Action = std::function<int(service::Service&)>;
// What a command does that reads the configuration itself, in place of the
// initializer, with the flags given; returns the exit status.
using OwnStartUpAction = std::function<int(const config::Flags&)>;
// What a command makes sure of once logging is set up and before the service
// object is built (cli/start_up.h); it ends the process when something is wrong.
using StartUpCheck = std::function<void(const config::Flags&)>;

// The persistent flags by the configuration key each is bound to: the key and
// the flag's long name.
inline constexpr std::pair<std::string_view, std::string_view> kFlagKeys[] = {
    {"Debug", "debug"},
    {"LogConfigFilename", "logpath"},
    {"MaxRoutines", "maxroutines"},
    {"LuaFilePath", "luafile"},
};

class CommandTree {
 public:
  CommandTree();
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  // Adds a subcommand and returns its parser, on which the command declares
  // its own flags. `useSuffix` follows the name in the use line ("[OPTIONS]").
  CLI::App* Add(const std::string& name, const std::string& shortText, Action action,
                const std::string& longText = "", const std::string& useSuffix = "");

  // Adds a subcommand for which the initializer does not run (no logging set
  // up from the file, no service object): it must work, and say why, where
  // the initializer would end the process.
  CLI::App* AddWithOwnStartUp(const std::string& name, const std::string& shortText, OwnStartUpAction action,
                              const std::string& longText = "");

  // Marks a command whose standard output is its product alone (a script, a
  // version line, help): the initializer logs to standard error for it where
  // it would log to standard output, so the output can be redirected whole.
  void SetOutputOnly(CLI::App* command) { info_.at(command).outputOnly = true; }

  // Sets what `command` checks before its action (nullptr: the root command).
  void SetStartUpCheck(const CLI::App* command, StartUpCheck check) {
    info_.at(command == nullptr ? &root_ : command).startUpCheck = std::move(check);
  }

  // The root command's action (the foreground run).
  void SetRootAction(Action action) { rootAction_ = std::move(action); }
  // What the root command does as soon as the command line has chosen it,
  // before the configuration is read.
  void SetRootFirstStep(std::function<void()> step) { rootFirstStep_ = std::move(step); }


  // Parses `argv`, runs the initializer and the chosen action. Returns the
  // process exit status.
  int Execute(int argc, const char* const* argv);

  // Help text of a command, as printed by -h/--help and `help`.
  std::string HelpText(const CLI::App* command) const;
  // Shell-completion script for "bash", "zsh", "fish" or "powershell".
  std::string CompletionScript(const std::string& shell) const;

 private:
  struct CommandInfo {
    std::string longText;
    std::string useSuffix;
    Action action;
    OwnStartUpAction ownStartUp;
    StartUpCheck startUpCheck;
    bool outputOnly = false;
  };

  void addHelpCommand();
  void addCompletionCommand();
  config::Flags givenFlags() const;
  int reportParseError(const CLI::ParseError& e, const CLI::App* command) const;
  const CLI::App* selectedCommand() const;
  const CLI::App* versionCommand() const;
  std::string useLine(const CLI::App* command) const;
  std::string flagLines(const std::vector<const CLI::Option*>& options) const;
  std::vector<const CLI::App*> visibleSubcommands(const CLI::App* command) const;

  CLI::App root_;
  Action rootAction_;
  std::function<void()> rootFirstStep_;
  std::map<const CLI::App*, CommandInfo> info_;
  // Persistent flag storage; a flag counts only when it was given.
  bool debug_ = false;
  bool version_ = false;
  std::string logPath_;
  int64_t maxRoutines_ = 0;
  std::string luaFile_;
  std::string helpTopic_;
  // The four persistent flags and the configuration key each is bound to.
  std::vector<std::pair<CLI::Option*, std::string>> boundFlags_;
};

// Builds the whole tree with every command and runs it.
int Execute(int argc, const char* const* argv);

}  // namespace validator::cli
