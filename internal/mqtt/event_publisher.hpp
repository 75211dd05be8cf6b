// The fleet bridge's events topic: every event of the history in seq order, at most kMaxInFlight
// of them waiting for the broker's acknowledgement, and the last acknowledged seq kept in the
// state directory so that a restart resumes after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>

#include "events/event.hpp"
#include "history/history.hpp"
#include "hub/hub.hpp"
#include "mqtt/ack_window.hpp"
#include "mqtt/connection.hpp"
#include "mqtt/state_publisher.hpp"

namespace mqtt {

/// The events' publisher and its thread, which also has the state go out after the events that
/// change it.
class EventPublisher {
 public:
  /// Resumes after the seq kept in ackedFile (none, or one above the history's last: as the
  /// bridge's header says).
  EventPublisher(Connection& connection, StatePublisher& state, history::History& history,
                 hub::Hub& hub, std::filesystem::path ackedFile);
  ~EventPublisher();
  EventPublisher(const EventPublisher&) = delete;
  EventPublisher& operator=(const EventPublisher&) = delete;

  void start();
  /// Ends the thread; the events in flight stay in the window until finish.
  void stop();
  /// After the connection closed: writes the last acknowledged seq out, now.
  void finish();

  /// A new connection. Any thread.
  void connected();
  /// The broker acknowledged the message with mid, an event's or another's. Any thread.
  void acknowledged(int mid);

 private:
  void resume();
  void publishLoop();
  bool publishEvent(const events::Event& event);
  std::size_t inFlightCount();
  void writeAcked(bool now);

  Connection& connection_;
  StatePublisher& state_;
  history::History& history_;
  hub::Hub& hub_;
  const std::filesystem::path ackedFile_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  AckWindow window_;

  // The publisher's thread's own.
  std::uint64_t sent_ = 0;
  /// The seq the file keeps, as far as the bridge knows.
  std::uint64_t written_ = 0;
  std::chrono::steady_clock::time_point lastWrite_{};
  bool writeFailing_ = false;

  std::thread thread_;
};

}  // namespace mqtt
