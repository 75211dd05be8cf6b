// The service's route table: the specified routes, the API and the web view, behind the guards
// every request passes on its head.
#pragma once

#include "dorvane/flags.hpp"
#include "hub/hub.hpp"
#include "my_server/router.hpp"
#include "my_server/state.hpp"
#include "robot/robot_feed.hpp"
#include "sollet/launcher_modes.hpp"

namespace dorvane {

/// Routes every path of the service in mux: the specified ones to state, /api/ to the API (which
/// reads the history, hub, catalogue and the robot's feed, null without --watch-robot), the rest
/// to the web view; then the guards (browsers of other sites, the token) on them all. Also sets
/// where /runTaskJson reaches /runTask and with what authorization.
void routeAll(const Flags& flags, my_server::Muxer& mux, my_server::State& state, hub::Hub& hub,
              sollet::BlockCatalogue& catalogue, robot::RobotFeed* robot);

}  // namespace dorvane
