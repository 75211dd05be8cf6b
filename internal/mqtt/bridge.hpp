// The fleet bridge: the service's events, state and commands through an MQTT broker.
//
// Topics under dorvane/<robot id>/: events (every event of the history, QoS 1, in seq order),
// state (the current task and its status, retained), online (retained "true", last will "false"),
// commands (carried out through the service's own routes) and replies.
//
// Store and forward: the history is the backlog. The bridge publishes events from the seq after the
// last one the broker acknowledged, which it keeps in a small file in the state directory, so that
// an outage of the broker or a restart of the service loses nothing; redelivery repeats only seqs
// that were not acknowledged. A kept seq beyond the history's last one (the history was lost) is
// never waited for: the bridge resumes after the history's last seq. At most kMaxInFlight events
// wait for their acknowledgement, so memory stays bounded however long the broker is away.
//
// Commands are input from whoever the broker lets publish on the commands topic: each is bounded
// as an HTTP request is (size, then depth, before anything of it is built), one the broker hands
// on as retained (at a connect) is never carried out, and a repeat of a requestId carried out
// lately gets its first reply again.
//
// The client library is Debian's libmosquitto rather than Paho's C++ client: its own network
// thread (mosquitto_loop_start) with automatic reconnection and exponential backoff, a plain C API
// with one thread-safe publish call, an in-flight limit for QoS 1 (max_inflight_messages), TLS and
// the last will set on the client before it connects, and one small library with no C++ ABI to
// match: the broker the tests and `./dev run --fleet` use is its sibling from the same source.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "events/event.hpp"
#include "history/history.hpp"
#include "hub/hub.hpp"
#include "my_server/server.hpp"
#include "result/result.hpp"

namespace mqtt {

/// The broker's port for plain MQTT, and for MQTT over TLS.
inline constexpr int kPort = 1883;
inline constexpr int kTlsPort = 8883;
/// Quality of service: at most once (replies), at least once (events, state, online).
inline constexpr int kQosAtMostOnce = 0;
inline constexpr int kQosAtLeastOnce = 1;
/// Events published and not yet acknowledged, at most.
inline constexpr std::size_t kMaxInFlight = 256;
/// Name of the file in the state directory that keeps the last acknowledged seq.
inline constexpr std::string_view kAckedFileName = "mqtt-acked-seq";

/// The seq an acknowledged-seq file keeps: nothing when there is no file yet. Fails when the file
/// cannot be read or holds anything but a seq and a line feed (then the bridge publishes every
/// event the history keeps: repeats, but nothing lost).
result::Result<std::optional<std::uint64_t>> readAckedSeq(const std::filesystem::path& file);

/// Replaces file by one that keeps seq: written beside it and renamed over it, so that a kill at
/// any moment leaves the old seq or the new one, never a part of either.
result::Result<void> writeAckedSeq(const std::filesystem::path& file, std::uint64_t seq);

/// Where the broker is: mqtt://host[:1883] or mqtts://host[:8883].
struct BrokerUrl {
  std::string host;
  int port = kPort;
  bool tls = false;
};

/// The URL's parts, or why it is not one the bridge can use.
result::Result<BrokerUrl> parseUrl(std::string_view url);

/// Whether name can be the robot id: one MQTT topic level, not empty, no '/', '+' or '#'.
result::Result<void> checkRobotId(std::string_view name);

struct Credentials {
  std::string user;
  std::string password;
};

/// The user (first line) and password (second line) of file, which only its owner may read or
/// write (mode 0600 or stricter).
result::Result<Credentials> readCredentials(const std::filesystem::path& file);

struct Options {
  BrokerUrl broker;
  /// The CA certificate file for mqtts://.
  std::optional<std::filesystem::path> caFile;
  std::optional<Credentials> credentials;
  std::string robotId;
  /// Where the last acknowledged seq is kept.
  std::filesystem::path stateDir;
};

/// The options of the service's flags; fails with one line saying which flag is wrong.
result::Result<Options> configure(std::string_view url, std::optional<std::string> caFile,
                                  std::optional<std::string> robotId,
                                  std::optional<std::string> credentialsFile);

/// What the bridge reads and where it carries commands out.
struct Sources {
  history::History* history = nullptr;
  hub::Hub* hub = nullptr;
  /// The service's route table: commands become requests to it.
  const my_server::Muxer* mux = nullptr;
  /// The record of the task that runs now, if any.
  std::function<std::optional<events::TaskRecord>()> currentTask;
};

/// A running bridge; destroying it says "false" on online and disconnects.
class Bridge {
 public:
  /// Starts the client's threads; the broker need not be reachable yet.
  static result::Result<std::unique_ptr<Bridge>> start(Options options, Sources sources);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  class Impl;

