#include "ctl/task_control.hpp"

#include <nlohmann/json.hpp>

namespace ctl {

namespace {

std::string notRunning(std::uint64_t id) {
  return "task " + std::to_string(id) + " is not running";
}

std::string failure(const Client& client, std::string_view method, const std::string& target,
                    const Reply& reply) {
  return client.describe(method, target) + ": " + std::to_string(reply.status) + " " +
         replyMessage(reply);
}

}  // namespace

const char* controlName(Control control) {
  switch (control) {
    case Control::kPause:
      return "pause";
    case Control::kContinue:
      return "continue";
    case Control::kCancel:
      return "cancel";
  }
  return "?";
}

result::Result<std::optional<std::uint64_t>> runningTask(Client& client) {
  const std::string target = "/api/tasks/current";
  auto reply = client.get(target);
  if (!reply) return result::Error{reply.error()};
  if (reply->status == 404) return std::optional<std::uint64_t>();
  if (reply->status != 200) {
    return result::fail(client.describe("GET", target) + ": " + replyMessage(*reply));
  }
  auto task = nlohmann::json::parse(reply->body, nullptr, false);
  if (!task.is_object())
    return result::fail(client.describe("GET", target) + ": the reply is not JSON");
  return std::optional(task.value("id", std::uint64_t{0}));
}

result::Result<void> askTask(Client& client, Control control, std::uint64_t id) {
  std::string target = "/api/tasks/" + std::to_string(id) + "/" + controlName(control);
  auto reply = client.post(target, "");
  if (!reply) return result::Error{reply.error()};
  switch (reply->status) {
    case 200:
      return {};
    case 409:
      return result::fail(notRunning(id));
    case 404:
      return result::fail("no task " + std::to_string(id));
    default:
      return result::fail(failure(client, "POST", target, *reply));
  }
}

}  // namespace ctl
