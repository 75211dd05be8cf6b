// The launcher's command line: its option and flag words.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace launcher {

/// What the launcher takes from its command line. Every word is kept byte for byte: no case
/// folding, trimming or unquoting; the empty name is a name like any other.
struct CommandLine {
  /// Option words "--name=value"; a later word of the same name replaces the value.
  std::unordered_map<std::string, std::string> options;
  /// Flag words "--name"; the word "--" is the flag with the empty name.
  std::unordered_set<std::string> flags;
};

/// Examines every word in order, word 0 (the program name) included. Words that are shorter than
/// two bytes or do not begin with "--" are ignored without a message.
CommandLine readCommandLine(const std::vector<std::string>& words);

}  // namespace launcher
