// The controller's status, asked for as its clients ask: request 1100 on the status port, in the
// controller frame, over a connection of the client's own.
//
// Every step has a time limit, and the reply a size limit, so that a controller that hangs,
// refuses or sends without end costs one bounded poll and a reason, never a stuck thread or
// unbounded memory. The connection is kept open between polls and opened again after a failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "result/result.hpp"

namespace robot {

/// The controller's port of status requests, and the request that answers the whole status.
inline constexpr std::uint16_t kStatusPort = 19204;
inline constexpr std::uint16_t kStatusRequest = 1100;
/// How long connecting may take, every address of the host together.
inline constexpr std::chrono::milliseconds kConnectTimeLimit{1000};
/// How long the whole reply may take to arrive, from the request's sending.
inline constexpr std::chrono::milliseconds kReplyTimeLimit{1000};
/// The longest reply body read; a longer one is refused unread.
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;
/// The longest reason given for a failed poll (a parser's message may quote the reply).
inline constexpr std::size_t kMaxReasonBytes = 200;

/// The frame every request and reply travels in: a 16-byte header (big-endian), then the body.
namespace frame {
inline constexpr std::size_t kHeaderBytes = 16;
inline constexpr unsigned char kSync = 0x5A;
inline constexpr unsigned char kVersion = 0x02;
/// Offsets in the header: the body's length (4 bytes), the request code (2), and in a reply the
/// count of bytes that precede the JSON text in the body (2).
inline constexpr std::size_t kLengthAt = 4;
inline constexpr std::size_t kCodeAt = 8;
inline constexpr std::size_t kSkipAt = 12;

/// The header of a request with a body of length bytes.
std::string requestHeader(std::uint16_t code, std::uint16_t seq, std::uint32_t length);

/// What a reply's bytes hold so far: a whole frame's JSON text (the body after its skip count),
/// or that more bytes are needed, or why they can be no reply. Bytes before the frame's start
/// (0x5A 0x02) are no part of it.
struct Scan {
  enum class Kind { kMore, kFrame, kBad } kind = Kind::kMore;
  /// kFrame: the JSON text; kBad: why.
  std::string text;
};
Scan scanReply(std::string_view bytes, std::size_t maxBody);
}  // namespace frame

/// The JSON object of a reply's text (a UTF-8 byte order mark before it allowed), nested at most
/// jsontext::kMaxDepth deep; a number that is not finite (NaN, Infinity, 1e400) reads as null.
/// Fails with "reply is not JSON: ..." when it is none.
result::Result<nlohmann::json> replyObject(std::string_view text);

class StatusClient {
 public:
  /// A client of the controller at host (a name or an address) and port; it connects at its first
  /// poll.
  explicit StatusClient(std::string host, std::uint16_t port = kStatusPort);
  ~StatusClient();
  StatusClient(const StatusClient&) = delete;
  StatusClient& operator=(const StatusClient&) = delete;

  /// Asks for the status once: the reply's JSON object, or a short reason ("connection refused",
  /// "no reply within 1000 ms", "reply is not JSON: ..."). Takes at most kConnectTimeLimit plus
  /// kReplyTimeLimit (and the host name's lookup).
  result::Result<nlohmann::json> poll();

  /// Where it asks, as "host:port".
  std::string where() const;

 private:
  result::Result<void> connect();
  result::Result<std::string> exchange();
  void close();

  std::string host_;
  std::uint16_t port_;
  int fd_ = -1;
  std::uint16_t seq_ = 0;
};

}  // namespace robot