 private:
  explicit Bridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// How long the reply to a command carried out is kept for a repeat of its requestId.
inline constexpr std::chrono::minutes kRepeatWindow{10};
/// Replies kept at most: so many, and so many bytes of requestIds and reply texts together.
inline constexpr std::size_t kMaxKeptReplies = 1024;
inline constexpr std::size_t kMaxKeptReplyBytes = 4u << 20;

/// The replies to the commands carried out lately, by requestId, so that a command that arrives
/// again (a QoS 1 redelivery, a client's retry) is answered with its first reply instead of being
/// carried out twice. Bounded in count and bytes, so that a flood of distinct requestIds drops the
/// oldest replies rather than growing; a reply is forgotten once older than the window. In memory
/// only: a restart forgets every reply.
class RecentReplies {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RecentReplies(std::size_t maxEntries = kMaxKeptReplies,
                         std::size_t maxBytes = kMaxKeptReplyBytes,
                         Clock::duration window = kRepeatWindow);
  RecentReplies(const RecentReplies&) = delete;
  RecentReplies& operator=(const RecentReplies&) = delete;

  /// The reply kept for requestId, when it was kept less than the window before now.
  std::optional<std::string> find(std::string_view requestId, Clock::time_point now);
  /// Keeps reply for requestId, dropping the oldest replies as far as needed to stay within the
  /// bounds. One larger than all the bytes allowed by itself is not kept: false.
  bool keep(std::string requestId, std::string reply, Clock::time_point now);

  std::size_t size() const { return entries_.size(); }
  /// The bytes of the requestIds and replies kept.
  std::size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    std::string requestId;
    std::string reply;
    Clock::time_point at;
  };
  void forget(std::list<Entry>::iterator entry);

  const std::size_t maxEntries_;
  const std::size_t maxBytes_;
  const Clock::duration window_;
  /// Oldest first: times only ever grow along the list.
  std::list<Entry> entries_;
  /// The entries by requestId; the keys view the entries' own requestIds.
  std::unordered_map<std::string_view, std::list<Entry>::iterator> byRequestId_;
  std::size_t bytes_ = 0;
};

/// A command as the broker delivered it.
struct Command {
  std::string_view payload;
  /// The message's retain flag: the broker sets it on a message it kept and hands to a new
  /// subscription (at each connect), and clears it on one it passes on as it arrives.
  bool retained = false;
};

/// The reply's JSON text to one command. A command larger than an HTTP request body may be
/// (my_server::kMaxBody) or nested deeper than the routes read JSON (jsontext::kMaxDepth) is
/// refused before anything of it is built, and a retained one is refused too: each with one log
/// line. A command whose requestId was carried out lately gets the reply kept in recent, and a log
/// line. Others are carried out through mux, as HTTP requests are, token check included; the
/// replies of those that succeeded (2xx) are kept in recent. A refused command leaves its
/// requestId free, so that one who may not command cannot take requestIds from one who may.
std::string carryOut(const my_server::Muxer& mux, RecentReplies& recent, const Command& command,
                     RecentReplies::Clock::time_point now = RecentReplies::Clock::now());

}  // namespace mqtt
