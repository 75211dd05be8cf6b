// The service's command line: its flags, their defaults, help and checks, read into Flags.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "history/history.hpp"
#include "mqtt/options.hpp"
#include "my_server/pace.hpp"
#include "my_server/server.hpp"
#include "my_server/stop.hpp"
#include "result/result.hpp"
#include "robot/watcher.hpp"
#include "sollet/launcher_modes.hpp"

namespace dorvane {

/// What the command line asks for; with no flags, the service as it always was, plus a history
/// in the default state directory.
struct Flags {
  std::optional<std::string> stateDir;
  std::size_t keepTasks = history::Options{}.keepTasks;
  /// Check and describe runs of the launcher at once (/api/validate, /api/blockTypes, checked
  /// submissions).
  std::size_t maxChecks = sollet::kDefaultModeRunsAtOnce;
  /// How long a stop (SIGTERM, SIGINT) waits for the canceled task before killing it.
  std::chrono::seconds stopTimeout = my_server::kDefaultStopTimeout;
  /// Where to listen; none: every local address, port kPort.
  std::vector<my_server::ListenAddress> listen;
  /// The token every route but the web view's files asks for, read from --token-file.
  std::optional<std::string> token;
  /// Names besides the machine's own that a browser may call the service by (--allow-host).
  std::vector<std::string> allowHosts;
  std::optional<std::string> lockFile;
  /// The fleet bridge: broker URL, its CA file, the robot's name, the user and password file.
  std::optional<std::string> mqtt, mqttCa, robotId, mqttCredentials;
  /// Connections: seconds for a request head and for an idle kept-alive connection, and how many
  /// are served at once.
  unsigned headerTimeout = my_server::kDefaultHeaderTimeout.count();
  unsigned idleTimeout = my_server::kDefaultIdleTimeout.count();
  std::size_t maxConnections = my_server::kDefaultMaxConnections;
  /// The example task files GET /api/examples lists: where the package installs them.
  std::string examplesDir = DORVANE_EXAMPLES_DIR;
  /// The directory holding robot_sim.py, the simulator dry runs drive.
  std::string robotSimDir = DORVANE_ROBOT_SIM_DIR;
  /// Whether the robot watcher asks the controller for its status, and how often.
  bool watchRobot = false;
  std::chrono::milliseconds watchInterval = robot::kDefaultWatchInterval;
};

/// The exit status after a bad command line.
inline constexpr int kUsageStatus = 2;

/// Reads the command line into flags; an exit status when the service must not start
/// (kUsageStatus, or 0 after --help or --version), having said why.
std::optional<int> parseFlags(int argc, char** argv, Flags& flags);

/// The fleet bridge's options when --mqtt asks for one; fails on bad bridge flags.
result::Result<std::optional<mqtt::Options>> bridgeOptionsOf(const Flags& flags);

/// The connection limits the flags set.
my_server::ConnectionLimits connectionLimitsOf(const Flags& flags);

}  // namespace dorvane
