// The fleet bridge of the service, when --mqtt asks for one: started beside the history it
// publishes from, its commands carried out through the service's routes.
#pragma once

#include <filesystem>
#include <memory>

#include "hub/hub.hpp"
#include "mqtt/bridge.hpp"
#include "mqtt/options.hpp"
#include "my_server/router.hpp"
#include "my_server/state.hpp"
#include "result/result.hpp"
#include "robot/robot_feed.hpp"

namespace dorvane {

/// Starts the bridge, keeping its acknowledged seq in the history's stateDir; or says in the log
/// why there is none (no history, or a bridge that cannot start). robot: the watcher's feed, whose
/// samples the state carries; null without --watch-robot.
std::unique_ptr<mqtt::Bridge> startBridge(mqtt::Options options,
                                          const result::Result<std::filesystem::path>& stateDir,
                                          my_server::State& state, hub::Hub& hub,
                                          const my_server::Muxer& mux,
                                          const robot::RobotFeed* robot);

}  // namespace dorvane
