// The read-only HTTP API under /api/: the task history as JSON.
//
//   GET /api/tasks?limit=N&before=ID        tasks, newest first (limit 1 to 1000, default 50)
//   GET /api/tasks/current                  the running task's record, or 404
//   GET /api/tasks/{id}                     one task's record, without its document
//   GET /api/tasks/{id}/document            the task document as it ran
//   GET /api/tasks/{id}/events?after=SEQ&limit=N   the task's events in order
//   GET /api/events                         the live event stream (event_stream.hpp)
//   POST /api/tasks                         starts a task and gives its id (submission.hpp)
//   POST /api/validate, GET /api/blockTypes the check of a task, the blocks (validation.hpp)
//
// Errors are {"code":N,"message":"...","status":"error"}; another method than a route's is 405,
// and every route that reads or writes the history is 503 while the service runs without one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "events/event.hpp"
#include "history/history.hpp"
#include "hub/hub.hpp"
#include "my_server/server.hpp"
#include "my_server/state.hpp"
#include "sollet/launcher_modes.hpp"

namespace api {

/// The path prefix every route of the API has.
inline constexpr std::string_view kPrefix = "/api/";

/// What the API reads from.
struct Sources {
  /// The history; null when the service runs without one.
  history::History* history = nullptr;
  /// Why there is no history.
  std::string unavailable;
  /// The record of the task that runs now, if any.
  std::function<std::optional<events::TaskRecord>()> currentTask;
  /// The live feed of the history's events.
  hub::Hub* hub = nullptr;
  /// The service's state, where tasks start.
  my_server::State* state = nullptr;
  /// The block catalogue, from the launcher.
  sollet::BlockCatalogue* catalogue = nullptr;
};

/// 200 with body, a JSON text, and a line feed.
my_server::Response jsonReply(std::string body);

/// Answers a request whose path begins with kPrefix.
my_server::Response serve(const Sources& sources, const my_server::Request& request);

/// The reply to a request that a GET route of the history does not serve as it stands: any
/// method but GET (405), or no history (503). Nothing when it may be served.
std::optional<my_server::Response> refusal(const Sources& sources,
                                           const my_server::Request& request);

}  // namespace api
