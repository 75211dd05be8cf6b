// The connection loop: reads one client's requests, has the route table answer them, writes the
// replies, and holds the client to its time limits. It works on any synchronous stream: a TCP
// socket in the server, an in-memory stream in the request-path fuzz target.
#pragma once

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "my_server/boost_names.hpp"
#include "my_server/pace.hpp"
#include "my_server/router.hpp"

namespace my_server {

/// Largest request line, and largest block of header fields, read: larger ones are answered 431.
/// A head is held whole before any guard has seen it, by anyone who can connect, so this is about
/// what a stranger may hold per connection (32 KiB, 128 MiB for the default cap's worth of
/// connections, besides their threads), and the read buffer never grows beyond it.
inline constexpr std::uint32_t kMaxHeader = 32u << 10;

/// The text a Request's clientAddress gives for a peer at endpoint: "address:port", an IPv4
/// address mapped into IPv6 as IPv4, "[address]:port" for IPv6.
std::string endpointAddress(const boost::asio::ip::tcp::endpoint& endpoint);

/// The reply to a request that could not be read as one, or none when the client just went away.
std::optional<Response> readFailureReply(const boost::beast::error_code& ec);

/// Serves the requests of a connection just accepted on socket with serveConnection, within
/// timeouts, and closes it. Never throws.
void serveSocket(tcp::socket socket, const Muxer& mux, const Timeouts& timeouts);

/// Completes a handler's reply for the request it answers: version, keep-alive, content type,
/// date, and the length unless the body is streamed (then the connection closes after it).
void finish(Response& response, const http::request<http::string_body>& request, bool streamed);

/// Writes a streamed body straight to the connection's stream.
template <class SyncStream>
class StreamWriter final : public BodyWriter {
 public:
  explicit StreamWriter(SyncStream& stream) : stream_(stream) {
    if constexpr (requires { stream.native_handle(); }) socket_ = stream.native_handle();
  }

  bool write(std::string_view text) override {
    if (stopped_) return false;
    boost::beast::error_code ec;
    boost::asio::write(stream_, boost::asio::buffer(text), ec);
    return !ec;
  }

  /// Shuts the socket down, which makes a write blocked on a client that reads nothing return.
  void stop() override {
    stopped_ = true;
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
  }

 private:
  SyncStream& stream_;
  int socket_ = -1;
  std::atomic<bool> stopped_ = false;
};

/// The connections served now, each by its thread (serveSocket counts its own from start to end).
std::atomic<std::size_t>& servedConnections();

/// How long a read looks for input before it sleeps, when its connection is the only one served.
/// Putting a thread to sleep and waking it again costs the kernel more than a status query costs
/// the service (on two cores, a client polling on one connection got half the replies a second),
/// so a lone client that asks again at once finds its thread still running. At most this long
/// per request, and never while another connection could want the processor.
inline constexpr std::chrono::microseconds kSpinBeforeSleep{50};

/// The reads of a connection as its pace allows them: each waits for the client no longer than
/// the pace's deadline (then it fails with timed_out) and tells the pace what arrived. A stream
/// without a descriptor to wait on (in memory) is read as it is.
template <class SyncStream>
class PacedReads {
 public:
  PacedReads(SyncStream& stream, Pace& pace) : stream_(stream), pace_(pace) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::beast::error_code& ec) {
    if (!awaitInput(ec)) return 0;
    std::size_t n = stream_.read_some(buffers, ec);
    pace_.received(Pace::Clock::now(), n);
    return n;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  /// Waits until the stream has input (or its end) to read, at most until the deadline. A
  /// blocking read cannot be given a time limit: the socket's receive timeout only makes Asio
  /// wait again.
  bool awaitInput(boost::beast::error_code& ec) {
    if constexpr (requires { stream_.native_handle(); }) {
      for (;;) {
        int wait = -1;
        if (auto deadline = pace_.deadline()) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Pace::Clock::now());
          if (left.count() <= 0) {
            ec = boost::asio::error::timed_out;
            return false;
          }
          wait = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
        }
        pollfd input{stream_.native_handle(), POLLIN, 0};
        if (spunForInput(input)) return true;
        int ready = ::poll(&input, 1, wait);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) {
          ec.assign(errno, boost::system::system_category());
          return false;
        }
      }
    }
    return true;
  }

  /// Whether input arrived within kSpinBeforeSleep, looked for while this connection is the only
  /// one served.
  static bool spunForInput(pollfd& input) {
    auto until = Pace::Clock::now() + kSpinBeforeSleep;
    while (servedConnections().load(std::memory_order_relaxed) == 1 && Pace::Clock::now() < until) {
      if (::poll(&input, 1, 0) > 0) return true;
      // The client may be waiting for this very processor.
      ::sched_yield();
    }
    return false;
  }

  SyncStream& stream_;
  Pace& pace_;
};

