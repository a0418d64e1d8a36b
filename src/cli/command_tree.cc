#include "cli/command_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "cli/start_up.h"
#include "config/loader.h"
#include "log/log.h"

namespace validator::cli {
namespace {

constexpr const char* kRootShort = "Kedra Validator provides out of transfer validation service";
constexpr const char* kRootLong =
    "Kedra Validator is a daemon/service that uses a Lua script\nto validate transfers.\n\n"
    "Without a command it runs in the foreground in one of two modes: package-server mode (the default,\n"
    "DropwellFileProcessingEnabled: true) asks the package server at DropwellURL for files; transfer-server\n"
    "mode (DropwellFileProcessingEnabled: false) polls the servers of node_servers.yaml. The configuration\n"
    "is read from validator.yaml in the directory VALIDATOR_CONFIG_PATH names, else from ../config beside\n"
    "the binary (/opt/kedra/config when installed); `validator check` reports what is wrong with it.\n"
    "Documentation: README.md and docs/ in the source, /usr/share/doc/kedra-validator when installed.";

// The first line of help: a command's long text, else its short text.
std::string helpHeading(const std::string& longText, const std::string& shortText) {
  return longText.empty() ? shortText : longText;
}

std::string optionNames(const CLI::Option* option) {
  std::string names;
  for (const auto& s : option->get_snames()) names += "-" + s + ", ";
  if (names.empty()) names = "    ";
  for (const auto& l : option->get_lnames()) names += "--" + l;
  if (!option->get_type_name().empty()) names += " " + option->get_type_name();
  return names;
}

std::string optionDescription(const CLI::Option* option) {
  std::string text = option->get_description();
  const std::string& def = option->get_default_str();
  if (def.empty() || def == "false" || (def == "0" && option->get_type_name().empty())) return text;
  if (option->get_type_name() == "string") return text + fmt::format(" (default \"{}\")", def);
  return text + fmt::format(" (default {})", def);
}

}  // namespace

CommandTree::CommandTree() : root_(kRootShort, "validator") {
  root_.fallthrough();  // subcommands hand the persistent flags up to the root
  // One command per invocation; a later word is an argument of that command
  // ("help version"), never a second command.
  root_.require_subcommand(0, 1);
  root_.set_help_flag("-h,--help", "help for validator");
  root_.allow_extras(false);
  info_[&root_] = CommandInfo{kRootLong, "", nullptr};

  // Each default shown is the one the run takes: from the defaults of the
  // configuration record.
  const config::Config defaults;
  CLI::Option* options[] = {
      root_.add_flag("-d,--debug", debug_, "Enable debug logging"),
      root_.add_option("-L,--logpath", logPath_, "Logpath \"-\" for stdout")
          ->type_name("string")
          ->default_str(defaults.LogConfigFilename),
      root_.add_option("-m,--maxroutines", maxRoutines_, "Script workers (MaxRoutines)")
          ->type_name("int")
          ->default_str(std::to_string(defaults.MaxRoutines)),
      root_.add_option("-f,--luafile", luaFile_, "Lua script file to use")->type_name("string"),
  };
  for (CLI::Option* option : options) {
    for (const auto& [key, name] : kFlagKeys) {
      if (option->check_lname(std::string(name))) boundFlags_.emplace_back(option, std::string(key));
    }
  }
  root_.add_flag("-v,--version", version_, "version for validator");

  addCompletionCommand();
  addHelpCommand();
}

CLI::App* CommandTree::Add(const std::string& name, const std::string& shortText, Action action,
                           const std::string& longText, const std::string& useSuffix) {
  CLI::App* command = root_.add_subcommand(name, shortText);
  command->set_help_flag("-h,--help", "help for " + name);
  info_[command] = CommandInfo{longText, useSuffix, std::move(action)};
  return command;
}

CLI::App* CommandTree::AddWithOwnStartUp(const std::string& name, const std::string& shortText,
                                         OwnStartUpAction action, const std::string& longText) {
  CLI::App* command = Add(name, shortText, nullptr, longText);
  info_[command].ownStartUp = std::move(action);
  return command;
}

void CommandTree::addHelpCommand() {
  CLI::App* help = Add("help", "Help about any command", [this](service::Service&) {
    const CLI::App* target = &root_;
    if (!helpTopic_.empty()) {
      auto subs = root_.get_subcommands([&](const CLI::App* c) { return c->get_name() == helpTopic_; });
      if (subs.empty()) {
        std::cout << fmt::format("Unknown help topic [`{}`]\n", helpTopic_);
      } else {
        target = subs.front();
      }
    }
    std::cout << HelpText(target);
    return 0;
  }, "Help provides help for any command in the application.\nSimply type validator help [path to command] for full details.", "[command]");
  help->add_option("command", helpTopic_);
  SetOutputOnly(help);
}

void CommandTree::addCompletionCommand() {
  CLI::App* completion = Add("completion", "Generate the autocompletion script for the specified shell", nullptr,
                             "Generate the autocompletion script for validator for the specified shell.\n"
                             "See each sub-command's help for details on how to use the generated script.");
  completion->require_subcommand(0, 1);
  const std::pair<const char*, const char*> shells[] = {
      {"bash", "Generate the autocompletion script for bash"},
      {"fish", "Generate the autocompletion script for fish"},
      {"powershell", "Generate the autocompletion script for powershell"},
      {"zsh", "Generate the autocompletion script for zsh"},
  };
  for (const auto& [shell, text] : shells) {
    CLI::App* sub = completion->add_subcommand(shell, text);
    sub->set_help_flag("-h,--help", std::string("help for ") + shell);
    info_[sub] = CommandInfo{"", "", [this, name = std::string(shell)](service::Service&) {
                               std::cout << CompletionScript(name);
                               return 0;
                             }};
    SetOutputOnly(sub);
  }
  SetOutputOnly(completion);
  info_[completion].action = [this, completion](service::Service&) {
    std::cout << HelpText(completion);
    return 0;
  };
}

const CLI::App* CommandTree::versionCommand() const {
  auto subs = root_.get_subcommands([](const CLI::App* c) { return c->get_name() == "version"; });
  return subs.empty() ? &root_ : subs.front();
}

const CLI::App* CommandTree::selectedCommand() const {
  const CLI::App* command = &root_;
  for (;;) {
    auto subs = command->get_subcommands();
    if (subs.empty()) return command;
    command = subs.front();
  }
}

std::vector<const CLI::App*> CommandTree::visibleSubcommands(const CLI::App* command) const {
  auto subs = command->get_subcommands([](const CLI::App*) { return true; });
  std::vector<const CLI::App*> out(subs.begin(), subs.end());
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->get_name() < b->get_name(); });
  return out;
}

