/*
 * Shares the newest robot sample between one publisher and its readers. publish stores it under
 * mutex_ and raises version_ only on a change, and a Subscription compares that count with the one
 * it took last. Subscriptions refer to the feed, so it must outlive them.
 */
#include "robot/robot_feed.hpp"

#include <utility>

namespace robot {

RobotFeed::RobotFeed(std::size_t maxSubscribers) : maxSubscribers_(maxSubscribers) {}

StatePtr RobotFeed::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

void RobotFeed::publish(RobotState state) {
  auto next = std::make_shared<const RobotState>(std::move(state));
  bool changed;
  {
    std::lock_guard lock(mutex_);
    changed = !latest_ || !sameSample(*latest_, *next);
    latest_ = next;
    if (changed) ++version_;
  }
  if (changed) changed_.notify_all();
  // Runs without the lock, so a listener may itself call latest().
  for (const auto& listener : listeners_) listener(next, changed);
}

void RobotFeed::listen(Listener listener) { listeners_.push_back(std::move(listener)); }

std::unique_ptr<RobotFeed::Subscription> RobotFeed::subscribe() {
  std::lock_guard lock(mutex_);
  if (subscribers_ >= maxSubscribers_) return nullptr;
  ++subscribers_;
  return std::make_unique<Subscription>(*this);
}

RobotFeed::Subscription::~Subscription() {
  std::lock_guard lock(feed_.mutex_);
  --feed_.subscribers_;
}

StatePtr RobotFeed::Subscription::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(feed_.mutex_);
  // Changes between two calls collapse: with taken_ 3 and version_ 6 the caller gets one sample,
  // the latest.
  if (!feed_.changed_.wait_for(lock, timeout, [&] { return feed_.version_ > taken_; })) {
    return nullptr;
  }
  taken_ = feed_.version_;
  return feed_.latest_;
}

}  // namespace robot
