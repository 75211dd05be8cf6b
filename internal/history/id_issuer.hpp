// The seqs and task ids the history hands out: at once, in memory, below limits reserved ahead on
// disk (reservation.hpp), so that none is handed out twice, across restarts and lost databases.
#pragma once

#include <cstdint>
#include <filesystem>

#include "history/reservation.hpp"
#include "result/result.hpp"

namespace history {

/// How far seqs and task ids jump above the database's when the reservation is lost: more than
/// could have been handed out uncommitted (a billion events; a million tasks).
inline constexpr std::uint64_t kLostSeqJump = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kLostTaskIdJump = std::uint64_t{1} << 20;

/// Not thread-safe: its owner's lock guards it.
class IdIssuer {
 public:
  /// Opens the reservation of stateDir and goes on from the higher of its limits and the next
  /// ids the database knows (fromDatabase). When the file is damaged, or missing beside a
  /// database that holds records, the ids jump far above the database's (kLostSeqJump,
  /// kLostTaskIdJump), which is logged. Reserves the first block; fails when the reservation
  /// cannot be opened or written.
  static result::Result<IdIssuer> open(const std::filesystem::path& stateDir,
                                       IdLimits fromDatabase);

  /// The next seq and task id, reserving a new block on disk first when the current one is used
  /// up. Ids go on being handed out when the file cannot be written (the live feed must not
  /// stop), which is logged once until a write succeeds; the database's counters then are all a
  /// restart has to go by.
  std::uint64_t takeSeq();
  std::uint64_t takeTaskId();

  /// The ids the next event and task get.
  IdLimits next() const { return next_; }

  /// Moves the reservation back to the next ids, so that the next start skips none.
  void trim();

 private:
  IdIssuer(Reservation reservation, IdLimits next, IdLimits reserved)
      : reservation_(std::move(reservation)), next_(next), reserved_(reserved) {}

  /// Moves the reservation ahead so that next_ lies below it.
  void reserve();

  Reservation reservation_;
  IdLimits next_;
  /// The limits in force: no id at or above them is handed out before they are moved ahead.
  IdLimits reserved_;
  /// Whether a failed reservation write was logged (once, until one succeeds again).
  bool failureLogged_ = false;
};

}  // namespace history
