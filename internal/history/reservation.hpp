// Seqs and task ids reserved ahead on disk, so that none is handed out twice.
//
// Seqs and task ids are handed out in memory before their records are committed, so the database
// alone does not know every one handed out: a kill -9 inside the write window, a full disk or a
// lost database forgets some. Before handing out any id at or above the limits written here, the
// history moves the limits ahead and waits for the disk; a restarted service starts at the
// limits, above every id the last one handed out.
//
// The file holds two slots written in turn, each with a checksum and the number of its write, so a
// write cut short leaves the other slot's older (and still valid) limits. Limits may go down: an
// orderly close writes the exact next ids, so that the next start skips none. It is written in
// place and never grows, so a full disk does not stop it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "result/result.hpp"

namespace history {

/// Name of the file in the state directory.
inline constexpr std::string_view kReservationFileName = "reserved-ids";

/// How far one write of the reservation moves its limits ahead at most: seqs and task ids are
/// reserved this many at a time, and a restart after a crash skips at most this many.
inline constexpr std::uint64_t kSeqBlock = 65'536;
inline constexpr std::uint64_t kTaskIdBlock = 8;

/// The next seq and task id: every one below them may have been handed out, none at or above.
struct IdLimits {
  std::uint64_t seq = 1;
  std::uint64_t taskId = 1;
  bool operator==(const IdLimits&) const = default;
};

class Reservation {
 public:
  /// What the file held when it was opened.
  enum class Found {
    kMissing,  ///< No file: a new state directory, or one from before the file existed.
    kDamaged,  ///< A file whose slots are both unreadable.
    kValid,
  };

  /// Opens <dir>/reserved-ids, making it (mode 0600) when missing.
  static result::Result<Reservation> open(const std::filesystem::path& dir);

  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&& other) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation();

  Found found() const { return found_; }
  /// The limits the file held; meaningful when found() is Valid.
  IdLimits limits() const { return limits_; }

  /// Writes limits into the older slot and waits for the disk.
  result::Result<void> write(IdLimits limits);

 private:
  Reservation(int fd, std::filesystem::path file) : fd_(fd), file_(std::move(file)) {}

  int fd_ = -1;
  std::filesystem::path file_;
  Found found_ = Found::kMissing;
  IdLimits limits_;
  /// Writes made to the file, its whole life long; the newer slot holds the higher count.
  std::uint64_t writes_ = 0;
  /// The slot the next write goes to.
  int nextSlot_ = 0;
};

}  // namespace history
