// The service's request path on any bytes a client may send: the connection loop (HTTP parsing
// with the service's limits, 100-continue, keep-alive, error replies), the route table and, for
// every request a handler gets, the request dump and the run request decoder, and before them the
// browser guard on every request head. The handlers stop short of starting tasks and writing files.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/browser_guard.hpp"
#include "fuzz/check.hpp"
#include "my_server/connection.hpp"
#include "my_server/log.hpp"
#include "my_server/query.hpp"
#include "my_server/router.hpp"
#include "my_server/run.hpp"
#include "my_server/state.hpp"
#include "sollet/runner.hpp"

namespace {

namespace net = boost::asio;
using boost::beast::error_code;

/// A connection whose client sends input and then closes its side; reads take at most chunk
/// bytes, so that requests arrive split at many places. What the service writes is kept.
class ScriptedConnection {
 public:
  ScriptedConnection(std::string_view input, std::size_t chunk) : input_(input), chunk_(chunk) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    if (input_.empty()) {
      ec = net::error::eof;
      return 0;
    }
    std::size_t n =
        net::buffer_copy(buffers, net::buffer(input_.data(), std::min(chunk_, input_.size())));
    input_.remove_prefix(n);
    return n;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    ec = {};
    std::size_t n = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::const_buffer buffer = *it;
      output.append(static_cast<const char*>(buffer.data()), buffer.size());
      n += buffer.size();
    }
    return n;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    return write_some(buffers, ec);
  }

  std::string output;

 private:
  std::string_view input_;
  std::size_t chunk_;
};

/// Every handler logs the dump first; it must show the whole body the handler then reads.
void dump(const my_server::Request& request) {
  std::string text = my_server::dumpRequest(request);
  FUZZ_CHECK(text.starts_with("----=>--=>--=>----\nClient " + request.clientAddress + "\n\n"));
  FUZZ_CHECK(text.ends_with("\n----<=--<=--<=----"));
  FUZZ_CHECK(text.find(request.message.body()) != std::string::npos);
}

const my_server::Muxer& routes() {
  using namespace my_server;
  static State state;  // the initial Runner: no task, never started
  static Muxer mux = [] {
    Muxer m;
    // A refusal is a bounded 403 in printable ASCII, whatever Origin, Host and Sec-Fetch-* hold.
    auto names = std::make_shared<auth::HostNames>(std::vector<std::string>{"robot"});
    m.addGuard([guard = auth::browserGuard(names, {"/", "/app.js"})](const Request& r) {
      auto refused = guard(r);
      if (refused) {
        FUZZ_CHECK(refused->result() == http::status::forbidden);
        FUZZ_CHECK(refused->body().size() < 1000);
        FUZZ_CHECK(std::all_of(refused->body().begin(), refused->body().end(),
                               [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7f); }));
      }
      return refused;
    });
    m.handle("/queryTaskStatus", [](const Request& r) { return handler_queryStatus(state, r); });
    m.handle("/queryStatus", [](const Request& r) { return handler_queryStatus(state, r); });
    m.handle("/runTask", [](const Request& r) {
      dump(r);
      auto run = decodeRunRequest(r.message.body());
      if (!run) return untypedErrorReply(http::status::bad_request, "Invalid input");
      sollet::runConfiguration(run->Args);  // what starting the task would pass on
      return untypedErrorReply(http::status::bad_request, "File does not exist");
    });
    for (const char* path : {"/cancelTask-async", "/pause", "/continue", "/runTaskJson"}) {
      m.handle(path, [](const Request& r) {
        dump(r);
        return successReply();
      });
    }
    return m;
  }();
  return mux;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The read size follows from the input's length, so that the seeds stay plain requests.
  ScriptedConnection connection(input, size % 5 == 0 ? size + 1 : 1 + size % 61);
  my_server::Request request;
  request.clientAddress = "127.0.0.1:4242";
  my_server::Pace pace({}, my_server::Pace::Clock::now());
  auto end = my_server::serveConnection(connection, request, routes(), pace);
  // Something that was read as a request, or failed to be one, was answered.
  if (!connection.output.empty()) FUZZ_CHECK(connection.output.starts_with("HTTP/1."));
  // The service ends a connection only after a reply, and input that is all there is never late.
  if (end == my_server::ConnectionEnd::kServiceClosed) FUZZ_CHECK(!connection.output.empty());
  FUZZ_CHECK(end != my_server::ConnectionEnd::kOverdue);
  return 0;
}
