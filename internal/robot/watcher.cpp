#include "robot/watcher.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "events/event.hpp"
#include "robot/status_reply.hpp"
#include "servicelog/servicelog.hpp"
#include "visible/visible_text.hpp"

namespace robot {
namespace {

/// The log entry of a change of reachability. A reason may quote the controller's bytes (a
/// parser's "last read"): shown, never obeyed.
void logReachability(const StatusClient& client, const RobotState& state) {
  if (state.reachable) {
    servicelog::write({"dorvane [robot] the controller at", client.where(), "answers"});
  } else {
    servicelog::write({"dorvane [robot] the controller at", client.where(),
                       "does not answer:", visible::escaped(*state.reason)});
  }
}

}  // namespace

Watcher::Watcher(RobotFeed& feed, std::string host, std::chrono::milliseconds interval,
                 std::uint16_t port)
    : feed_(feed), client_(std::move(host), port), interval_(interval) {
  thread_ = std::thread([this] { run(); });
}

Watcher::~Watcher() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stopping_.notify_all();
  thread_.join();
}

void Watcher::run() {
  RobotState last;  // The members of the last good reply.
  std::optional<bool> wasReachable;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    auto reply = client_.poll();
    RobotState state;
    if (reply) {
      state = stateOfReply(*reply);
      state.reachable = true;
      state.updatedAt = events::formatTime(std::chrono::system_clock::now());
      last = state;
    } else {
      state = last;
      state.reachable = false;
      state.reason = reply.error();
    }
    if (wasReachable != state.reachable) logReachability(client_, state);
    wasReachable = state.reachable;
    feed_.publish(std::move(state));

    // One poll an interval; one that took longer is followed at once, never by a burst.
    next = std::max(next + interval_, std::chrono::steady_clock::now());
    std::unique_lock lock(mutex_);
    if (stopping_.wait_until(lock, next, [this] { return stop_; })) return;
  }
}

}  // namespace robot
