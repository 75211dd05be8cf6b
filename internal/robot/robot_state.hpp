// The robot as the watcher last saw it: one sample of the controller's status, and its JSON.
//
// A sample, not an event: it has no seq and only the latest one matters. Every member the
// controller did not report (or reported with the wrong type, or not finite) is empty, and null in
// the JSON. When the controller cannot be reached, the last members seen are kept beside
// reachable false and the reason, so that a client can show them as stale.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace robot {

struct RobotState {
  struct Pose {
    /// Metres and radians, in the frame of the map mapId.
    std::optional<double> x, y, theta;
    std::optional<std::string> mapId;
    bool operator==(const Pose&) const = default;
  };
  struct Velocity {
    /// m/s along the robot's axes, and rad/s.
    std::optional<double> vx, vy, omega;
    bool operator==(const Velocity&) const = default;
  };
  struct Battery {
    /// Percent, 0 to 100.
    std::optional<double> charge;
    std::optional<bool> charging;
    bool operator==(const Battery&) const = default;
  };
  struct Station {
    /// The station the robot stands at, and the one it stood at before.
    std::optional<std::string> current, last;
    bool operator==(const Station&) const = default;
  };
  struct Navigation {
    /// "none", "running", "suspended", "completed", "failed" or "canceled".
    std::optional<std::string> state;
    /// The station the running navigation drives to.
    std::optional<std::string> target;
    bool operator==(const Navigation&) const = default;
  };
  struct Error {
    std::optional<std::int64_t> code;
    std::optional<std::string> message;
    std::optional<std::string> level;
    bool operator==(const Error&) const = default;
  };

  /// Whether the last poll got a status reply; when not, reason says why.
  bool reachable = false;
  std::optional<std::string> reason;
  /// When the last status reply came, as the history writes times (UTC); empty before any.
  std::optional<std::string> updatedAt;
  Pose pose;
  Velocity velocity;
  Battery battery;
  Station station;
  Navigation navigation;
  std::optional<bool> emergencyStop, blocked;
  std::optional<std::vector<Error>> errors;

  bool operator==(const RobotState&) const = default;
};

/// Whether a and b say the same of the robot: every member but updatedAt.
bool sameSample(const RobotState& a, const RobotState& b);

/// The JSON object of GET /api/robot: every member, null where empty.
nlohmann::json toJsonValue(const RobotState& state);
/// toJsonValue as the service's compact JSON text.
std::string toJson(const RobotState& state);

}  // namespace robot
