// The fleet bridge's state topic: the current task and its last status, retained, published when
// it changes and once on every connection (the broker may be a new one).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "events/event.hpp"
#include "mqtt/connection.hpp"

namespace mqtt {

/// The state's publisher. Its calls but connected are the event publisher's thread's own.
class StatePublisher {
 public:
  using CurrentTask = std::function<std::optional<events::TaskRecord>()>;

  StatePublisher(Connection& connection, CurrentTask currentTask);

  /// A new connection: the state goes out next time, changed or not. Any thread.
  void connected() { forced_ = true; }
  /// Whether the state is to go out whether or not it changed.
  bool forced() const { return forced_; }
  /// Takes note of an event published; whether the state may have changed with it.
  bool observe(const events::Event& event);
  /// Publishes the state when it changed since it last went out, or when forced.
  void publish();

 private:
  Connection& connection_;
  const CurrentTask currentTask_;
  std::atomic<bool> forced_{true};
  /// The task and status of the last status event published.
  std::optional<std::pair<std::uint64_t, std::uint32_t>> lastStatus_;
  std::string lastState_;
};

}  // namespace mqtt
