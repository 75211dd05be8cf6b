#include "api/event_stream.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api/query.hpp"
#include "feed/event_feed.hpp"

namespace api {
namespace {

namespace http = my_server::http;
using my_server::BodyWriter;
using my_server::errorReply;

/// Events written to a subscriber at a time at most: as many as its live queue holds.
constexpr std::size_t kBatch = hub::Limits{}.queueFrames;
/// The shortest time between two writes to one subscriber. Under a flood of events each write
/// then carries many, which keeps hundreds of subscribers cheap; an event waits at most this long.
constexpr std::chrono::milliseconds kWriteGap{10};

void stream(feed::EventFeed& events, BodyWriter& out) {
  auto lastWrite = std::chrono::steady_clock::now() - kWriteGap;
  for (;;) {
    // Sleeping rather than waiting for the hub while events flood in: the publisher then wakes
    // no one, and this thread wakes once a gap.
    std::this_thread::sleep_until(lastWrite + kWriteGap);
    auto frames = events.next(kBatch, kKeepAlive);
    if (!frames) return;  // Cut off for falling behind.
    std::string text;
    for (const auto& frame : *frames) text += frame->text();
    if (frames->empty()) text = ": keep-alive\n\n";
    if (!out.write(text)) return;
    lastWrite = std::chrono::steady_clock::now();
  }
}

}  // namespace

my_server::Response tooManySubscribers(std::string_view what) {
  auto response = errorReply(http::status::service_unavailable,
                             "too many " + std::string(what) + " subscribers; try again later");
  response.set(http::field::retry_after, std::to_string(kRetryAfterSeconds));
  return response;
}

my_server::Response eventStreamHead() {
  my_server::Response head{http::status::ok, 11};
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-cache");
  return head;
}

my_server::Answer serveEvents(const Sources& sources, const my_server::Request& request) {
  // A browser reconnecting sends Last-Event-ID with the URL it first opened: the header wins.
  std::optional<std::uint64_t> after;
  if (auto header = request.message.find("Last-Event-ID"); header != request.message.end()) {
    after = parseNumber(header->value());
    if (!after) {
      return {errorReply(http::status::bad_request,
                         "Last-Event-ID: not a whole number: " + std::string(header->value())),
              {}};
    }
  } else {
    auto given = Query(request.message.target()).number("after");
    if (!given) return {errorReply(http::status::bad_request, given.error()), {}};
    after = *given;
  }

  std::shared_ptr<feed::EventFeed> events =
      feed::EventFeed::open(*sources.history, *sources.hub, after);
  if (!events) return {tooManySubscribers("event stream"), {}};
  return {eventStreamHead(), [events](BodyWriter& out) {
            events->subscription().whenCutOff([&out] { out.stop(); });
            stream(*events, out);
            events->subscription().whenCutOff({});  // The writer ends with this call.
          }};
}

}  // namespace api
