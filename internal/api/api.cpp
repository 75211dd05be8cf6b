/*
 * Answers the requests below the API's path prefix. The path is split at its slashes, each part is
 * decoded, and a table of method and pattern rows picks the handler, with 404, 405 and 503 settled
 * before any handler runs. The task readers here dereference the history without a check of their
 * own, so their rows must stay marked as needing it. They check the request first, then have
 * recorded data committed, then read, and turn a failed read into a 500.
 */
#include "api/api.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "api/dry_runs.hpp"
#include "api/event_stream.hpp"
#include "api/examples.hpp"
#include "api/library.hpp"
#include "api/map.hpp"
#include "api/query.hpp"
#include "api/robot.hpp"
#include "api/submission.hpp"
#include "api/task_commands.hpp"
#include "api/trail.hpp"
#include "api/validation.hpp"
#include "jsontext/writer.hpp"

namespace api {
namespace {

namespace http = my_server::http;
using my_server::Answer;
using my_server::errorReply;
using my_server::Request;
using my_server::Response;

constexpr std::size_t kDefaultTaskLimit = 50;
constexpr std::size_t kDefaultEventLimit = 1000;

/// The parts of a path between its slashes.
std::vector<std::string_view> split(std::string_view path) {
  // Empty parts are kept: "tasks/" gives "tasks" and "", and an empty path gives one empty part,
  // so the result is never empty. The views point into the caller's text and must not outlive it.
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    // Without a further slash the substr above took the whole rest, so the last part is already in
    // the list.
    if (slash == path.npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

// For a history that could not be read, as opposed to one that was read and lacks the item, which
// is a 404.
Response readFailed(const std::string& why) {
  return errorReply(http::status::internal_server_error, why);
}

/// {"<key>":[...]}: the JSON of each item, in order.
template <class Item>
std::string jsonList(std::string_view key, const std::vector<Item>& items) {
  // The key is written without escaping, so it has to be plain text like the literals passed here.
  // No items still give a whole object, as in {"tasks":[]}.
  std::string body = "{\"" + std::string(key) + "\":[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) body += ',';
    body += events::toJson(items[i]);
  }
  return body + "]}";
}

// Both query values are checked before the history is touched, so a bad one costs no flush. An
// absent "before" is handed on as an empty optional.
Response listTasks(const Sources& sources, const Request& request) {
  Query query(request.message.target());
  auto limit = query.limit(kDefaultTaskLimit);
  if (!limit) return errorReply(http::status::bad_request, limit.error());
  auto before = query.number("before");
  if (!before) return errorReply(http::status::bad_request, before.error());
  // Has to come before the read, or tasks recorded but not yet committed could be absent from the
  // list.
  commitRecorded(*sources.history);
  auto tasks = sources.history->tasks(*limit, *before);
  if (!tasks) return readFailed(tasks.error());
  return jsonReply(jsonList("tasks", *tasks));
}

// The source may have no currentTask function set; that is answered like a function that finds no
// task, with 404.
Response currentTask(const Sources& sources) {
  auto current = sources.currentTask ? sources.currentTask() : std::nullopt;
  if (!current) return errorReply(http::status::not_found, "no task is running");
  return jsonReply(toJson(*current));
}

/// What a task route serves: the record, its document, or its events.
enum class TaskPart { kRecord, kDocument, kEvents };

// The three task routes share this one path, so a wrong id, limit or after gets the same 400 on
// each of them, even where the part served does not use the value.
Response taskRoute(const Sources& sources, const Request& request, std::string_view idText,
                   TaskPart part) {
  // A malformed request is 400 whether or not the task exists.
  auto id = taskId(idText);
  if (!id) return errorReply(http::status::bad_request, id.error());
  Query query(request.message.target());
  auto limit = query.limit(kDefaultEventLimit);
  if (!limit) return errorReply(http::status::bad_request, limit.error());
  auto after = query.number("after");
  if (!after) return errorReply(http::status::bad_request, after.error());
  history::History& history = *sources.history;
  commitRecorded(history);
  // The result has two layers: the outer one fails when the read failed (500), the inner one is
  // empty when the history has no such task (404).
  auto task = history.task(*id);
  if (!task) return readFailed(task.error());
  if (!*task) return errorReply(http::status::not_found, "no task " + std::to_string(*id));
  if (part == TaskPart::kRecord) return jsonReply(events::toJson(**task));
  if (part == TaskPart::kDocument) {
    auto document = history.document(*id);
    if (!document) return readFailed(document.error());
    // The text can be lacking in two ways: no document at all, or a document entry without text.
    // Only the second can carry an error, which then becomes the reason in place of "none kept".
    if (!*document || !(*document)->text) {
      std::string why = *document && (*document)->error ? *(*document)->error : "none kept";
      return errorReply(http::status::not_found,
                        "task " + std::to_string(*id) + " has no document: " + why);
    }
    // The kept text is sent just as it is, without the newline that jsonReply would add.
    Response response = my_server::reply(http::status::ok, std::move(*(*document)->text));
    response.set(http::field::content_type, "application/json");
    return response;
  }
  // An absent "after" counts as 0 here.
  auto found = history.taskEvents(*id, after->value_or(0), *limit);
  if (!found) return readFailed(found.error());
  return jsonReply(jsonList("events", *found));
}

/// The parts of a path that the "{id}"s of its route's pattern stand for, in order, decoded.
using Ids = std::vector<std::string>;

/// One route: a method and a path pattern below kPrefix, whose each "{id}" stands for any one
/// non-empty part of the path, handed to the handler.
struct Route {
  http::verb method;
  // Has no leading slash. Rows for one path must spell the pattern identically, because serve
  // gathers a path's methods by comparing this text.
  std::string_view pattern;
  /// Whether the route reads or writes the history: 503 without one.
  bool needsHistory;
  // A plain function pointer, so the lambdas in the table can't capture: all they need arrives as
  // arguments. ids has one entry for each "{id}" of the pattern, which makes ids[0] and ids[1]
  // valid only in rows with that many.
  Answer (*handler)(const Sources&, const Request&, const Ids& ids);
};

using Command = sollet::Runner::Command;

/// Every route of the API. Where two patterns match a path, the first one's rows serve it.
constexpr Route kRoutes[] = {
    {http::verb::get, "tasks", true,
     [](const Sources& s, const Request& r, const Ids&) -> Answer {
       return {listTasks(s, r), {}};
     }},
    {http::verb::post, "tasks", true,
     [](const Sources& s, const Request& r, const Ids&) -> Answer {
       return {submitTask(s, r), {}};
     }},
    {http::verb::get, "tasks/current", true,
     [](const Sources& s, const Request&, const Ids&) -> Answer {
       // This row has to stay above "tasks/{id}", which would otherwise match the same path and
       // take "current" for an id.
       return {currentTask(s), {}};
     }},
    {http::verb::get, "tasks/{id}", true,
     [](const Sources& s, const Request& r, const Ids& ids) -> Answer {
       return {taskRoute(s, r, ids[0], TaskPart::kRecord), {}};
     }},
    {http::verb::get, "tasks/{id}/document", true,
     [](const Sources& s, const Request& r, const Ids& ids) -> Answer {
       return {taskRoute(s, r, ids[0], TaskPart::kDocument), {}};
     }},
    {http::verb::get, "tasks/{id}/events", true,
     [](const Sources& s, const Request& r, const Ids& ids) -> Answer {
       return {taskRoute(s, r, ids[0], TaskPart::kEvents), {}};
     }},
    {http::verb::get, "tasks/{id}/trail", true,
     [](const Sources& s, const Request&, const Ids& ids) -> Answer {
       return {taskTrail(s, ids[0]), {}};
     }},
    {http::verb::post, "tasks/{id}/pause", true,
     [](const Sources& s, const Request& r, const Ids& ids) -> Answer {
       // Pausing is the runner's kStop command; ending the task is kCancel, further down.
       return {commandTask(s, r, ids[0], Command::kStop), {}};
     }},
    {http::verb::post, "tasks/{id}/continue", true,
     [](const Sources& s, const Request& r, const Ids& ids) -> Answer {
       return {commandTask(s, r, ids[0], Command::kContinue), {}};
     }},
    {http::verb::post, "tasks/{id}/cancel", true,
     [](const Sources& s, const Request& r, const Ids& ids) -> Answer {
       return {commandTask(s, r, ids[0], Command::kCancel), {}};
     }},
    {http::verb::post, "dry-runs", false,
     [](const Sources& s, const Request& r, const Ids&) -> Answer {
       return {postDryRun(s, r), {}};
     }},
    {http::verb::get, "dry-runs", false,
     [](const Sources& s, const Request&, const Ids&) -> Answer {
       return {listDryRuns(s), {}};
     }},
    {http::verb::get, "dry-runs/{id}", false,
     [](const Sources& s, const Request&, const Ids& ids) -> Answer {
       return {getDryRun(s, ids[0]), {}};
     }},
    {http::verb::get, "events", true,
     [](const Sources& s, const Request& r, const Ids&) { return serveEvents(s, r); }},
    {http::verb::post, "validate", false,
     [](const Sources&, const Request& r, const Ids&) -> Answer {
       return {validate(r), {}};
     }},
    {http::verb::get, "blockTypes", false,
     [](const Sources& s, const Request&, const Ids&) -> Answer {
       return {blockTypes(s), {}};
     }},
    {http::verb::get, "library", true,
     [](const Sources& s, const Request&, const Ids&) -> Answer {
       return {listLibrary(s), {}};
     }},
    {http::verb::get, "library/{id}", true,
     [](const Sources& s, const Request&, const Ids& ids) -> Answer {
       // No version is named on this route; the versions route below calls the same function with
       // one.
       return {getLibraryEntry(s, ids[0], std::nullopt), {}};
     }},
    {http::verb::put, "library/{id}", true,
     [](const Sources& s, const Request& r, const Ids& ids) -> Answer {
       return {putLibraryEntry(s, r, ids[0]), {}};
     }},
    {http::verb::delete_, "library/{id}", true,
     [](const Sources& s, const Request&, const Ids& ids) -> Answer {
       return {deleteLibraryEntry(s, ids[0]), {}};
     }},
    {http::verb::get, "library/{id}/versions", true,
     [](const Sources& s, const Request&, const Ids& ids) -> Answer {
       return {listLibraryVersions(s, ids[0]), {}};
     }},
    {http::verb::get, "library/{id}/versions/{id}", true,
     [](const Sources& s, const Request&, const Ids& ids) -> Answer {
       // ids[0] is the entry's name and ids[1] the version, in the order of the pattern's two
       // "{id}"s.
       return {getLibraryEntry(s, ids[0], ids[1]), {}};
     }},
    {http::verb::get, "map", true,
     [](const Sources& s, const Request&, const Ids&) -> Answer {
       return {getMap(s), {}};
     }},
    {http::verb::put, "map", true,
     [](const Sources& s, const Request& r, const Ids&) -> Answer {
       return {putMap(s, r), {}};
     }},
    {http::verb::delete_, "map", true,
     [](const Sources& s, const Request&, const Ids&) -> Answer {
       return {deleteMap(s), {}};
     }},
    {http::verb::get, "examples", false,
     [](const Sources& s, const Request&, const Ids&) -> Answer {
       return {listExamples(s), {}};
     }},
    {http::verb::get, "examples/{id}", false,
     [](const Sources& s, const Request&, const Ids& ids) -> Answer {
       return {getExample(s, ids[0]), {}};
     }},
    {http::verb::get, "robot", false,
     [](const Sources& s, const Request&, const Ids&) -> Answer {
       return {robotState(s), {}};
     }},
    {http::verb::get, "robot/events", false,
     [](const Sources& s, const Request&, const Ids&) { return serveRobotEvents(s); }},
};

/// Whether parts match pattern; ids gets the parts that its "{id}"s stand for.
bool matches(std::string_view pattern, const std::vector<std::string>& parts, Ids& ids) {
  // Pattern "tasks/{id}/events" against the parts "tasks", "7", "events" matches and gives ids
  // {"7"}.
  std::vector<std::string_view> want = split(pattern);
  if (want.size() != parts.size()) return false;
  Ids found;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "{id}") {
      // Keeps "tasks/" from reaching a handler with an empty id.
      if (parts[i].empty()) return false;
      found.push_back(parts[i]);
    } else if (want[i] != parts[i]) {
      return false;
    }
  }
  // Set only on a full match, so a pattern that fails halfway leaves nothing in the ids that serve
  // passes to the next try.
  ids = std::move(found);
  return true;
}

/// 405 naming the methods the route takes, as "GET" or "GET, POST".
Response methodNotAllowed(const std::string& allowed) {
  Response response =
      errorReply(http::status::method_not_allowed, "method not allowed: only " + allowed);
  // HTTP requires the Allow header on a 405; the same list stands in the message.
  response.set(http::field::allow, allowed);
  return response;
}

}  // namespace

