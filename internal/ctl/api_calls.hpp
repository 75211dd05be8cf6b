// Calls of the service's API that every subcommand makes the same way: a reply's JSON, the
// failure of a reply that is not the one asked for, a task's record.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ctl/http_client.hpp"
#include "result/result.hpp"

namespace ctl {

/// The failure a step gave, passed on as the caller's own.
template <class R>
result::Error failureOf(const R& failed) {
  return result::Error{failed.error()};
}

/// "METHOD URL: CODE MESSAGE": a reply that is not what method target asked for.
result::Error unexpectedReply(const Client& client, std::string_view method,
                              std::string_view target, const Reply& reply);

/// The reply's body as JSON, or the failure naming what was asked.
result::Result<nlohmann::json> replyJson(const Client& client, std::string_view method,
                                         std::string_view target, const Reply& reply);

/// The JSON of a 200 reply to method target; any other status fails with the service's message.
result::Result<nlohmann::json> okJson(const Client& client, std::string_view method,
                                      std::string_view target, const result::Result<Reply>& reply);

/// GET target: okJson of the reply.
result::Result<nlohmann::json> getJson(Client& client, std::string_view target);

/// The record of task id (GET /api/tasks/{id}): "no task N" when the service knows none.
result::Result<nlohmann::json> taskRecord(Client& client, std::uint64_t id);

/// Events asked for at once from a task's history.
inline constexpr std::size_t kEventPage = 1000;

/// The events of task id's history after seq after, oldest first: an array of at most
/// kEventPage (fewer once the history has no more).
result::Result<nlohmann::json> eventPage(Client& client, std::uint64_t id, std::uint64_t after);

}  // namespace ctl
