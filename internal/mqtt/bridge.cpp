#include "mqtt/bridge.hpp"

#include <fcntl.h>
#include <mosquitto.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "feed/event_feed.hpp"
#include "jsontext/reader.hpp"
#include "jsontext/writer.hpp"
#include "my_server/connection.hpp"
#include "netaddr/host_port.hpp"
#include "secretfile/secret_file.hpp"
#include "servicelog/servicelog.hpp"

namespace mqtt {
namespace {

using namespace std::chrono_literals;

/// Seconds between keep-alive pings.
constexpr int kKeepAliveSeconds = 10;
/// Reconnection waits: from 1 s, doubling, up to 30 s.
constexpr std::chrono::seconds kReconnectDelay{1};
constexpr std::chrono::seconds kReconnectDelayMax{30};
/// The longest one pass of the library's loop waits for its socket: how soon the network thread
/// sees a stop.
constexpr int kNetworkPollMs = 100;
/// How long a stop waits for "false" on online and the disconnect to go out.
constexpr auto kStopFlush = 2s;
/// How often the last acknowledged seq is written to its file, at most.
constexpr auto kAckedWriteGap = 200ms;
/// The most an acknowledged-seq file holds: the digits of the largest seq and a line feed.
constexpr std::size_t kMaxAckedBytes = std::numeric_limits<std::uint64_t>::digits10 + 2;
/// How long the publisher waits for the broker to come back, for room among the events in
/// flight, and for the next live event, before it looks again.
constexpr auto kOfflinePoll = 100ms;
constexpr auto kRoomPoll = 50ms;
constexpr auto kLivePoll = 100ms;
/// The retained payloads of online.
constexpr std::string_view kOnline = "true";
constexpr std::string_view kOffline = "false";
/// The largest command read: what an HTTP request body may be. A larger one is refused unread.
constexpr std::size_t kMaxCommandBytes = my_server::kMaxBody;
/// Commands waiting to be carried out, at most, and their bytes; one more gets an error reply at
/// once.
constexpr std::size_t kMaxWaitingCommands = 64;
constexpr std::size_t kMaxWaitingBytes = 2 * kMaxCommandBytes;
/// The HTTP statuses of the replies the bridge makes itself, and the version of the requests it
/// hands to the routes.
constexpr unsigned kOk = 200;
constexpr unsigned kBadRequest = 400;
constexpr unsigned kTooLarge = 413;
constexpr unsigned kServerError = 500;
constexpr unsigned kUnavailable = 503;
constexpr unsigned kHttp11 = 11;
/// The URL schemes of plain MQTT and MQTT over TLS.
constexpr std::string_view kPlainScheme = "mqtt://";
constexpr std::string_view kTlsScheme = "mqtts://";
/// What begins a refusal's message and is left out of its log line.
constexpr std::string_view kCommandPrefix = "command: ";
/// What the library's loop takes as its packet count: unused, and 1 as its documentation asks.
constexpr int kLoopMaxPackets = 1;
/// The bytes of a requestId a log line shows.
constexpr std::size_t kRequestIdShown = 64;
constexpr std::string_view kRetained =
    "retained commands are not carried out; publish commands without retain";

/// "mosquitto_x: why" for a library call that failed.
std::string failure(std::string_view call, int rc) {
  std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
  return std::string(call) + ": " + why;
}

/// The seq text is, digits alone.
std::optional<std::uint64_t> parseSeq(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

/// Publishes online's retained payload at least once.
void publishOnline(mosquitto* client, const std::string& topic, std::string_view payload) {
  mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                    payload.data(), kQosAtLeastOnce, true);
}

/// The reply's JSON text: {"body","requestId","status"}.
std::string replyText(const nlohmann::json& requestId, unsigned status, nlohmann::json body) {
  return jsontext::toJson(
      nlohmann::json{{"body", std::move(body)}, {"requestId", requestId}, {"status", status}});
}

/// An error reply shaped like the API's errors.
std::string errorText(const nlohmann::json& requestId, unsigned status, std::string message) {
  return replyText(requestId, status,
                   {{"code", status}, {"message", std::move(message)}, {"status", "error"}});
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

std::string refuseOversize() {
  return refuse(nullptr, kTooLarge,
                "command: larger than " + std::to_string(kMaxCommandBytes) + " bytes");
}

/// What a read of a command's text finds while building none of it: whether it is JSON, how deep
/// it nests, and its requestId when that is a member of the top object and not an array or an
/// object.
struct Outline {
  bool json = false;
  int depth = 0;
  nlohmann::json requestId = nullptr;
};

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

Outline outlineOf(std::string_view text) {
  Outline outline;
  OutlineReader reader(outline);
  outline.json = nlohmann::json::sax_parse(text, &reader);
  return outline;
}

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
      return my_server::errorReply(kBadRequest, "taskId: not a whole number");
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
    return my_server::errorReply(kServerError, "the current task has no id");
  }
  return task["id"].get<std::uint64_t>();
}

}  // namespace

