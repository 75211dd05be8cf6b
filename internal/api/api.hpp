// The HTTP API under /api/: the task history as JSON, the live events, checks, and the running
// task's submission and commands. Every route is one row of the route table in api.cpp:
//
//   GET /api/tasks?limit=N&before=ID        tasks, newest first (limit 1 to 1000, default 50)
//   POST /api/tasks                         starts a task and gives its id (submission.hpp)
//   GET /api/tasks/current                  the current task's record and live status, or 404
//   GET /api/tasks/{id}                     one task's record, without its document
//   GET /api/tasks/{id}/document            the task document as it ran
//   GET /api/tasks/{id}/events?after=SEQ&limit=N   the task's events in order
//   GET /api/tasks/{id}/trail               where the robot drove while the task ran (trail.hpp)
//   POST /api/tasks/{id}/pause|continue|cancel     a command for that task (task_commands.hpp)
//   GET /api/events                         the live event stream (event_stream.hpp)
//   POST /api/validate, GET /api/blockTypes the check of a task, the blocks (validation.hpp)
//   /api/library/...                        the task library (library.hpp)
//   GET|PUT|DELETE /api/map                 the robot's map, put or learned (map.hpp)
//   GET /api/examples, /api/examples/{name} the example task files (examples.hpp)
//   GET /api/robot, GET /api/robot/events   the robot's state, once or live (robot.hpp)
//   POST|GET /api/dry-runs, GET /api/dry-runs/{id}  a task tried in virtual time (dry_runs.hpp)
//
// Errors are {"code":N,"message":"...","status":"error"}: a path no row has is 404, another
// method than its rows' is 405 with Allow, and every route that reads or writes the history is
// 503 while the service runs without one.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dryrun/dry_run.hpp"
#include "events/event.hpp"
#include "history/history.hpp"
#include "hub/hub.hpp"
#include "my_server/router.hpp"
#include "my_server/state.hpp"
#include "robot/robot_feed.hpp"
#include "sollet/launcher_modes.hpp"

namespace api {

/// The path prefix every route of the API has.
inline constexpr std::string_view kPrefix = "/api/";

/// The most a task document may have, in whole MiB, as replies name it.
inline constexpr std::size_t kMaxDocumentMiB = events::kMaxDocumentBytes / (1024 * 1024);

/// What the API reads from.
struct Sources {
  /// The history; null when the service runs without one.
  history::History* history = nullptr;
  /// Why there is no history.
  std::string unavailable;
  /// The current task (State::currentTask), if any.
  std::function<std::optional<my_server::CurrentTask>()> currentTask;
  /// The live feed of the history's events.
  hub::Hub* hub = nullptr;
  /// The service's state, where tasks start and commands are sent.
  my_server::State* state = nullptr;
  /// The block catalogue, from the launcher.
  sollet::BlockCatalogue* catalogue = nullptr;
  /// Where the example task files are (--examples-dir).
  std::filesystem::path examplesDir;
  /// The robot as the watcher sees it; null without --watch-robot.
  robot::RobotFeed* robot = nullptr;
  /// The answers of the last dry runs.
  dryrun::Store* dryRuns = nullptr;
  /// The directory holding the simulator a dry run runs against (--robot-sim-dir).
  std::string robotSimDir;
};

/// 200 with body, a JSON text, and a line feed.
my_server::Response jsonReply(std::string body);

/// The body of GET /api/tasks/current: the record's members, and supervised, status,
/// blockNavigation, blockPath, log and statusChangedAt (null for a task that outlived a restart;
/// log null when the task reported none).
std::string toJson(const my_server::CurrentTask& task);

/// Answers a request whose path begins with kPrefix: the answer of its route in the table.
my_server::Answer serve(const Sources& sources, const my_server::Request& request);

/// Commits what was recorded up to now, for a read that must see it (a route's reply reads what
/// is committed). While writes fail it returns at the failure: the read shows what was committed.
void commitRecorded(history::History& history);

}  // namespace api
