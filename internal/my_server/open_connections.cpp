#include "my_server/open_connections.hpp"

#include <sys/resource.h>

#include <string>

#include "servicelog/servicelog.hpp"

namespace my_server {
namespace {

/// Descriptors the service keeps for itself beyond its connections: listeners, the history, task
/// and check pipes, its own request to itself.
constexpr rlim_t kReservedFiles = 64;
/// The least time between two log entries of refusals over the cap.
constexpr auto kRefusalLogInterval = std::chrono::minutes(1);

}  // namespace

std::shared_ptr<OpenConnections> OpenConnections::make(ConnectionLimits limits) {
  struct rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
      files.rlim_cur < limits.maxConnections + kReservedFiles) {
    std::size_t room =
        files.rlim_cur > 2 * kReservedFiles ? files.rlim_cur - kReservedFiles : files.rlim_cur / 2;
    servicelog::write({"dorvane [connection limit] the open-file limit,",
                       std::to_string(files.rlim_cur) + ", leaves room for", std::to_string(room),
                       "connections at once, not", std::to_string(limits.maxConnections)});
    limits.maxConnections = room;
  }
  return std::shared_ptr<OpenConnections>(new OpenConnections(limits));
}

std::optional<OpenConnections::Slot> OpenConnections::admit(
    const std::shared_ptr<OpenConnections>& self) {
  if (self->open_.fetch_add(1) >= self->limits_.maxConnections) {
    self->open_.fetch_sub(1);
    self->refused();
    return std::nullopt;
  }
  if (self->refusing_.load(std::memory_order_relaxed)) self->refusing_.store(false);
  return Slot(self);
}

void OpenConnections::refused() {
  if (refusing_.exchange(true)) return;
  std::lock_guard lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  if (lastEntry_ && now - *lastEntry_ < kRefusalLogInterval) return;
  lastEntry_ = now;
  servicelog::write({"dorvane [connection limit]", std::to_string(limits_.maxConnections),
                     "connections open: new ones are closed unserved until some end"});
}

}  // namespace my_server
