#include "mqtt/commands.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <variant>

#include "jsontext/reader.hpp"
#include "jsontext/writer.hpp"
#include "servicelog/servicelog.hpp"

namespace mqtt {
namespace {

/// The HTTP statuses of the replies the bridge makes itself, and the version of the requests it
/// hands to the routes.
constexpr unsigned kOk = 200;
constexpr unsigned kBadRequest = 400;
constexpr unsigned kTooLarge = 413;
constexpr unsigned kHttp11 = 11;
/// What begins a refusal's message and is left out of its log line.
constexpr std::string_view kCommandPrefix = "command: ";
/// The bytes of a requestId a log line shows.
constexpr std::size_t kRequestIdShown = 64;
constexpr std::string_view kRetained =
    "retained commands are not carried out; publish commands without retain";

/// The reply's JSON text: {"body","requestId","status"}.
std::string replyText(const nlohmann::json& requestId, unsigned status, nlohmann::json body) {
  return jsontext::toJson(
      nlohmann::json{{"body", std::move(body)}, {"requestId", requestId}, {"status", status}});
}

/// requestId as JSON for a log line, a long one cut short, so that the line stays one of bounded
/// length whatever a publisher sends; "without requestId" for none.
std::string forLog(const nlohmann::json& requestId) {
  if (requestId.is_null()) return "without requestId";
  if (!requestId.is_string()) return jsontext::toJson(requestId);
  const auto& text = requestId.get_ref<const std::string&>();
  std::string shown;
  jsontext::writeString(shown, std::string_view(text).substr(0, kRequestIdShown));
  if (text.size() > kRequestIdShown) shown += "...";
  return shown;
}

/// An error reply to a command refused before it was carried out, and its log line.
std::string refuse(const nlohmann::json& requestId, unsigned status, std::string message) {
  std::string_view why = message;
  if (why.starts_with(kCommandPrefix)) why.remove_prefix(kCommandPrefix.size());
  servicelog::write(
      {"dorvane [mqtt]", "command " + forLog(requestId) + " refused: " + std::string(why)});
  return errorText(requestId, status, std::move(message));
}

/// The SAX handler of outlineOf. The library's SAX parser keeps its open containers on a stack of
/// its own rather than recursing, so that text of any depth is read in the same room of the
/// thread's stack.
class OutlineReader {
 public:
  explicit OutlineReader(Outline& outline) : outline_(outline) {}

