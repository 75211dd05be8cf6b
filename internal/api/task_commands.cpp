/*
 * Sends a command to one task and explains a refusal. The send comes first and decides by itself;
 * only when it returns nothing are the history and the current task read for the reason. The reply
 * thus describes the state found after the attempt.
 */
#include "api/task_commands.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "api/api.hpp"
#include "api/query.hpp"
#include "jsontext/writer.hpp"
#include "my_server/log.hpp"

namespace api {
namespace {

using my_server::errorReply;
using my_server::Response;

/// 409: the error and, under "task", the record of the task that is not running.
Response notRunning(const events::TaskRecord& task, const std::string& why) {
  // The usual error body is parsed and extended, so the message stays where other errors carry it.
  nlohmann::json body =
      nlohmann::json::parse(errorReply(my_server::http::status::conflict, why).body());
  body["task"] = nlohmann::json::parse(events::toJson(task));
  Response response = jsonReply(jsontext::toJson(body));
  response.result(my_server::http::status::conflict);
  return response;
}

}  // namespace

Response commandTask(const Sources& sources, const my_server::Request& request,
                     std::string_view idText, sollet::Runner::Command command) {
  my_server::log_client_request(request);
  auto id = taskId(idText);
  if (!id) return errorReply(my_server::http::status::bad_request, id.error());
  if (auto sent = sources.state->commandTask(*id, command, request)) {
    return jsonReply(events::toJson(*sent));
  }

  std::string name = "task " + std::to_string(*id);
  commitRecorded(*sources.history);
  auto task = sources.history->task(*id);
  if (!task) return errorReply(my_server::http::status::internal_server_error, task.error());
  if (!*task) return errorReply(my_server::http::status::not_found, "no " + name);
  // Asked before the current task is looked at: an ended task gets this answer whatever runs now.
  if ((*task)->endedAt) return notRunning(**task, name + " has ended");
  auto current = sources.currentTask ? sources.currentTask() : std::nullopt;
  if (current && current->record.id == *id && !current->supervised) {
    return notRunning(**task, name + " outlived a restart of the service, which cannot command it");
  }
  if (current && current->record.id != *id) {
    // With task 7 asked for and 9 current: "task 7 is not running; task 9 is".
    return notRunning(**task,
                      name + " is not running; task " + std::to_string(current->record.id) + " is");
  }
  // Reached when no task is current, or when this one is current and supervised by now.
  return notRunning(**task, name + " is not running");
}

}  // namespace api