Response jsonReply(std::string body) {
  body += '\n';
  Response response = my_server::reply(http::status::ok, std::move(body));
  response.set(http::field::content_type, "application/json");
  return response;
}

// The record's own JSON is parsed back so that the live fields can join the same object; a key set
// here replaces one of that name from the record.
std::string toJson(const my_server::CurrentTask& task) {
  nlohmann::json out = nlohmann::json::parse(events::toJson(task.record));
  out["supervised"] = task.supervised;
  if (task.live) {
    const sollet::TaskInfo& info = task.live->info;
    out["status"] = info.Status;
    out["blockNavigation"] = info.BlockNavigation;
    nlohmann::json path = nlohmann::json::array();
    for (const auto& name : task.live->blockPath) {
      // A path entry without a name stays in its place as null, so the positions of the others
      // hold.
      path.push_back(name ? nlohmann::json(*name) : nlohmann::json());
    }
    out["blockPath"] = std::move(path);
    out["log"] = info.Log.empty() ? nlohmann::json() : nlohmann::json(info.Log);
    out["statusChangedAt"] = task.live->changedAt;
  } else {
    // The same keys are present without live data, as null, so a client meets one shape in both
    // cases.
    for (const char* key : {"status", "blockNavigation", "blockPath", "log", "statusChangedAt"}) {
      out[key] = nullptr;
    }
  }
  // The library's own dump throws on invalid UTF-8 by default, while this writer puts U+FFFD in
  // its place, which matters for text such as a task's log.
  return jsontext::toJson(out);
}

