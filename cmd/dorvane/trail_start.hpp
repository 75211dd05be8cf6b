// The trail recorder of the service, when it watches the robot and has a history: the running
// task's poses and the stations learned, taken from every sample of the robot's feed.
#pragma once

#include <memory>

#include "my_server/state.hpp"
#include "recording/trail_recorder.hpp"
#include "robot/robot_feed.hpp"

namespace dorvane {

/// Makes the recorder and has it listen to feed, before the watcher starts; none without a feed
/// or a history. It is to outlive the watcher.
std::unique_ptr<recording::TrailRecorder> recordTrail(my_server::State& state,
                                                      robot::RobotFeed* feed);

}  // namespace dorvane
