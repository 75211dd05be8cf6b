// dorvane: the task service. Listens on port 56790 and runs one task at a time.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api.hpp"
#include "auth/auth.hpp"
#include "auth/browser_guard.hpp"
#include "auth/exposure.hpp"
#include "history/history.hpp"
#include "hub/hub.hpp"
#include "mqtt/bridge.hpp"
#include "mqtt/options.hpp"
#include "my_server/cancel.hpp"
#include "my_server/interrupted_watch.hpp"
#include "my_server/query.hpp"
#include "my_server/run.hpp"
#include "my_server/server.hpp"
#include "my_server/state.hpp"
#include "my_server/stop-cont.hpp"
#include "my_server/stop.hpp"
#include "servicelog/servicelog.hpp"
#include "sollet/launcher_modes.hpp"
#include "sollet/task_lock.hpp"
#include "statedir/state_dir.hpp"
#include "webview/web_view.hpp"

namespace {

/// Opens /dev/null on any of descriptors 0 to 2 that is closed, so that no pipe or socket of ours
/// takes one of those numbers.
void fillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", O_RDWR);
  }
}

/// What the command line asks for; with no flags, the service as it always was, plus a history
/// in the default state directory.
struct Flags {
  std::optional<std::string> stateDir;
  std::size_t keepTasks = 1000;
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
  unsigned headerTimeout = 30, idleTimeout = 120;
  std::size_t maxConnections = 4096;
  /// The example task files GET /api/examples lists: where the package installs them.
  std::string examplesDir = DORVANE_EXAMPLES_DIR;
};

/// The malloc arenas the service's threads share. glibc gives each thread that meets a busy arena
/// a new one, up to eight per core: with a thread per connection, a service on a many-core robot
/// computer grew by megabytes over its first tasks (7 MiB over 50 tasks on 15 cores) in arenas
/// that each keep freed memory. Sixteen, what a two-core machine has anyway, keep it flat and
/// its threads from waiting on each other's arena.
constexpr int kMallocArenas = 16;

/// Raises the soft limit of open files to the hard one, so that the connections the service
/// holds open are not capped by a low default; a limit it cannot raise stays as it was.
void raiseOpenFileLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

/// Where the task lock lives: --lock-file, else for root a directory only root may write in,
/// else the old place in /tmp.
std::string chooseTaskLockPath(const Flags& flags) {
  if (flags.lockFile) return *flags.lockFile;
  if (::geteuid() != 0) return sollet::kTaskLockPath;
  auto path = sollet::lockPathIn(sollet::kRuntimeDir, 0);
  if (path) return *path;
  servicelog::write({"dorvane [task lock]", path.error() + ";", "it is kept in",
                     sollet::kTaskLockPath, "instead"});
  return sollet::kTaskLockPath;
}

/// Opens the history, or says in one log entry why the service runs without one.
void openHistory(const Flags& flags, my_server::State& state, hub::Hub& hub) {
  auto fail = [&](const std::string& why) {
    state.historyUnavailable = why;
    servicelog::write({"dorvane [history unavailable]", why});
  };
  std::filesystem::path dir;
  if (flags.stateDir) {
    dir = *flags.stateDir;
  } else {
    auto found = statedir::defaultStateDir();
    if (!found) return fail(found.error());
    dir = *found;
  }
  auto opened = history::History::open(
      {.stateDir = dir,
       .keepTasks = flags.keepTasks,
       .published = [&hub](const events::Event& event) { hub.publish(event); }});
  if (!opened) return fail(opened.error());
  state.history = std::move(*opened);

  // Tasks still recorded as running were cut short by the service's end. A process of theirs
  // that still holds the task lock keeps them open (and current) until it ends:
  // my_server::InterruptedWatch closes them once the lock can be taken.
  state.setInterrupted(state.history->runningAtOpen());
}

/// Starts the fleet bridge when --mqtt asks for one, or says in the log why there is none.
std::unique_ptr<mqtt::Bridge> startBridge(mqtt::Options options, const Flags& flags,
                                          mqtt::Sources sources) {
  if (!sources.history) {
    servicelog::write({"dorvane [mqtt]", "no bridge without a history"});
    return nullptr;
  }
  if (flags.stateDir) {
    options.stateDir = *flags.stateDir;
  } else if (auto found = statedir::defaultStateDir()) {
    options.stateDir = *found;
  }
  auto bridge = mqtt::Bridge::start(std::move(options), std::move(sources));
  if (!bridge) {
    servicelog::write({"dorvane [mqtt]", bridge.error()});
    return nullptr;
  }
  return std::move(*bridge);
}

