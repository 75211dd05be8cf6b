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
/// The signals in `passOn` that reach us while the child runs are sent on to it instead of acting
/// on us, so that we end after the child, not before it: whoever watches us watches the child.
/// One that comes while the child is being started is sent on once it runs; one that comes after
/// the child has ended, before our dispositions are restored, is dropped.
///
/// Fails when the program cannot be started; how the child ended is not reported.
result::Result<void> runAndWait(const std::vector<std::string>& argv, const std::string& workDir,
                                const std::vector<std::string>& env,
                                const std::vector<int>& passOn = {});

}  // namespace launcher
