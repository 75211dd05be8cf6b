/*
 * Turns robot samples into trail points and learned stations for the history. observe drops
 * samples that are null, unreachable or without a finite x and y; keepPoint and learnStation
 * dereference both without checking again, so they rely on that filter. The two work
 * independently: a sample without a heading can still teach a station, and one outside a task
 * leaves the trail alone.
 */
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
  if (!state) return;
  auto task = runningTask_();
  if (!state->reachable) return;
  const auto& pose = state->pose;
  if (!pose.x || !pose.y || !std::isfinite(*pose.x) || !std::isfinite(*pose.y)) return;
  if (task) keepPoint(*state, *task);
  learnStation(*state);
}

void TrailRecorder::keepPoint(const robot::RobotState& state, std::uint64_t task) {
  const auto& pose = state.pose;
  if (!pose.theta || !std::isfinite(*pose.theta)) return;
  history::TrailPoint point{
      task, state.updatedAt.value_or(events::formatTime(std::chrono::system_clock::now())), *pose.x,
      *pose.y, *pose.theta};
  if (last_ && last_->taskId == task) {
    double moved = std::hypot(point.x - last_->x, point.y - last_->y);
    // remainder takes the turn the short way round: from 3.13 to -3.13 the raw difference of -6.26
    // becomes about 0.023 rad, below kTrailMinTurn.
    double turned = std::abs(std::remainder(point.theta - last_->theta, 2 * std::numbers::pi));
    if (moved < kTrailMinMove && turned < kTrailMinTurn) {
      // Back where the last point is: nothing more to end the trail with.
      bool there = point.x == last_->x && point.y == last_->y && point.theta == last_->theta;
      // last_ is not updated here, so slow movement adds up: with steps of 0.02 m the third one
      // passes the 0.05 m limit and is kept.
      history_.setTrailEnd(there ? std::nullopt : std::optional(std::move(point)));
      return;
    }
  }
  history_.setTrailEnd(std::nullopt);
  last_ = point;
  history_.addTrailPoint(std::move(point));
}

void TrailRecorder::learnStation(const robot::RobotState& state) {
  // Places learned for an earlier map would hold back stations of the new one, so a changed count
  // empties them first.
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
