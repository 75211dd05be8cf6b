// GET /api/robot and GET /api/robot/events: the robot as the watcher last saw it, once or as
// Server-Sent Events.
//
// The stream sends the latest sample at once (reachable false, "not polled yet", before the
// watcher's first poll has ended), then each change, as "event: robot" with the whole object as
// data and no id: a sample, not history, so there is nothing to resume from. An idle stream
// carries a comment every kKeepAlive. Without --watch-robot both routes are 404.
#pragma once

#include "api/api.hpp"
#include "my_server/router.hpp"

namespace api {

/// Answers GET /api/robot.
my_server::Response robotState(const Sources& sources);

/// Answers GET /api/robot/events.
my_server::Answer serveRobotEvents(const Sources& sources);

}  // namespace api
