/*
 * Builds the CLI11 parser whose options write into Flags, then derives from the filled Flags the
 * settings that the bridge and the server take. parseFlags has to run first; most options bind
 * straight to a field, and those whose value needs converting or reading go through a callback.
 * The checks run during the parse, so a bad value ends in one line on stderr and an exit status.
 * The rule that ties the bridge flags together spans several options and is left to
 * bridgeOptionsOf.
 */
#include "dorvane/flags.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>

#include "auth/auth.hpp"
#include "auth/browser_guard.hpp"

namespace dorvane {
namespace {

/// How a flag's help ends, naming its default.
std::string byDefault(std::size_t value) { return " (default " + std::to_string(value) + ")"; }

/// The command line's flags, each with its help and its check.
void defineFlags(CLI::App& app, Flags& flags) {
  // A CLI11 check accepts by returning an empty string and refuses by returning the error's text,
  // so the word "empty" here is the message for --state-dir "". Without the flag the optional
  // stays unset, which is what makes stateDirOf fall back to the default directory.
  app.add_option("--state-dir", flags.stateDir,
                 "Directory of the task history (default: /var/lib/dorvane when writable, else "
                 "$XDG_STATE_HOME/dorvane, else ~/.local/state/dorvane)")
      ->type_name("DIR")
      ->check([](const std::string& dir) { return dir.empty() ? "empty" : ""; });
  app.add_option("--keep-tasks", flags.keepTasks,
                 "Newest tasks the history keeps" + byDefault(history::Options{}.keepTasks))
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1'000'000'000}));
  // Goes through a callback because the field is a chrono duration: 20 becomes seconds(20).
  // Without the flag the callback does not run and the default in Flags stands. Unlike the
  // connection timeouts, 0 is accepted.
  app.add_option_function<unsigned>(
         "--stop-timeout",
         [&flags](unsigned seconds) { flags.stopTimeout = std::chrono::seconds(seconds); },
         "Seconds a stop (SIGTERM, SIGINT) gives the canceled task to end before its processes "
         "are killed" +
             byDefault(my_server::kDefaultStopTimeout.count()))
      ->type_name("SECONDS")
      ->check(CLI::Range(0u, 3600u));
  app.add_option("--max-checks", flags.maxChecks,
                 "Task checks and catalogue runs at once; more wait briefly, then get 503" +
                     byDefault(sollet::kDefaultModeRunsAtOnce))
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, std::size_t{64}));
  // Each --listen takes one value and TakeAll gathers the repeats in command-line order, so two
  // flags give two entries. The order matters: chooseSelfAddress takes the first entry as the
  // address /runTaskJson calls.
  app.add_option_function<std::vector<std::string>>(
         "--listen",
         [&flags](const std::vector<std::string>& values) {
           // The result is dereferenced untested because CLI11 runs the check below on the values
           // before it calls this; dropping that check would break the assumption.
           for (const auto& value : values)
             flags.listen.push_back(*my_server::parseListenAddress(value));
         },
         "Address and port to listen on, [ADDR]:PORT for IPv6; may be given more than once "
         "(default: every local address, port 56790)")
      ->type_name("ADDR:PORT")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check([](const std::string& value) {
        auto parsed = my_server::parseListenAddress(value);
        return parsed ? std::string() : parsed.error();
      });
  // The file is read during the parse, so one that readTokenFile refuses stops the start. Flags
  // keeps the token itself, not the path.
  app.add_option_function<std::string>(
         "--token-file",
         [&flags](const std::string& path) {
           auto token = auth::readTokenFile(path, ::geteuid());
           // A ValidationError is a CLI::ParseError, so it reaches the catch in parseFlags and is
           // reported like any other bad flag.
           if (!token) throw CLI::ValidationError("--token-file", token.error());
           flags.token = *token;
         },
         "File holding the token every client must send as \"Authorization: Bearer <token>\" "
         "(the web view's own files excepted); it must be owned by the service's user, mode 0600")
      ->type_name("FILE");
  // The check uses the normal form only to accept or refuse; allowHosts keeps the name as it was
  // typed.
  app.add_option("--allow-host", flags.allowHosts,
                 "A name a browser may reach the service by (a DNS name of the robot, the name a "
                 "TLS front serves); may be given more than once. Without it a browser's request "
                 "must name an IP address, localhost or the machine's own name")
      ->type_name("NAME")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check([](const std::string& name) {
        auto normal = auth::normalHostName(name);
        return normal ? std::string() : normal.error();
      });
  app.add_option("--lock-file", flags.lockFile,
                 "The task lock (default: /run/dorvane/dorvane-task.lock for root, else "
                 "/tmp/dorvane-task.lock); a place others may write in lets them block every task")
      ->type_name("FILE")
      ->check([](const std::string& path) { return path.empty() ? "empty" : ""; });
  app.add_option("--examples-dir", flags.examplesDir,
                 "Directory of the example task files clients may open (default " +
                     std::string(DORVANE_EXAMPLES_DIR) + ")")
      ->type_name("DIR")
      ->check([](const std::string& dir) { return dir.empty() ? "empty" : ""; });
  app.add_option("--robot-sim-dir", flags.robotSimDir,
                 "Directory of robot_sim.py, the simulated robot dry runs drive (default " +
                     std::string(DORVANE_ROBOT_SIM_DIR) + ")")
      ->type_name("DIR")
      ->check([](const std::string& dir) { return dir.empty() ? "empty" : ""; });
  // The bridge flags have no checks here: bridgeOptionsOf hands them together to mqtt::configure
  // once the parse is done.
  app.add_option("--mqtt", flags.mqtt,
                 "Bridge to the MQTT broker at mqtt://host[:1883] or mqtts://host[:8883]")
      ->type_name("URL");
  app.add_option("--mqtt-ca", flags.mqttCa, "CA certificate of an mqtts:// broker")
      ->type_name("FILE");
  app.add_option("--robot-id", flags.robotId,
                 "Name of this robot in the topics (default: the host name)")
      ->type_name("NAME");
  app.add_option("--mqtt-credentials", flags.mqttCredentials,
                 "User (first line) and password (second line) for the broker; mode 0600")
      ->type_name("FILE");
  app.add_option("--header-timeout", flags.headerTimeout,
                 "Seconds a client has to send a whole request head, from its connection's start "
                 "or its first byte; a body may be silent as long, and must then keep up " +
                     std::to_string(my_server::Timeouts{}.bodyBytesPerSecond / 1024) +
                     " KiB/s on average" + byDefault(my_server::kDefaultHeaderTimeout.count()))
      ->type_name("SECONDS")
      ->check(CLI::Range(1u, 3600u));
  app.add_option("--idle-timeout", flags.idleTimeout,
                 "Seconds a kept-alive connection may wait for its next request" +
                     byDefault(my_server::kDefaultIdleTimeout.count()))
      ->type_name("SECONDS")
      ->check(CLI::Range(1u, 86400u));
  app.add_option("--max-connections", flags.maxConnections,
                 "Connections served at once; one more is closed unserved" +
                     byDefault(my_server::kDefaultMaxConnections))
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1'000'000}));
  // The option is kept in a variable so that --watch-interval can name it in needs().
  auto* watchRobot = app.add_flag("--watch-robot", flags.watchRobot,
                                  "Ask the robot controller for its status (request " +
                                      std::to_string(robot::kStatusRequest) + " on port " +
                                      std::to_string(robot::kStatusPort) +
                                      ") every --watch-interval, for GET /api/robot");
  // needs() makes an interval without --watch-robot an error instead of a setting without effect.
  // The bounds are cast because CLI::Range compares in the type of its arguments, which should be
  // the option's unsigned.
  app.add_option_function<unsigned>(
         "--watch-interval",
         [&flags](unsigned ms) { flags.watchInterval = std::chrono::milliseconds(ms); },
         "Milliseconds between two status requests of --watch-robot" +
             byDefault(robot::kDefaultWatchInterval.count()))
      ->type_name("MS")
      ->check(CLI::Range(static_cast<unsigned>(robot::kMinWatchInterval.count()),
                         static_cast<unsigned>(robot::kMaxWatchInterval.count())))
      ->needs(watchRobot);
  app.set_version_flag("--version", std::string("dorvane ") + DORVANE_VERSION);
}

}  // namespace