  bool null() { return scalar(nullptr); }
  bool boolean(bool b) { return scalar(b); }
  bool number_integer(nlohmann::json::number_integer_t n) { return scalar(n); }
  bool number_unsigned(nlohmann::json::number_unsigned_t n) { return scalar(n); }
  bool number_float(nlohmann::json::number_float_t x, const std::string&) { return scalar(x); }
  bool string(std::string& s) { return scalar(std::move(s)); }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    atRequestId_ = depth_ == 1 && k == "requestId";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  bool scalar(nlohmann::json value) {
    if (atRequestId_) outline_.requestId = std::move(value);
    atRequestId_ = false;
    return true;
  }
  bool open() {
    if (atRequestId_) outline_.requestId = nullptr;
    atRequestId_ = false;
    outline_.depth = std::max(outline_.depth, ++depth_);
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  Outline& outline_;
  int depth_ = 0;
  bool atRequestId_ = false;
};

/// Whether name is a command: run, or one of the task routes' commands.
bool isCommand(std::string_view name) {
  return name == "run" || name == "pause" || name == "continue" || name == "cancel";
}

/// The id of the task a task command names with "taskId", or else of the task running now as
/// the service names it (asked with the command's own head, so through the same guards); or the
/// reply that says why there is none.
std::variant<std::uint64_t, my_server::Response> commandedTask(const my_server::Muxer& mux,
                                                               const nlohmann::json& command,
                                                               my_server::Request request) {
  if (command.contains("taskId")) {
    if (!command["taskId"].is_number_unsigned()) {
      return my_server::errorReply(my_server::http::status::bad_request,
                                   "taskId: not a whole number");
    }
    return command["taskId"].get<std::uint64_t>();
  }
  request.message.method(my_server::http::verb::get);
  request.message.target("/api/tasks/current");
  request.message.body().clear();
  request.message.prepare_payload();
  my_server::Response current = mux.route(request).response;
  if (current.result_int() != kOk) return current;
  auto task = nlohmann::json::parse(current.body(), nullptr, false);
  if (!task.is_object() || !task.contains("id") || !task["id"].is_number_unsigned()) {
    return my_server::errorReply(my_server::http::status::internal_server_error,
                                 "the current task has no id");
  }
  return task["id"].get<std::uint64_t>();
}

}  // namespace

std::string errorText(const nlohmann::json& requestId, unsigned status, std::string message) {
  return replyText(requestId, status,
                   {{"code", status}, {"message", std::move(message)}, {"status", "error"}});
}

std::string refuseOversize() {
  return refuse(nullptr, kTooLarge,
                "command: larger than " + std::to_string(kMaxCommandBytes) + " bytes");
}

Outline outlineOf(std::string_view text) {
  Outline outline;
  OutlineReader reader(outline);
  outline.json = nlohmann::json::sax_parse(text, &reader);
  return outline;
}

RecentReplies::RecentReplies(std::size_t maxEntries, std::size_t maxBytes, Clock::duration window)
    : maxEntries_(maxEntries), maxBytes_(maxBytes), window_(window) {}

std::optional<std::string> RecentReplies::find(std::string_view requestId, Clock::time_point now) {
  while (!entries_.empty() && now - entries_.front().at >= window_) forget(entries_.begin());
  auto found = byRequestId_.find(requestId);
  if (found == byRequestId_.end()) return std::nullopt;
  return found->second->reply;
}

bool RecentReplies::keep(std::string requestId, std::string reply, Clock::time_point now) {
  if (auto old = byRequestId_.find(requestId); old != byRequestId_.end()) forget(old->second);
  std::size_t size = requestId.size() + reply.size();
  if (size > maxBytes_ || maxEntries_ == 0) return false;
  while (!entries_.empty() && (entries_.size() >= maxEntries_ || bytes_ + size > maxBytes_ ||
                               now - entries_.front().at >= window_)) {
    forget(entries_.begin());
  }
  entries_.push_back({std::move(requestId), std::move(reply), now});
  auto added = std::prev(entries_.end());
  byRequestId_.emplace(added->requestId, added);
  bytes_ += size;
  return true;
}

void RecentReplies::forget(std::list<Entry>::iterator entry) {
  bytes_ -= entry->requestId.size() + entry->reply.size();
  byRequestId_.erase(entry->requestId);
  entries_.erase(entry);
}

std::string carryOut(const my_server::Muxer& mux, RecentReplies& recent, const Command& received,
                     RecentReplies::Clock::time_point now) {
  // Size and depth first: the library copies and compares values by recursion, one call per
  // level, so that a deep command would end the service before any check of what it asks.
  std::string_view payload = received.payload;
  if (payload.size() > kMaxCommandBytes) return refuseOversize();
  Outline outline = outlineOf(payload);
  if (!outline.json) return errorText(nullptr, kBadRequest, "command: not JSON");
  if (outline.depth > jsontext::kMaxDepth) {
    return refuse(outline.requestId, kBadRequest,
                  "command: nested deeper than " + std::to_string(jsontext::kMaxDepth) + " levels");
  }
  // A retained command would be carried out again at every connect.
  if (received.retained) return refuse(outline.requestId, kBadRequest, std::string(kRetained));

  nlohmann::json command = nlohmann::json::parse(payload, nullptr, false);
  if (command.is_discarded()) return errorText(nullptr, kBadRequest, "command: not JSON");
  if (!command.is_object()) return errorText(nullptr, kBadRequest, "command: not a JSON object");
  nlohmann::json requestId = command.contains("requestId") ? command["requestId"] : nullptr;
  if (!command.contains("requestId")) {
    return errorText(nullptr, kBadRequest, "command: no requestId");
  }
  if (!requestId.is_string()) return errorText(requestId, kBadRequest, "requestId: not a string");
  const auto& id = requestId.get_ref<const std::string&>();
  if (!command.contains("command")) return errorText(requestId, kBadRequest, "command: no command");
  if (!command["command"].is_string()) {
    return errorText(requestId, kBadRequest, "command: not a string");
  }
  std::string name = command["command"].get<std::string>();
  if (!isCommand(name)) {
    return errorText(requestId, kBadRequest,
                     "command: unknown: " + name + " (run, pause, continue or cancel)");
  }
  my_server::Request request;
  request.clientAddress = "mqtt";
  request.message.method(my_server::http::verb::post);
  request.message.target("/api/tasks");
  request.message.version(kHttp11);
  if (command.contains("token")) {
    if (!command["token"].is_string()) {
      return errorText(requestId, kBadRequest, "token: not a string");
    }
    request.message.set(my_server::http::field::authorization,
                        "Bearer " + command["token"].get<std::string>());
  }
  if (name == "run") {
    nlohmann::json body = nlohmann::json::object();
    for (const char* key :
         {"document", "filename", "library", "version", "args", "label", "name", "validate"}) {
      if (command.contains(key)) body[key] = command[key];
    }
    request.message.set(my_server::http::field::content_type, "application/json");
    request.message.body() = jsontext::toJson(body);
  }
  request.message.prepare_payload();

  // The guards (the token) come first: a stranger's repeat gets a refusal, not the first reply.
  auto refused = mux.refuse(request);
  if (!refused) {
    if (auto first = recent.find(id, now)) {
      servicelog::write({"dorvane [mqtt]", "command " + forLog(requestId) +
                                               " repeated: answered with its first reply, not "
                                               "carried out again"});
      return *first;
    }
  }
  std::optional<my_server::Response> answer = std::move(refused);
  if (!answer && name != "run") {
    // pause, continue and cancel go to the task they mean: never to another that started since.
    auto task = commandedTask(mux, command, request);
    if (auto* why = std::get_if<my_server::Response>(&task)) {
      answer = std::move(*why);
    } else {
      request.message.target("/api/tasks/" + std::to_string(std::get<std::uint64_t>(task)) + "/" +
                             name);
    }
  }
  if (!answer) answer = mux.route(request).response;
  my_server::Response& response = *answer;
  const std::string& text = response.body();
  nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
  if (body.is_discarded()) body = text;
  unsigned status = response.result_int();
  std::string reply = replyText(requestId, status, std::move(body));
  if (my_server::http::to_status_class(status) == my_server::http::status_class::successful &&
      !recent.keep(id, reply, now)) {
    servicelog::write({"dorvane [mqtt]", "command " + forLog(requestId) + ": its reply of " +
                                             std::to_string(reply.size()) +
                                             " bytes is too large to keep; a repeat would be "
                                             "carried out again"});
  }
  return reply;
}

}  // namespace mqtt
