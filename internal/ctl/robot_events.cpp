/*
 * Turns the bytes of an event stream into robot states and hands each to a callback, on the
 * caller's thread or on the detached one a RobotFollower starts. That thread shares one Shared
 * block with its follower; once it runs, the mutex guards the stop flag, the socket and the
 * thread's calls of take.
 */
#include "ctl/robot_events.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <thread>
#include <utility>

#include "ctl/sse.hpp"

namespace ctl {

result::Result<void> readRobotEvents(BodyStream& stream, const RobotTaker& take) {
  SseParser parser;
  for (;;) {
    auto piece = stream.read();
    if (!piece) return result::fail(piece.error());
    // An empty piece is the end of the stream; a message the parser has not completed by then is
    // dropped.
    if (piece->empty()) return {};
    for (const auto& message : parser.feed(*piece)) {
      if (message.event != "robot") continue;
      auto state = nlohmann::json::parse(message.data, nullptr, false);
      if (state.is_object()) take(state);
    }
  }
}

RobotFollower::RobotFollower(const Client& client, RobotTaker take)
    : shared_(std::make_shared<Shared>()) {
  shared_->take = std::move(take);
  std::thread([client, shared = shared_] { follow(client, shared); }).detach();
}

RobotFollower::~RobotFollower() {
  // Waits for a take in progress, so take itself must not destroy the follower.
  std::lock_guard lock(shared_->mutex);
  shared_->stopping = true;
  if (shared_->descriptor >= 0) ::shutdown(shared_->descriptor, SHUT_RDWR);
}

void RobotFollower::follow(Client client, const std::shared_ptr<Shared>& shared) {
  // Ctrl-C is for the thread that follows the task: its handler ends that thread's read.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  auto stream = client.stream(kRobotEventsRoute, {});
  if (!stream) return;
  {
    std::lock_guard lock(shared->mutex);
    // The follower may have gone while the request was opening, when there was no descriptor for
    // it to shut down.
    if (shared->stopping) return;
    shared->descriptor = (*stream)->descriptor();
  }
  (void)readRobotEvents(**stream, [&shared](const nlohmann::json& robot) {
    std::lock_guard lock(shared->mutex);
    if (!shared->stopping) shared->take(robot);
  });
  std::lock_guard lock(shared->mutex);
  shared->descriptor =
      -1;  // Before the stream closes it: never shut down a descriptor reused since.
}

}  // namespace ctl
