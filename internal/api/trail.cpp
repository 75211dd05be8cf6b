/*
 * Answers with the recorded points of one task. The handler makes sure the task exists before it
 * asks for points, so an unknown id is a 404 and not an empty list.
 */
#include "api/trail.hpp"

#include "api/query.hpp"
#include "jsontext/writer.hpp"

namespace api {

namespace http = my_server::http;
using my_server::errorReply;

std::string trailJson(const std::vector<history::TrailPoint>& points) {
  // Written directly: a long trail has a hundred thousand points.
  std::string out = "{\"points\":[";
  // 96 bytes a point is an estimate, not a limit: 1000 points reserve 11 + 96000 bytes, and longer
  // text makes the string grow.
  out.reserve(out.size() + points.size() * 96);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const history::TrailPoint& point = points[i];
    // The comma goes before each point but the first; with no points the result is {"points":[]}.
    out += i ? ",{\"theta\":" : "{\"theta\":";
    jsontext::writeNumber(out, point.theta);
    out += ",\"time\":";
    jsontext::writeString(out, point.time);
    out += ",\"x\":";
    jsontext::writeNumber(out, point.x);
    out += ",\"y\":";
    jsontext::writeNumber(out, point.y);
    out += '}';
  }
  return out + "]}";
}

my_server::Response taskTrail(const Sources& sources, std::string_view idText) {
  auto id = taskId(idText);
  if (!id) return errorReply(http::status::bad_request, id.error());
  history::History& history = *sources.history;
  commitRecorded(history);
  auto task = history.task(*id);
  if (!task) return errorReply(http::status::internal_server_error, task.error());
  if (!*task) return errorReply(http::status::not_found, "no task " + std::to_string(*id));
  auto points = history.trail(*id);
  if (!points) return errorReply(http::status::internal_server_error, points.error());
  return jsonReply(trailJson(*points));
}

}  // namespace api
