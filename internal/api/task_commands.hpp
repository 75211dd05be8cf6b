// POST /api/tasks/{id}/pause, /continue and /cancel: a command for one task, named by its id.
//
// Carried out only when that task is the one running now: 200 with its record, the command
// written to the task as /pause, /continue and /cancelTask-async write theirs and recorded as
// their commands are, with the client's address. 409 with the record under "task" when the task
// is not running (it ended, it outlived a restart of the service, or another task runs), 404 for
// an id no task has, 400 for an id that is no whole number. Which task runs and the send are
// decided under the run lock, so a command meant for one task never reaches the next.
#pragma once

#include <string_view>

#include "api/api.hpp"
#include "my_server/router.hpp"
#include "sollet/runner.hpp"

namespace api {

my_server::Response commandTask(const Sources& sources, const my_server::Request& request,
                                std::string_view id, sollet::Runner::Command command);

}  // namespace api
