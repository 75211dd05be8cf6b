/*
 * Serves the watcher's latest sample, once as JSON or as a lasting stream. Both handlers answer
 * 404 when there is no feed, and both put a placeholder where the feed has no sample yet. The
 * stream subscribes before it replies, so a refusal can still be a plain reply.
 */
#include "api/robot.hpp"

#include <memory>
#include <string>

#include "api/event_stream.hpp"
#include "robot/watcher.hpp"

namespace api {
namespace {

namespace http = my_server::http;
using my_server::errorReply;

my_server::Response notWatching() {
  return errorReply(http::status::not_found,
                    "the robot is not watched: start the service with --watch-robot");
}

/// The sample a reader is given before the first poll has ended.
robot::RobotState notPolledYet() {
  robot::RobotState state;
  state.reason = std::string(robot::kNotPolledYet);
  return state;
}

std::string eventOf(const robot::RobotState& state) {
  return "event: robot\ndata: " + robot::toJson(state) + "\n\n";
}

}  // namespace

my_server::Response robotState(const Sources& sources) {
  if (!sources.robot) return notWatching();
  robot::StatePtr latest = sources.robot->latest();
  return jsonReply(robot::toJson(latest ? *latest : notPolledYet()));
}

my_server::Answer serveRobotEvents(const Sources& sources) {
  if (!sources.robot) return {notWatching(), {}};
  std::shared_ptr<robot::RobotFeed::Subscription> subscription = sources.robot->subscribe();
  if (!subscription) return {tooManySubscribers("robot event stream"), {}};
  // The closure shares ownership of the subscription, which therefore lives on after this function
  // returns, for as long as the body writer is kept.
  return {eventStreamHead(), [subscription](my_server::BodyWriter& out) {
            robot::StatePtr first = subscription->next(std::chrono::milliseconds(0));
            if (!out.write(eventOf(first ? *first : notPolledYet()))) return;
            for (;;) {
              // A null state means the wait brought no sample, so a comment is sent instead. A
              // failed write ends the loop.
              robot::StatePtr state = subscription->next(kKeepAlive);
              if (!out.write(state ? eventOf(*state) : std::string(": keep-alive\n\n"))) return;
            }
          }};
}

}  // namespace api
