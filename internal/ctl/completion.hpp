// The bash completion of dorvanectl, written from its table of subcommands and the options the
// command line gives each.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "ctl/subcommands.hpp"

namespace ctl {

/// The options of command that take a value ("--url"), or that take none, as bash sees them;
/// neither --help of a subcommand (the program's own is given once) nor hidden ones.
std::vector<std::string> optionNames(const CLI::App& command, bool valued);

/// The bash completion script of the program app, whose subcommands are commands.
std::string completionScript(const CLI::App& app, std::span<const BoundSubcommand> commands);

}  // namespace ctl
