// The robot's state as it changes: reading GET /api/robot/events (an event stream whose "robot"
// events each carry the whole state), on the caller's thread or on a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "ctl/http_client.hpp"
#include "result/result.hpp"

namespace ctl {

inline constexpr std::string_view kRobotEventsRoute = "/api/robot/events";

using RobotTaker = std::function<void(const nlohmann::json& robot)>;

/// Reads stream until the service ends it, giving take each robot event's state (an object;
/// anything else is skipped); fails when the connection breaks.
result::Result<void> readRobotEvents(BodyStream& stream, const RobotTaker& take);

/// Follows the robot's events on a thread of its own, giving take each state, until destroyed
/// or the stream ends; a service without them (no --watch-robot: 404) or out of reach ends it
/// quietly. Ctrl-C is left to the thread that made it.
class RobotFollower {
 public:
  RobotFollower(const Client& client, RobotTaker take);
  /// Once it returns take is not called again. It never waits for the thread: a service that
  /// took the connection and never answers (all its connections busy) must not hold up the
  /// task's end; the thread, cut off, ends by itself or with the program.
  ~RobotFollower();
  RobotFollower(const RobotFollower&) = delete;
  RobotFollower& operator=(const RobotFollower&) = delete;

 private:
  /// What the thread and the follower share; the thread keeps it as long as it runs.
  struct Shared {
    std::mutex mutex;
    bool stopping = false;
    /// The stream's socket while it is read, else -1.
    int descriptor = -1;
    RobotTaker take;
  };

  static void follow(Client client, const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace ctl
