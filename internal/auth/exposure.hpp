// The warning a service gives at its start when whoever reaches it on the network may run tasks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "my_server/server.hpp"

namespace auth {

/// Whether address, numeric as --listen takes it, reaches this machine alone: 127.0.0.0/8, ::1,
/// or an IPv4-mapped 127.x.y.z.
bool isLoopback(std::string_view address);

/// The log entry of a service that listens on listen (none given: every address, port) without
/// a token: whoever reaches one of its addresses beyond loopback can start tasks, which run code
/// here, and how to stop that. None when it has a token or listens on loopback alone.
std::optional<std::string> exposureWarning(const std::vector<my_server::ListenAddress>& listen,
                                           unsigned short port, bool hasToken);

}  // namespace auth
