// The listeners: the service's port or the addresses it is given, each connection accepted served
// on a thread of its own, under the cap on connections open at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "my_server/pace.hpp"
#include "my_server/router.hpp"
#include "result/result.hpp"

namespace my_server {

/// The service's port, on all local addresses.
inline constexpr unsigned short kPort = 56790;

/// The default of ConnectionLimits::maxConnections (--max-connections).
inline constexpr std::size_t kDefaultMaxConnections = 4096;

/// How many clients the service holds at once, and how long each may take.
struct ConnectionLimits {
  Timeouts timeouts;
  /// Connections served at once; one more is closed as soon as it is accepted, unserved. Lowered
  /// at the start when the open-file limit leaves too few descriptors for this many.
  std::size_t maxConnections = kDefaultMaxConnections;
};

/// Serves mux on port, one thread per connection. Returns only when it cannot listen or accept any
/// more: what failed.
result::Error listenAndServe(unsigned short port, const Muxer& mux,
                             const ConnectionLimits& limits = {});

/// One local address and port to listen on.
struct ListenAddress {
  std::string address;  ///< An IPv4 or IPv6 address, without brackets ("::1").
  unsigned short port = 0;
};

/// Reads "ADDR:PORT", "[IPV6-ADDR]:PORT" for IPv6: a numeric address and a port from 1 to 65535.
result::Result<ListenAddress> parseListenAddress(std::string_view text);

/// Serves mux on each of addresses, one thread per connection, limits holding for all of them
/// together. Every address is bound before any is served; returns only when one cannot be
/// listened on or accept any more: what failed.
result::Error listenAndServe(const std::vector<ListenAddress>& addresses, const Muxer& mux,
                             const ConnectionLimits& limits = {});

}  // namespace my_server
