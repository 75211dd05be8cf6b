/*
 * Builds a bash script as one string, weaving lists read from the CLI11 command objects into fixed
 * bash text, so the completions follow the options the program really declares. optionNames gives
 * the names for one command, and completionScript calls it for the program and for each
 * subcommand. The pieces are appended in the order bash runs them: split the line, complete an
 * option's value, find the subcommand, then offer its options or operands.
 */
#include "ctl/completion.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>

#include "ctl/options.hpp"

namespace ctl {

namespace {

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

}  // namespace

std::vector<std::string> optionNames(const CLI::App& command, bool valued) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    // An argument known only by its position has no dashed name to offer, and CLI11 hides an
    // option whose group is empty.
    if (!option->nonpositional() || option->get_group().empty()) continue;
    // A flag expects no items, so its maximum is 0.
    if ((option->get_items_expected_max() > 0) != valued) continue;
    for (const auto& name : option->get_lnames()) {
      if (name == "help" && command.get_parent() != nullptr) continue;
      names.push_back("--" + name);
    }
  }
  return names;
}

std::string completionScript(const CLI::App& app, std::span<const BoundSubcommand> commands) {
  std::vector<std::string> names;
  std::vector<std::string> valued = optionNames(app, true);
  for (const auto& [entry, command] : commands) {
    names.push_back(entry->name);
    for (auto& name : optionNames(*command, true)) valued.push_back(std::move(name));
  }
  // Subcommands may share an option; unique drops only neighbouring repeats, so the sort must come
  // first.
  std::sort(valued.begin(), valued.end());
  valued.erase(std::unique(valued.begin(), valued.end()), valued.end());
  std::vector<std::string> global = optionNames(app, true);
  for (auto& name : optionNames(app, false)) global.push_back(std::move(name));

  // A line ending in white space gets an empty last word: "dorvanectl blocks " gives cword 2, an
  // empty cur and "blocks" as prev.
  std::string script =
      R"bash(# bash completion for dorvanectl, the command-line client of the robot task service.
# Written by `dorvanectl --bash-completion` from its table of subcommands; installed as
# /usr/share/bash-completion/completions/dorvanectl (or source it).

_dorvanectl() {
  # The words up to the cursor, split at white space alone, so that a URL is one word.
  local line=${COMP_LINE:0:COMP_POINT} words
  read -ra words <<<"$line"
  [[ $line == *[[:space:]] || ${#words[@]} -eq 0 ]] && words+=("")
  local cword=$((${#words[@]} - 1))
  local cur=${words[cword]} prev=${words[cword - 1]}
)bash";
  script += "  local global=\"" + joined(global) + "\"\n\n";
  script += "  case $prev in\n";
  script += "    --url) COMPREPLY=($(compgen -W \"" + std::string(kDefaultUrl) +
            "\" -- \"$cur\")); _dorvanectl_colons \"$cur\"; return ;;\n";
  script += "    --token-file) _dorvanectl_files \"$cur\" \"\"; return ;;\n";
  std::vector<std::string> other;
  for (const auto& name : valued) {
    if (name != "--url" && name != "--token-file") other.push_back(name);
  }
  std::string alternatives;
  for (const auto& name : other) alternatives += (alternatives.empty() ? "" : " | ") + name;
  // After any other option with a value nothing is offered, rather than options where a value
  // belongs. The pattern needs at least one name to be valid bash.
  script += "    " + alternatives + ") return ;;\n";
  script += "  esac\n\n";
  script += R"bash(  # The subcommand: the first word that is not an option or an option's value.
  local i command=""
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
)bash";
  std::string globalValued;
  for (const auto& name : optionNames(app, true)) {
    globalValued += (globalValued.empty() ? "" : " | ") + name;
  }
  // This branch must precede "-*", which would match too and leave the value to be taken for the
  // subcommand. In "dorvanectl --url X blocks ", i steps from --url over X, so "blocks" is found.
  script += "      " + globalValued + ") ((i++)) ;;\n";
  script += R"bash(      -*) ;;
      *) command=${words[i]}; break ;;
    esac
  done

  local options="" operands=none
  case $command in
)bash";
  // With no subcommand typed yet, the subcommand names and the program's own options are offered.
  script += "    \"\") COMPREPLY=($(compgen -W \"" + joined(names) +
            " $global\" -- \"$cur\")); return ;;\n";
  for (const auto& [entry, command] : commands) {
    std::vector<std::string> own = optionNames(*command, true);
    for (auto& name : optionNames(*command, false)) own.push_back(std::move(name));
    // These words are tested by the bash code appended last, so both places must change together.
    const char* operands = entry->operands == Operands::kTaskFiles    ? "files"
                           : entry->operands == Operands::kBlockTypes ? "blocks"
                                                                      : "none";
    script += "    " + std::string(entry->name) + ") options=\"" + joined(own) +
              "\" operands=" + operands + " ;;\n";
  }
  // A subcommand without operands gets its options even before a dash is typed.
  script += R"bash(  esac
  if [[ $cur == -* || $operands == none ]]; then
    COMPREPLY=($(compgen -W "$options $global" -- "$cur"))
  elif [[ $operands == files ]]; then
    _dorvanectl_files "$cur" json
  else
    # The block types, from the service the command line names (quietly nothing when down).
    local url=() j
    for ((j = 1; j < cword; j++)); do
      [[ ${words[j]} == --url ]] && url=(--url "${words[j + 1]}")
    done
    COMPREPLY=($(compgen -W "$(dorvanectl "${url[@]}" blocks 2>/dev/null | cut -d' ' -f1)" \
                 -- "$cur"))
  fi
}

# Files (those ending in .EXTENSION, and directories) for the word being completed.
_dorvanectl_files() {
  if declare -F _filedir >/dev/null; then
    cur=$1 _filedir "$2"
    return
  fi
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -d -- "$1"))
  if [[ -n $2 ]]; then
    COMPREPLY+=($(compgen -f -X "!*.$2" -- "$1"))
  else
    COMPREPLY+=($(compgen -f -- "$1"))
  fi
}

# Bash replaces only what follows the last colon of the word: the completions lose what is before.
_dorvanectl_colons() {
  if [[ $1 == *:* && $COMP_WORDBREAKS == *:* ]]; then
    local before=${1%"${1##*:}"} i
    for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=${COMPREPLY[i]#"$before"}; done
  fi
}

complete -F _dorvanectl dorvanectl
)bash";
  return script;
}

}  // namespace ctl
