#include "feed/event_feed.hpp"

#include <algorithm>
#include <utility>

namespace feed {
namespace {

/// Events read from the history at a time.
constexpr std::size_t kHistoryPage = 1000;

}  // namespace

std::unique_ptr<EventFeed> EventFeed::open(history::History& history, hub::Hub& hub,
                                           std::optional<std::uint64_t> after) {
  // A subscriber that saw seqs this history does not know (it was lost, or the subscriber
  // followed another robot) gets every newer event, not silence until the seqs pass its own.
  // Read before subscribing: what is published in between comes from the live queue or the
  // history, never from neither.
  std::uint64_t start = std::min(after.value_or(UINT64_MAX), history.lastSeq());
  auto subscription = hub.subscribe(start);
  if (!subscription) return nullptr;
  // Every event above this one is published after the subscription began: the live queue has it.
  std::uint64_t subscribedAt = history.lastSeq();
  return std::unique_ptr<EventFeed>(
      new EventFeed(history, std::move(subscription), start, subscribedAt));
}

std::optional<std::vector<hub::FramePtr>> EventFeed::next(std::size_t max,
                                                          std::chrono::milliseconds timeout) {
  max = std::max<std::size_t>(max, 1);
  if (!takeLive(std::chrono::milliseconds(0))) return std::nullopt;
  if (auto live = fromLive(max); !live.empty()) return live;
  if (auto kept = fromHistory(max); !kept.empty()) return kept;
  if (!takeLive(timeout)) return std::nullopt;
  if (auto live = fromLive(max); !live.empty()) return live;
  return fromHistory(max);
}

bool EventFeed::takeLive(std::chrono::milliseconds timeout) {
  // Only wait when nothing waits already.
  if (!live_.empty()) timeout = std::chrono::milliseconds(0);
  auto frames = subscription_->take(timeout);
  if (!frames) return false;
  live_.insert(live_.end(), frames->begin(), frames->end());
  while (!live_.empty() && live_.front()->seq() <= last_) live_.pop_front();
  return true;
}

std::vector<hub::FramePtr> EventFeed::fromLive(std::size_t max) {
  std::vector<hub::FramePtr> frames;
  if (live_.empty() || live_.front()->seq() != last_ + 1) return frames;
  while (!live_.empty() && frames.size() < max) {
    frames.push_back(std::move(live_.front()));
    live_.pop_front();
  }
  last_ = frames.back()->seq();
  return frames;
}

std::vector<hub::FramePtr> EventFeed::fromHistory(std::size_t max) {
  std::vector<hub::FramePtr> frames;
  const std::uint64_t before = live_.empty() ? subscribedAt_ + 1 : live_.front()->seq();
  if (before <= last_ + 1) return frames;
  bool readable = false;
  for (bool flushed = false;; flushed = true) {
    auto rows = history_.events(last_, std::min(max, kHistoryPage));
    readable = rows.ok();
    if (rows) {
      for (auto& event : *rows) {
        if (event.seq >= before) break;
        frames.push_back(std::make_shared<hub::Frame>(std::move(event)));
      }
    }
    if (!frames.empty()) {
      last_ = frames.back()->seq();
      return frames;
    }
    // Not committed yet, perhaps: once it is, it can be read. A history that cannot be written
    // now will not have it later either.
    if (flushed || !rows || !history_.flush()) break;
  }
  // Not in the history once everything before them is committed, or the history cannot be read
  // while live frames wait: those seqs are gone, and the next one follows.
  if (readable || !live_.empty()) last_ = before - 1;
  return frames;
}

}  // namespace feed
