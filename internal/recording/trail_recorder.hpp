// Keeping where the robot drove: each robot sample that moved the robot far enough since the
// last point becomes a point of the running task's trail, the last pose of the task ends it, and,
// while no map was put, each station the robot reports standing at is learned into the map.
#pragma once

#include <cstdint>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "history/history.hpp"
#include "robot/robot_feed.hpp"

namespace recording {

/// A new trail point once the robot moved this far (m) or turned this much (rad) since the last.
inline constexpr double kTrailMinMove = 0.05;
inline constexpr double kTrailMinTurn = 2 * std::numbers::pi / 180;
/// A learned station is moved once the robot reports standing at it this far (m) from before.
inline constexpr double kStationMinMove = 0.05;

class TrailRecorder {
 public:
  /// The id of the task that runs now, nothing when none does. Called with every sample: it
  /// must be quick and must not wait for a task's start.
  using RunningTask = std::function<std::optional<std::uint64_t>()>;
  /// Whether a name reported by the robot may name a station of the map.
  using NameRule = std::function<bool(std::string_view)>;

  TrailRecorder(history::History& history, RunningTask runningTask, NameRule stationName);

  /// Takes one sample of the robot (a RobotFeed listener, on the watcher's thread; one thread
  /// at a time). Only enqueues in the history: it never waits for the disk. A sample from an
  /// unreachable robot, or without x, y and theta, adds nothing. A pose too near the last point
  /// is handed to the history as the trail's end (History::setTrailEnd), so that a trail ends
  /// where the robot stood. changed is not needed: a sample like the one before still gives a
  /// new task its first point.
  void observe(const robot::StatePtr& state, bool changed);

 private:
  void keepPoint(const robot::RobotState& state, std::uint64_t task);
  void learnStation(const robot::RobotState& state);

  history::History& history_;
  const RunningTask runningTask_;
  const NameRule stationName_;
  /// The last point kept, of the task it was kept for.
  std::optional<history::TrailPoint> last_;
  /// The stations learned since the map last changed (History::mapChanges), where they were
  /// learned: a station is learned again only when the robot stands elsewhere.
  std::uint64_t mapChanges_ = 0;
  struct Place {
    double x, y;
  };
  std::unordered_map<std::string, Place> learned_;
};

}  // namespace recording
