#include "history/reservation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace history {
namespace {

/// Each slot's size in the file; a slot's text is shorter and the rest is zeros.
constexpr std::size_t kSlotBytes = 128;
constexpr int kSlots = 2;

/// A failed call's text, naming the call, the file and why.
std::string failure(const char* call, const std::filesystem::path& file, int error = errno) {
  return std::string(call) + " " + file.string() + ": " + std::strerror(error);
}

/// FNV-1a, 64 bits: enough to tell a slot from a torn or stray write.
std::uint64_t checksum(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

/// One slot: the limits, and the number of the write, which tells the newer slot.
struct Slot {
  std::uint64_t write = 0;
  IdLimits limits;
};

std::array<char, kSlotBytes> slotBytes(const Slot& slot) {
  std::string body = "write=" + std::to_string(slot.write) +
                     " seq=" + std::to_string(slot.limits.seq) +
                     " task=" + std::to_string(slot.limits.taskId);
  char check[17];
  std::snprintf(check, sizeof check, "%016llx", static_cast<unsigned long long>(checksum(body)));
  std::string text = "dorvane reserved " + body + " check=" + check + "\n";
  std::array<char, kSlotBytes> bytes{};
  std::memcpy(bytes.data(), text.data(), std::min(text.size(), kSlotBytes));
  return bytes;
}

/// Reads one number after prefix at the start of text; moves text past it.
std::optional<std::uint64_t> take(std::string_view& text, std::string_view prefix, int base = 10) {
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

std::optional<Slot> parseSlot(std::string_view slot) {
  auto newline = slot.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  std::string_view text = slot.substr(0, newline);
  constexpr std::string_view kHead = "dorvane reserved ";
  if (!text.starts_with(kHead)) return std::nullopt;
  text.remove_prefix(kHead.size());
  std::string_view body = text;
  auto write = take(text, "write=");
  auto seq = write ? take(text, " seq=") : std::nullopt;
  auto task = seq ? take(text, " task=") : std::nullopt;
  if (!task) return std::nullopt;
  body = body.substr(0, body.size() - text.size());
  auto check = take(text, " check=", 16);
  if (!check || !text.empty() || *check != checksum(body)) return std::nullopt;
  return Slot{*write, {*seq, *task}};
}

}  // namespace

result::Result<Reservation> Reservation::open(const std::filesystem::path& dir) {
  std::filesystem::path file = dir / kReservationFileName;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return result::fail(failure("open", file));
  Reservation reservation(fd, file);

  std::array<char, kSlotBytes * kSlots> bytes{};
  ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
  if (got < 0) return result::fail(failure("read", file));
  if (got == 0) {
    // New: both slots written now, so that later writes never need the disk to grow the file,
    // and the directory synced, so that the file outlives a power loss.
    reservation.found_ = Found::kMissing;
    for (int slot = 0; slot < kSlots; ++slot) {
      if (auto written = reservation.write(reservation.limits_); !written) {
        return result::fail(written.error());
      }
    }
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return result::fail(failure("open", dir));
    if (::fsync(dirFd) != 0) {
      std::string why = failure("fsync", dir);
      ::close(dirFd);
      return result::fail(why);
    }
    ::close(dirFd);
    return reservation;
  }
  std::optional<Slot> slots[kSlots];
  for (int slot = 0; slot < kSlots; ++slot) {
    slots[slot] = parseSlot(std::string_view(bytes.data() + slot * kSlotBytes, kSlotBytes));
  }
  if (!slots[0] && !slots[1]) {
    reservation.found_ = Found::kDamaged;
    return reservation;
  }
  reservation.found_ = Found::kValid;
  if (slots[0] && slots[1]) {
    // The newer slot holds the limits in force; the next write goes to the other.
    int newer = slots[1]->write > slots[0]->write ? 1 : 0;
    reservation.limits_ = slots[newer]->limits;
    reservation.writes_ = slots[newer]->write;
    reservation.nextSlot_ = 1 - newer;
    return reservation;
  }
  // One slot unreadable: a write cut short, which moved the other's limits one block ahead at
  // most (or a newer slot damaged since, which did the same): the other's limits, one block on.
  int valid = slots[0] ? 0 : 1;
  reservation.limits_ = {slots[valid]->limits.seq + kSeqBlock,
                         slots[valid]->limits.taskId + kTaskIdBlock};
  reservation.writes_ = slots[valid]->write + 1;
  reservation.nextSlot_ = 1 - valid;
  return reservation;
}

Reservation::Reservation(Reservation&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      file_(std::move(other.file_)),
      found_(other.found_),
      limits_(other.limits_),
      writes_(other.writes_),
      nextSlot_(other.nextSlot_) {}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    file_ = std::move(other.file_);
    found_ = other.found_;
    limits_ = other.limits_;
    writes_ = other.writes_;
    nextSlot_ = other.nextSlot_;
  }
  return *this;
}

Reservation::~Reservation() {
  if (fd_ >= 0) ::close(fd_);
}

result::Result<void> Reservation::write(IdLimits limits) {
  auto bytes = slotBytes({writes_ + 1, limits});
  off_t offset = static_cast<off_t>(nextSlot_) * static_cast<off_t>(kSlotBytes);
  ssize_t written = ::pwrite(fd_, bytes.data(), bytes.size(), offset);
  if (written < 0) return result::fail(failure("write", file_));
  // A short write of a file that never grows: the disk had no room for the block's page.
  if (static_cast<std::size_t>(written) != bytes.size()) {
    return result::fail(failure("write", file_, ENOSPC));
  }
  if (::fdatasync(fd_) != 0) return result::fail(failure("fdatasync", file_));
  ++writes_;
  nextSlot_ = 1 - nextSlot_;
  return {};
}

}  // namespace history
