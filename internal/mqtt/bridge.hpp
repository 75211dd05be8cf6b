// The fleet bridge: the service's events, state and commands through an MQTT broker.
//
// Topics under dorvane/<robot id>/: events (every event of the history, QoS 1, in seq order),
// state (the current task, its status and the robot's state, retained), online (retained "true",
// last will "false"), commands (carried out through the service's own routes) and replies.
//
// Store and forward: the history is the backlog. The bridge publishes events from the seq after the
// last one the broker acknowledged, which it keeps in a small file in the state directory, so that
// an outage of the broker or a restart of the service loses nothing; redelivery repeats only seqs
// that were not acknowledged. A kept seq beyond the history's last one (the history was lost) is
// never waited for: the bridge resumes after the history's last seq. At most kMaxInFlight events
// wait for their acknowledgement, so memory stays bounded however long the broker is away.
//
// The client library is Debian's libmosquitto rather than Paho's C++ client: a plain C API whose
// loop call the bridge's own network thread runs (reconnecting with growing waits itself, since
// the library's reconnecting loop gives up after a TLS failure), one thread-safe publish call, an
// in-flight limit for QoS 1 (max_inflight_messages), TLS and the last will set on the client
// before it connects, and one small library with no C++ ABI to match: the broker the tests and
// `./dev run --fleet` use is its sibling from the same source.
//
// Its parts: the connection (connection.hpp), the events' publisher and its window of
// acknowledgements (event_publisher.hpp, ack_window.hpp), the state's publisher
// (state_publisher.hpp) and the commands' queue (command_queue.hpp, commands.hpp).
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "events/event.hpp"
#include "history/history.hpp"
#include "hub/hub.hpp"
#include "mqtt/options.hpp"
#include "my_server/router.hpp"
#include "result/result.hpp"
#include "robot/robot_feed.hpp"

namespace mqtt {

/// What the bridge reads and where it carries commands out.
struct Sources {
  history::History* history = nullptr;
  hub::Hub* hub = nullptr;
  /// The service's route table: commands become requests to it.
  const my_server::Muxer* mux = nullptr;
  /// The record of the task that runs now, if any.
  std::function<std::optional<events::TaskRecord>()> currentTask;
  /// The robot's state as the watcher samples it; null without --watch-robot.
  const robot::RobotFeed* robot = nullptr;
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

}  // namespace mqtt
