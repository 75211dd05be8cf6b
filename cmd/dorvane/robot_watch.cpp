/*
 * Creates the robot feed and the watcher that publishes into it in two steps, leaving room to add
 * listeners in between; without --watch-robot the null feed leads to no watcher.
 */
#include "dorvane/robot_watch.hpp"

#include <string>

#include "hub/hub.hpp"
#include "sollet/spawn.hpp"

namespace dorvane {

std::unique_ptr<robot::RobotFeed> robotFeedOf(const Flags& flags) {
  if (!flags.watchRobot) return nullptr;
  // As many subscribers as the event stream has.
  return std::make_unique<robot::RobotFeed>(hub::Limits{}.maxSubscribers);
}

std::unique_ptr<robot::Watcher> startWatcher(const Flags& flags, robot::RobotFeed* feed) {
  if (!feed) return nullptr;
  return std::make_unique<robot::Watcher>(*feed, std::string(sollet::kControllerHost),
                                          flags.watchInterval);
}

}  // namespace dorvane
