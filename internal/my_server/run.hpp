// Starting tasks: /runTask (a task file on this machine) and /runTaskJson (a task document).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "my_server/server.hpp"
#include "my_server/state.hpp"
#include "result/result.hpp"

namespace my_server {

/// The body of /runTask.
struct RunRequest {
  std::string FileName;                            ///< filename
  nlohmann::json Args = nlohmann::json::object();  ///< args: an object, or null
};

/// The run request the first JSON value of body holds (keys in any letter case, other members and
/// anything after the value ignored). Fails when that value is no such request.
result::Result<RunRequest> decodeRunRequest(std::string_view body);

/// Whether label matches /tmp/task-*.json, the star standing for any run of characters but "/".
bool labelMatches(std::string_view label);

/// Starts the task file the body names, unless a task is alive or the processes of one started
/// before a restart still hold the task lock, the body is no run request or the file is missing or
/// a directory (400 each), or the launcher cannot start (500). With a history, the task is
/// recorded there.
Response handler_runTask(State& state, const Request& request);

/// Stores the body as a new /tmp/task-<milliseconds>.json, links its string member label to it if
/// there is one, and starts it through this service's own /runTask, relaying that reply; the task
/// is recorded as a submitted document.
Response handler_runTaskJson(State& state, const Request& request);

}  // namespace my_server
