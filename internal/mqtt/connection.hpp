// The fleet bridge's one connection to the broker: the library's client, its last will, and the
// network thread that connects, runs the library's loop and reconnects with growing waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "mqtt/commands.hpp"
#include "mqtt/options.hpp"
#include "result/result.hpp"

struct mosquitto;

namespace mqtt {

/// Quality of service of every message the bridge publishes and of its subscription: at least once.
inline constexpr int kQosAtLeastOnce = 1;
/// Events published and not yet acknowledged, at most: the library's in-flight limit too, so that
/// it never queues events beyond the bridge's window.
inline constexpr std::size_t kMaxInFlight = 256;

/// The connection; its topics are dorvane/<robot id>/<leaf>. On each connection the broker takes
/// it subscribes to commands and says "true" on online (retained; the last will says "false").
class Connection {
 public:
  /// What the network thread calls: at each connection the broker took, at the broker's
  /// acknowledgement of a message published with a mid, and with each command received.
  struct Handlers {
    std::function<void()> connected;
    std::function<void(int mid)> acknowledged;
    std::function<void(const Command&)> received;
  };

  explicit Connection(Options options);
  /// Closes it, if open.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Makes the client and starts the network thread; the broker need not be reachable yet.
  result::Result<void> open(Handlers handlers);
  /// Says "false" on online and disconnects when connected, waits a while for both to go out,
  /// and ends the network thread. No handler is called once it has returned.
  void close();

  /// Publishes payload on the topic leaf at least once; its mid, for acknowledged, in *mid.
  /// False when the connection is down (the message is not sent).
  bool publish(std::string_view leaf, std::string_view payload, bool retain, int* mid = nullptr);
  bool connected();

 private:
  std::string topic(std::string_view leaf) const;
  std::string where() const;
  void onConnect(int rc);
  void onDisconnect(int rc);
  void networkLoop();
  bool looping();
  void keepLibraryError(const char* text);
  std::string takeLibraryError();

  const Options options_;
  const std::string prefix_;
  Handlers handlers_;
  mosquitto* client_ = nullptr;

  std::mutex mutex_;
  /// Wakes the network thread's wait before it reconnects.
  std::condition_variable wake_;
  bool closing_ = false;
  bool connected_ = false;
  /// Whether close has sent its disconnect, and how long the network thread may still take.
  bool disconnecting_ = false;
  std::chrono::steady_clock::time_point closeDeadline_{};
  /// Whether the connection was up since the network thread last tried to connect.
  bool wasConnected_ = false;
  /// Whether a failure to connect was logged since the last connection.
  bool connectFailureLogged_ = false;

  /// The library's last error message since the network thread last tried to connect: what a TLS
  /// failure says of the certificate.
  std::mutex libraryErrorMutex_;
  std::string libraryError_;

  std::thread network_;
};

}  // namespace mqtt
