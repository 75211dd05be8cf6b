/*
 * Serves status polls by asking the current Runner for its status and appending the JSON piece by
 * piece to one string.
 */
#include "my_server/query.hpp"

#include "jsontext/writer.hpp"

namespace my_server {

std::string statusReplyJson(const sollet::StatusReply& reply) {
  const sollet::TaskInfo& info = *reply.TaskInfo;
  std::string out;
  // Only a size hint: escaping can lengthen the text, and the string then grows.
  out.reserve(64 + reply.TaskName.size() + info.BlockNavigation.size() + info.Log.size());
  out += '{';
  if (!reply.TaskName.empty()) {
    out += "\"taskName\":";
    jsontext::writeString(out, reply.TaskName);
    // The comma goes with the optional member, so leaving taskName out still gives valid JSON.
    out += ',';
  }
  out += "\"taskInfo\":{\"blockNavigation\":";
  jsontext::writeString(out, info.BlockNavigation);
  out += ",\"status\":";
  out += std::to_string(info.Status);
  if (!info.Log.empty()) {
    out += ",\"log\":";
    jsontext::writeString(out, info.Log);
  }
  out += "}}\n";
  return out;
}

Response handler_queryStatus(State& state, const Request&) {
  auto runner = state.current();
  return reply(http::status::ok, statusReplyJson(runner->QueryStatus()));
}

}  // namespace my_server
