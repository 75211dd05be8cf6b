// Every event after a seq: what the history holds, then the live feed from where the two meet.
//
// The one way the product layer's readers (the event stream, the fleet bridge) follow the events:
// each once, in seq order, without a gap the history can fill. A reader that resumes from a seq
// starts with what the history has committed after it; once the history reaches the first frame
// waiting in the live queue, the live frames follow. Seqs the history never got (writes that
// failed, a history lost in a restart, events deleted with their old task) are skipped once
// everything before them is committed, so a reader never waits for an event that will not come.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "history/history.hpp"
#include "hub/hub.hpp"

namespace feed {

class EventFeed {
 public:
  /// Follows the events after seq after; without it, those after the last one the history has
  /// handed out (from now on). Null when the hub has as many subscribers as it takes.
  static std::unique_ptr<EventFeed> open(history::History& history, hub::Hub& hub,
                                         std::optional<std::uint64_t> after);

  /// The next events after last(), at most max (at least 1): the history's while it has some,
  /// else the live ones, waiting at most timeout for them. Empty when none came in time. Nothing
  /// once the live queue was cut off for falling behind: a new feed from last() goes on.
  std::optional<std::vector<hub::FramePtr>> next(std::size_t max,
                                                 std::chrono::milliseconds timeout);

  /// The seq of the last event next() gave, or the seq it started after.
  std::uint64_t last() const { return last_; }

  /// The live queue, for its whenCutOff.
  hub::Subscription& subscription() { return *subscription_; }

 private:
  EventFeed(history::History& history, std::unique_ptr<hub::Subscription> subscription,
            std::uint64_t after, std::uint64_t subscribedAt)
      : history_(history),
        subscription_(std::move(subscription)),
        subscribedAt_(subscribedAt),
        last_(after) {}

  /// Moves what waits in the live queue (waiting at most timeout) to live_, dropping what
  /// was given already. False once the queue was cut off.
  bool takeLive(std::chrono::milliseconds timeout);
  /// Up to max of the history's events between last_ and the first live frame.
  std::vector<hub::FramePtr> fromHistory(std::size_t max);
  /// Up to max live frames, when they follow on from last_.
  std::vector<hub::FramePtr> fromLive(std::size_t max);

  history::History& history_;
  std::unique_ptr<hub::Subscription> subscription_;
  std::deque<hub::FramePtr> live_;
  /// The history's last seq once the subscription had begun: later ones all come live, earlier
  /// ones may have to come from the history.
  const std::uint64_t subscribedAt_;
  std::uint64_t last_;
};

}  // namespace feed
