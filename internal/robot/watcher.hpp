// The robot watcher: a thread of its own that asks the controller for its status every interval
// and publishes each sample into a RobotFeed.
//
// It has its own connection and never waits for a task, a request or a reader: a poll takes at
// most the status client's time limits, and readers take the feed's latest sample. A failed poll
// publishes the last good members with reachable false and the reason. The service log gets one
// entry each time the controller becomes reachable or unreachable, never one per poll.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "robot/robot_feed.hpp"
#include "robot/status_client.hpp"

namespace robot {

/// How often the watcher asks by default, and the bounds an interval must keep.
inline constexpr std::chrono::milliseconds kDefaultWatchInterval{500};
inline constexpr std::chrono::milliseconds kMinWatchInterval{50};
inline constexpr std::chrono::milliseconds kMaxWatchInterval{60'000};

/// The reason of a robot state before the first poll has ended.
inline constexpr std::string_view kNotPolledYet = "not polled yet";

class Watcher {
 public:
  /// Starts watching the controller at host and port, publishing into feed (which outlives it).
  Watcher(RobotFeed& feed, std::string host, std::chrono::milliseconds interval,
          std::uint16_t port = kStatusPort);
  /// Stops and joins the thread: waits at most for the poll under way.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  void run();

  RobotFeed& feed_;
  StatusClient client_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable stopping_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace robot
