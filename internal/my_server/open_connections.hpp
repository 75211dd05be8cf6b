// The cap on connections open at once, shared by every listener, and the log of refusals over it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "my_server/server.hpp"

namespace my_server {

/// The connections open at once: their cap, their time limits, and the log of refusals over the
/// cap, one entry at the start of each burst of them.
class OpenConnections {
 public:
  /// One open connection's place under the cap, given back when it is destroyed.
  class Slot {
   public:
    explicit Slot(std::shared_ptr<OpenConnections> owner) : owner_(std::move(owner)) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->open_.fetch_sub(1);
    }
    const Timeouts& timeouts() const { return owner_->limits_.timeouts; }

   private:
    std::shared_ptr<OpenConnections> owner_;
  };

  /// The cap is lowered to what the open-file limit leaves room for, saying so in the log.
  static std::shared_ptr<OpenConnections> make(ConnectionLimits limits);

  /// A place for a connection just accepted; none when the cap is reached.
  static std::optional<Slot> admit(const std::shared_ptr<OpenConnections>& self);

 private:
  explicit OpenConnections(const ConnectionLimits& limits) : limits_(limits) {}

  /// Logs the start of a burst of refusals, at most once a minute however often bursts start.
  void refused();

  const ConnectionLimits limits_;
  std::atomic<std::size_t> open_ = 0;
  /// Whether the last connection accepted was refused: a burst is going on.
  std::atomic<bool> refusing_ = false;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> lastEntry_;
};

}  // namespace my_server
