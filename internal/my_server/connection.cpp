#include "my_server/connection.hpp"

#include <ctime>
#include <exception>

#include "servicelog/servicelog.hpp"

namespace my_server {
namespace {

/// Room for an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") and more.
constexpr std::size_t kHttpDateRoom = 40;
/// What the closing read drops at a time.
constexpr std::size_t kDropChunk = 16 * 1024;

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[kHttpDateRoom];
  std::size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, length);
}

/// Closes the sending half of a connection the service ends, then reads and drops what the client
/// still sends until it closes too, at most for the linger time and the largest request's worth
/// of bytes: a client that sends its whole body before reading (an upload refused on its head)
/// gets its reply instead of the reset that closing on unread bytes would send.
void closeGracefully(tcp::socket& socket, Pace& pace) {
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  pace.closing(Pace::Clock::now());
  PacedReads<tcp::socket> reads(socket, pace);
  char dropped[kDropChunk];
  for (std::uint64_t total = 0; total < kMaxBody + kMaxHeader;) {
    total += reads.read_some(net::buffer(dropped), ec);
    if (ec) return;
  }
}

/// Counts a connection among the served ones for as long as it is.
class Served {
 public:
  Served() { servedConnections().fetch_add(1); }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  ~Served() { servedConnections().fetch_sub(1); }
};

}  // namespace

std::atomic<std::size_t>& servedConnections() {
  static std::atomic<std::size_t> count = 0;
  return count;
}

std::string endpointAddress(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

/// The reply to a request that could not be read as one, or none when the client just went away:
/// it closed the connection (or its sending half) between requests or in the middle of one.
std::optional<Response> readFailureReply(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
      ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return std::nullopt;
  }
  if (ec == http::error::body_limit) {
    return plainTextError(http::status::payload_too_large, "request body too large");
  }
  if (ec == http::error::header_limit) {
    return plainTextError(http::status::request_header_fields_too_large,
                          "request header fields too large");
  }
  return plainTextError(http::status::bad_request, "bad request: " + ec.message());
}

void finish(Response& response, const http::request<http::string_body>& request, bool streamed) {
  response.version(request.version());
  response.keep_alive(request.keep_alive() && !streamed);
  if (!response.body().empty() && response.find(http::field::content_type) == response.end()) {
    response.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  response.set(http::field::date, httpDate());
  if (!streamed) response.prepare_payload();
}

void serveSocket(tcp::socket socket, const Muxer& mux, const Timeouts& timeouts) {
  Served served;
  beast::error_code ec;
  Request request;
  request.clientAddress = endpointAddress(socket.remote_endpoint(ec));
  request.serverAddress = endpointAddress(socket.local_endpoint(ec));
  Pace pace(timeouts, Pace::Clock::now());
  ConnectionEnd end = ConnectionEnd::kClientLeft;
  try {
    end = serveConnection(socket, request, mux, pace);
  } catch (const std::exception& e) {
    servicelog::write({"dorvane connection from", request.clientAddress, "failed:", e.what()});
  }
  if (end == ConnectionEnd::kServiceClosed) {
    closeGracefully(socket, pace);
  } else {
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }
  socket.close(ec);
}

}  // namespace my_server
