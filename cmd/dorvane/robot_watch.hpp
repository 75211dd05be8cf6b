// The robot watcher of the service, when --watch-robot asks for one: its feed, which the API and
// the feed's listeners read, and the watcher that publishes into it.
#pragma once

#include <memory>

#include "dorvane/flags.hpp"
#include "robot/robot_feed.hpp"
#include "robot/watcher.hpp"

namespace dorvane {

/// The feed of the robot's state when the flags watch the robot; null otherwise.
std::unique_ptr<robot::RobotFeed> robotFeedOf(const Flags& flags);

/// Starts watching the controller the tasks use, publishing into feed; none without a feed.
/// Listeners of the feed are added before.
std::unique_ptr<robot::Watcher> startWatcher(const Flags& flags, robot::RobotFeed* feed);

}  // namespace dorvane