/// The command line's flags, each with its help and its check.
void defineFlags(CLI::App& app, Flags& flags) {
  app.add_option("--state-dir", flags.stateDir,
                 "Directory of the task history (default: /var/lib/dorvane when writable, else "
                 "$XDG_STATE_HOME/dorvane, else ~/.local/state/dorvane)")
      ->type_name("DIR")
      ->check([](const std::string& dir) { return dir.empty() ? "empty" : ""; });
  app.add_option("--keep-tasks", flags.keepTasks, "Newest tasks the history keeps (default 1000)")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1'000'000'000}));
  app.add_option_function<unsigned>(
         "--stop-timeout",
         [&flags](unsigned seconds) { flags.stopTimeout = std::chrono::seconds(seconds); },
         "Seconds a stop (SIGTERM, SIGINT) gives the canceled task to end before its processes "
         "are killed (default 10)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0u, 3600u));
  app.add_option("--max-checks", flags.maxChecks,
                 "Task checks and catalogue runs at once; more wait briefly, then get 503 "
                 "(default 2)")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, std::size_t{64}));
  app.add_option_function<std::vector<std::string>>(
         "--listen",
         [&flags](const std::vector<std::string>& values) {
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
  app.add_option_function<std::string>(
         "--token-file",
         [&flags](const std::string& path) {
           auto token = auth::readTokenFile(path, ::geteuid());
           if (!token) throw CLI::ValidationError("--token-file", token.error());
           flags.token = *token;
         },
         "File holding the token every client must send as \"Authorization: Bearer <token>\" "
         "(the web view's own files excepted); it must be owned by the service's user, mode 0600")
      ->type_name("FILE");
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
                 "or its first byte; a body may be silent as long, and must then keep up 16 KiB/s "
                 "on average (default 30)")
      ->type_name("SECONDS")
      ->check(CLI::Range(1u, 3600u));
  app.add_option("--idle-timeout", flags.idleTimeout,
                 "Seconds a kept-alive connection may wait for its next request (default 120)")
      ->type_name("SECONDS")
      ->check(CLI::Range(1u, 86400u));
  app.add_option("--max-connections", flags.maxConnections,
                 "Connections served at once; one more is closed unserved (default 4096)")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1'000'000}));
  app.set_version_flag("--version", std::string("dorvane ") + DORVANE_VERSION);
}

/// Reads the command line into flags; an exit status when the service must not start (2 for a
/// bad command line, 0 after --help or --version), having said why.
std::optional<int> parseFlags(int argc, char** argv, Flags& flags) {
  CLI::App app{"dorvane: the robot task service, on port 56790.", "dorvane"};
  defineFlags(app, flags);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::string what = e.what();
    for (char& c : what) {
      if (c == '\n') c = ' ';
    }
    std::fprintf(stderr, "dorvane: %s\n", what.c_str());
    return 2;
  }
  return std::nullopt;
}

