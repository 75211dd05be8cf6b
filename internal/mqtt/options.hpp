// The fleet bridge's options: the broker's URL (--mqtt), its CA certificate (--mqtt-ca), the
// credentials file (--mqtt-credentials) and the robot id (--robot-id).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result/result.hpp"

namespace mqtt {

/// The broker's port for plain MQTT, and for MQTT over TLS.
inline constexpr int kPort = 1883;
inline constexpr int kTlsPort = 8883;

/// Where the broker is: mqtt://host[:1883] or mqtts://host[:8883].
struct BrokerUrl {
  std::string host;
  int port = kPort;
  bool tls = false;
};

/// The URL's parts, or why it is not one the bridge can use.
result::Result<BrokerUrl> parseUrl(std::string_view url);

/// Whether name can be the robot id: one MQTT topic level, not empty, no '/', '+' or '#'.
result::Result<void> checkRobotId(std::string_view name);

struct Credentials {
  std::string user;
  std::string password;
};

/// The user (first line) and password (second line) of file, which only its owner may read or
/// write (mode 0600 or stricter).
result::Result<Credentials> readCredentials(const std::filesystem::path& file);

struct Options {
  BrokerUrl broker;
  /// The CA certificate file for mqtts://.
  std::optional<std::filesystem::path> caFile;
  std::optional<Credentials> credentials;
  std::string robotId;
  /// Where the last acknowledged seq is kept.
  std::filesystem::path stateDir;
};

/// The options of the service's flags; fails with one line saying which flag is wrong.
result::Result<Options> configure(std::string_view url, std::optional<std::string> caFile,
                                  std::optional<std::string> robotId,
                                  std::optional<std::string> credentialsFile);

}  // namespace mqtt
