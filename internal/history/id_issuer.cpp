/*
 * Keeps two counters below limits stored on disk: a start goes on from the stored limit or above
 * it, so ids a crash left unused in a block are skipped, not given out again. open settles where
 * the counters begin and writes the first limits. takeSeq and takeTaskId then go to the disk only
 * when their own counter reaches its limit, through reserve.
 */
#include "history/id_issuer.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "servicelog/servicelog.hpp"

namespace history {

result::Result<IdIssuer> IdIssuer::open(const std::filesystem::path& stateDir,
                                        IdLimits fromDatabase) {
  auto reservation = Reservation::open(stateDir);
  if (!reservation) return result::fail(reservation.error());
  IdLimits next = fromDatabase;
  // With both next ids at 1 a missing file counts as a first start, and nothing jumps.
  bool holdsRecords = next.seq > 1 || next.taskId > 1;
  std::string_view lost;
  switch (reservation->found()) {
    case Reservation::Found::kValid:
      next.seq = std::max(next.seq, reservation->limits().seq);
      next.taskId = std::max(next.taskId, reservation->limits().taskId);
      break;
    case Reservation::Found::kDamaged:
      lost = "damaged";
      break;
    case Reservation::Found::kMissing:
      if (holdsRecords) lost = "missing";
      break;
  }
  if (!lost.empty()) {
    next.seq += kLostSeqJump;
    next.taskId += kLostTaskIdJump;
    servicelog::write({"dorvane [history ids]", (stateDir / kReservationFileName).string(), "was",
                       std::string(lost) + ":", "seqs go on from", std::to_string(next.seq),
                       "and task ids from", std::to_string(next.taskId)});
  }
  IdLimits reserved{next.seq + kSeqBlock, next.taskId + kTaskIdBlock};
  if (auto written = reservation->write(reserved); !written) return result::fail(written.error());
  return IdIssuer(std::move(*reservation), next, reserved);
}

std::uint64_t IdIssuer::takeSeq() {
  if (next_.seq >= reserved_.seq) reserve();
  return next_.seq++;
}

std::uint64_t IdIssuer::takeTaskId() {
  if (next_.taskId >= reserved_.taskId) reserve();
  return next_.taskId++;
}

void IdIssuer::reserve() {
  // Each counter is tested by itself: used-up seqs leave the task ids' limit as it is. The limits
  // move in memory before the write, so after a failed one ids go on, and reserve runs again only
  // when a block is used up.
  if (next_.seq >= reserved_.seq) reserved_.seq = next_.seq + kSeqBlock;
  if (next_.taskId >= reserved_.taskId) reserved_.taskId = next_.taskId + kTaskIdBlock;
  if (auto written = reservation_.write(reserved_); !written) {
    if (!failureLogged_) {
      failureLogged_ = true;
      servicelog::write({"dorvane [history ids not reserved]", written.error()});
    }
  } else {
    failureLogged_ = false;
  }
}

void IdIssuer::trim() {
  // Nothing at or above the next ids was handed out: the next start goes on from them, without
  // skipping the rest of the block.
  reserved_ = next_;
  // With the limits equal to next_, a take after this reserves a new block first.
  if (auto written = reservation_.write(reserved_); !written) {
    servicelog::write({"dorvane [history ids]", written.error()});
  }
}

}  // namespace history
