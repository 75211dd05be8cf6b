// The connection loop: reads one client's requests, has the route table answer them, writes the
// replies. It works on any synchronous stream: a TCP socket in the server, an in-memory stream in
// the request-path fuzz target.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "my_server/server.hpp"

namespace my_server {

/// Largest request body read: larger ones are answered 413.
inline constexpr std::uint64_t kMaxBody = 64ull << 20;
/// Largest request header block read: larger ones are answered 431.
inline constexpr std::uint32_t kMaxHeader = 1u << 20;

/// The reply to a request that could not be read as one, or none when the client just went away.
std::optional<Response> readFailureReply(const boost::beast::error_code& ec);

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

/// Serves the requests read from stream until the client closes the connection, asks to close
/// it, or it fails; request.clientAddress names the client. Exceptions of the handlers or the
/// stream reach the caller.
template <class SyncStream>
void serveConnection(SyncStream& stream, Request& request, const Muxer& mux) {
  namespace beast = boost::beast;
  beast::error_code ec;
  beast::flat_buffer buffer;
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
    http::read_header(stream, buffer, parser, ec);
    if (!ec) {
      // The guards decide on the head: a refused request's body is never read, and the
      // connection closes after the refusal.
      request.message = parser.get();
      if (auto refused = mux.refuse(request)) {
        finish(*refused, request.message, false);
        refused->keep_alive(false);
        send(*refused, request.message.method() == http::verb::head);
        return;
      }
    }
    if (!ec && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      boost::asio::write(
          stream, boost::asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
    }
    if (!ec) http::read(stream, buffer, parser, ec);
    if (ec) {
      if (auto response = readFailureReply(ec)) {
        response->version(11);
        response->keep_alive(false);
        response->prepare_payload();
        send(*response, false);
      }
      return;
    }
    request.message = parser.release();
    auto [response, body] = mux.route(request);
    finish(response, request.message, bool(body));
    send(response, request.message.method() == http::verb::head || body);
    if (!ec && body) {
      StreamWriter writer(stream);
      body(writer);
      return;
    }
    if (ec || !response.keep_alive()) return;
  }
}

}  // namespace my_server