result::Result<BrokerUrl> parseUrl(std::string_view url) {
  BrokerUrl broker;
  std::string_view rest;
  if (url.starts_with(kPlainScheme)) {
    rest = url.substr(kPlainScheme.size());
  } else if (url.starts_with(kTlsScheme)) {
    rest = url.substr(kTlsScheme.size());
    broker.tls = true;
    broker.port = kTlsPort;
  } else {
    return result::fail("--mqtt: not mqtt://host[:port] or mqtts://host[:port]: " +
                        std::string(url));
  }
  if (rest.ends_with("/")) rest.remove_suffix(1);
  auto split = netaddr::splitHostPort(rest);
  if (!split) return result::fail("--mqtt: no host name in " + std::string(url));
  if (split->port) {
    auto port = netaddr::parsePort(*split->port);
    // The port in the digits it is written with, no leading zeros.
    if (!port || std::to_string(*port) != *split->port) {
      return result::fail("--mqtt: bad port in " + std::string(url));
    }
    broker.port = *port;
  }
  if (split->host.find_first_of("/@?# ") != std::string::npos) {
    return result::fail("--mqtt: no host name in " + std::string(url));
  }
  broker.host = std::move(split->host);
  return broker;
}

result::Result<void> checkRobotId(std::string_view name) {
  if (name.empty()) return result::fail("--robot-id: empty");
  if (name.find_first_of("/+#") != std::string_view::npos) {
    return result::fail("--robot-id: must be one MQTT topic level, without '/', '+' or '#': " +
                        std::string(name));
  }
  if (name.find('\0') != std::string_view::npos) return result::fail("--robot-id: holds a NUL");
  return {};
}

result::Result<Credentials> readCredentials(const std::filesystem::path& file) {
  auto lines = secretfile::readLines(file);
  if (!lines) return result::fail("--mqtt-credentials: " + lines.error());
  Credentials credentials;
  if (!lines->empty()) credentials.user = (*lines)[0];
  if (lines->size() > 1) credentials.password = (*lines)[1];
  if (credentials.user.empty()) {
    return result::fail("--mqtt-credentials: no user on the first line of " + file.string());
  }
  return credentials;
}

result::Result<std::optional<std::uint64_t>> readAckedSeq(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::optional<std::uint64_t>();
  if (fd < 0) return result::fail("open " + file.string() + ": " + std::strerror(errno));
  // One byte more than a seq takes, to tell a file that holds more.
  char text[kMaxAckedBytes + 1];
  std::size_t size = 0;
  int readErrno = 0;
  while (size < sizeof text) {
    ssize_t count = ::read(fd, text + size, sizeof text - size);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) readErrno = errno;
    if (count <= 0) break;
    size += static_cast<std::size_t>(count);
  }
  ::close(fd);
  if (readErrno != 0) {
    return result::fail("read " + file.string() + ": " + std::strerror(readErrno));
  }
  if (size > kMaxAckedBytes) return result::fail(file.string() + ": not a seq (too long)");
  std::string_view seq(text, size);
  if (seq.ends_with('\n')) seq.remove_suffix(1);
  auto value = parseSeq(seq);
  if (!value) return result::fail(file.string() + ": not a seq");
  return std::optional<std::uint64_t>(*value);
}

