// The fleet bridge's events in flight: published, and not yet acknowledged with all before them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>

namespace mqtt {

/// Which events the broker has acknowledged, in seq order, from the message ids the library gives
/// them. Not thread-safe: the events' publisher holds its lock around every call.
class AckWindow {
 public:
  /// acked: the seq acknowledged, with all before it, when the window opens.
  explicit AckWindow(std::uint64_t acked = 0) : acked_(acked) {}

  /// The event seq went out as the message mid.
  void sent(std::uint64_t seq, int mid);
  /// The broker acknowledged the message mid: an event's, or that of a message that is no event
  /// (the state, online, a reply). Matched at the next settle.
  void acknowledged(int mid);
  /// Marks the events whose acknowledgement came and moves acked() up to the last one before the
  /// first that has none. Acknowledgements matching no event sent are dropped, so that a mid the
  /// library gives again later is not taken for acknowledged: call it only when every event
  /// published so far has been sent() (the publisher's thread, or once it has ended).
  void settle();

  /// The last seq acknowledged with all before it.
  std::uint64_t acked() const { return acked_; }
  /// Events in the window: not yet acknowledged, or acknowledged after one that is not.
  std::size_t size() const { return inFlight_.size(); }

 private:
  struct InFlight {
    std::uint64_t seq;
    int mid;
    bool acked;
  };

  std::deque<InFlight> inFlight_;
  std::set<int> ackedMids_;
  std::uint64_t acked_;
};

}  // namespace mqtt
