// The subcommands about tasks that have started: status, pause, continue, cancel, tasks, show
// and log.
#pragma once

#include "ctl/command_context.hpp"
#include "ctl/task_control.hpp"
#include "result/result.hpp"

namespace ctl {

/// status: the running task, where it is and its last log; "no task is running".
result::Result<int> statusCommand(const Context& c);

/// pause, continue, cancel [ID]: asks task ID, or the running task, to do it.
result::Result<int> controlCommand(const Context& c, Control control);

/// tasks [--limit N]: the task history, newest first, one row a task.
result::Result<int> tasksCommand(const Context& c);

/// show ID: one task's record, a row a field.
result::Result<int> showCommand(const Context& c);

/// log ID: a task's events, a line each.
result::Result<int> logCommand(const Context& c);

}  // namespace ctl