result::Result<void> writeAckedSeq(const std::filesystem::path& file, std::uint64_t seq) {
  std::filesystem::path temp = file;
  temp += ".new";
  std::string text = std::to_string(seq) + '\n';
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return result::fail("open " + temp.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  int writeErrno = 0;
  while (done < text.size()) {
    ssize_t count = ::write(fd, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      writeErrno = count < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(count);
  }
  if (::close(fd) != 0 && writeErrno == 0) writeErrno = errno;
  if (writeErrno != 0) {
    ::unlink(temp.c_str());
    return result::fail("write " + temp.string() + ": " + std::strerror(writeErrno));
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    int renameErrno = errno;
    ::unlink(temp.c_str());
    return result::fail("rename " + temp.string() + ": " + std::strerror(renameErrno));
  }
  return {};
}

result::Result<Options> configure(std::string_view url, std::optional<std::string> caFile,
                                  std::optional<std::string> robotId,
                                  std::optional<std::string> credentialsFile) {
  Options options;
  auto broker = parseUrl(url);
  if (!broker) return result::fail(broker.error());
  options.broker = *broker;
  if (caFile && !options.broker.tls) return result::fail("--mqtt-ca: only with mqtts://");
  if (options.broker.tls && !caFile) return result::fail("--mqtt: mqtts:// needs --mqtt-ca FILE");
  if (caFile) options.caFile = *caFile;
  if (!robotId) {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
      return result::fail(std::string("--robot-id: gethostname: ") + std::strerror(errno));
    }
    robotId = name;
  }
  if (auto valid = checkRobotId(*robotId); !valid) return result::fail(valid.error());
  options.robotId = *robotId;
  if (credentialsFile) {
    auto credentials = readCredentials(*credentialsFile);
    if (!credentials) return result::fail(credentials.error());
    options.credentials = std::move(*credentials);
  }
  return options;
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
    for (const char* key : {"document", "filename", "args", "label", "validate"}) {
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

class Bridge::Impl {
 public:
  Impl(Options options, Sources sources)
      : options_(std::move(options)),
        sources_(std::move(sources)),
        prefix_("dorvane/" + options_.robotId + "/"),
        ackedFile_(options_.stateDir / kAckedFileName) {}

  ~Impl() { stop(); }

  result::Result<void> start() {
    resume();
    client_ = mosquitto_new(nullptr, true, this);
    if (!client_) return result::fail(std::string("mosquitto_new: ") + std::strerror(errno));
    mosquitto_connect_callback_set(
        client_, [](mosquitto*, void* self, int rc) { static_cast<Impl*>(self)->connected(rc); });
    mosquitto_disconnect_callback_set(client_, [](mosquitto*, void* self, int rc) {
      static_cast<Impl*>(self)->disconnected(rc);
    });
    mosquitto_publish_callback_set(client_, [](mosquitto*, void* self, int mid) {
      static_cast<Impl*>(self)->acknowledged(mid);
    });
    mosquitto_message_callback_set(client_,
                                   [](mosquitto*, void* self, const mosquitto_message* message) {
                                     static_cast<Impl*>(self)->received(message);
                                   });
    // The library's own limit matches ours, so that it never queues events beyond it.
    mosquitto_max_inflight_messages_set(client_, kMaxInFlight);
    // The network thread runs the library's loop; other threads publish.
    mosquitto_threaded_set(client_, true);
    mosquitto_log_callback_set(client_, [](mosquitto*, void* self, int level, const char* text) {
      if (level == MOSQ_LOG_ERR) static_cast<Impl*>(self)->keepLibraryError(text);
    });
    int rc = mosquitto_will_set(client_, topic("online").c_str(), static_cast<int>(kOffline.size()),
                                kOffline.data(), kQosAtLeastOnce, true);
    if (rc != MOSQ_ERR_SUCCESS) return result::fail(failure("mosquitto_will_set", rc));
    if (options_.credentials) {
      rc = mosquitto_username_pw_set(client_, options_.credentials->user.c_str(),
                                     options_.credentials->password.c_str());
      if (rc != MOSQ_ERR_SUCCESS) return result::fail(failure("mosquitto_username_pw_set", rc));
    }
    if (options_.broker.tls) {
      rc = mosquitto_tls_set(client_, options_.caFile->c_str(), nullptr, nullptr, nullptr, nullptr);
      if (rc != MOSQ_ERR_SUCCESS) return result::fail(failure("mosquitto_tls_set", rc));
    }
    network_ = std::thread([this] { networkLoop(); });
    publisher_ = std::thread([this] { publishLoop(); });
    commander_ = std::thread([this] { commandLoop(); });
    return {};
  }

 private:
  std::string topic(std::string_view leaf) const { return prefix_ + std::string(leaf); }
  std::string where() const {
    return options_.broker.host + ":" + std::to_string(options_.broker.port);
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake_.notify_all();
    commandsReady_.notify_all();
    if (publisher_.joinable()) publisher_.join();
    if (commander_.joinable()) commander_.join();
    if (!client_) return;
    bool connected;
    {
      std::lock_guard lock(mutex_);
      connected = connected_;
    }
    if (connected) {
      publishOnline(client_, topic("online"), kOffline);
      mosquitto_disconnect(client_);
    }
    {
      std::lock_guard lock(mutex_);
      disconnecting_ = true;
      stopDeadline_ = std::chrono::steady_clock::now() + kStopFlush;
      settleAcks();
    }
    if (network_.joinable()) network_.join();
    writeAcked(true);
    mosquitto_destroy(client_);
  }

  // The library's network thread calls these.

  void connected(int rc) {
    if (rc != 0) {
      servicelog::write({"dorvane [mqtt]", "broker " + where() + " refused the connection: " +
                                               mosquitto_connack_string(rc)});
      return;
    }
    servicelog::write({"dorvane [mqtt]", "connected to " + where() + " as " + options_.robotId});
    mosquitto_subscribe(client_, nullptr, topic("commands").c_str(), kQosAtLeastOnce);
    publishOnline(client_, topic("online"), kOnline);
    {
      std::lock_guard lock(mutex_);
      connected_ = true;
      wasConnected_ = true;
      connectFailureLogged_ = false;
      stateDue_ = true;
      connectionStateDue_ = true;
    }
    wake_.notify_all();
  }

  /// rc: why, as the library says it (MOSQ_ERR_SUCCESS when the bridge disconnected).
  void disconnected(int rc) {
    bool was, logged;
    {
      std::lock_guard lock(mutex_);
      was = connected_;
      connected_ = false;
      logged = connectFailureLogged_;
      // One line for an outage: the failed attempts to reconnect that follow add none.
      connectFailureLogged_ = true;
    }
    if (was && rc != MOSQ_ERR_SUCCESS) {
      servicelog::write({"dorvane [mqtt]", "lost the broker " + where()});
    } else if (!logged && rc != MOSQ_ERR_SUCCESS) {
      // A connection that ends before the broker took it: refused, or reset at once. (A TLS
      // handshake that fails is not called back: the network thread logs it.)
      servicelog::write({"dorvane [mqtt]", failure("connect to " + where(), rc)});
    }
  }

  void acknowledged(int mid) {
    {
      std::lock_guard lock(mutex_);
      ackedMids_.insert(mid);
    }
    wake_.notify_all();
  }

  void received(const mosquitto_message* message) {
    // The library has read the whole message already (it takes what the broker lets through, up
    // to 256 MiB); it is not copied once more when it is too large.
    auto size = static_cast<std::size_t>(std::max(message->payloadlen, 0));
    if (size > kMaxCommandBytes) {
      sendReply(refuseOversize());
      return;
    }
    std::string_view payload(static_cast<const char*>(message->payload), size);
    {
      std::lock_guard lock(commandsMutex_);
      if (commands_.size() < kMaxWaitingCommands && waitingBytes_ + size <= kMaxWaitingBytes) {
        commands_.push_back({std::string(payload), message->retain});
        waitingBytes_ += size;
        commandsReady_.notify_one();
        return;
      }
    }
    Outline outline = outlineOf(payload);
    sendReply(errorText(outline.json ? outline.requestId : nullptr, kUnavailable,
                        "too many commands waiting; try again later"));
  }

  // The commands' thread.

  void commandLoop() {
    ::pthread_setname_np(::pthread_self(), "mqtt commands");
    for (;;) {
      Waiting command;
      {
        std::unique_lock lock(commandsMutex_);
        commandsReady_.wait(lock, [&] { return !commands_.empty() || stopping(); });
        if (stopping()) return;
        command = std::move(commands_.front());
        commands_.pop_front();
        waitingBytes_ -= command.payload.size();
      }
      std::string reply;
      try {
        reply = carryOut(*sources_.mux, recent_, {command.payload, command.retained});
      } catch (const std::exception& e) {
        reply = errorText(nullptr, kServerError, e.what());
      }
      sendReply(reply);
    }
  }

  void sendReply(const std::string& text) {
    mosquitto_publish(client_, nullptr, topic("replies").c_str(), static_cast<int>(text.size()),
                      text.data(), kQosAtLeastOnce, false);
  }

  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  // The publisher's thread: events in seq order, the state, the acknowledged seq.

  /// The network thread: connects, and while connected runs the library's loop, which calls
  /// connected, disconnected, acknowledged and received. A connection that fails or is lost is
  /// tried again with growing waits, whatever the cause: the library's own reconnecting loop
  /// gives up for good after a TLS failure (a broker certificate the CA does not vouch for yet, a
  /// broker restarting mid-handshake). Each outage is logged once.
  void networkLoop() {
    ::pthread_setname_np(::pthread_self(), "mqtt network");
    auto wait = kReconnectDelay;
    for (bool first = true;; first = false) {
      int rc = first ? mosquitto_connect_async(client_, options_.broker.host.c_str(),
                                               options_.broker.port, kKeepAliveSeconds)
                     : mosquitto_reconnect_async(client_);
      while (rc == MOSQ_ERR_SUCCESS && looping()) {
        rc = mosquitto_loop(client_, kNetworkPollMs, kLoopMaxPackets);
      }
      std::unique_lock lock(mutex_);
      if (stopping_) return;
      if (wasConnected_) wait = kReconnectDelay;
      wasConnected_ = false;
      std::string detail = takeLibraryError();
      if (!connectFailureLogged_) {
        connectFailureLogged_ = true;
        std::string why = failure("connect to " + where(), rc);
        if (!detail.empty()) why += " (" + detail + ")";
        lock.unlock();
        servicelog::write({"dorvane [mqtt]", why});
        lock.lock();
      }
      if (wake_.wait_for(lock, wait, [&] { return stopping_; })) return;
      wait = std::min(wait * 2, kReconnectDelayMax);
    }
  }

  void keepLibraryError(const char* text) {
    std::lock_guard lock(libraryErrorMutex_);
    libraryError_ = text;
  }

  std::string takeLibraryError() {
    std::lock_guard lock(libraryErrorMutex_);
    return std::exchange(libraryError_, {});
  }

  /// Whether the network thread goes on with the library's loop: until a stop, and then while
  /// "false" and the disconnect are still on their way, for a while.
  bool looping() {
    std::lock_guard lock(mutex_);
    if (!disconnecting_) return !stopping_ || connected_;
    return connected_ && std::chrono::steady_clock::now() < stopDeadline_;
  }

  void publishLoop() {
    ::pthread_setname_np(::pthread_self(), "mqtt publish");
    std::unique_ptr<feed::EventFeed> following;
    bool online = false;
    for (;;) {
      bool stateDue;
      {
        std::unique_lock lock(mutex_);
        if (stopping_) return;
        settleAcks();
        if (!connected_) {
          if (online) {
            // The library sends again what it had in flight once it is back; later events come
            // from the history then.
            online = false;
            following.reset();
          }
          wake_.wait_for(lock, kOfflinePoll);
          lock.unlock();
          writeAcked(false);
          continue;
        }
        online = true;
        stateDue = stateDue_;
        stateDue_ = false;
      }
      writeAcked(false);
      if (stateDue) publishState();
      if (!following) following = feed::EventFeed::open(*sources_.history, *sources_.hub, sent_);
      std::size_t room = kMaxInFlight - inFlightCount();
      if (room == 0 || !following) {
        // No room in flight, or no place among the hub's subscribers: tried again soon.
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, kRoomPoll);
        continue;
      }
      auto frames = following->next(room, 0ms);
      if (frames && frames->empty()) {
        // The current task changes just after its started and ended events: looked at again
        // while idle, the state catches up.
        publishState();
        frames = following->next(room, kLivePoll);
      }
      if (!frames) {
        following.reset();  // Cut off: the history has what it missed.
        continue;
      }
      if (frames->empty()) continue;
      std::vector<events::Event> batch;
      for (const auto& frame : *frames) batch.push_back(frame->event());
      for (const auto& event : batch) {
        if (!publishEvent(event)) {
          following.reset();  // Sent again from sent_ once back.
          break;
        }
        if (event.kind != events::Kind::Status || !lastStatus_ ||
            event.status != lastStatus_->second) {
          stateDue = true;
        }
        if (event.kind == events::Kind::Status) lastStatus_ = {event.taskId, event.status};
        if (event.kind == events::Kind::Started) lastStatus_.reset();
      }
      if (stateDue) publishState();
    }
  }

  bool publishEvent(const events::Event& event) {
    std::string text = events::toJson(event);
    int mid = 0;
    int rc = mosquitto_publish(client_, &mid, topic("events").c_str(),
                               static_cast<int>(text.size()), text.data(), kQosAtLeastOnce, false);
    if (rc != MOSQ_ERR_SUCCESS) return false;  // Lost the connection: sent again once back.
    std::lock_guard lock(mutex_);
    inFlight_.push_back({event.seq, mid, false});
    sent_ = event.seq;
    settleAcks();
    return true;
  }

  void publishState() {
    auto task = sources_.currentTask ? sources_.currentTask() : std::nullopt;
    nlohmann::json state{{"status", nullptr}, {"task", nullptr}};
    if (task) {
      state["task"] = nlohmann::json::parse(events::toJson(*task));
      if (lastStatus_ && lastStatus_->first == task->id) state["status"] = lastStatus_->second;
    }
    std::string text = jsontext::toJson(state);
    if (text == lastState_ && !stateForced()) return;
    lastState_ = text;
    mosquitto_publish(client_, nullptr, topic("state").c_str(), static_cast<int>(text.size()),
                      text.data(), kQosAtLeastOnce, true);
  }

  bool stateForced() {
    // Once per connection the state goes out even when unchanged: the broker may be a new one.
    std::lock_guard lock(mutex_);
    bool forced = connectionStateDue_;
    connectionStateDue_ = false;
    return forced;
  }

  std::size_t inFlightCount() {
    std::lock_guard lock(mutex_);
    return inFlight_.size();
  }

  /// Marks the acknowledged events and moves acked_ up to the first that is not; mutex_ held.
  void settleAcks() {
    if (!ackedMids_.empty()) {
      for (auto& entry : inFlight_) {
        if (!entry.acked && ackedMids_.erase(entry.mid)) entry.acked = true;
      }
      // Events are published on this thread only, and each one's mid is recorded before this
      // runs again: what is left belongs to the state, online and the replies.
      ackedMids_.clear();
    }
    while (!inFlight_.empty() && inFlight_.front().acked) {
      acked_ = inFlight_.front().seq;
      inFlight_.pop_front();
    }
  }

  /// Sets where the publisher begins: after the acknowledged seq kept in its file.
  void resume() {
    auto kept = readAckedSeq(ackedFile_);
    if (!kept) {
      servicelog::write(
          {"dorvane [mqtt]", kept.error() + ": publishing every event the history keeps"});
    }
    std::uint64_t acked = kept ? kept->value_or(0) : 0;
    written_ = acked;
    std::uint64_t last = sources_.history->lastSeq();
    if (acked > last) {
      // The history that seq came from is gone (a new state directory, a history started anew):
      // its seqs start again below it, and waiting for them to pass it would withhold every new
      // event.
      servicelog::write({"dorvane [mqtt]", "the acknowledged seq " + std::to_string(acked) +
                                               " is above the history's last seq " +
                                               std::to_string(last) + ": resuming after " +
                                               std::to_string(last)});
      acked = last;
    }
    acked_ = acked;
    sent_ = acked;
  }

  /// Writes acked_ to its file when it moved, at most once a kAckedWriteGap unless now.
  void writeAcked(bool now) {
    std::uint64_t acked;
    {
      std::lock_guard lock(mutex_);
      acked = acked_;
    }
    auto at = std::chrono::steady_clock::now();
    if (acked == written_ || (!now && at - lastWrite_ < kAckedWriteGap)) return;
    lastWrite_ = at;
    if (auto wrote = writeAckedSeq(ackedFile_, acked); !wrote) {
      // One line until a write succeeds again (a full disk fails every write for a while).
      if (!writeFailing_) servicelog::write({"dorvane [mqtt]", wrote.error()});
      writeFailing_ = true;
      return;
    }
    written_ = acked;
    writeFailing_ = false;
  }

  struct InFlight {
    std::uint64_t seq;
    int mid;
    bool acked;
  };

  const Options options_;
  const Sources sources_;
  const std::string prefix_;
  const std::filesystem::path ackedFile_;
  mosquitto* client_ = nullptr;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool connected_ = false;
  /// Whether a stop has sent its disconnect, and how long the network thread may still take.
  bool disconnecting_ = false;
  std::chrono::steady_clock::time_point stopDeadline_{};
  /// Whether the connection was up since the network thread last tried to connect.
  bool wasConnected_ = false;
  bool stateDue_ = false;
  bool connectionStateDue_ = true;
  /// Whether a failure to connect was logged since the last connection.
  bool connectFailureLogged_ = false;
  /// Published events not yet acknowledged, or acknowledged after one that is not, in seq order.
  std::deque<InFlight> inFlight_;
  /// Acknowledgements not yet matched with their event (or another message's, until the next
  /// settleAcks).
  std::set<int> ackedMids_;
  /// The last seq acknowledged with all before it.
  std::uint64_t acked_ = 0;

  // The publisher's own.
  std::uint64_t sent_ = 0;
  /// The seq the file keeps, as far as the bridge knows.
  std::uint64_t written_ = 0;
  std::chrono::steady_clock::time_point lastWrite_{};
  bool writeFailing_ = false;
  /// The task and status of the last status event published.
  std::optional<std::pair<std::uint64_t, std::uint32_t>> lastStatus_;
  std::string lastState_;

  struct Waiting {
    std::string payload;
    bool retained = false;
  };

  std::mutex commandsMutex_;
  std::condition_variable commandsReady_;
  std::deque<Waiting> commands_;
  std::size_t waitingBytes_ = 0;
  /// The commands' thread's own.
  RecentReplies recent_;

  /// The library's last error message since the network thread last tried to connect: what a TLS
  /// failure says of the certificate.
  std::mutex libraryErrorMutex_;
  std::string libraryError_;

  std::thread network_;
  std::thread publisher_;
  std::thread commander_;
};

Bridge::Bridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Bridge::~Bridge() = default;

result::Result<std::unique_ptr<Bridge>> Bridge::start(Options options, Sources sources) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { mosquitto_lib_init(); });
  auto impl = std::make_unique<Impl>(std::move(options), std::move(sources));
  if (auto started = impl->start(); !started) return result::fail(started.error());
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

}  // namespace mqtt
