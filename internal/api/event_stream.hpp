// GET /api/events: every event as Server-Sent Events, live, resuming after a seq.
//
// A client that gives the last seq it saw (the Last-Event-ID header, as a browser's EventSource
// sends it on reconnecting, or ?after=SEQ) first gets every event after it, from the history and
// the hub's newest frames, then the live ones, each once and in order. Without either it gets the
// live events from now on. An idle stream carries a comment every kKeepAlive. A subscriber that
// falls too far behind is cut off (Hub) and resumes with Last-Event-ID.
#pragma once

#include <chrono>
#include <string_view>

#include "api/api.hpp"
#include "my_server/router.hpp"

namespace api {

/// The longest an open stream stays silent.
inline constexpr std::chrono::seconds kKeepAlive{15};
/// What a client refused for too many subscribers is told to wait, in seconds.
inline constexpr int kRetryAfterSeconds = 5;

/// 503 with Retry-After for one subscriber more than what (a stream, "event stream") admits.
my_server::Response tooManySubscribers(std::string_view what);

/// The head of a stream of Server-Sent Events.
my_server::Response eventStreamHead();

/// Answers GET /api/events.
my_server::Answer serveEvents(const Sources& sources, const my_server::Request& request);

}  // namespace api
