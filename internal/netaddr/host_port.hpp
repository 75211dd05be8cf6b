// Splitting "host[:port]" and "[IPV6]:port" into a host and a port: the listen address and the
// authority of the broker's and the service's URLs are all written this way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result/result.hpp"

namespace netaddr {

/// A host and the port text after it, as written.
struct HostPort {
  std::string host;  ///< Without brackets: "::1".
  /// Whether the host was written in brackets, as an IPv6 address is where its colons could be
  /// taken for the port's.
  bool bracketed = false;
  /// The text after the host's ":" (which may be empty), unchecked: parsePort reads it. None when
  /// there is no ":".
  std::optional<std::string> port;
};

/// Splits "host", "host:port", "[host]" or "[host]:port". Without brackets the last ":" starts the
/// port, so an IPv6 address without them loses its last group to the port: callers that take
/// IPv6 addresses refuse those on top. Fails on an empty host, a "[" without its "]", and text
/// after the "]" that is not ":port".
result::Result<HostPort> splitHostPort(std::string_view text);

/// "host:port", with the host in brackets when it is an IPv6 address ("[::1]:56790"): as a Host
/// header, a URL's authority and a message write it.
std::string joinHostPort(std::string_view host, std::string_view port);

/// The port text is: decimal digits alone (no sign, no blank), from 1 to 65535.
result::Result<std::uint16_t> parsePort(std::string_view text);

}  // namespace netaddr