std::string CommandTree::useLine(const CLI::App* command) const {
  std::vector<std::string> names;
  for (const CLI::App* c = command; c != nullptr; c = c->get_parent()) names.insert(names.begin(), c->get_name());
  std::string line;
  for (const auto& n : names) line += (line.empty() ? "" : " ") + n;
  return line;
}

std::string CommandTree::flagLines(const std::vector<const CLI::Option*>& options) const {
  size_t width = 0;
  for (const auto* o : options) width = std::max(width, optionNames(o).size());
  std::string out;
  for (const auto* o : options) {
    out += fmt::format("  {:<{}}   {}\n", optionNames(o), width, optionDescription(o));
  }
  return out;
}

std::string CommandTree::HelpText(const CLI::App* command) const {
  const CommandInfo& info = info_.at(command);
  std::string out = helpHeading(info.longText, command->get_description()) + "\n\n";

  const auto subs = visibleSubcommands(command);
  const std::string use = useLine(command);
  out += "Usage:\n";
  if (info.action || info.ownStartUp || command == &root_) {
    out += "  " + use + (info.useSuffix.empty() ? " [flags]" : " " + info.useSuffix) + "\n";
  }
  if (!subs.empty()) out += "  " + use + " [command]\n";

  if (!subs.empty()) {
    out += "\nAvailable Commands:\n";
    size_t width = 0;
    for (const auto* s : subs) width = std::max(width, s->get_name().size());
    for (const auto* s : subs) out += fmt::format("  {:<{}} {}\n", s->get_name(), width + 1, s->get_description());
  }

  auto isFlag = [](const CLI::Option* o) { return !o->get_lnames().empty(); };
  std::vector<const CLI::Option*> local = command->get_options(isFlag);
  std::vector<const CLI::Option*> global;
  if (command != &root_) global = root_.get_options([&](const CLI::Option* o) {
    return isFlag(o) && o != root_.get_help_ptr();
  });
  auto byLongName = [](const CLI::Option* a, const CLI::Option* b) { return a->get_lnames() < b->get_lnames(); };
  std::sort(local.begin(), local.end(), byLongName);
  std::sort(global.begin(), global.end(), byLongName);
  out += "\nFlags:\n" + flagLines(local);
  if (!global.empty()) out += "\nGlobal Flags:\n" + flagLines(global);
  if (!subs.empty()) out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", use);
  return out;
}

