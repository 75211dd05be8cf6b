#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/command_line.hpp"

/// The words python3 gets: "-m", the package name (the script directory's last component), one
/// word "--name=value" per option, then one word "--name" per flag, each table in its own order.
/// The settled script directory is among the options.
std::vector<std::string> interpreterArgs(const CommandLine& line);

/// One run once the script directory is settled and checked: make the directory, write `archive`
/// (the interpreter package as a tar image) into it as scripts.tar, extract it there with tar,
/// remove scripts.tar, then run the package with python3 and wait until it ends.
///
/// Returns the failure message when scripts.tar cannot be opened for writing, and then runs
/// nothing. Every other step's failure is left to the children's own messages: the run goes on.
std::optional<std::string> run(const CommandLine& line, std::string_view archive);
