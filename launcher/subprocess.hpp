// Running a program as a child and waiting for it to end, the way system() does.
#pragma once

#include <string>
#include <vector>

#include "result/result.hpp"

namespace launcher {

/// Starts the program `argv[0]`, looked up on PATH, with `argv` as its words (no shell), in the
/// working directory `workDir` (ours when empty) with the environment `env`, and waits until it
/// ends. The child inherits our standard streams.
///
/// While the child runs we handle signals as POSIX system() does: SIGINT and SIGQUIT are ignored
/// (a Ctrl-C at the terminal reaches the child, not us) and SIGCHLD is held back; the child starts
/// with the dispositions and the mask we had before, and ours are restored once it has ended.
///
/// Fails when the program cannot be started; how the child ended is not reported.
result::Result<void> runAndWait(const std::vector<std::string>& argv, const std::string& workDir,
                                const std::vector<std::string>& env);

}  // namespace launcher
