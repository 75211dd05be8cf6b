// How long a client may take over each part of a connection, and by when it must have done it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace my_server {

/// The defaults of Timeouts::header and Timeouts::idle (--header-timeout, --idle-timeout).
inline constexpr std::chrono::seconds kDefaultHeaderTimeout{30};
inline constexpr std::chrono::seconds kDefaultIdleTimeout{120};

/// The time limits of every connection. A client holds a connection's thread only while it keeps
/// its part; the service's own part (a handler, however long it runs, a reply being written, an
/// event stream) has no limit.
struct Timeouts {
  /// A request head must be complete this long after the connection opened, or, on a kept-alive
  /// connection, after its first byte arrived. A body may also be silent this long at most, and
  /// has this long as an allowance before its rate counts.
  std::chrono::milliseconds header{kDefaultHeaderTimeout};
  /// A kept-alive connection on which no next request has begun is closed after this long.
  std::chrono::milliseconds idle{kDefaultIdleTimeout};
  /// The slowest average a body may arrive at, after the header allowance: 64 MiB takes 68 min.
  std::uint64_t bodyBytesPerSecond = 16 * 1024;
  /// When the service closes a connection, what the client still sends is read and dropped for
  /// this long, so that its reply is not lost to the reset unread bytes would cause.
  std::chrono::milliseconds linger{std::chrono::seconds(2)};
};

/// Where one connection stands with its time limits. The connection loop tells it each step and
/// each read; it says by when the client must have done its part. It reads no clock: every call
/// is given the time.
class Pace {
 public:
  using Clock = std::chrono::steady_clock;

  /// A connection opened at opened, waiting for its first request head.
  Pace(const Timeouts& timeouts, Clock::time_point opened);

  /// bytes arrived from the client. On a kept-alive connection, the first starts the head's time;
  /// in a body, each moves its deadline on.
  void received(Clock::time_point now, std::size_t bytes);
  /// The head was read and let through; its body is read from now.
  void readingBody(Clock::time_point now);
  /// The service has the turn: the guards, a handler, a reply, a stream. No deadline.
  void serving();
  /// A reply went out and the connection stays open for the next request; begun: some of it has
  /// arrived already.
  void awaitingRequest(Clock::time_point now, bool begun);
  /// The service closes the connection: what the client still sends is dropped until the linger
  /// time is up, however much arrives.
  void closing(Clock::time_point now);

  /// When the client has missed its part and the connection is to be closed; none while the
  /// service has the turn.
  std::optional<Clock::time_point> deadline() const;

 private:
  enum class Step { kHead, kIdle, kBody, kServing, kClosing };

  Timeouts timeouts_;
  Step step_ = Step::kHead;
  /// When the current step began.
  Clock::time_point since_;
  /// In a body: when its last bytes arrived, and how many have arrived.
  Clock::time_point lastArrival_;
  std::uint64_t bodyBytes_ = 0;
};

}  // namespace my_server
