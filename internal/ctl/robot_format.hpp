// How dorvanectl writes the robot's state (the object of GET /api/robot) for a reader. Every
// member may be null (the controller did not report it); texts come from the controller and are
// to be printed through printLine, which makes their control characters visible.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ctl {

/// The state as `dorvanectl robot` prints it, one line each: whether the robot is reachable (and
/// why not), when it was last seen, pose, velocity, battery, station, navigation, emergency stop,
/// blocked and its errors. Members of an unreachable robot are marked as last seen.
std::vector<std::string> robotLines(const nlohmann::json& robot);

/// The battery and the station as the live line of `dorvanectl follow` shows them:
/// "battery 87 % charging · at LM2"; "robot not reachable" when it is not; empty when the state
/// says neither.
std::string robotBrief(const nlohmann::json& robot);

}  // namespace ctl
