// dorvanectl's table of subcommands: each one's name, summary, options and handler, from which
// the command line, its help and the bash completion are all made.
#pragma once

#include <span>

#include "ctl/command_context.hpp"
#include "result/result.hpp"

namespace CLI {
class App;
}

namespace ctl {

/// What the words after a subcommand, other than options, complete to in bash.
enum class Operands { kNone, kTaskFiles, kBlockTypes };

struct Subcommand {
  const char* name;
  const char* summary;
  /// Adds the subcommand's options and operands, bound to flags.
  void (*options)(CLI::App& command, Flags& flags);
  result::Result<int> (*handler)(const Context& context);
  Operands operands = Operands::kNone;
};

/// A subcommand of the table with the parser the command line made for it.
struct BoundSubcommand {
  const Subcommand* entry;
  CLI::App* command;
};

/// Every subcommand, in the order --help lists them.
std::span<const Subcommand> subcommands();

}  // namespace ctl