// The target must start with kPrefix: its length is cut off without a comparison, and substr
// throws if the path is shorter.
Answer serve(const Sources& sources, const Request& request) {
  std::string_view target = request.message.target();
  std::string_view path = target.substr(0, target.find('?'));
  // A name is matched as it was meant, not as it was escaped to travel in the path.
  std::vector<std::string> parts;
  // Splitting comes before decoding, so an escaped slash can't add a part and change which route
  // matches.
  for (std::string_view part : split(path.substr(kPrefix.size()))) {
    auto decoded = decodedPathPart(part);
    if (!decoded) return {errorReply(http::status::bad_request, decoded.error()), {}};
    parts.push_back(std::move(*decoded));
  }

  // Which route, before anything is read: unknown paths are 404 whatever the method.
  const Route* first = nullptr;
  Ids ids;
  for (const Route& route : kRoutes) {
    if (matches(route.pattern, parts, ids)) {
      first = &route;
      break;
    }
  }
  if (!first) {
    // Below library/, a name that is empty or holds a slash is what no route reaches.
    if (parts.size() >= 2 && parts[0] == "library") {
      return {invalidLibraryPath(), {}};
    }
    return {errorReply(http::status::not_found, "no such route: " + std::string(path)), {}};
  }
  std::string allowed;
  // Second pass, over the rows that share the matched pattern. A row with the request's method
  // returns at once; otherwise the loop ends with every method of the path collected, for "map" as
  // "GET, PUT, DELETE".
  for (const Route& route : kRoutes) {
    if (route.pattern != first->pattern) continue;
    if (route.method == request.message.method()) {
      // Checked only once the method fits, so a wrong method is a 405 even when there is no
      // history.
      if (route.needsHistory && !sources.history) {
        return {errorReply(http::status::service_unavailable,
                           "no task history: " + sources.unavailable),
                {}};
      }
      return route.handler(sources, request, ids);
    }
    if (!allowed.empty()) allowed += ", ";
    allowed += std::string(http::to_string(route.method));
  }
  return {methodNotAllowed(allowed), {}};
}

// A failed flush is dropped on purpose and the caller isn't told; the reads that follow report
// errors of their own.
void commitRecorded(history::History& history) {
  // A failing history: the reply shows what was committed before, which the read then finds.
  [[maybe_unused]] auto failedWrites = history.flush();
}

}  // namespace api
