#include "api/event_stream.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api/query.hpp"

namespace api {
namespace {

namespace http = my_server::http;
using my_server::BodyWriter;
using my_server::errorReply;

/// Events read from the history at a time while catching up.
constexpr std::size_t kHistoryPage = 1000;
/// The shortest time between two writes to one subscriber. Under a flood of events each write
/// then carries many, which keeps hundreds of subscribers cheap; an event waits at most this long.
constexpr std::chrono::milliseconds kWriteGap{10};

/// Sends what the history holds after lastSent up to where the subscription's queue begins.
/// Returns the seq of the last event sent, or nothing when the client is gone.
std::optional<std::uint64_t> catchUp(history::History& history, hub::Subscription& subscription,
                                     std::uint64_t lastSent, BodyWriter& out) {
  bool flushed = false;
  for (;;) {
    std::optional<std::uint64_t> firstLive = subscription.firstWaiting();
    if (firstLive && *firstLive <= lastSent + 1) return lastSent;
    auto found = history.events(lastSent, kHistoryPage);
    if (!found) return lastSent;  // The history cannot be read: the live events follow.
    std::vector<events::Event>& rows = *found;
    if (firstLive) {
      std::erase_if(rows, [&](const events::Event& event) { return event.seq >= *firstLive; });
    }
    if (rows.empty()) {
      if (!firstLive) return lastSent;  // Nothing after lastSent yet.
      // Events between lastSent and the queue may not be committed yet; once they are, they are
      // read. Events the history could never write are gone: the live ones follow.
      if (flushed) return lastSent;
      flushed = true;
      [[maybe_unused]] auto committed = history.flush();
      continue;
    }
    std::string text;
    for (const auto& event : rows) text += hub::messageOf(event);
    if (!out.write(text)) return std::nullopt;
    lastSent = rows.back().seq;
  }
}

void stream(history::History& history, hub::Subscription& subscription,
            std::optional<std::uint64_t> after, BodyWriter& out) {
  std::uint64_t lastSent = 0;
  if (after) {
    auto caughtUp = catchUp(history, subscription, *after, out);
    if (!caughtUp) return;
    lastSent = *caughtUp;
  }
  auto lastWrite = std::chrono::steady_clock::now() - kWriteGap;
  for (;;) {
    // Sleeping rather than waiting for the hub while events flood in: the publisher then wakes
    // no one, and this thread wakes once a gap.
    std::this_thread::sleep_until(lastWrite + kWriteGap);
    auto frames = subscription.take(kKeepAlive);
    if (!frames) return;  // Cut off for falling behind.
    std::string text;
    for (const auto& frame : *frames) {
      if (frame->seq() > lastSent) text += frame->text();
    }
    if (frames->empty()) text = ": keep-alive\n\n";
    if (!text.empty() && !out.write(text)) return;
    lastWrite = std::chrono::steady_clock::now();
    if (!frames->empty()) lastSent = std::max(lastSent, frames->back()->seq());
  }
}

}  // namespace

my_server::Answer serveEvents(const Sources& sources, const my_server::Request& request) {
  // A browser reconnecting sends Last-Event-ID with the URL it first opened: the header wins.
  std::optional<std::uint64_t> after;
  if (auto header = request.message.find("Last-Event-ID"); header != request.message.end()) {
    after = parseNumber(header->value());
    if (!after) {
      return {errorReply(400, "Last-Event-ID: not a whole number: " + std::string(header->value())),
              {}};
    }
  } else {
    auto given = Query(request.message.target()).number("after");
    if (!given) return {errorReply(400, given.error()), {}};
    after = *given;
  }

  // A subscriber that saw seqs this history does not know (it was lost, or the subscriber
  // followed another robot) gets every newer event, not silence until the seqs pass its own.
  if (after) after = std::min(*after, sources.history->lastSeq());

  std::shared_ptr<hub::Subscription> subscription = sources.hub->subscribe(after);
  if (!subscription) {
    auto response = errorReply(503, "too many event stream subscribers; try again later");
    response.set(http::field::retry_after, std::to_string(kRetryAfterSeconds));
    return {std::move(response), {}};
  }

  my_server::Response head{http::status::ok, 11};
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-cache");
  history::History& history = *sources.history;
  return {std::move(head), [&history, subscription, after](BodyWriter& out) {
            subscription->whenCutOff([&out] { out.stop(); });
            stream(history, *subscription, after, out);
            subscription->whenCutOff({});  // The writer ends with this call.
          }};
}

}  // namespace api
