/*
 * Turns a pause, continue or cancel into HTTP calls to the service, and its replies into results.
 * givenOrRunning settles the task id, with a GET only when none is given; askTask then posts to
 * that task's route. An error at either step is handed back as it is.
 */
#include "ctl/task_control.hpp"

#include <nlohmann/json.hpp>

#include "ctl/api_calls.hpp"

namespace ctl {

namespace {

std::string notRunning(std::uint64_t id) {
  return "task " + std::to_string(id) + " is not running";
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
  if (!reply) return failureOf(reply);
  // A 404 is the normal reply when nothing runs, so it becomes an empty optional before okJson
  // looks at the reply.
  if (reply->status() == http::status::not_found) return std::optional<std::uint64_t>();
  auto task = okJson(client, "GET", target, reply);
  if (!task) return failureOf(task);
  if (!task->is_object()) {
    return result::fail(client.describe("GET", target) + ": the reply is not a task");
  }
  return std::optional(task->value("id", std::uint64_t{0}));
}

result::Result<std::uint64_t> givenOrRunning(Client& client, std::optional<std::uint64_t> id) {
  if (id) return *id;
  auto running = runningTask(client);
  if (!running) return failureOf(running);
  // running holds the request's result and *running the optional inside it; both must be tested
  // before **running.
  if (!*running) return result::fail("no task is running");
  return **running;
}

result::Result<void> askTask(Client& client, Control control, std::uint64_t id) {
  // Control::kPause with id 7 gives /api/tasks/7/pause.
  std::string target = "/api/tasks/" + std::to_string(id) + "/" + controlName(control);
  auto reply = client.post(target, "");
  if (!reply) return failureOf(reply);
  switch (reply->status()) {
    case http::status::ok:
      return {};
    case http::status::conflict:
      return result::fail(notRunning(id));
    case http::status::not_found:
      return result::fail("no task " + std::to_string(id));
    default:
      return unexpectedReply(client, "POST", target, *reply);
  }
}

}  // namespace ctl
