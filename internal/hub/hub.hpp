// The live feed: every event, as its seq is assigned, handed to each subscriber's bounded queue.
//
// The history publishes here in seq order without ever waiting for a subscriber: a subscriber that
// falls behind by more than its queue holds is cut off, and resumes from the history by seq. The
// hub keeps the newest frames too, so that a subscriber resuming from a recent seq finds them here
// even while the history cannot write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "events/event.hpp"

namespace hub {

/// The event as one Server-Sent Events message: "id: <seq>\nevent: <kind>\ndata: <JSON>\n\n".
std::string messageOf(const events::Event& event);

/// One event on its way to the subscribers. Its message is formatted once, by the first
/// subscriber that sends it, never by the publisher.
class Frame {
 public:
  explicit Frame(events::Event event) : event_(std::move(event)) {}
  std::uint64_t seq() const { return event_.seq; }
  const events::Event& event() const { return event_; }
  const std::string& text() const;

 private:
  events::Event event_;
  mutable std::once_flag formatted_;
  mutable std::string text_;
};
using FramePtr = std::shared_ptr<const Frame>;

struct Limits {
  /// Subscribers at once; one more is refused.
  std::size_t maxSubscribers = 256;
  /// Frames a subscriber may have waiting; one more cuts it off.
  std::size_t queueFrames = 10'000;
  /// Newest frames kept for subscribers that resume from a recent seq: a second of a flood;
  /// older ones come from the history. Few, so that the service's memory stays small.
  std::size_t replayFrames = 1'000;
};

class Subscription;

class Hub {
 public:
  explicit Hub(Limits limits = {});
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  /// Hands event to every subscriber. Called in seq order, and quick: it never waits for a
  /// subscriber.
  void publish(const events::Event& event);

  /// A new subscriber, or null when there are as many as the limit already. With after, its queue
  /// starts with the newest frames kept here whose seq is above after; whatever came between
  /// after and the first of them is the history's to give.
  std::unique_ptr<Subscription> subscribe(std::optional<std::uint64_t> after);

  std::size_t subscribers() const;

 private:
  friend class Subscription;
  /// A subscriber's queue has a lock of its own, so that the publisher and each subscriber meet
  /// only there, never all on one lock.
  struct Subscriber {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<FramePtr> queue;
    std::function<void()> cutOff;
    bool cut = false;
  };

  const Limits limits_;
  /// Guards the subscriber list and the replayed frames.
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  std::deque<FramePtr> replay_;
};

/// One subscriber's end of the feed; unsubscribes when destroyed.
class Subscription {
 public:
  Subscription(Hub& hub, std::shared_ptr<Hub::Subscriber> subscriber);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  /// Has cutOff called when the subscriber is cut off for falling behind (at once, when it was
  /// already), from the publishing thread with the hub's lock held: it must only make the
  /// subscriber's pending and later writes fail, so that its thread notices. An empty function
  /// ends the calls.
  void whenCutOff(std::function<void()> cutOff);

  /// The seq of the oldest frame waiting; nothing when none waits.
  std::optional<std::uint64_t> firstWaiting() const;

  /// Takes every frame waiting, after waiting at most timeout for one: empty when none came.
  /// Nothing once the subscriber was cut off.
  std::optional<std::vector<FramePtr>> take(std::chrono::milliseconds timeout);

 private:
  Hub& hub_;
  std::shared_ptr<Hub::Subscriber> subscriber_;
};

}  // namespace hub
