/*
 * Turns the robot's state into text: a list of labelled rows, or one short phrase for a live line.
 * The helpers look a member up and check its type before converting it, so a null, missing or
 * oddly typed member ends as "-" or an empty part and not as an exception. Both public functions
 * read nested objects through part, which lets them go on without checking whether a section is
 * there.
 */
#include "ctl/robot_format.hpp"

#include <cstdio>

#include "ctl/format.hpp"

namespace ctl {

namespace {

// Has static lifetime because part and robotLines hand out references to it; a temporary empty
// object would dangle.
const nlohmann::json kNone = nlohmann::json::object();

/// The member key of object as an object, or an empty one (null, absent or of another type).
const nlohmann::json& part(const nlohmann::json& object, const char* key) {
  // On a value that is not an object find gives end(), so the helpers built on it need no check of
  // their own. The reference returned points into object or at kNone, so object must outlive it.
  auto found = object.find(key);
  return found != object.end() && found->is_object() ? *found : kNone;
}

/// A number with decimals and a unit ("1.250 m"); "-" for anything but a number.
std::string number(const nlohmann::json& object, const char* key, const char* format) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return "-";
  char text[64];
  // The format must take exactly one double: an integer in the JSON is converted by get<double>,
  // so 2 with "%.3f" gives "2.000". Text beyond 63 characters is cut off.
  std::snprintf(text, sizeof text, format, found->get<double>());
  return text;
}

/// A bool member as yes or no; "-" for anything else.
std::string yesNo(const nlohmann::json& object, const char* key, const char* yes = "yes",
                  const char* no = "no") {
  auto found = object.find(key);
  if (found == object.end() || !found->is_boolean()) return "-";
  return found->get<bool>() ? yes : no;
}

// Null, absent and non-bool members all count as false here, where yesNo would show "-"; use it
// where unknown may be treated as no.
bool isTrue(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// Tells only that there is some value, of whatever type; a caller that needs a number or a bool
// must still check.
bool has(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && !found->is_null();
}

// The colon is added before padding, so values line up in column 13: "pose:" gets seven spaces and
// "navigation:" one. A name of twelve characters or more would leave no space before its value.
std::string row(const char* name, const std::string& value) {
  char head[32];
  std::snprintf(head, sizeof head, "%-12s", (std::string(name) + ":").c_str());
  return head + value;
}

std::string batteryText(const nlohmann::json& battery) {
  // A charge of 86.6 gives "87 %"; without a number the text is "-", and " charging" may still
  // follow it.
  std::string text = number(battery, "charge", "%.0f %%");
  if (isTrue(battery, "charging")) text += " charging";
  return text;
}

}  // namespace

std::vector<std::string> robotLines(const nlohmann::json& robot) {
  const nlohmann::json& state = robot.is_object() ? robot : kNone;
  std::vector<std::string> lines;
  // A state that does not say whether the robot is reachable is treated as out of reach, so its
  // other rows are marked as old.
  bool reachable = isTrue(state, "reachable");
  lines.push_back(row("reachable", reachable ? "yes" : "no: " + fieldText(state, "reason")));
  // Of a robot out of reach, what follows was seen before: when, this line says.
  lines.push_back(reachable ? row("seen", fieldText(state, "updatedAt"))
                            : row("last seen", fieldText(state, "updatedAt", "never") +
                                                   "; what follows is from then"));
  const auto& pose = part(state, "pose");
  std::string poseText = "x " + number(pose, "x", "%.3f") + " m, y " + number(pose, "y", "%.3f") +
                         " m, heading " + number(pose, "theta", "%.3f") + " rad";
  if (has(pose, "mapId")) poseText += ", map " + fieldText(pose, "mapId");
  lines.push_back(row("pose", poseText));
  const auto& velocity = part(state, "velocity");
  lines.push_back(row("velocity", "vx " + number(velocity, "vx", "%.3f") + " m/s, vy " +
                                      number(velocity, "vy", "%.3f") + " m/s, turning " +
                                      number(velocity, "omega", "%.3f") + " rad/s"));
  lines.push_back(row("battery", batteryText(part(state, "battery"))));
  const auto& station = part(state, "station");
  // A null current station reads as "between stations", and the last one, where known, is added:
  // "between stations (last LM2)".
  std::string stationText = has(station, "current") ? "at " + fieldText(station, "current")
                                                    : std::string("between stations");
  if (has(station, "last")) stationText += " (last " + fieldText(station, "last") + ")";
  lines.push_back(row("station", stationText));
  const auto& navigation = part(state, "navigation");
  std::string navigationText = fieldText(navigation, "state");
  if (has(navigation, "target")) navigationText += " to " + fieldText(navigation, "target");
  lines.push_back(row("navigation", navigationText));
  lines.push_back(row("emergency", yesNo(state, "emergencyStop", "STOP PRESSED", "released")));
  lines.push_back(row("blocked", yesNo(state, "blocked", "YES", "no")));
  // Three cases are kept apart: "-" when no list was reported, "none" for an empty list, else the
  // count followed by one indented line for each error.
  auto errors = state.find("errors");
  if (errors == state.end() || !errors->is_array()) {
    lines.push_back(row("errors", "-"));
  } else if (errors->empty()) {
    lines.push_back(row("errors", "none"));
  } else {
    lines.push_back(row("errors", std::to_string(errors->size())));
    for (const auto& error : *errors) {
      lines.push_back("  " + fieldText(error, "level", "?") + " " + fieldText(error, "code", "?") +
                      ": " + fieldText(error, "message", ""));
    }
  }
  return lines;
}

std::string robotBrief(const nlohmann::json& robot) {
  if (!robot.is_object()) return "";
  // Comes before battery and station, so that old values are not shown as present ones.
  if (!isTrue(robot, "reachable")) return "robot not reachable";
  const auto& battery = part(robot, "battery");
  const auto& station = part(robot, "station");
  std::string text;
  // The charge decides whether the battery is mentioned at all; a battery that only says it is
  // charging adds nothing.
  if (has(battery, "charge")) text = "battery " + batteryText(battery);
  std::string where = has(station, "current") ? "at " + fieldText(station, "current")
                      : has(station, "last")  ? "left " + fieldText(station, "last")
                                              : "";
  // The dot separates two parts, so it is left out when the battery gave no text: "at LM2" then
  // stands alone.
  if (!where.empty()) text += (text.empty() ? "" : " \u00b7 ") + where;
  return text;
}

}  // namespace ctl
