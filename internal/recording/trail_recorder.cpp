#include "recording/trail_recorder.hpp"

#include <chrono>
#include <cmath>
#include <utility>

#include "events/event.hpp"

namespace recording {

TrailRecorder::TrailRecorder(history::History& history, RunningTask runningTask,
                             NameRule stationName)
    : history_(history),
      runningTask_(std::move(runningTask)),
      stationName_(std::move(stationName)),
      mapChanges_(history.mapChanges()) {}

void TrailRecorder::observe(const robot::StatePtr& state, bool /*changed*/) {
  if (!state || !state->reachable) return;
  const auto& pose = state->pose;
  if (!pose.x || !pose.y || !std::isfinite(*pose.x) || !std::isfinite(*pose.y)) return;
  keepPoint(*state);
  learnStation(*state);
}

void TrailRecorder::keepPoint(const robot::RobotState& state) {
  const auto& pose = state.pose;
  if (!pose.theta || !std::isfinite(*pose.theta)) return;
  auto task = runningTask_();
  if (!task) return;
  if (last_ && last_->taskId == *task) {
    double moved = std::hypot(*pose.x - last_->x, *pose.y - last_->y);
    double turned = std::abs(std::remainder(*pose.theta - last_->theta, 2 * std::numbers::pi));
    if (moved < kTrailMinMove && turned < kTrailMinTurn) return;
  }
  last_ = history::TrailPoint{
      *task, state.updatedAt.value_or(events::formatTime(std::chrono::system_clock::now())),
      *pose.x, *pose.y, *pose.theta};
  history_.addTrailPoint(*last_);
}

void TrailRecorder::learnStation(const robot::RobotState& state) {
  if (std::uint64_t changes = history_.mapChanges(); changes != mapChanges_) {
    mapChanges_ = changes;
    learned_.clear();
  }
  const auto& name = state.station.current;
  if (history_.mapSet() || !name) return;
  const auto& pose = state.pose;
  auto known = learned_.find(*name);
  if (known != learned_.end()) {
    if (std::hypot(*pose.x - known->second.x, *pose.y - known->second.y) <= kStationMinMove) {
      return;
    }
    known->second = {*pose.x, *pose.y};
  } else {
    // The map holds no more; the history refuses them too.
    if (learned_.size() >= history::kMaxMapStations || !stationName_(*name)) return;
    learned_.emplace(*name, Place{*pose.x, *pose.y});
  }
  std::optional<double> theta;
  if (pose.theta && std::isfinite(*pose.theta)) theta = pose.theta;
  history_.learnStation({*name, *pose.x, *pose.y, theta, pose.mapId});
}

}  // namespace recording
