/*
 * Acknowledgements gather in a set until settle() matches them, so one may arrive before its event
 * is recorded by sent().
 */
#include "mqtt/ack_window.hpp"

namespace mqtt {

void AckWindow::sent(std::uint64_t seq, int mid) { inFlight_.push_back({seq, mid, false}); }

void AckWindow::acknowledged(int mid) { ackedMids_.insert(mid); }

void AckWindow::settle() {
  if (!ackedMids_.empty()) {
    for (auto& entry : inFlight_) {
      if (!entry.acked && ackedMids_.erase(entry.mid)) entry.acked = true;
    }
    ackedMids_.clear();
  }
  // With 5 and 7 acked but not 6, acked_ stops at 5.
  while (!inFlight_.empty() && inFlight_.front().acked) {
    acked_ = inFlight_.front().seq;
    inFlight_.pop_front();
  }
}

}  // namespace mqtt
