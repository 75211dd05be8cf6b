// The fleet bridge's state topic: the current task and its last status, and the robot as the
// watcher last saw it, retained; published when it changes and once on every connection (the
// broker may be a new one).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "events/event.hpp"
#include "mqtt/connection.hpp"
#include "robot/robot_feed.hpp"

namespace mqtt {

/// A change of the robot goes out at most once a kRobotChangeGap: the watcher samples it every
/// half second by default, and a fleet needs no more than a pose a second.
inline constexpr std::chrono::seconds kRobotChangeGap{1};
/// While the robot is watched the state goes out at least once a kRobotRefresh, changed or not,
/// so that its updatedAt says the robot's state is still being seen.
inline constexpr std::chrono::seconds kRobotRefresh{30};

/// What decides whether the state goes out now.
struct StateChange {
  /// A new connection: the state goes out whatever else holds.
  bool forced = false;
  /// The task or its status differs from the state last published.
  bool taskChanged = false;
  /// The robot's latest sample says something the one last published did not (robot::sameSample).
  bool robotChanged = false;
  /// The service watches the robot (--watch-robot).
  bool watching = false;
  /// Since the state last went out.
  std::chrono::steady_clock::duration sinceLast{};
};

/// Whether the state goes out: forced, or the task changed (at once, as before the robot was
/// part of it); or, while the robot is watched, it changed and kRobotChangeGap has passed, or
/// kRobotRefresh has passed.
bool stateDue(const StateChange& change);

/// The state's publisher. Its calls but connected are the event publisher's thread's own.
class StatePublisher {
 public:
  using CurrentTask = std::function<std::optional<events::TaskRecord>()>;

  /// robot: the watcher's feed, or null when the service does not watch the robot (the state's
  /// "robot" is null then).
  StatePublisher(Connection& connection, CurrentTask currentTask,
                 const robot::RobotFeed* robot = nullptr);

  /// A new connection: the state goes out next time, changed or not. Any thread.
  void connected() { forced_ = true; }
  /// Whether the state is to go out whether or not it changed.
  bool forced() const { return forced_; }
  /// Takes note of an event published; whether the state may have changed with it.
  bool observe(const events::Event& event);
  /// Whether the robot's part alone has the state go out now (stateDue without the task): a
  /// cheap look for between the events, which publish() does not need before it.
  bool robotDue() const;
  /// Publishes the state when stateDue says so.
  void publish();

 private:
  /// Whether the robot's latest sample differs from the one last published.
  bool robotChanged(const robot::StatePtr& latest) const;

  Connection& connection_;
  const CurrentTask currentTask_;
  const robot::RobotFeed* const robot_;
  std::atomic<bool> forced_{true};
  /// The task and status of the last status event published.
  std::optional<std::pair<std::uint64_t, std::uint32_t>> lastStatus_;
  /// What the state last published said of the task, as JSON text, and of the robot.
  std::string lastTask_;
  robot::StatePtr lastRobot_;
  std::chrono::steady_clock::time_point lastPublished_{};
};

}  // namespace mqtt
