/*
 * Builds the state as JSON and sends it retained, but only when stateDue finds a reason to.
 * observe keeps the last status event, which publish joins to the current task. What went out last
 * is kept as task text, robot sample and time, and the next call is measured against these.
 */
#include "mqtt/state_publisher.hpp"

#include <nlohmann/json.hpp>

#include "jsontext/writer.hpp"
#include "robot/watcher.hpp"

namespace mqtt {
namespace {

/// The state's "robot": the latest sample as GET /api/robot gives it; before the watcher's first
/// poll has ended, what that route says then; null when the robot is not watched.
nlohmann::json robotJson(const robot::RobotFeed* feed, const robot::StatePtr& latest) {
  if (latest) return robot::toJsonValue(*latest);
  if (!feed) return nullptr;
  robot::RobotState notPolled;
  notPolled.reason = std::string(robot::kNotPolledYet);
  return robot::toJsonValue(notPolled);
}

}  // namespace

bool stateDue(const StateChange& change) {
  if (change.forced || change.taskChanged) return true;
  if (!change.watching) return false;
  // A robot that changes 0.4 s after the last state waits until 1 s has passed; an unchanged one
  // goes out again at 30 s.
  return (change.robotChanged && change.sinceLast >= kRobotChangeGap) ||
         change.sinceLast >= kRobotRefresh;
}

StatePublisher::StatePublisher(Connection& connection, CurrentTask currentTask,
                               const robot::RobotFeed* robot)
    : connection_(connection), currentTask_(std::move(currentTask)), robot_(robot) {}

// Only a status equal to the one before gives false: 1, 1, 2 give true, false, true. A started
// event forgets the status, so a new task's first one counts even with the same number.
bool StatePublisher::observe(const events::Event& event) {
  bool changed =
      event.kind != events::Kind::kStatus || !lastStatus_ || event.status != lastStatus_->second;
  if (event.kind == events::Kind::kStatus) lastStatus_ = {event.taskId, event.status};
  if (event.kind == events::Kind::kStarted) lastStatus_.reset();
  return changed;
}

bool StatePublisher::robotChanged(const robot::StatePtr& latest) const {
  if (latest == lastRobot_) return false;
  return !latest || !lastRobot_ || !robot::sameSample(*latest, *lastRobot_);
}

bool StatePublisher::robotDue() const {
  if (!robot_) return false;
  return stateDue({.robotChanged = robotChanged(robot_->latest()),
                   .watching = true,
                   .sinceLast = std::chrono::steady_clock::now() - lastPublished_});
}

void StatePublisher::publish() {
  auto task = currentTask_ ? currentTask_() : std::nullopt;
  nlohmann::json state{{"status", nullptr}, {"task", nullptr}};
  if (task) {
    state["task"] = nlohmann::json::parse(events::toJson(*task));
    if (lastStatus_ && lastStatus_->first == task->id) state["status"] = lastStatus_->second;
  }
  // Taken before "robot" is added, so that comparing it with lastTask_ sees changes of the task
  // and its status only.
  std::string taskText = jsontext::toJson(state);
  robot::StatePtr latest = robot_ ? robot_->latest() : nullptr;
  auto now = std::chrono::steady_clock::now();
  // Once per connection the state goes out even when unchanged.
  bool forced = forced_.exchange(false);
  // Clearing forced_ above loses nothing, since a forced state passes this check; a connection
  // made after that forces the next call.
  if (!stateDue({.forced = forced,
                 .taskChanged = taskText != lastTask_,
                 .robotChanged = robotChanged(latest),
                 .watching = robot_ != nullptr,
                 .sinceLast = now - lastPublished_})) {
    return;
  }
  state["robot"] = robotJson(robot_, latest);
  lastTask_ = std::move(taskText);
  lastRobot_ = std::move(latest);
  lastPublished_ = now;
  connection_.publish("state", jsontext::toJson(state), true);
}

}  // namespace mqtt
