#include "mqtt/bridge.hpp"

#include <mosquitto.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "feed/event_feed.hpp"
#include "jsontext/writer.hpp"
#include "mqtt/acked_seq.hpp"
#include "mqtt/commands.hpp"
#include "netaddr/host_port.hpp"
#include "servicelog/servicelog.hpp"

namespace mqtt {
namespace {

using namespace std::chrono_literals;

/// Quality of service of every message the bridge publishes and of its subscription: at least once.
constexpr int kQosAtLeastOnce = 1;
/// Events published and not yet acknowledged, at most.
constexpr std::size_t kMaxInFlight = 256;
/// Name of the file in the state directory that keeps the last acknowledged seq.
constexpr std::string_view kAckedFileName = "mqtt-acked-seq";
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
/// How long the publisher waits for the broker to come back, for room among the events in
/// flight, and for the next live event, before it looks again.
constexpr auto kOfflinePoll = 100ms;
constexpr auto kRoomPoll = 50ms;
constexpr auto kLivePoll = 100ms;
/// The retained payloads of online.
constexpr std::string_view kOnline = "true";
constexpr std::string_view kOffline = "false";
/// Commands waiting to be carried out, at most, and their bytes; one more gets an error reply at
/// once.
constexpr std::size_t kMaxWaitingCommands = 64;
constexpr std::size_t kMaxWaitingBytes = 2 * kMaxCommandBytes;
/// What the library's loop takes as its packet count: unused, and 1 as its documentation asks.
constexpr int kLoopMaxPackets = 1;

/// "mosquitto_x: why" for a library call that failed.
std::string failure(std::string_view call, int rc) {
  std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
  return std::string(call) + ": " + why;
}

/// Publishes online's retained payload at least once.
void publishOnline(mosquitto* client, const std::string& topic, std::string_view payload) {
  mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                    payload.data(), kQosAtLeastOnce, true);
}

}  // namespace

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
    return netaddr::joinHostPort(options_.broker.host, std::to_string(options_.broker.port));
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
    sendReply(errorText(outline.json ? outline.requestId : nullptr,
                        my_server::http::status::service_unavailable,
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
        reply = errorText(nullptr, my_server::http::status::internal_server_error, e.what());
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

  // The publisher's thread: events in seq order, the state, the acknowledged seq.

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
        if (event.kind != events::Kind::kStatus || !lastStatus_ ||
            event.status != lastStatus_->second) {
          stateDue = true;
        }
        if (event.kind == events::Kind::kStatus) lastStatus_ = {event.taskId, event.status};
        if (event.kind == events::Kind::kStarted) lastStatus_.reset();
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
