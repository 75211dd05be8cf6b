// Cancelling the current task: /cancelTask-async.
#pragma once

#include "my_server/router.hpp"
#include "my_server/state.hpp"

namespace my_server {

/// If the current task is alive, writes its Cancel line and answers 200 at once; the task reports
/// status 3 by itself when it has stopped. Otherwise 400 "No running task".
Response handler_cancelTask_async(State& state, const Request& request);

}  // namespace my_server
