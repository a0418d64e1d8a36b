// Shell-completion scripts, generated from the command tree so that they list
// exactly the commands and flags the binary has.
#include <fmt/format.h>

#include "cli/command_tree.h"

namespace validator::cli {
namespace {

struct Word {
  std::string text;
  std::string help;
};

std::vector<Word> flagWords(const CLI::App* command) {
  std::vector<Word> words;
  for (const CLI::Option* o : command->get_options()) {
    for (const auto& l : o->get_lnames()) words.push_back({"--" + l, o->get_description()});
    for (const auto& s : o->get_snames()) words.push_back({"-" + s, o->get_description()});
  }
  return words;
}

std::string joinTexts(const std::vector<Word>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w.text;
  return out;
}

// Single quotes for the shells; a quote inside is closed, escaped and reopened.
std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string CommandTree::CompletionScript(const std::string& shell) const {
  const auto commands = visibleSubcommands(&root_);
  std::vector<Word> commandWords;
  for (const auto* c : commands) commandWords.push_back({c->get_name(), c->get_description()});
  const auto globalFlags = flagWords(&root_);

  if (shell == "bash" || shell == "zsh") {
    std::string perCommand;
    for (const auto* c : commands) {
      // `validator help <TAB>` offers the commands, and nothing else.
      if (c->get_name() == "help") {
        perCommand += fmt::format("    help) words=\"{}\" ;;\n", joinTexts(commandWords));
        continue;
      }
      // The global words hold --help and -h already.
      std::vector<Word> words;
      for (Word& w : flagWords(c)) {
        if (w.text != "--help" && w.text != "-h") words.push_back(std::move(w));
      }
      for (const auto* sub : visibleSubcommands(c)) words.push_back({sub->get_name(), ""});
      perCommand += fmt::format("    {}) words=\"$words {}\" ;;\n", c->get_name(), joinTexts(words));
    }
    std::string script = shell == "zsh" ? "#compdef validator\n# zsh completion for validator\n"
                                          "autoload -U +X bashcompinit && bashcompinit\n"
                                        : "# bash completion for validator\n";
    script += fmt::format(R"(_validator() {{
  local cur="${{COMP_WORDS[COMP_CWORD]}}" command="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${{COMP_WORDS[i]}}" in
      -L|--logpath|-m|--maxroutines|-f|--luafile) ((i++)) ;;
      -*) ;;
      *) command="${{COMP_WORDS[i]}}"; break ;;
    esac
  done
  local words="{}"
  case "$command" in
    "") words="$words {}" ;;
{}  esac
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
  if [[ ${{#COMPREPLY[@]}} -eq 0 && "$cur" != -* ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}}
complete -o filenames -F _validator validator
)",
                          joinTexts(globalFlags), joinTexts(commandWords), perCommand);
    return script;
  }

  if (shell == "fish") {
    std::string script = "# fish completion for validator\n";
    for (const auto& c : commandWords) {
      script += fmt::format("complete -c validator -f -n '__fish_use_subcommand' -a {} -d {}\n", c.text,
                            shellQuote(c.help));
    }
    for (const CLI::Option* o : root_.get_options()) {
      std::string line = "complete -c validator";
      for (const auto& s : o->get_snames()) line += " -s " + s;
      for (const auto& l : o->get_lnames()) line += " -l " + l;
      if (!o->get_type_name().empty()) line += " -r";
      script += line + " -d " + shellQuote(o->get_description()) + "\n";
    }
    for (const auto* c : commands) {
      for (const CLI::Option* o : c->get_options()) {
        if (o == c->get_help_ptr()) continue;
        std::string line = fmt::format("complete -c validator -n '__fish_seen_subcommand_from {}'", c->get_name());
        for (const auto& s : o->get_snames()) line += " -s " + s;
        for (const auto& l : o->get_lnames()) line += " -l " + l;
        script += line + " -r -d " + shellQuote(o->get_description()) + "\n";
      }
      for (const auto* sub : visibleSubcommands(c)) {
        script += fmt::format("complete -c validator -f -n '__fish_seen_subcommand_from {}' -a {} -d {}\n",
                              c->get_name(), sub->get_name(), shellQuote(sub->get_description()));
      }
    }
    return script;
  }

  if (shell == "powershell") {
    std::string list;
    for (const auto& w : commandWords) list += fmt::format("    @{{ Name = '{}'; Help = {} }}\n", w.text, shellQuote(w.help));
    for (const auto& w : globalFlags) list += fmt::format("    @{{ Name = '{}'; Help = {} }}\n", w.text, shellQuote(w.help));
    return fmt::format(R"(# powershell completion for validator
Register-ArgumentCompleter -CommandName 'validator' -Native -ScriptBlock {{
  param($wordToComplete, $commandAst, $cursorPosition)
  $words = @(
{}  )
  $words | Where-Object {{ $_.Name -like "$wordToComplete*" }} | ForEach-Object {{
    [System.Management.Automation.CompletionResult]::new($_.Name, $_.Name, 'ParameterValue', $_.Help)
  }}
}}
)",
                       list);
  }
  return "";
}

}  // namespace validator::cli
