/*
 * Turns replies of the service into JSON or into a failure that names the request. Calls pass
 * through okJson, which hands on a failed transfer, refuses any status but 200 and only then
 * parses the body. The task and event calls build their targets on top of that.
 */
#include "ctl/api_calls.hpp"

namespace ctl {

result::Error unexpectedReply(const Client& client, std::string_view method,
                              std::string_view target, const Reply& reply) {
  return result::Error{client.describe(method, target) + ": " + std::to_string(reply.statusCode) +
                       " " + replyMessage(reply)};
}

result::Result<nlohmann::json> replyJson(const Client& client, std::string_view method,
                                         std::string_view target, const Reply& reply) {
  // With no callback and exceptions off, bad JSON comes back as a discarded value, which must be
  // tested before use.
  auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
  if (parsed.is_discarded()) {
    return result::fail(client.describe(method, target) + ": the reply is not JSON");
  }
  return parsed;
}

result::Result<nlohmann::json> okJson(const Client& client, std::string_view method,
                                      std::string_view target, const result::Result<Reply>& reply) {
  if (!reply) return failureOf(reply);
  if (reply->status() != http::status::ok) return unexpectedReply(client, method, target, *reply);
  return replyJson(client, method, target, *reply);
}

result::Result<nlohmann::json> getJson(Client& client, std::string_view target) {
  return okJson(client, "GET", target, client.get(target));
}

result::Result<nlohmann::json> taskRecord(Client& client, std::uint64_t id) {
  std::string target = "/api/tasks/" + std::to_string(id);
  auto reply = client.get(target);
  if (!reply) return failureOf(reply);
  // The 404 is taken out before okJson, which would report it as a general unexpected reply
  // instead of naming the task.
  if (reply->status() == http::status::not_found) {
    return result::fail("no task " + std::to_string(id));
  }
  return okJson(client, "GET", target, reply);
}

result::Result<nlohmann::json> eventPage(Client& client, std::uint64_t id, std::uint64_t after) {
  std::string target = "/api/tasks/" + std::to_string(id) +
                       "/events?after=" + std::to_string(after) +
                       "&limit=" + std::to_string(kEventPage);
  auto page = getJson(client, target);
  if (!page) return failureOf(page);
  // is_object must be tested first, since indexing an array or a string by key throws. In an
  // object without "events", the index inserts a null, which then fails is_array.
  if (!page->is_object() || !(*page)["events"].is_array()) {
    return result::fail(client.describe("GET", target) + ": no event list");
  }
  return std::move((*page)["events"]);
}

}  // namespace ctl
