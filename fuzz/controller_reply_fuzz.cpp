// The robot watcher reads whatever answers on the controller's status port. Any bytes must be
// taken without harm: a frame found in them holds only bytes of them, its JSON text is an object
// or a short reason, and the robot state read from it has only finite numbers, a charge within
// 0 to 100, the named navigation states and error levels, and a JSON text the library reads back.
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "robot/robot_state.hpp"
#include "robot/status_client.hpp"
#include "robot/status_reply.hpp"

namespace {

/// The largest reply body the target lets a frame have: small, so that lengths are often met.
constexpr std::size_t kMaxBody = 4096;

bool finiteOrEmpty(const std::optional<double>& value) { return !value || std::isfinite(*value); }

void checkText(std::string_view text) {
  auto object = robot::replyObject(text);
  if (!object) {
    FUZZ_CHECK(object.error().starts_with("reply is not JSON: "));
    FUZZ_CHECK(object.error().size() <= robot::kMaxReasonBytes + 3);
    return;
  }
  FUZZ_CHECK(object->is_object());
  robot::RobotState state = robot::stateOfReply(*object);
  for (const auto& number : {state.pose.x, state.pose.y, state.pose.theta, state.velocity.vx,
                             state.velocity.vy, state.velocity.omega, state.battery.charge}) {
    FUZZ_CHECK(finiteOrEmpty(number));
  }
  FUZZ_CHECK(!state.battery.charge || (*state.battery.charge >= 0 && *state.battery.charge <= 100));
  const auto& navigation = state.navigation.state;
  FUZZ_CHECK(!navigation || *navigation == "none" || *navigation == "running" ||
             *navigation == "suspended" || *navigation == "completed" || *navigation == "failed" ||
             *navigation == "canceled");
  if (state.errors) {
    for (const auto& error : *state.errors) {
      FUZZ_CHECK(!error.level || *error.level == "fatal" || *error.level == "error" ||
                 *error.level == "warning");
    }
  }
  auto back = nlohmann::json::parse(robot::toJson(state), nullptr, false);
  FUZZ_CHECK(!back.is_discarded() && back.is_object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The input as the bytes on the connection, and as the JSON text of a reply.
  auto scan = robot::frame::scanReply(bytes, kMaxBody);
  if (scan.kind == robot::frame::Scan::Kind::kFrame) {
    FUZZ_CHECK(scan.text.size() <= kMaxBody && scan.text.size() + 16 <= size);
    FUZZ_CHECK(bytes.find(scan.text) != bytes.npos);
    checkText(scan.text);
  } else if (scan.kind == robot::frame::Scan::Kind::kBad) {
    FUZZ_CHECK(!scan.text.empty());
  }
  checkText(bytes);
  return 0;
}
