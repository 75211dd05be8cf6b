// The fleet bridge: the service's events, state and commands through an MQTT broker.
//
// Topics under dorvane/<robot id>/: events (every event of the history, QoS 1, in seq order),
// state (the current task and its status, retained), online (retained "true", last will "false"),
// commands (carried out through the service's own routes) and replies.
//
// Store and forward: the history is the backlog. The bridge publishes events from the seq after the
// last one the broker acknowledged, which it keeps in a small file in the state directory, so that
// an outage of the broker or a restart of the service loses nothing; redelivery repeats only seqs
// that were not acknowledged. At most kMaxInFlight events wait for their acknowledgement, so memory
// stays bounded however long the broker is away.
//
// The client library is Debian's libmosquitto rather than Paho's C++ client: its own network
// thread (mosquitto_loop_start) with automatic reconnection and exponential backoff, a plain C API
// with one thread-safe publish call, an in-flight limit for QoS 1 (max_inflight_messages), TLS and
// the last will set on the client before it connects, and one small library with no C++ ABI to
// match: the broker the tests and `./dev run --fleet` use is its sibling from the same source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

/// The reply to one command payload: carries it out through sources.mux (or refuses it) and gives
/// the reply's JSON text.
std::string carryOut(const my_server::Muxer& mux, std::string_view payload);

}  // namespace mqtt
