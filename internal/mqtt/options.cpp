/*
 * Turns the texts of the bridge's flags into Options, or into one failure line that names the
 * flag. configure drives the work and stops at the first failure, in the order URL, CA file, robot
 * id, credentials. The credentials file is thus read only once the other flags have passed, while
 * the CA file's path is just stored. stateDir is left empty here.
 */
#include "mqtt/options.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "mqtt/acked_seq.hpp"
#include "netaddr/host_port.hpp"
#include "secretfile/secret_file.hpp"

namespace mqtt {
namespace {

/// The URL schemes of plain MQTT and MQTT over TLS.
constexpr std::string_view kPlainScheme = "mqtt://";
constexpr std::string_view kTlsScheme = "mqtts://";

}  // namespace

result::Result<BrokerUrl> parseUrl(std::string_view url) {
  BrokerUrl broker;
  std::string_view rest;
  if (url.starts_with(kPlainScheme)) {
    rest = url.substr(kPlainScheme.size());
  } else if (url.starts_with(kTlsScheme)) {
    rest = url.substr(kTlsScheme.size());
    broker.tls = true;
    broker.port = kTlsPort;
  } else {
    return result::fail("--mqtt: not mqtt://host[:port] or mqtts://host[:port]: " +
                        std::string(url));
  }
  if (rest.ends_with("/")) rest.remove_suffix(1);
  auto split = netaddr::splitHostPort(rest);
  if (!split) return result::fail("--mqtt: no host name in " + std::string(url));
  if (split->port) {
    auto port = netaddr::parsePort(*split->port);
    // The port in the digits it is written with, no leading zeros.
    if (!port || std::to_string(*port) != *split->port) {
      return result::fail("--mqtt: bad port in " + std::string(url));
    }
    broker.port = *port;
  }
  if (split->host.find_first_of("/@?# ") != std::string::npos) {
    return result::fail("--mqtt: no host name in " + std::string(url));
  }
  broker.host = std::move(split->host);
  return broker;
}

result::Result<void> checkRobotId(std::string_view name) {
  if (name.empty()) return result::fail("--robot-id: empty");
  // In MQTT '/' parts the topic levels and '+' and '#' are wildcards, which a topic published to
  // may not hold.
  if (name.find_first_of("/+#") != std::string_view::npos) {
    return result::fail("--robot-id: must be one MQTT topic level, without '/', '+' or '#': " +
                        std::string(name));
  }
  if (name.find('\0') != std::string_view::npos) return result::fail("--robot-id: holds a NUL");
  return {};
}

result::Result<Credentials> readCredentials(const std::filesystem::path& file) {
  auto lines = secretfile::readLines(file);
  if (!lines) return result::fail("--mqtt-credentials: " + lines.error());
  Credentials credentials;
  if (!lines->empty()) credentials.user = (*lines)[0];
  if (lines->size() > 1) credentials.password = (*lines)[1];
  // An empty file and a blank first line both end here; a missing second line just leaves the
  // password empty.
  if (credentials.user.empty()) {
    return result::fail("--mqtt-credentials: no user on the first line of " + file.string());
  }
  return credentials;
}

result::Result<Options> configure(std::string_view url, std::optional<std::string> caFile,
                                  std::optional<std::string> robotId,
                                  std::optional<std::string> credentialsFile) {
  Options options;
  auto broker = parseUrl(url);
  if (!broker) return result::fail(broker.error());
  options.broker = *broker;
  if (caFile && !options.broker.tls) return result::fail("--mqtt-ca: only with mqtts://");
  if (options.broker.tls && !caFile) return result::fail("--mqtt: mqtts:// needs --mqtt-ca FILE");
  // After the two checks above, a CA file is given exactly when the broker uses TLS.
  if (caFile) options.caFile = *caFile;
  if (!robotId) {
    // gethostname need not terminate a name it cuts short: with one byte held back from it, the
    // zeroed array still ends in a NUL.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
      return result::fail(std::string("--robot-id: gethostname: ") + std::strerror(errno));
    }
    robotId = name;
  }
  if (auto valid = checkRobotId(*robotId); !valid) return result::fail(valid.error());
  options.robotId = *robotId;
  if (credentialsFile) {
    auto credentials = readCredentials(*credentialsFile);
    if (!credentials) return result::fail(credentials.error());
    options.credentials = std::move(*credentials);
  }
  return options;
}

}  // namespace mqtt
