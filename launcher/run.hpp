// One launcher run: unpacking the interpreter package and running it with python3.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "launcher/command_line.hpp"
#include "result/result.hpp"

namespace launcher {

/// The words python3 gets: "-m", the package name (the script directory's last component), one
/// word "--name=value" per option, then one word "--name" per flag, each table in its own order.
/// The settled script directory is among the options.
std::vector<std::string> interpreterArgs(const CommandLine& line);

/// One run once the script directory is settled and checked: make the directory, write `archive`
/// (the interpreter package as a tar image) into it as scripts.tar, extract it there with tar,
/// remove scripts.tar, then run the package with python3 and wait until it ends. A SIGTERM or
/// SIGHUP that reaches us while python3 runs is sent on to it (see runAndWait).
///
/// Fails when scripts.tar cannot be opened for writing, and then runs nothing. Every other step's
/// failure is reported on stderr (a program that cannot be started) or left to the children's own
/// messages: the run goes on.
result::Result<void> run(const CommandLine& line, std::string_view archive);

}  // namespace launcher