/// The fleet bridge's options when --mqtt asks for one; fails on bad bridge flags.
result::Result<std::optional<mqtt::Options>> bridgeOptionsOf(const Flags& flags) {
  if (!flags.mqtt) {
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

/// What the process needs before any thread starts: the standard descriptors, the stop signals
/// blocked in every thread (and one thread to take them), limits. Fails saying why.
result::Result<void> prepareProcess() {
  fillStandardDescriptors();
  if (!my_server::catchStopSignals()) {
    return result::fail(std::string("cannot catch SIGTERM and SIGINT: ") + std::strerror(errno));
  }
  raiseOpenFileLimit();
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  // A command line written to a task that has just ended must not end the service.
  ::signal(SIGPIPE, SIG_IGN);
  return {};
}

/// The specified routes.
void routeTaskRequests(my_server::Muxer& mux, my_server::State& state) {
  using namespace my_server;
  mux.handle("/queryTaskStatus", [&](const Request& r) { return handler_queryStatus(state, r); });
  mux.handle("/queryStatus", [&](const Request& r) { return handler_queryStatus(state, r); });
  mux.handle("/cancelTask-async",
             [&](const Request& r) { return handler_cancelTask_async(state, r); });
  mux.handle("/runTask", [&](const Request& r) { return handler_runTask(state, r); });
  mux.handle("/pause", [&](const Request& r) { return handler_pause(state, r); });
  mux.handle("/continue", [&](const Request& r) { return handler_continue(state, r); });
  mux.handle("/runTaskJson", [&](const Request& r) { return handler_runTaskJson(state, r); });
}

/// Where /runTaskJson reaches /runTask: the first address listened on, over loopback when that
/// is all of them.
void chooseSelfAddress(const Flags& flags, my_server::State& state) {
  if (flags.listen.empty()) return;
  state.selfAddress = flags.listen.front();
  if (state.selfAddress.address == "0.0.0.0") state.selfAddress.address = "127.0.0.1";
  if (state.selfAddress.address == "::") state.selfAddress.address = "::1";
}

/// The guards every request passes on its head: browsers of other sites first, token or not (a
/// page of another site is refused even with the token), then the token when there is one. The
/// page's own files hold no secret, and another site may link to them.
void guardRequests(const Flags& flags, my_server::Muxer& mux, my_server::State& state) {
  std::set<std::string, std::less<>> pagePaths{"/"};
  for (const auto& asset : webview::assets()) pagePaths.emplace(asset.path);
  auto machineNames = auth::machineHostNames();
  if (!machineNames) {
    servicelog::write({"dorvane [browser guard]", machineNames.error() +
                                                      "; a browser may call the service by its "
                                                      "addresses, localhost and --allow-host"});
  }
  auto hostNames = std::make_shared<auth::HostNames>(machineNames.valueOr({}));
  for (const auto& name : flags.allowHosts) hostNames->add(name);
  auth::addFullNameLater(hostNames);
  mux.addGuard(auth::browserGuard(hostNames, pagePaths));
  if (flags.token) {
    state.selfAuthorization = "Bearer " + *flags.token;
    // Everything but the page's own files, which ask for the token.
    mux.addGuard(auth::tokenGuard(*flags.token, pagePaths));
  }
}

/// On the first stop signal: cancels the running task and waits for its end, then writes out the
/// bridge's acknowledged seq (with "false" on online) and the history before the process ends.
void stopOnSignal(const Flags& flags, my_server::State& state,
                  std::unique_ptr<mqtt::Bridge>& bridge) {
  std::thread([&] {
    int signal = my_server::waitForStopSignal();
    servicelog::write({"dorvane [stopping] on", signal == SIGINT ? "SIGINT" : "SIGTERM"});
    my_server::stopRunningTask(state, flags.stopTimeout);
    bridge.reset();
    if (state.history) {
      if (auto flushed = state.history->flush(); !flushed) {
        servicelog::write({"dorvane [history]", flushed.error()});
      }
      state.history->trimReservation();
    }
    servicelog::write({"dorvane [stopped]"});
    my_server::exitStopped();
  }).detach();
}

/// Serves until the listening ends, which only a failure does; its text.
std::string serve(const Flags& flags, const my_server::Muxer& mux) {
  my_server::ConnectionLimits limits;
  limits.timeouts.header = std::chrono::seconds(flags.headerTimeout);
  limits.timeouts.idle = std::chrono::seconds(flags.idleTimeout);
  limits.maxConnections = flags.maxConnections;
  if (auto warning =
          auth::exposureWarning(flags.listen, my_server::kPort, flags.token.has_value())) {
    servicelog::write({*warning});
  }
  if (flags.listen.empty()) return my_server::listenAndServe(my_server::kPort, mux, limits).text;
  return my_server::listenAndServe(flags.listen, mux, limits).text;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (auto exit = parseFlags(argc, argv, flags)) return *exit;
  auto bridgeOptions = bridgeOptionsOf(flags);
  if (!bridgeOptions) {
    std::fprintf(stderr, "dorvane: %s\n", bridgeOptions.error().c_str());
    return 2;
  }
  sollet::ModeTurn::setCount(flags.maxChecks);
  if (auto prepared = prepareProcess(); !prepared) {
    std::fprintf(stderr, "dorvane: %s\n", prepared.error().c_str());
    return 1;
  }

  try {
    hub::Hub hub;
    sollet::BlockCatalogue catalogue;
    my_server::State state;
    state.taskLockPath = chooseTaskLockPath(flags);
    openHistory(flags, state, hub);
    my_server::InterruptedWatch interruptedWatch(state);
    my_server::Muxer mux;
    routeTaskRequests(mux, state);
    api::Sources apiSources{state.history.get(),
                            state.historyUnavailable,
                            [&state] { return state.currentTask(); },
                            &hub,
                            &state,
                            &catalogue,
                            flags.examplesDir};
    // The web view at "/" reads the API like any other client.
    webview::handleAll(mux);
    mux.handlePrefix(std::string(api::kPrefix),
                     [&](const my_server::Request& r) { return api::serve(apiSources, r); });
    chooseSelfAddress(flags, state);
    guardRequests(flags, mux, state);

    // Commands from the broker pass the same guard as requests.
    std::unique_ptr<mqtt::Bridge> bridge;
    if (*bridgeOptions) {
      auto currentRecord = [&state]() -> std::optional<events::TaskRecord> {
        auto current = state.currentTask();
        if (!current) return std::nullopt;
        return std::move(current->record);
      };
      bridge =
          startBridge(**bridgeOptions, flags, {state.history.get(), &hub, &mux, currentRecord});
    }
    stopOnSignal(flags, state, bridge);
    servicelog::write({serve(flags, mux)});
  } catch (const std::exception& e) {
    servicelog::write({e.what()});
  }
  return 1;
}
