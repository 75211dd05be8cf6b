// Starting tasks: /runTask (a task file on this machine) and /runTaskJson (a task document).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "my_server/router.hpp"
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

/// What a start under the rules of /runTask gave: the reply /runTask gives, whether it was refused
/// because a task runs (or the processes of one hold the task lock), and the new task's id when
/// one started and is recorded.
struct Start {
  Response reply;
  bool busy = false;
  std::optional<std::uint64_t> taskId = std::nullopt;
};

/// Whether path names a task file /runTask would start: a regular file (links followed). A
/// directory, a FIFO or a device is refused as a missing file is: a FIFO with no writer would
/// hold the launcher, and with it the only task slot, for ever.
bool taskFileExists(const std::string& path);

/// Starts run's task under the rules of /runTask once its body is read: a missing file or a
/// directory (400), the task lock, the launcher (500), the history, where it is recorded as
/// submission says it came. The caller holds state.runLock and has found no task alive.
Start startLocked(State& state, const RunRequest& run, Submission submission);

/// Stores a submitted task document as /runTaskJson does: as a new /tmp/task-<milliseconds>.json,
/// and when label is given, a symbolic link of that name to it (label must match
/// /tmp/task-*.json). Returns the file to run: the link, or else the new file.
result::Result<std::string> storeDocument(const std::string& text,
                                          const std::optional<std::string>& label);

/// Starts the task file the body names, unless a task is alive or the processes of one started
/// before a restart still hold the task lock, the body is no run request or the file is missing or
/// a directory (400 each), or the launcher cannot start (500). With a history, the task is
/// recorded there: as a task file, or as the document /runTaskJson announced for this very
/// request (State::expectSelfRequest).
Response handler_runTask(State& state, const Request& request);

/// Stores the body as a new /tmp/task-<milliseconds>.json, links its string member label to it if
/// there is one, and starts it through this service's own /runTask, relaying that reply; the task
/// is recorded as a submitted document, with its label and when this request arrived.
Response handler_runTaskJson(State& state, const Request& request);

}  // namespace my_server
