// The fleet bridge's commands: carried out through the service's own routes, each answered on the
// replies topic.
//
// Commands are input from whoever the broker lets publish on the commands topic: each is bounded
// as an HTTP request is (size, then depth, before anything of it is built), one the broker hands
// on as retained (at a connect) is never carried out, and a repeat of a requestId carried out
// lately gets its first reply again.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "my_server/router.hpp"

namespace mqtt {

/// The largest command read: what an HTTP request body may be. A larger one is refused unread.
inline constexpr std::size_t kMaxCommandBytes = my_server::kMaxBody;
/// How long the reply to a command carried out is kept for a repeat of its requestId.
inline constexpr std::chrono::minutes kRepeatWindow{10};
/// Replies kept at most: so many, and so many bytes of requestIds and reply texts together.
inline constexpr std::size_t kMaxKeptReplies = 1024;
inline constexpr std::size_t kMaxKeptReplyBytes = 4u << 20;

/// The replies to the commands carried out lately, by requestId, so that a command that arrives
/// again (a QoS 1 redelivery, a client's retry) is answered with its first reply instead of being
/// carried out twice. Bounded in count and bytes, so that a flood of distinct requestIds drops the
/// oldest replies rather than growing; a reply is forgotten once older than the window. In memory
/// only: a restart forgets every reply.
class RecentReplies {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RecentReplies(std::size_t maxEntries = kMaxKeptReplies,
                         std::size_t maxBytes = kMaxKeptReplyBytes,
                         Clock::duration window = kRepeatWindow);
  RecentReplies(const RecentReplies&) = delete;
  RecentReplies& operator=(const RecentReplies&) = delete;

  /// The reply kept for requestId, when it was kept less than the window before now.
  std::optional<std::string> find(std::string_view requestId, Clock::time_point now);
  /// Keeps reply for requestId, dropping the oldest replies as far as needed to stay within the
  /// bounds. One larger than all the bytes allowed by itself is not kept: false.
  bool keep(std::string requestId, std::string reply, Clock::time_point now);

  std::size_t size() const { return entries_.size(); }
  /// The bytes of the requestIds and replies kept.
  std::size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    std::string requestId;
    std::string reply;
    Clock::time_point at;
  };
  void forget(std::list<Entry>::iterator entry);

  const std::size_t maxEntries_;
  const std::size_t maxBytes_;
  const Clock::duration window_;
  /// Oldest first: times only ever grow along the list.
  std::list<Entry> entries_;
  /// The entries by requestId; the keys view the entries' own requestIds.
  std::unordered_map<std::string_view, std::list<Entry>::iterator> byRequestId_;
  std::size_t bytes_ = 0;
};

/// A command as the broker delivered it.
struct Command {
  std::string_view payload;
  /// The message's retain flag: the broker sets it on a message it kept and hands to a new
  /// subscription (at each connect), and clears it on one it passes on as it arrives.
  bool retained = false;
};

/// The reply's JSON text to one command. A command larger than an HTTP request body may be
/// (my_server::kMaxBody) or nested deeper than the routes read JSON (jsontext::kMaxDepth) is
/// refused before anything of it is built, and a retained one is refused too; so is one that is
/// not a JSON object with a string requestId and a known command: each with one log line, which
/// shows what the publisher sent only quoted and cut short. A command whose requestId was carried
/// out lately gets the reply kept in recent, and a log line. Others are carried out through mux, as
/// HTTP requests are, token check included; the replies of those that succeeded (2xx) are kept in
/// recent. A refused command leaves its requestId free, so that one who may not command cannot take
/// requestIds from one who may.
std::string carryOut(const my_server::Muxer& mux, RecentReplies& recent, const Command& command,
                     RecentReplies::Clock::time_point now = RecentReplies::Clock::now());

/// An error reply shaped like the API's errors.
std::string errorText(const nlohmann::json& requestId, my_server::http::status status,
                      std::string message);

/// The refusal of a command larger than kMaxCommandBytes, and its log line.
std::string refuseOversize();

/// What a read of a command's text finds while building none of it: whether it is JSON, how deep
/// it nests, and its requestId when that is a member of the top object and not an array or an
/// object.
struct Outline {
  bool json = false;
  int depth = 0;
  nlohmann::json requestId = nullptr;
};

/// The outline of text, read without building any of it.
Outline outlineOf(std::string_view text);

}  // namespace mqtt
