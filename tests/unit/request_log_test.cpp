/*
 * Checks the text my_server::dumpRequest logs for a request. Each case pairs a request as the
 * client sends it with the same request as the dump shows it. parse runs the first through
 * Boost.Beast's parser to get a my_server::Request, framed puts the second between the opening and
 * closing lines with the client's address, and the two texts must match byte for byte.
 */
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "my_server/log.hpp"

namespace {

namespace http = boost::beast::http;

/// The request a server reads from raw, from client 127.0.0.1:4242.
my_server::Request parse(std::string_view raw) {
  http::request_parser<http::string_body> parser;
  // Without eager, put returns once the header is complete, so a request with a body would be
  // neither used up nor done below.
  parser.eager(true);
  boost::beast::error_code ec;
  auto used = parser.put(boost::asio::buffer(raw.data(), raw.size()), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(used, raw.size());
  EXPECT_TRUE(parser.is_done());
  // Beast has already joined a chunked body here. The sizes of the chunks sent are gone, and the
  // Transfer-Encoding header is what still tells that there were any.
  return {parser.release(), "127.0.0.1:4242"};
}

std::string framed(std::string_view client, std::string_view wire) {
  return "----=>--=>--=>----\nClient " + std::string(client) + "\n\n" + std::string(wire) +
         "\n----<=--<=--<=----";
}

struct Case {
  const char* name;
  // A C string, so a case cannot hold a NUL byte: the conversion to string_view would end there.
  const char* raw;   ///< As the client sent it.
  const char* wire;  ///< As the dump shows it.
};

class RequestDump : public testing::TestWithParam<Case> {};

TEST_P(RequestDump, ShowsTheRequestAsParsed) {
  EXPECT_EQ(my_server::dumpRequest(parse(GetParam().raw)),
            framed("127.0.0.1:4242", GetParam().wire));
}

// Chunks of 3 and 8 bytes come out as one of 11, in hex b. Where escaping lengthens a chunked body
// the size follows the shown text: ESC and ! are 2 bytes but show as 5 characters. A
// Content-Length stays as sent: 26 counts the raw body, not its longer dump. CRLF and LF pass
// unchanged, while a CR alone is escaped, and the UTF-8 pair c2 9b shows as the one control
// character it encodes.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestDump,
    testing::Values(
        Case{"headers_sorted_and_canonical_host_first",
             "POST /runTask?x=1 HTTP/1.1\r\nx-b: 2\r\nhost: h:1\r\ncontent-TYPE: a/b\r\n"
             "Accept: */*\r\nContent-Length: 4\r\nx-a: 1\r\n\r\nbody",
             "POST /runTask?x=1 HTTP/1.1\r\nHost: h:1\r\nAccept: */*\r\nContent-Length: 4\r\n"
             "Content-Type: a/b\r\nX-A: 1\r\nX-B: 2\r\n\r\nbody"},
        Case{"repeated_header_keeps_its_order",
             "GET /pause HTTP/1.1\r\nHost: h\r\nX-Tag: 2\r\nAccept: a\r\nx-tag: 1\r\n\r\n",
             "GET /pause HTTP/1.1\r\nHost: h\r\nAccept: a\r\nX-Tag: 2\r\nX-Tag: 1\r\n\r\n"},
        Case{"http_1_0_without_host", "PUT /continue HTTP/1.0\r\n\r\n",
             "PUT /continue HTTP/1.0\r\n\r\n"},
        Case{"absolute_target_has_no_host_line", "GET http://h/pause HTTP/1.1\r\nHost: h\r\n\r\n",
             "GET http://h/pause HTTP/1.1\r\n\r\n"},
        Case{"chunked_body_shown_as_one_chunk",
             "POST /runTaskJson HTTP/1.1\r\nHost: h\r\ntransfer-encoding: chunked\r\n"
             "Trailer: X-T\r\n\r\n3\r\nabc\r\n8\r\ndefghijk\r\n0\r\n\r\n",
             "POST /runTaskJson HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
             "Trailer: X-T\r\n\r\nb\r\nabcdefghijk\r\n0\r\n\r\n"},
        Case{"chunked_empty_body",
             "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
             "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        Case{"odd_header_name_kept", "GET / HTTP/1.1\r\nx_my.header: v\r\nHost: h\r\n\r\n",
             "GET / HTTP/1.1\r\nHost: h\r\nX_my.header: v\r\n\r\n"},
        Case{"credentials_redacted_whatever_the_scheme_or_case",
             "POST /pause HTTP/1.1\r\nauthorization: Bearer s3cret\r\nHost: h\r\n"
             "AUTHORIZATION: Basic dTpw\r\n\r\n",
             "POST /pause HTTP/1.1\r\nHost: h\r\nAuthorization: [redacted]\r\n"
             "Authorization: [redacted]\r\n\r\n"},
        // What a client wrote cannot steer the terminal that shows the log; its lines stay lines.
        Case{"body_controls_made_visible_lines_kept",
             "POST /runTaskJson HTTP/1.1\r\nContent-Length: 26\r\n\r\n"
             "{\n \"a\": 1\r\n}\x1b[2J\rtask 1\xc2\x9b\x7f",
             "POST /runTaskJson HTTP/1.1\r\nContent-Length: 26\r\n\r\n"
             "{\n \"a\": 1\r\n}\\x1b[2J\\rtask 1\\u009b\\x7f"},
        Case{"chunk_size_counts_the_body_as_shown",
             "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n\x1b!\r\n0\r\n\r\n",
             "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n\\x1b!\r\n0\r\n\r\n"},
        Case{"header_value_bytes_not_utf8_made_visible",
             "GET /pause HTTP/1.1\r\nX-Name: caf\xe9\r\n\r\n",
             "GET /pause HTTP/1.1\r\nX-Name: caf\\xe9\r\n\r\n"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
