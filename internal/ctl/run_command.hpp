// The subcommands that start and follow a task: run (check a task file or library entry, start
// it, follow it) and follow.
#pragma once

#include "ctl/command_context.hpp"
#include "result/result.hpp"

namespace ctl {

/// run FILE | --library NAME: checks, starts and (unless --no-follow) follows the task; the exit
/// status says how it ended.
result::Result<int> runCommand(const Context& c);

/// follow [ID]: follows task ID, or the running task, until it ends.
result::Result<int> followCommand(const Context& c);

}  // namespace ctl
