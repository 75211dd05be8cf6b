// dorvanectl's command line: the parser made from the table of subcommands, the options every
// subcommand shares, the client they configure, and the subcommand that runs.
#pragma once

#include "result/result.hpp"

namespace ctl {

/// Runs dorvanectl with this command line; gives the exit status: 0 done (a followed task
/// completed, --help, --version, --bash-completion), 2 an invalid task, 3 canceled, 4 aborted,
/// 130 following stopped by Ctrl-C. Fails with what went wrong (a usage, connection or service
/// error), which the program writes as "dorvanectl: TEXT" and ends with status 1.
result::Result<int> runCommandLine(int argc, char** argv);

}  // namespace ctl