/// How a connection's loop ended, which decides how it is closed.
enum class ConnectionEnd {
  kClientLeft,     ///< the client closed or went away: nothing more comes
  kServiceClosed,  ///< the service's last reply went out; the client may still be sending
  kOverdue,        ///< the client missed its time limit
};

/// Serves the requests read from stream until the client closes the connection, asks to close
/// it, misses a deadline of pace, or the connection fails; request.clientAddress names the
/// client. Exceptions of the handlers or the stream reach the caller.
template <class SyncStream>
ConnectionEnd serveConnection(SyncStream& stream, Request& request, const Muxer& mux, Pace& pace) {
  namespace beast = boost::beast;
  beast::error_code ec;
  // Never more than a head: a body goes on into the request as it is read.
  beast::flat_buffer buffer(kMaxHeader);
  PacedReads<SyncStream> reads(stream, pace);
  auto send = [&](Response& response, bool headOnly) {
    http::response_serializer<http::string_body> serializer{response};
    if (headOnly) {
      http::write_header(stream, serializer, ec);
    } else {
      http::write(stream, serializer, ec);
    }
  };
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeader);
    parser.body_limit(kMaxBody);
    http::read_header(reads, buffer, parser, ec);
    if (!ec) {
      // The guards decide on the head: a refused request's body is never read, and the
      // connection closes after the refusal.
      pace.serving();
      request.message = parser.get();
      if (auto refused = mux.refuse(request)) {
        finish(*refused, request.message, false);
        refused->keep_alive(false);
        send(*refused, request.message.method() == http::verb::head);
        return ec ? ConnectionEnd::kClientLeft : ConnectionEnd::kServiceClosed;
      }
    }
    if (!ec && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      boost::asio::write(
          stream, boost::asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
    }
    if (!ec) {
      pace.readingBody(Pace::Clock::now());
      http::read(reads, buffer, parser, ec);
    }
    if (ec) {
      if (ec == boost::asio::error::timed_out) return ConnectionEnd::kOverdue;
      auto response = readFailureReply(ec);
      if (!response) return ConnectionEnd::kClientLeft;
      pace.serving();
      response->version(kHttp11);
      response->keep_alive(false);
      response->prepare_payload();
      send(*response, false);
      return ec ? ConnectionEnd::kClientLeft : ConnectionEnd::kServiceClosed;
    }
    pace.serving();
    request.message = parser.release();
    auto [response, body] = mux.route(request);
    finish(response, request.message, bool(body));
    send(response, request.message.method() == http::verb::head || body);
    if (!ec && body) {
      StreamWriter writer(stream);
      body(writer);
      return ConnectionEnd::kServiceClosed;
    }
    if (ec) return ConnectionEnd::kClientLeft;
    if (!response.keep_alive()) return ConnectionEnd::kServiceClosed;
    pace.awaitingRequest(Pace::Clock::now(), buffer.size() > 0);
  }
}

}  // namespace my_server
