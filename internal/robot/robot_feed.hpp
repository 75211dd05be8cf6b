// The latest robot state and who waits for it: the watcher publishes each sample here, readers
// take the latest one, and subscribers (an event stream each) wait for the next change.
//
// The watcher never waits for a reader: publish swaps a pointer and wakes the waiting; listeners
// are called on the watcher's thread and must be quick.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "robot/robot_state.hpp"

namespace robot {

using StatePtr = std::shared_ptr<const RobotState>;

class RobotFeed {
 public:
  /// A sample, and whether it says something the one before did not (sameSample).
  using Listener = std::function<void(const StatePtr& state, bool changed)>;

  explicit RobotFeed(std::size_t maxSubscribers);
  RobotFeed(const RobotFeed&) = delete;
  RobotFeed& operator=(const RobotFeed&) = delete;

  /// The latest sample; null before the first.
  StatePtr latest() const;

  /// Makes state the latest sample, wakes the subscribers when it changed, and calls every
  /// listener. Only the watcher's thread calls it.
  void publish(RobotState state);

  /// Has listener called with every sample published from now on. Before the watcher starts.
  void listen(Listener listener);

  class Subscription;
  /// A subscriber, or null when there are maxSubscribers already.
  std::unique_ptr<Subscription> subscribe();

 private:
  const std::size_t maxSubscribers_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  StatePtr latest_;
  /// One more at each change.
  std::uint64_t version_ = 0;
  std::size_t subscribers_ = 0;
  std::vector<Listener> listeners_;
};

/// One subscriber: each next() gives the latest sample once it changed since the last one taken.
class RobotFeed::Subscription {
 public:
  explicit Subscription(RobotFeed& feed) : feed_(feed) {}
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  /// The latest sample when it is one this subscriber has not taken (the first call: any
  /// sample), after waiting at most timeout for it; null when none came.
  StatePtr next(std::chrono::milliseconds timeout);

 private:
  RobotFeed& feed_;
  std::uint64_t taken_ = 0;
};

}  // namespace robot
