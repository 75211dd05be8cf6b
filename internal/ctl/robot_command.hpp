// The robot subcommand: the robot's state as the service watches it, once or as it changes.
#pragma once

#include "ctl/command_context.hpp"
#include "result/result.hpp"

namespace ctl {

/// robot [--watch]: GET /api/robot printed a row a member (--json: the object as the service gave
/// it); --watch prints each change from GET /api/robot/events until Ctrl-C or the stream's end.
/// A service that does not watch the robot fails with its message.
result::Result<int> robotCommand(const Context& c);

}  // namespace ctl
