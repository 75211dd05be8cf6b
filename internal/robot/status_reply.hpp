// What the controller's status reply says of the robot, in the robot state's terms.
//
// The members read, and what each becomes (every other member is ignored):
//
//   x, y, angle               number          pose.x, pose.y, pose.theta (m, m, rad)
//   current_map               text            pose.mapId
//   vx, vy, w                 number          velocity.vx, velocity.vy, velocity.omega
//   battery_level             number 0..1     battery.charge, in percent
//   charging                  bool            battery.charging
//   current_station           text, "" none   station.current
//   last_station              text, "" none   station.last
//   navigation.taskStatus     number          navigation.state: 0 none, 2 running, 3 suspended,
//                                             4 completed, 5 failed, 6 canceled
//   navigation.targetId       text, "" none   navigation.target
//   emergency, blocked        bool            emergencyStop, blocked
//   errors                    array of {code: integer, message: text,
//                             level: "fatal" | "error" | "warning"}
//
// A member that is missing, of another type, not finite or outside its range is empty (null).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "robot/robot_state.hpp"

namespace robot {

/// The robot as reply (the reply's JSON object) describes it; reachable, reason and updatedAt
/// are left as a default state has them, for the caller to set.
RobotState stateOfReply(const nlohmann::json& reply);

}  // namespace robot
