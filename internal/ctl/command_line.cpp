/*
 * Turns argv into one handler call and its exit status. The constructor binds the shared options
 * to global_ and those of each table row to flags_; run then parses, which fills both, and builds
 * the client from the URL, token and timeout. The handler of the parsed subcommand gets references
 * to all three. Usage errors, a bad URL and an unreadable token file return as failures before a
 * handler runs.
 */
#include "ctl/command_line.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ctl/api_calls.hpp"
#include "ctl/completion.hpp"
#include "ctl/http_client.hpp"
#include "ctl/interrupt.hpp"
#include "ctl/options.hpp"
#include "ctl/subcommands.hpp"

#ifndef DORVANECTL_VERSION
#define DORVANECTL_VERSION "unknown"
#endif

namespace ctl {

namespace {

/// The longest --timeout: a day.
constexpr int kMaxTimeoutSeconds = 24 * 60 * 60;

/// dorvanectl's command line, made from the table: the parser, and where it puts what it reads.
class CommandLine {
 public:
  CommandLine()
      : app_("dorvanectl: runs and follows tasks of the robot task service.", "dorvanectl") {
    const char* envUrl = std::getenv("DORVANE_URL");
    // An empty variable counts as unset. The value is in place before parsing, so --url, bound to
    // the same string, overrides it.
    global_.url = envUrl && *envUrl ? envUrl : std::string(kDefaultUrl);
    app_.footer(
        "Exit status: 0 done (a followed task completed), 1 usage or connection error, 2 invalid "
        "task, 3 task canceled, 4 task aborted, 130 following stopped by Ctrl-C.\n"
        "Environment: DORVANE_URL (the service's URL), DORVANE_TOKEN (a bearer token for every "
        "request), NO_COLOR (no colors).");
    app_.set_version_flag("--version", std::string("dorvanectl ") + DORVANECTL_VERSION);
    app_.require_subcommand(1);
    app_.add_option(
            "--url", global_.url,
            "The service's URL (default: $DORVANE_URL, else " + std::string(kDefaultUrl) + ")")
        ->type_name("URL");
    app_.add_flag("--json", global_.json,
                  "Machine output: one JSON object (JSON lines for follow and log)");
    app_.add_option("--token-file", global_.tokenFile,
                    "Send the token in FILE (mode 0600 or stricter) as a bearer token; "
                    "DORVANE_TOKEN gives one too")
        ->type_name("FILE");
    app_.add_option("--timeout", global_.timeoutSeconds,
                    "Seconds a request may take before it fails (default " +
                        std::to_string(kDefaultTimeoutSeconds) +
                        "); following waits for as long as the task runs")
        ->type_name("SECONDS")
        ->check(CLI::Range(1, kMaxTimeoutSeconds));
    // Left out of --help (an empty group): for the package, which installs what it writes.
    app_.add_flag_callback(
            "--bash-completion",
            [this] {
              std::fputs(completionScript(app_, commands_).c_str(), stdout);
              // Leaves the parser by exception with exit code 0, which run's catch block turns
              // into a normal result, so no client is built.
              throw CLI::Success();
            },
            "Write the bash completion")
        ->group("");
    for (const auto& entry : subcommands()) {
      CLI::App* command = app_.add_subcommand(entry.name, entry.summary);
      entry.options(*command, flags_);
      // Lets the shared options stand after the subcommand too, as in "status --json".
      command->fallthrough();
      commands_.push_back({&entry, command});
    }
  }

  /// Reads the command line and runs the subcommand it names.
  result::Result<int> run(int argc, char** argv) {
    // Comes before parse, so that a mistyped name gets this message and not the parser's.
    if (auto unknown = unknownSubcommand(argc, argv)) {
      return result::fail("unknown subcommand " + *unknown + " (dorvanectl --help lists them)");
    }
    try {
      app_.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
      if (e.get_exit_code() == 0) return app_.exit(e);  // --help, --version
      std::string what = e.what();
      for (char& c : what) {
        // Keeps the failure text on one line.
        if (c == '\n') c = ' ';
      }
      return result::fail(what + " (dorvanectl --help says more)");
    }
    auto endpoint = parseUrl(global_.url);
    if (!endpoint) return failureOf(endpoint);
    std::optional<std::string> token;
    if (!global_.tokenFile.empty()) {
      auto read = readTokenFile(global_.tokenFile);
      if (!read) return failureOf(read);
      // A token file wins over DORVANE_TOKEN, and one that cannot be read is an error, not a
      // reason to fall back to the variable.
      token = *read;
    } else if (const char* fromEnv = std::getenv("DORVANE_TOKEN"); fromEnv && *fromEnv) {
      token = fromEnv;
    }
    Client client(*endpoint, token, std::chrono::seconds(global_.timeoutSeconds));
    installInterruptHandler();
    for (const auto& [entry, command] : commands_) {
      if (command->parsed()) return entry->handler({client, global_, flags_});
    }
    return result::fail("no subcommand (dorvanectl --help lists them)");
  }

 private:
  /// The first word that is no option nor an option's value, when no subcommand has that name
  /// (CLI11 would only say that one is required).
  std::optional<std::string> unknownSubcommand(int argc, char** argv) const {
    auto valued = optionNames(app_, true);
    for (int i = 1; i < argc; ++i) {
      std::string word = argv[i];
      if (std::find(valued.begin(), valued.end(), word) != valued.end()) {
        // Skips the option's value: in "--timeout 5 status" the 5 is passed over and status is the
        // word tested. "--timeout=5" is a single word and falls to the dash test below.
        ++i;
        continue;
      }
      if (word.starts_with("-")) continue;
      for (const auto& [entry, command] : commands_) {
        if (command->check_name(word)) return std::nullopt;
      }
      return word;
    }
    return std::nullopt;
  }

  // The bound options write into global_ and flags_ by reference and the completion callback holds
  // this, so the object must stay where it was built while it parses.
  CLI::App app_;
  Global global_;
  Flags flags_;
  std::vector<BoundSubcommand> commands_;
};

}  // namespace

result::Result<int> runCommandLine(int argc, char** argv) { return CommandLine().run(argc, argv); }

}  // namespace ctl