config::Flags CommandTree::givenFlags() const {
  config::Flags flags;
  for (const auto& [option, key] : boundFlags_) {
    if (option->count() == 0) continue;
    // The last occurrence wins, as with any repeated flag.
    const auto& results = option->results();
    flags[key] = option->get_type_name().empty() ? "true" : results.back();
  }
  return flags;
}

int CommandTree::reportParseError(const CLI::ParseError& e, const CLI::App* command) const {
  std::string text = e.what();
  bool unknownCommand = false;
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    auto extras = root_.remaining(true);
    if (!extras.empty()) {
      const std::string& first = extras.front();
      if (first.rfind("--", 0) == 0) {
        text = "unknown flag: " + first.substr(0, first.find('='));
      } else if (first.rfind('-', 0) == 0 && first.size() > 1) {
        text = fmt::format("unknown shorthand flag: '{}' in {}", first[1], first);
      } else {
        text = fmt::format("unknown command \"{}\" for \"{}\"", first, useLine(command));
        unknownCommand = true;
      }
    }
  }
  std::cerr << "Error: " << text << "\n";
  if (unknownCommand) {
    std::cerr << fmt::format("Run '{} --help' for usage.\n", useLine(command));
  } else {
    std::cerr << HelpText(command);
  }
  return 1;
}

int CommandTree::Execute(int argc, const char* const* argv) {
  try {
    root_.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << HelpText(selectedCommand());
    return 0;
  } catch (const CLI::ParseError& e) {
    return reportParseError(e, selectedCommand());
  }

  const config::Flags flags = givenFlags();
  if (const OwnStartUpAction& own = info_.at(selectedCommand()).ownStartUp) return own(flags);

  // `validator --version` is `validator version`.
  const CLI::App* command = version_ && selectedCommand() == &root_ ? versionCommand() : selectedCommand();
  const CommandInfo& info = info_.at(command);
  if (command == &root_ && rootFirstStep_) rootFirstStep_();
  // The initializer: configuration, logging, the service object.
  {
    config::Loader loader = config::InitConfig(flags);
    const log::Console console = info.outputOnly ? log::Console::kStandardError : log::Console::kStandardOutput;
    if (Error err = config::ConfigureLogging(loader, console)) {
      // Keep going with the start-up logger (standard error, text, info) but
      // say why the configured destination is not used.
      log::Errorf("Unable to open log file, logging to standard error: {}", err.Message());
    }
    if (log::Enabled(log::Level::kDebug)) log::Debug("All Settings:" + config::AllSettingsText(loader));
  }
  LogPasswordWarnings();
  if (info.startUpCheck) info.startUpCheck(flags);
  service::Service service = service::NewService(flags);

  // What the start-up logged comes ahead of what the command prints, also
  // when both go to a pipe.
  log::Flush();
  const Action& action = command == &root_ ? rootAction_ : info.action;
  if (!action) {
    std::cout << HelpText(command);
    return 0;
  }
  return action(service);
}

}  // namespace validator::cli
