#include "my_server/pace.hpp"

#include <algorithm>

namespace my_server {

Pace::Pace(const Timeouts& timeouts, Clock::time_point opened)
    : timeouts_(timeouts), since_(opened) {}

void Pace::received(Clock::time_point now, std::size_t bytes) {
  if (bytes == 0) return;
  if (step_ == Step::kIdle) {
    step_ = Step::kHead;
    since_ = now;
  } else if (step_ == Step::kBody) {
    lastArrival_ = now;
    bodyBytes_ += bytes;
  }
}

void Pace::readingBody(Clock::time_point now) {
  step_ = Step::kBody;
  since_ = lastArrival_ = now;
  bodyBytes_ = 0;
}

void Pace::serving() { step_ = Step::kServing; }

void Pace::awaitingRequest(Clock::time_point now, bool begun) {
  step_ = begun ? Step::kHead : Step::kIdle;
  since_ = now;
}

void Pace::closing(Clock::time_point now) {
  step_ = Step::kClosing;
  since_ = now;
}

std::optional<Pace::Clock::time_point> Pace::deadline() const {
  switch (step_) {
    case Step::kHead:
      return since_ + timeouts_.header;
    case Step::kIdle:
      return since_ + timeouts_.idle;
    case Step::kBody: {
      // Never silent for the header time, and on average no slower than the rate once the
      // header time has passed.
      auto earned = std::chrono::milliseconds(
          bodyBytes_ * 1000 / std::max<std::uint64_t>(timeouts_.bodyBytesPerSecond, 1));
      return std::min(lastArrival_ + timeouts_.header, since_ + timeouts_.header + earned);
    }
    case Step::kServing:
      return std::nullopt;
    case Step::kClosing:
      return since_ + timeouts_.linger;
  }
  return std::nullopt;
}

}  // namespace my_server
