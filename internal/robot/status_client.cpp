#include "robot/status_client.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "jsontext/reader.hpp"

namespace robot {
namespace {

using Clock = std::chrono::steady_clock;

/// Bytes asked of the socket at once.
constexpr std::size_t kReceiveChunk = 64 * 1024;
/// A UTF-8 byte order mark, which some controllers put before their JSON text.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
/// The tag of a request frame, as the interpreter sends it.
constexpr unsigned char kRequestTag = 2;
/// The two bytes every frame begins with.
constexpr std::string_view kFrameStart{"\x5A\x02", 2};

std::uint32_t bigEndian(std::string_view bytes, std::size_t at, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

void putBigEndian(std::string& out, std::size_t at, std::uint32_t value, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    out[at + count - 1 - i] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
}

/// text cut to at most kMaxReasonBytes, not inside a UTF-8 sequence.
std::string shortReason(std::string text) {
  if (text.size() <= kMaxReasonBytes) return text;
  std::size_t end = kMaxReasonBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "...";
}

/// The lower-case text of errno value error ("connection refused").
std::string errorText(int error) {
  std::string text = std::strerror(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

int millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

/// Waits until fd is ready for events or deadline passes; whether it is ready.
bool waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Past the deadline a socket that is always ready (a controller that sends without end)
    // must not keep the poll going.
    if (Clock::now() >= deadline) return false;
    pollfd ready{fd, events, 0};
    int count = ::poll(&ready, 1, millisecondsLeft(deadline));
    if (count > 0) return true;
    if (count == 0 || errno != EINTR) return false;
  }
}

/// Whether c may be part of a number's token, or of NaN or Infinity.
bool inNumberToken(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

/// text with null for each number that is not finite: NaN, Infinity and -Infinity (which some
/// controllers' JSON writers put out) and a number beyond a double's range (1e400), which the
/// parser refuses. Such a member is then one the controller did not report, and the rest of the
/// reply is read.
std::string finiteNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    std::size_t end = i + 1;
    if (c == '"') {
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, text.size());
    } else if (c == '-' || c == 'N' || c == 'I' || (c >= '0' && c <= '9')) {
      while (end < text.size() && inNumberToken(text[end])) ++end;
      std::string token(text.substr(i, end - i));
      if (token == "NaN" || token == "Infinity" || token == "-Infinity" ||
          ((c == '-' || (c >= '0' && c <= '9')) &&
           !std::isfinite(std::strtod(token.c_str(), nullptr)))) {
        out += "null";
        i = end;
        continue;
      }
    }
    out.append(text.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace

result::Result<nlohmann::json> replyObject(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  nlohmann::json object = nlohmann::json::object();
  auto read = jsontext::readObject(
      finiteNumbers(text), true, [](std::string_view) { return true; },
      [&object](std::string_view key, nlohmann::json value) -> result::Result<void> {
        object[std::string(key)] = std::move(value);
        return {};
      });
  if (!read) return result::fail(shortReason("reply is not JSON: " + read.error()));
  return object;
}

namespace frame {

std::string requestHeader(std::uint16_t code, std::uint16_t seq, std::uint32_t length) {
  std::string header(kHeaderBytes, '\0');
  header[0] = static_cast<char>(kSync);
  header[1] = static_cast<char>(kVersion);
  putBigEndian(header, 2, seq, 2);
  putBigEndian(header, kLengthAt, length, 4);
  putBigEndian(header, kCodeAt, code, 2);
  // A request carries its body's length a second time where a reply has its skip count.
  putBigEndian(header, kSkipAt, length & 0xFFFF, 2);
  header[15] = static_cast<char>(kRequestTag);
  return header;
}

Scan scanReply(std::string_view bytes, std::size_t maxBody) {
  std::size_t start = bytes.find(kFrameStart);
  if (start == bytes.npos) return {};
  bytes.remove_prefix(start);
  if (bytes.size() < kHeaderBytes) return {};
  std::uint32_t length = bigEndian(bytes, kLengthAt, 4);
  if (length > maxBody) {
    return {Scan::Kind::kBad, "reply of " + std::to_string(length) + " bytes is longer than the " +
                                  std::to_string(maxBody) + " read"};
  }
  if (bytes.size() - kHeaderBytes < length) return {};
  std::uint32_t skip = bigEndian(bytes, kSkipAt, 2);
  if (skip > length) {
    return {Scan::Kind::kBad, "reply's skip count " + std::to_string(skip) + " is beyond its " +
                                  std::to_string(length) + "-byte body"};
  }
  return {Scan::Kind::kFrame, std::string(bytes.substr(kHeaderBytes + skip, length - skip))};
}

}  // namespace frame

StatusClient::StatusClient(std::string host, std::uint16_t port)
    : host_(std::move(host)), port_(port) {}

StatusClient::~StatusClient() { close(); }

std::string StatusClient::where() const { return host_ + ":" + std::to_string(port_); }

void StatusClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

result::Result<void> StatusClient::connect() {
  auto deadline = Clock::now() + kConnectTimeLimit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = std::to_string(port_);
  if (int failed = ::getaddrinfo(host_.c_str(), port.c_str(), &hints, &found); failed != 0) {
    return result::fail("cannot look up " + host_ + ": " + ::gai_strerror(failed));
  }
  std::string why = "no address";
  for (addrinfo* address = found; address; address = address->ai_next) {
    int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      address->ai_protocol);
    if (fd < 0) {
      why = errorText(errno);
      continue;
    }
    int error = 0;
    if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        if (!waitReady(fd, POLLOUT, deadline)) {
          ::close(fd);
          why = "no connection within " + std::to_string(kConnectTimeLimit.count()) + " ms";
          break;
        }
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
      }
    }
    if (error != 0) {
      ::close(fd);
      why = errorText(error);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
    ::freeaddrinfo(found);
    return {};
  }
  ::freeaddrinfo(found);
  return result::fail(why);
}

result::Result<std::string> StatusClient::exchange() {
  std::string request = frame::requestHeader(kStatusRequest, ++seq_, 0);
  auto deadline = Clock::now() + kReplyTimeLimit;
  auto late = [] {
    return result::fail("no reply within " + std::to_string(kReplyTimeLimit.count()) + " ms");
  };
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t count = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (count >= 0) {
      sent += static_cast<std::size_t>(count);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitReady(fd_, POLLOUT, deadline)) return late();
    } else if (errno != EINTR) {
      return result::fail("cannot send the request: " + errorText(errno));
    }
  }
  std::string bytes;
  for (;;) {
    // Bytes before a frame's start are dropped as they come, but for a last byte that may begin
    // one: what the client holds is bounded by the reply's size limit.
    if (std::size_t start = bytes.find(kFrameStart); start != bytes.npos) {
      bytes.erase(0, start);
    } else if (!bytes.empty()) {
      bytes.erase(0, bytes.back() == kFrameStart[0] ? bytes.size() - 1 : bytes.size());
    }
    auto scan = frame::scanReply(bytes, kMaxReplyBytes);
    if (scan.kind == frame::Scan::Kind::kFrame) return std::move(scan.text);
    if (scan.kind == frame::Scan::Kind::kBad) return result::fail(std::move(scan.text));
    if (!waitReady(fd_, POLLIN, deadline)) return late();
    char chunk[kReceiveChunk];
    ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
    if (count == 0) {
      return result::fail(bytes.empty() ? "connection closed without a reply"
                                        : "connection closed inside the reply");
    }
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return result::fail("cannot receive the reply: " + errorText(errno));
    }
    bytes.append(chunk, static_cast<std::size_t>(count));
  }
}

result::Result<nlohmann::json> StatusClient::poll() {
  if (fd_ < 0) {
    if (auto connected = connect(); !connected) return result::fail(shortReason(connected.error()));
  }
  auto text = exchange();
  // A failed exchange may leave the rest of a reply on its way: the next poll starts afresh.
  if (!text) {
    close();
    return result::fail(shortReason(text.error()));
  }
  return replyObject(*text);
}

}  // namespace robot
