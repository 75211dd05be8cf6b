/*
 * Cuts an address into host and port text, joins the two again, and turns port text into a number;
 * splitting leaves the port unchecked until parsePort.
 */
#include "netaddr/host_port.hpp"

#include <charconv>
#include <limits>

namespace netaddr {

result::Result<HostPort> splitHostPort(std::string_view text) {
  HostPort split;
  std::string_view host = text;
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return result::fail("unclosed [ in the host");
    // For "[::1]:80" close is 4, so three characters from index 1 give "::1".
    host = text.substr(1, close - 1);
    split.bracketed = true;
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return result::fail("text after the host");
      split.port = std::string(after.substr(1));
    }
  } else if (std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    split.port = std::string(text.substr(colon + 1));
  }
  // Reached from both branches, so "", ":80" and "[]:80" all fail here.
  if (host.empty()) return result::fail("no host");
  split.host = std::string(host);
  return split;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  bool bracket = host.find(':') != std::string_view::npos;
  std::string text;
  // The 3 leaves room for two brackets and the colon.
  text.reserve(host.size() + port.size() + 3);
  if (bracket) text += '[';
  text += host;
  if (bracket) text += ']';
  text += ':';
  text += port;
  return text;
}

result::Result<std::uint16_t> parsePort(std::string_view text) {
  unsigned port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first non-digit, so end catches "80x"; "70000" parses and fails the
  // upper bound.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || port == 0 ||
      port > std::numeric_limits<std::uint16_t>::max()) {
    return result::fail("the port must be a number from 1 to 65535");
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace netaddr
