/*
 * Decides whether a service without a token can be reached from beyond this machine, and words the
 * warning that says so. Each listen address is parsed to bytes and tested for loopback; those that
 * fail the test are gathered into the text, and an empty gathering means no warning.
 */
#include "auth/exposure.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "netaddr/host_port.hpp"

namespace auth {

bool isLoopback(std::string_view address) {
  std::string text(address);
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return bytes[0] == 127;
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return false;
  constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped.begin(), kMapped.end(), bytes.begin())) return bytes[12] == 127;
  constexpr std::array<unsigned char, 16> kOne{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kOne;
}

std::optional<std::string> exposureWarning(const std::vector<my_server::ListenAddress>& listen,
                                           unsigned short port, bool hasToken) {
  if (hasToken) return std::nullopt;
  std::string where;
  // An empty list means every address, so where is filled here; the loop then adds nothing and the
  // warning is still given.
  if (listen.empty()) where = "any address of this machine on port " + std::to_string(port);
  for (const auto& address : listen) {
    if (isLoopback(address.address)) continue;
    if (!where.empty()) where += ", ";
    where += netaddr::joinHostPort(address.address, std::to_string(address.port));
  }
  if (where.empty()) return std::nullopt;
  return "dorvane [open to the network] whoever reaches " + where +
         " can start tasks, that is run code on this machine (a task's expressions are Python); "
         "to stop that, start it with --token-file FILE and/or --listen 127.0.0.1:" +
         std::to_string(port);
}

}  // namespace auth
