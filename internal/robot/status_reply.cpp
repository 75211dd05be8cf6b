/*
 * Translates the controller's status reply into a RobotState. stateOfReply looks up each key with
 * member and hands the value to a small converter that checks its type and, where needed, its
 * range. A converter answers a missing or unfit value with an empty optional, so one bad member
 * costs only itself and the rest of the reply is still used.
 */
#include "robot/status_reply.hpp"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

namespace robot {
namespace {

using Json = nlohmann::json;

/// The member key of object, or null when there is none (or object is no object).
const Json& member(const Json& object, std::string_view key) {
  // Static because a reference to it is returned. Being null, it can be passed to member again, so
  // a reply without "navigation" simply gives an empty state and target.
  static const Json none;
  if (!object.is_object()) return none;
  auto found = object.find(key);
  return found == object.end() ? none : *found;
}

std::optional<double> number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  double number = value.get<double>();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

std::optional<bool> boolean(const Json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

std::optional<std::string> text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

/// A text where "" means none.
std::optional<std::string> name(const Json& value) {
  auto found = text(value);
  if (found && found->empty()) return std::nullopt;
  return found;
}

/// battery_level 0..1 in percent. Rounded to a millionth of a percent, so that 0.57 gives 57 and
/// not 56.99999999999999.
std::optional<double> charge(const Json& value) {
  auto level = number(value);
  if (!level || *level < 0.0 || *level > 1.0) return std::nullopt;
  // 0.57 * 100 comes out just under 57; scaled by 1e6 it rounds to 57000000, and dividing gives
  // 57.
  return std::round(*level * 100.0 * 1e6) / 1e6;
}

/// The controller's taskStatus, compared by value (2.0 is 2), as the navigation's state.
std::optional<std::string> navigationState(const Json& value) {
  static constexpr std::array<std::pair<int, std::string_view>, 6> kStates{{{0, "none"},
                                                                            {2, "running"},
                                                                            {3, "suspended"},
                                                                            {4, "completed"},
                                                                            {5, "failed"},
                                                                            {6, "canceled"}}};
  auto status = number(value);
  if (!status) return std::nullopt;
  // A code outside the table, such as 1 or 2.5, matches nothing and leaves the state empty.
  for (const auto& [code, state] : kStates) {
    if (*status == code) return std::string(state);
  }
  return std::nullopt;
}

std::optional<std::int64_t> integer(const Json& value) {
  // is_number_integer is also true for unsigned values, so those are excluded here and
  // range-checked below: 9223372036854775808 would not fit and gives nothing. A float such as 5.0
  // gives nothing either.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  return std::nullopt;
}

std::optional<std::string> level(const Json& value) {
  auto found = text(value);
  if (found && *found != "fatal" && *found != "error" && *found != "warning") return std::nullopt;
  return found;
}

std::optional<std::vector<RobotState::Error>> errors(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<RobotState::Error> found;
  // An element that is no object still adds an entry, with its three members empty, so the list
  // keeps the reply's length and order.
  for (const Json& error : value) {
    found.push_back({integer(member(error, "code")), text(member(error, "message")),
                     level(member(error, "level"))});
  }
  return found;
}

}  // namespace

// Leaves reachable false and reason and updatedAt empty, since the reply's body does not supply
// them; whoever publishes the state has to set them.
RobotState stateOfReply(const Json& reply) {
  RobotState state;
  // The braces fill members in their order of declaration. x, y and theta share one type, so a
  // swapped pair would still compile; the same goes for the velocity and the two stations.
  state.pose = {number(member(reply, "x")), number(member(reply, "y")),
                number(member(reply, "angle")), text(member(reply, "current_map"))};
  state.velocity = {number(member(reply, "vx")), number(member(reply, "vy")),
                    number(member(reply, "w"))};
  state.battery = {charge(member(reply, "battery_level")), boolean(member(reply, "charging"))};
  state.station = {name(member(reply, "current_station")), name(member(reply, "last_station"))};
  const Json& navigation = member(reply, "navigation");
  state.navigation = {navigationState(member(navigation, "taskStatus")),
                      name(member(navigation, "targetId"))};
  state.emergencyStop = boolean(member(reply, "emergency"));
  state.blocked = boolean(member(reply, "blocked"));
  state.errors = errors(member(reply, "errors"));
  return state;
}

}  // namespace robot
