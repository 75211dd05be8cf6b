// dorvanectl's command line: its subcommands, their options and help, and what each does.
#pragma once

namespace ctl {

/// Runs dorvanectl with this command line; gives the exit status: 0 done (a followed task
/// completed), 1 usage or connection errors, 2 an invalid task, 3 canceled, 4 aborted, 130
/// following stopped by Ctrl-C.
int runCommandLine(int argc, char** argv);

}  // namespace ctl
