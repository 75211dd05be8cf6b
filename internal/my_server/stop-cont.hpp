// Pausing and resuming the current task: /pause and /continue.
#pragma once

#include "my_server/router.hpp"
#include "my_server/state.hpp"

namespace my_server {

/// Writes the Stop line if the current task is alive. Always 200 with an empty body.
Response handler_pause(State& state, const Request& request);

/// Writes the Continue line if the current task is alive. Always 200 with an empty body.
Response handler_continue(State& state, const Request& request);

}  // namespace my_server