// An empty optional means go on. The caller must test the optional and not the number in it, since
// a status of 0 also ends the program. When a status is returned, flags may be partly filled.
std::optional<int> parseFlags(int argc, char** argv, Flags& flags) {
  CLI::App app{"dorvane: the robot task service, on port 56790.", "dorvane"};
  defineFlags(app, flags);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help and --version, with exit code 0; app.exit prints their text and
    // returns that 0.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::string what = e.what();
    std::replace(what.begin(), what.end(), '\n', ' ');  // One line.
    std::fprintf(stderr, "dorvane: %s\n", what.c_str());
    return kUsageStatus;
  }
  return std::nullopt;
}

// There are three outcomes: a failure, success holding an empty optional when no bridge is wanted,
// and success holding options. Callers therefore test the result first and the optional inside it
// second, as main does.
result::Result<std::optional<mqtt::Options>> bridgeOptionsOf(const Flags& flags) {
  if (!flags.mqtt) {
    // For example, --robot-id alone is refused here, so a forgotten --mqtt does not pass
    // unnoticed.
    if (flags.mqttCa || flags.robotId || flags.mqttCredentials) {
      return result::fail("--mqtt-ca, --robot-id and --mqtt-credentials need --mqtt");
    }
    return std::optional<mqtt::Options>();
  }
  auto configured =
      mqtt::configure(*flags.mqtt, flags.mqttCa, flags.robotId, flags.mqttCredentials);
  if (!configured) return result::fail(configured.error());
  return std::optional(std::move(*configured));
}

// Begins with the defaults of ConnectionLimits, so a limit that has no flag keeps its own value.
my_server::ConnectionLimits connectionLimitsOf(const Flags& flags) {
  my_server::ConnectionLimits limits;
  limits.timeouts.header = std::chrono::seconds(flags.headerTimeout);
  limits.timeouts.idle = std::chrono::seconds(flags.idleTimeout);
  limits.maxConnections = flags.maxConnections;
  return limits;
}

}  // namespace dorvane
