/*
 * Compares robot samples and writes them as JSON. toJsonValue passes optional members through
 * orNull, so a key is present even when its value is empty, and toJson turns that object into
 * text. RobotFeed::publish uses sameSample to decide whether subscribers are woken.
 */
#include "robot/robot_state.hpp"

#include <nlohmann/json.hpp>

#include "jsontext/writer.hpp"

namespace robot {
namespace {

template <class T>
nlohmann::json orNull(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

bool sameSample(const RobotState& a, const RobotState& b) {
  // Gives a copy of b the time of a, so that the defaulted == does the rest and also covers
  // members added to RobotState later.
  RobotState aligned = b;
  aligned.updatedAt = a.updatedAt;
  return a == aligned;
}

nlohmann::json toJsonValue(const RobotState& state) {
  // Stays null when no error list was reported; a reported but empty list becomes [], so a client
  // can tell the two apart.
  nlohmann::json errors = nullptr;
  if (state.errors) {
    errors = nlohmann::json::array();
    for (const auto& error : *state.errors) {
      errors.push_back({{"code", orNull(error.code)},
                        {"message", orNull(error.message)},
                        {"level", orNull(error.level)}});
    }
  }
  return {
      {"reachable", state.reachable},
      {"reason", orNull(state.reason)},
      {"updatedAt", orNull(state.updatedAt)},
      {"pose",
       {{"x", orNull(state.pose.x)},
        {"y", orNull(state.pose.y)},
        {"theta", orNull(state.pose.theta)},
        {"mapId", orNull(state.pose.mapId)}}},
      {"velocity",
       {{"vx", orNull(state.velocity.vx)},
        {"vy", orNull(state.velocity.vy)},
        {"omega", orNull(state.velocity.omega)}}},
      {"battery",
       {{"charge", orNull(state.battery.charge)}, {"charging", orNull(state.battery.charging)}}},
      {"station",
       {{"current", orNull(state.station.current)}, {"last", orNull(state.station.last)}}},
      {"navigation",
       {{"state", orNull(state.navigation.state)}, {"target", orNull(state.navigation.target)}}},
      {"emergencyStop", orNull(state.emergencyStop)},
      {"blocked", orNull(state.blocked)},
      {"errors", std::move(errors)},
  };
}

std::string toJson(const RobotState& state) { return jsontext::toJson(toJsonValue(state)); }

}  // namespace robot
