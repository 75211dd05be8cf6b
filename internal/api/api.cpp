/*
 * Picks a route from the request path and answers it with JSON. serve first hands checks, the
 * block catalogue and task submission to their own functions, then sends what is left through
 * refusal, a flush and one of the history reads. Refusals keep a fixed order: unknown route 404,
 * wrong method 405, no history 503, and only then malformed numbers 400. The helpers report a
 * failed history read as 500, apart from a task that is simply absent.
 */
#include "api/api.hpp"

#include "api/query.hpp"
#include "api/submission.hpp"
#include "api/validation.hpp"

#include <cstdint>
#include <vector>

namespace api {
namespace {

namespace http = my_server::http;
using my_server::errorReply;
using my_server::Response;

constexpr std::size_t kDefaultTaskLimit = 50;
constexpr std::size_t kDefaultEventLimit = 1000;

// Cuts at each slash and keeps empty parts: "tasks/7/events" gives three parts, "tasks/7/" gives
// "tasks", "7" and "", and an empty path gives one empty part. So the result is never empty and
// parts[0] can be read without a check. The parts are views into path and must not outlive the
// request.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == path.npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

Response readFailed(const std::string& why) { return errorReply(500, why); }

/// {"<key>":[...]}: the JSON of each item, in order.
template <class Item>
std::string jsonList(std::string_view key, const std::vector<Item>& items) {
  // The key goes in unescaped, so it must be a plain literal as the callers pass. An empty list
  // gives {"tasks":[]}.
  std::string body = "{\"" + std::string(key) + "\":[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) body += ',';
    body += events::toJson(items[i]);
  }
  return body + "]}";
}

Response listTasks(history::History& history, const Query& query) {
  auto limit = query.limit(kDefaultTaskLimit);
  if (!limit) return errorReply(400, limit.error());
  auto before = query.number("before");
  if (!before) return errorReply(400, before.error());
  // Without a before parameter the inner optional is empty and is passed on as it is, so the
  // history sees "not given" rather than 0.
  auto tasks = history.tasks(*limit, *before);
  if (!tasks) return readFailed(tasks.error());
  return jsonReply(jsonList("tasks", *tasks));
}

// An empty what asks for the record, "document" for the stored text, and anything else falls
// through to the events; serve lets no other word than "events" get that far.
Response taskRoute(history::History& history, std::uint64_t id, std::string_view what,
                   const Query& query) {
  // A malformed request is 400 whether or not the task exists.
  auto limit = query.limit(kDefaultEventLimit);
  if (!limit) return errorReply(400, limit.error());
  auto after = query.number("after");
  if (!after) return errorReply(400, after.error());
  auto task = history.task(id);
  if (!task) return readFailed(task.error());
  // Two layers: the outer result says whether the read worked (500), the inner optional whether
  // the task exists (404).
  if (!*task) return errorReply(404, "no task " + std::to_string(id));
  if (what.empty()) return jsonReply(events::toJson(**task));
  if (what == "document") {
    auto document = history.document(id);
    if (!document) return readFailed(document.error());
    if (!*document || !(*document)->text) {
      std::string why = *document && (*document)->error ? *(*document)->error : "none kept";
      return errorReply(404, "task " + std::to_string(id) + " has no document: " + why);
    }
    // The stored text is sent byte for byte, which is why jsonReply, with its added line feed, is
    // not used here.
    Response response = my_server::reply(http::status::ok, std::move(*(*document)->text));
    response.set(http::field::content_type, "application/json");
    return response;
  }
  auto found = history.taskEvents(id, after->value_or(0), *limit);
  if (!found) return readFailed(found.error());
  return jsonReply(jsonList("events", *found));
}

}  // namespace

Response jsonReply(std::string body) {
  body += '\n';
  Response response = my_server::reply(http::status::ok, std::move(body));
  response.set(http::field::content_type, "application/json");
  return response;
}

/// 405 naming the methods the route takes, as "GET" or "GET, POST".
Response methodNotAllowed(std::string_view allowed) {
  Response response = errorReply(405, "method not allowed: only " + std::string(allowed));
  response.set(http::field::allow, allowed);
  return response;
}

std::optional<Response> refusal(const Sources& sources, const my_server::Request& request) {
  if (request.message.method() != http::verb::get) return methodNotAllowed("GET");
  if (!sources.history) return errorReply(503, "no task history: " + sources.unavailable);
  return std::nullopt;
}

Response serve(const Sources& sources, const my_server::Request& request) {
  std::string_view target = request.message.target();
  std::string_view path = target.substr(0, target.find('?'));
  // substr throws when path is shorter than the prefix, so only paths that begin with kPrefix may
  // be passed to serve.
  std::vector<std::string_view> parts = split(path.substr(kPrefix.size()));

  // Which route, before anything is read: unknown paths are 404 whatever the method.
  enum class Route { List, Current, Task } route;
  std::string_view what;
  http::verb method = request.message.method();
  if (parts.size() == 1 && parts[0] == "validate") {
    if (method != http::verb::post) return methodNotAllowed("POST");
    return validate(request);
  }
  if (parts.size() == 1 && parts[0] == "blockTypes") {
    if (method != http::verb::get) return methodNotAllowed("GET");
    return blockTypes(sources);
  }
  // GET on "tasks" must fall through to the listing below. Submission dereferences
  // sources.history, so the null check has to come before the call.
  if (parts.size() == 1 && parts[0] == "tasks" && method != http::verb::get) {
    if (method != http::verb::post) return methodNotAllowed("GET, POST");
    if (!sources.history) return errorReply(503, "no task history: " + sources.unavailable);
    return submitTask(sources, request);
  }
  if (parts.size() == 1 && parts[0] == "tasks") {
    route = Route::List;
  } else if (parts.size() == 2 && parts[0] == "tasks" && parts[1] == "current") {
    // Tested before the task route, which would also match "tasks/current" and then refuse
    // "current" as an id with 400.
    route = Route::Current;
  } else if (parts[0] == "tasks" && parts.size() > 1 && !parts[1].empty() &&
             (parts.size() == 2 ||
              (parts.size() == 3 && (parts[2] == "document" || parts[2] == "events")))) {
    // The id is still unparsed text here: "tasks/x" is a known route and gets 400 later, while
    // "tasks//events" and "tasks/7/" are 404.
    route = Route::Task;
    if (parts.size() == 3) what = parts[2];
  } else {
    return errorReply(404, "no such route: " + std::string(path));
  }

  if (auto refused = refusal(sources, request)) return *refused;
  history::History& history = *sources.history;
  Query query(target);

  // Reads see what is committed: first commit what was recorded up to now. Should writes be
  // failing, the reply shows what was committed before.
  [[maybe_unused]] auto flushed = history.flush();
  if (route == Route::Current) {
    // currentTask may be an unset function; calling it then would throw, so that counts as no
    // running task.
    auto current = sources.currentTask ? sources.currentTask() : std::nullopt;
    if (!current) return errorReply(404, "no task is running");
    return jsonReply(events::toJson(*current));
  }
  if (route == Route::List) return listTasks(history, query);

  auto id = parseNumber(parts[1]);
  if (!id) return errorReply(400, "task id: not a whole number: " + std::string(parts[1]));
  return taskRoute(history, *id, what, query);
}

}  // namespace api
