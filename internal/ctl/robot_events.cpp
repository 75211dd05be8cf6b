#include "ctl/robot_events.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <utility>

#include "ctl/sse.hpp"

namespace ctl {

result::Result<void> readRobotEvents(BodyStream& stream, const RobotTaker& take) {
  SseParser parser;
  for (;;) {
    auto piece = stream.read();
    if (!piece) return result::fail(piece.error());
    if (piece->empty()) return {};
    for (const auto& message : parser.feed(*piece)) {
      if (message.event != "robot") continue;
      auto state = nlohmann::json::parse(message.data, nullptr, false);
      if (state.is_object()) take(state);
    }
  }
}

RobotFollower::RobotFollower(Client& client, RobotTaker take)
    : thread_([this, &client, take = std::move(take)] { follow(client, take); }) {}

RobotFollower::~RobotFollower() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (descriptor_ >= 0) ::shutdown(descriptor_, SHUT_RDWR);
  }
  thread_.join();
}

void RobotFollower::follow(Client& client, const RobotTaker& take) {
  // Ctrl-C is for the thread that follows the task: its handler ends that thread's read.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  auto stream = client.stream(kRobotEventsRoute, {});
  if (!stream) return;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    descriptor_ = (*stream)->descriptor();
  }
  (void)readRobotEvents(**stream, take);
  std::lock_guard lock(mutex_);
  descriptor_ = -1;  // Before the stream closes it: never shut down a descriptor reused since.
}

}  // namespace ctl
