/*
 * Turns a command line into requests to the task service, prints the replies as text or JSON and
 * gives the exit status. Parsing fills Global and each subcommand's own variables; one Client is
 * then made and handed to the function of the chosen subcommand. Helpers that fail throw Stop,
 * which is caught in one place at the end of the command line's handling, so callers go on only
 * with a usable value. Invalid tasks are no Stop: the functions that check them return their own
 * status. Problems and error messages go to stderr, results to stdout.
 */
#include "ctl/commands.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/follow.hpp"
#include "ctl/format.hpp"
#include "ctl/http_client.hpp"
#include "ctl/options.hpp"
#include "events/block_index.hpp"
#include "jsontext/writer.hpp"

#ifndef DORVANECTL_VERSION
#define DORVANECTL_VERSION "unknown"
#endif

namespace ctl {

namespace {

/// What every subcommand shares.
struct Global {
  // Holds the environment's or the default URL before parsing, and --url replaces it.
  std::string url;
  bool json = false;
  // Empty when the option was not given; only then is DORVANE_TOKEN looked at.
  std::string tokenFile;
  int timeoutSeconds = kDefaultTimeoutSeconds;
};

/// A failure that ends the command: its message and exit status.
struct Stop {
  // Becomes the exit status of the whole command.
  int status;
  std::string message;
};

// Throws rather than exits, so the client and open streams are destroyed on the way out. Being
// noreturn, it lets callers use a reply or an optional straight after "if (!reply) stop(...)". It
// must be called below the try block in runCommandLine that catches Stop.
[[noreturn]] void stop(std::string message, int status = kExitFailure) {
  throw Stop{status, std::move(message)};
}

// fputs takes no format, so a % in a task's name or log text is printed as it stands.
void out(const std::string& text) { std::fputs(text.c_str(), stdout); }

void printJson(const nlohmann::json& value) { out(jsontext::toJson(value) + "\n"); }

/// The reply's body as JSON, or the command fails naming what it asked.
nlohmann::json replyJson(Client& client, std::string_view method, std::string_view target,
                         const Reply& reply) {
  // The false turns exceptions off: a body that is not JSON becomes a discarded value, and the
  // failure leaves as a Stop that names the request.
  auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
  if (parsed.is_discarded()) {
    stop(client.describe(method, target) + ": the reply is not JSON");
  }
  return parsed;
}

/// GET target; anything but 200 ends the command with the service's message.
nlohmann::json getJson(Client& client, const std::string& target) {
  auto reply = client.get(target);
  // Two failures are told apart: without a reply there is only the client's error to show, while a
  // reply with another status brings the service's own message.
  if (!reply) stop(reply.error());
  if (reply->status != 200) {
    stop(client.describe("GET", target) + ": " + std::to_string(reply->status) + " " +
         replyMessage(*reply));
  }
  return replyJson(client, "GET", target, *reply);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) stop(path + ": " + std::strerror(errno));
  std::ostringstream text;
  // An empty file inserts nothing and sets the stream's failbit, but str() still gives the empty
  // text, so it is no error here.
  text << in.rdbuf();
  return text.str();
}

// Gives a field as text for people: a string without its quotes, anything else as JSON, so a
// number 42 becomes "42". A missing key and a null both give fallback, as does a value that is no
// object, where find finds nothing.
std::string text(const nlohmann::json& value, const char* key, std::string fallback = "-") {
  auto found = value.find(key);
  if (found == value.end() || found->is_null()) return fallback;
  return found->is_string() ? found->get<std::string>() : jsontext::toJson(*found);
}

/// The outcome of a task record: its status word, or "running" while it has none.
std::string outcomeOf(const nlohmann::json& task) {
  auto status = task.find("status");
  // The parser stores a non-negative integer as unsigned; a missing or null status, or one of
  // another type, therefore counts as still running.
  if (status == task.end() || !status->is_number_unsigned()) return "running";
  return statusWord(status->get<std::uint32_t>());
}

/// How long a task ran (or has run so far).
std::string durationOf(const nlohmann::json& task) {
  auto started = parseTime(text(task, "startedAt", ""));
  if (!started) return "-";
  // Without an end time the present moment stands in, taken from this machine's clock while the
  // start time is the service's. The cast drops fractions: 2.9 seconds count as 2.
  auto ended = parseTime(text(task, "endedAt", ""));
  return formatDuration(std::chrono::duration_cast<std::chrono::seconds>(
      ended.value_or(std::chrono::system_clock::now()) - *started));
}

/// Prints the check's problems compiler-style on stderr; true when the report says valid.
bool printReport(const std::string& file, const nlohmann::json& report) {
  // The problems are printed whatever the verdict, so a valid file may show some too. The result
  // rests on "valid" alone, and a report without that field counts as invalid.
  if (report.contains("problems") && report["problems"].is_array()) {
    for (const auto& problem : report["problems"]) {
      std::fprintf(stderr, "%s\n", formatProblem(file, problem).c_str());
    }
  }
  return report.value("valid", false);
}

/// Checks a task file's text with the service; the report.
nlohmann::json check(Client& client, const std::string& body) {
  // Sends the text unparsed, so that even text that is not JSON gets a report. An invalid task is
  // expected as a 200 whose report says so; any other status means the check itself failed and
  // ends the command.
  auto reply = client.post("/api/validate", body);
  if (!reply) stop(reply.error());
  if (reply->status != 200) {
    stop(client.describe("POST", "/api/validate") + ": " + std::to_string(reply->status) + " " +
         replyMessage(*reply));
  }
  return replyJson(client, "POST", "/api/validate", *reply);
}

FollowOptions followOptions(const Global& global, bool cancelOnExit) {
  FollowOptions options;
  options.json = global.json;
  options.terminal = ::isatty(STDOUT_FILENO) == 1;
  const char* noColor = std::getenv("NO_COLOR");
  // Output to a pipe or file gets no colors. NO_COLOR works only with a value: set but empty, it
  // counts as not set.
  options.color = options.terminal && !(noColor && *noColor);
  options.cancelOnExit = cancelOnExit;
  return options;
}

/// The id of the running task, or nothing.
std::optional<std::uint64_t> currentTask(Client& client) {
  auto reply = client.get("/api/tasks/current");
  if (!reply) stop(reply.error());
  // 404 is the answer when nothing runs, so it is a result and not a failure.
  if (reply->status == 404) return std::nullopt;
  if (reply->status != 200) {
    stop(client.describe("GET", "/api/tasks/current") + ": " + replyMessage(*reply));
  }
  auto task = replyJson(client, "GET", "/api/tasks/current", *reply);
  return task.value("id", std::uint64_t{0});
}

// For the commands that need a running task: none ends them with the general failure status.
std::uint64_t runningTaskOrStop(Client& client) {
  auto id = currentTask(client);
  if (!id) stop("no task is running");
  return *id;
}

// -- The subcommands ---------------------------------------------------------------------------

struct RunFlags {
  // A path read here, or with remote a name passed on unread.
  std::string file;
  std::vector<std::string> args;
  std::string label;
  bool noFollow = false;
  bool noValidate = false;
  bool remote = false;
  // Handed on to followTask, so it plays no part together with noFollow.
  bool cancelOnExit = false;
};

// Parses the arguments, loads and checks the document, submits it and follows the task. The
// arguments come first, so a malformed --arg ends the command before the file is read or a request
// is sent. Each refusal before the 201 means that nothing was started.
int run(Client& client, const Global& global, const RunFlags& flags) {
  auto args = parseArgs(flags.args);
  if (!args) stop(args.error());
  nlohmann::json body = nlohmann::json::object();
  if (flags.remote) {
    body["filename"] = flags.file;
  } else {
    std::string textOfFile = readFile(flags.file);
    // Parsing without exceptions leaves a discarded value for text that is not JSON. Such text is
    // checked even with --no-validate, as a discarded value cannot be sent as a document and the
    // report can say what is wrong with it.
    auto document = nlohmann::json::parse(textOfFile, nullptr, false);
    // The check reads the file's own text, so its lines and columns are the file's.
    if (!flags.noValidate || document.is_discarded()) {
      auto report = check(client, textOfFile);
      if (!printReport(flags.file, report)) {
        // The problems are on stderr by now; the report itself goes to stdout only for machine
        // output.
        if (global.json) printJson(report);
        std::fprintf(stderr, "dorvanectl: %s is not a valid task; nothing was started\n",
                     flags.file.c_str());
        return kExitInvalid;
      }
    }
    body["document"] = std::move(document);
  }
  // Empty args and an empty label are left out of the body, so the service sees them as not given.
  if (!args->empty()) body["args"] = *args;
  if (!flags.label.empty()) body["label"] = flags.label;
  // A local file was checked above, with its own positions; a remote one is checked here.
  body["validate"] = flags.remote && !flags.noValidate;
  auto reply = client.post("/api/tasks", jsontext::toJson(body));
  if (!reply) stop(reply.error());
  // The 422 body is read as the same kind of report as that of /api/validate. printReport's result
  // is not needed, since the status already says the task is invalid.
  if (reply->status == 422) {
    printReport(flags.file, replyJson(client, "POST", "/api/tasks", *reply));
    std::fprintf(stderr, "dorvanectl: %s is not a valid task; nothing was started\n",
                 flags.file.c_str());
    return kExitInvalid;
  }
  if (reply->status == 409) {
    // Asked only to name the task in the message. It may have ended since the 409, and then the
    // message goes without a number.
    auto running = currentTask(client);
    stop("a task is running already" +
         (running ? " (task " + std::to_string(*running) + ")" : std::string()) +
         "; nothing was started");
  }
  if (reply->status != 201) {
    stop(client.describe("POST", "/api/tasks") + ": " + std::to_string(reply->status) + " " +
         replyMessage(*reply));
  }
  auto task = replyJson(client, "POST", "/api/tasks", *reply);
  std::uint64_t id = task.value("id", std::uint64_t{0});
  if (flags.noFollow) {
    if (global.json) {
      printJson(task);
    } else {
      out("task " + std::to_string(id) + " started\n");
    }
    // This status says only that the task was started; its outcome is not known yet.
    return kExitCompleted;
  }
  // On stderr, so that what followTask prints to stdout is not mixed with this note.
  if (!global.json)
    std::fprintf(stderr, "dorvanectl: task %llu started\n", static_cast<unsigned long long>(id));
  // From here the exit status is followTask's: it tells how the task ended, not whether it was
  // started.
  return followTask(client, id, followOptions(global, flags.cancelOnExit));
}

int follow(Client& client, const Global& global, std::optional<std::uint64_t> id,
           bool cancelOnExit) {
  // Looked up once: following then keeps to this id, even if another task starts later.
  if (!id) id = runningTaskOrStop(client);
  return followTask(client, *id, followOptions(global, cancelOnExit));
}

int status(Client& client, const Global& global) {
  auto reply = client.get("/api/tasks/current");
  if (!reply) stop(reply.error());
  // Stays null after a 404. That null is both the "task" value of the JSON output and the test for
  // "no task is running" below.
  nlohmann::json task;
  if (reply->status == 200) {
    task = replyJson(client, "GET", "/api/tasks/current", *reply);
  } else if (reply->status != 404) {
    stop(client.describe("GET", "/api/tasks/current") + ": " + replyMessage(*reply));
  }
  // The task's record and its present position come from two requests, so the task may end or move
  // on between them.
  nlohmann::json query = getJson(client, "/queryStatus");
  nlohmann::json info = query.value("taskInfo", nlohmann::json::object());
  if (global.json) {
    printJson({{"task", task}, {"taskInfo", info}});
    return kExitCompleted;
  }
  if (task.is_null()) {
    out("no task is running\n");
    return kExitCompleted;
  }
  std::string id = text(task, "id");
  std::string navigation = text(info, "blockNavigation", "");
  // The bare navigation is the fallback. The document is fetched only to put block names to it, so
  // a failed request or a document that BlockIndex cannot read costs the names, not the command.
  std::string path = navigation;
  if (auto document = client.get("/api/tasks/" + id + "/document");
      document && document->status == 200) {
    if (auto index = events::BlockIndex::build(document->body)) {
      path = formatBlockPath(index->path(navigation), navigation);
    }
  }
  std::uint32_t word = info.value("status", 1u);
  out("task " + id + " " + statusWord(word) + " for " + durationOf(task) + ": " +
      text(task, "taskName") + "\n");
  if (!path.empty()) out("  at   " + path + "\n");
  if (info.contains("log")) out("  log  " + text(info, "log") + "\n");
  return kExitCompleted;
}

/// pause, continue: the specified routes answer alike whether a task runs or not, so the
/// running task is looked up first.
int command(Client& client, const Global& global, const std::string& name) {
  // The request below carries no id. The lookup serves the output and ends the command early when
  // there is nothing to act on.
  std::uint64_t id = runningTaskOrStop(client);
  // "pause" gives "/pause" and "continue" gives "/continue"; cancel alone has a route that differs
  // from its name.
  std::string route = name == "cancel" ? "/cancelTask-async" : "/" + name;
  auto reply = client.get(route);
  if (!reply) stop(reply.error());
  // The task can end between the lookup and this request, and the cancel route's 400 is read as
  // just that.
  if (reply->status == 400 && name == "cancel") stop("no task is running");
  if (reply->status != 200) {
    stop(client.describe("GET", route) + ": " + std::to_string(reply->status) + " " +
         replyMessage(*reply));
  }
  if (global.json) {
    printJson({{"command", name}, {"taskId", id}});
  } else {
    // Each choice is a literal with exactly the one %llu that printf fills, so no outside text
    // becomes a format. A name other than the first two is taken as cancel.
    const char* asked = name == "pause"      ? "asked task %llu to pause\n"
                        : name == "continue" ? "asked task %llu to continue\n"
                                             : "asked task %llu to cancel\n";
    std::printf(asked, static_cast<unsigned long long>(id));
  }
  return kExitCompleted;
}

int tasks(Client& client, const Global& global, unsigned limit) {
  auto found = getJson(client, "/api/tasks?limit=" + std::to_string(limit));
  if (global.json) {
    printJson(found);
    return kExitCompleted;
  }
  char line[512];
  // The column widths must stay equal to those of the row format below, or the headings drift away
  // from their columns.
  std::snprintf(line, sizeof line, "%-6s %-10s %-24s %-8s %s\n", "ID", "OUTCOME", "STARTED", "TIME",
                "TASK");
  out(line);
  for (const auto& task : found.value("tasks", nlohmann::json::array())) {
    std::string name = text(task, "taskName");
    if (task.contains("label") && task["label"].is_string()) {
      // A label "night" on a task named "patrol" shows as "night (patrol)".
      name = task["label"].get<std::string>() + " (" + name + ")";
    }
    // Only the fixed columns go through the buffer, and snprintf cuts them at its size. The name
    // is appended as a string, so a long one is printed whole. The widths pad short values but do
    // not cut long ones.
    std::snprintf(line, sizeof line, "%-6s %-10s %-24s %-8s ", text(task, "id").c_str(),
                  outcomeOf(task).c_str(), text(task, "startedAt").c_str(),
                  durationOf(task).c_str());
    out(line + name + "\n");
  }
  return kExitCompleted;
}

int show(Client& client, const Global& global, std::uint64_t id) {
  std::string target = "/api/tasks/" + std::to_string(id);
  // Does not use getJson, because a 404 gets a plain message of its own here.
  auto reply = client.get(target);
  if (!reply) stop(reply.error());
  if (reply->status == 404) stop("no task " + std::to_string(id));
  if (reply->status != 200) stop(client.describe("GET", target) + ": " + replyMessage(*reply));
  auto task = replyJson(client, "GET", target, *reply);
  if (global.json) {
    printJson(task);
    return kExitCompleted;
  }
  auto row = [](const std::string& name, const std::string& value) {
    char head[32];
    // Ten characters fit the longest heading, "submitted:", so with the space after it every value
    // starts in the twelfth column.
    std::snprintf(head, sizeof head, "%-10s ", (name + ":").c_str());
    out(head + value + "\n");
  };
  row("task", text(task, "id"));
  row("name", text(task, "taskName"));
  if (task.contains("label") && !task["label"].is_null()) row("label", text(task, "label"));
  row("source", text(task, "source"));
  row("outcome", outcomeOf(task));
  if (task.contains("reason") && !task["reason"].is_null()) row("reason", text(task, "reason"));
  row("submitted", text(task, "submittedAt"));
  row("started", text(task, "startedAt"));
  row("ended", text(task, "endedAt"));
  row("time", durationOf(task));
  row("args", text(task, "args", "{}"));
  if (task.contains("documentError") && !task["documentError"].is_null()) {
    row("document", text(task, "documentError"));
  }
  return kExitCompleted;
}

int log(Client& client, const Global& global, std::uint64_t id) {
  std::string base = "/api/tasks/" + std::to_string(id);
  // Asked first so that an unknown id ends with a clear message; the record's contents are not
  // used.
  auto record = client.get(base);
  if (!record) stop(record.error());
  if (record->status == 404) stop("no task " + std::to_string(id));
  // The highest seq handled so far, from which the next page starts. With 2500 events the pages
  // hold 1000, 1000 and 500, and the short one ends the loop.
  std::uint64_t after = 0;
  for (;;) {
    auto page = getJson(client, base + "/events?after=" + std::to_string(after) + "&limit=1000");
    // On a page without "events" the operator adds a null, which the is_array test then turns
    // away.
    const auto& found = page["events"];
    if (!found.is_array()) stop(client.describe("GET", base + "/events") + ": no event list");
    for (const auto& event : found) {
      // Moved on before the JSON branch, so both kinds of output page alike. max keeps the
      // position from going back when an event has no seq and counts as 0.
      after = std::max(after, event.value("seq", std::uint64_t{0}));
      if (global.json) {
        printJson(event);
        continue;
      }
      std::string kind = event.value("kind", "");
      std::string line = text(event, "time") + "  ";
      if (kind == "status") {
        std::uint32_t word = event.value("status", 1u);
        line += statusWord(word) + "  " +
                formatBlockPath(event.value("blockPath", nlohmann::json()),
                                event.value("blockNavigation", ""));
        if (event.contains("log")) line += ": " + text(event, "log");
      } else if (kind == "ended") {
        line += "ended " + statusWord(event.value("status", 0u));
        if (auto reason = event.find("reason"); reason != event.end() && !reason->is_null()) {
          line += ": " + text(event, "reason");
        }
      } else if (kind == "started") {
        line += "started";
      } else {
        // A kind not named above is taken as something a client asked for and is printed under its
        // own name, with "-" for a missing client.
        line += kind + " asked by " + text(event, "client");
      }
      out(line + "\n");
    }
    // The number must equal the limit in the request, since a smaller page is taken as the last.
    // After exactly 1000 events one more request is made, and its empty page ends the loop.
    if (found.size() < 1000) break;
  }
  return kExitCompleted;
}

int validate(Client& client, const Global& global, const std::vector<std::string>& files) {
  bool allValid = true;
  nlohmann::json reports = nlohmann::json::object();
  for (const auto& file : files) {
    // An invalid file does not end the loop, so the rest are still checked. A file that cannot be
    // read, or a failed request, does: its Stop skips the files left and, with --json, the reports
    // gathered so far.
    auto report = check(client, readFile(file));
    bool valid = printReport(file, report);
    allValid = allValid && valid;
    if (global.json) {
      // Keyed by the path as given, so a file named twice leaves one entry.
      reports[file] = report;
    } else {
      out(file + (valid ? ": valid\n" : ": invalid\n"));
    }
  }
  if (global.json) printJson(reports);
  // One invalid file among many is enough for the invalid status.
  return allValid ? kExitCompleted : kExitInvalid;
}

int blocks(Client& client, const Global& global, const std::string& type) {
  // The whole catalogue is fetched either way; a single type is picked out of it here.
  auto catalogue = getJson(client, "/api/blockTypes");
  auto list = catalogue.value("blockTypes", nlohmann::json::array());
  if (type.empty()) {
    if (global.json) {
      printJson(catalogue);
      return kExitCompleted;
    }
    // One pass finds the longest name and the next pads each name to it, so that the descriptions
    // line up. Lengths are counted in bytes.
    std::size_t width = 0;
    for (const auto& entry : list) width = std::max(width, text(entry, "name").size());
    for (const auto& entry : list) {
      std::string name = text(entry, "name");
      name.resize(std::max(width, name.size()), ' ');
      out(name + "  " + text(entry, "description", "") + "\n");
    }
    return kExitCompleted;
  }
  for (const auto& entry : list) {
    // The first entry of that name is printed and ends the command, so leaving the loop means that
    // there is none.
    if (text(entry, "name") != type) continue;
    if (global.json) {
      printJson(entry);
      return kExitCompleted;
    }
    out(type + ": " + text(entry, "description", "") + "\n");
    out("kind: " + text(entry, "kind") + (entry.value("robot", false) ? " (robot)" : "") + "\n");
    if (entry.contains("childLabels") && !entry["childLabels"].empty()) {
      out("children: " + text(entry, "childLabels") + "\n");
    }
    for (const auto& param : entry.value("params", nlohmann::json::array())) {
      std::string line = "  " + text(param, "name");
      // The parenthesis of "(optional" stays open until the default is known: the line gets "
      // (optional, default 5)" with one and " (optional)" without.
      line += param.value("required", false) ? " (required)" : " (optional";
      if (!param.value("required", false)) {
        line += param.contains("default") && !param["default"].is_null()
                    ? ", default " + text(param, "default") + ")"
                    : ")";
      }
      if (param.contains("shape")) line += " " + text(param, "shape");
      line += ": " + text(param, "description", "");
      out(line + "\n");
    }
    if (entry.contains("example") && !entry["example"].is_null()) {
      out("example: " + text(entry, "example") + "\n");
    }
    return kExitCompleted;
  }
  // Never returns, so no status is needed after it.
  stop("no block type " + type + " (dorvanectl blocks lists them)");
}

}  // namespace

// Goes in a fixed order: the environment's URL, the options bound to local variables, a scan for
// an unknown subcommand, the parse, and last the dispatch. Usage errors return before a client is
// made, and a Stop from a subcommand becomes a message and a status here.
int runCommandLine(int argc, char** argv) {
  Global global;
  const char* envUrl = std::getenv("DORVANE_URL");
  // Set before --url is bound, so the option wins over the variable and the variable over the
  // default. An empty variable counts as not set.
  global.url = envUrl && *envUrl ? envUrl : std::string(kDefaultUrl);

  CLI::App app{"dorvanectl: runs and follows tasks of the robot task service.", "dorvanectl"};
  app.footer(
      "Exit status: 0 done (a followed task completed), 1 usage or connection error, 2 invalid "
      "task, 3 task canceled, 4 task aborted, 130 following stopped by Ctrl-C.\n"
      "Environment: DORVANE_URL (the service's URL), DORVANE_TOKEN (a bearer token for every "
      "request), NO_COLOR (no colors).");
  app.set_version_flag("--version", std::string("dorvanectl ") + DORVANECTL_VERSION);
  // Exactly one subcommand must be given; the chain of tests at the end builds on that.
  app.require_subcommand(1);
  app.add_option("--url", global.url,
                 "The service's URL (default: $DORVANE_URL, else " + std::string(kDefaultUrl) + ")")
      ->type_name("URL");
  app.add_flag("--json", global.json,
               "Machine output: one JSON object (JSON lines for follow and log)");
  app.add_option("--token-file", global.tokenFile,
                 "Send the token in FILE (mode 0600 or stricter) as a bearer token; "
                 "DORVANE_TOKEN gives one too")
      ->type_name("FILE");
  app.add_option("--timeout", global.timeoutSeconds,
                 "Seconds a request may take before it fails (default " +
                     std::to_string(kDefaultTimeoutSeconds) +
                     "); following waits for as long as the task runs")
      ->type_name("SECONDS")
      ->check(CLI::Range(1, 86400));

  // The options keep references to these variables and to those of the subcommands below, and
  // parse writes through them, so they must live until it is done.
  RunFlags runFlags;
  auto* runCmd = app.add_subcommand("run", "Check a task file, start it and follow it");
  runCmd->add_option("FILE", runFlags.file, "The task file (on this machine unless --remote)")
      ->required();
  runCmd->add_option("--arg", runFlags.args, "An argument of the task (taskInputs.NAME)")
      ->type_name("NAME=JSON");
  runCmd
      ->add_option("--label", runFlags.label,
                   "The name of the task file the service writes (/tmp/task-*.json), as "
                   "/runTaskJson takes it")
      ->type_name("L");
  runCmd->add_flag("--no-follow", runFlags.noFollow, "Print the task's id and leave");
  runCmd->add_flag("--no-validate", runFlags.noValidate, "Start it without the check");
  runCmd->add_flag("--remote", runFlags.remote, "FILE names a file on the robot's machine");
  runCmd->add_flag("--cancel-on-exit", runFlags.cancelOnExit,
                   "Ctrl-C cancels the task (else it keeps running)");

  // Stays empty without an ID, and follow then looks for the running task.
  std::optional<std::uint64_t> followId;
  bool followCancel = false;
  auto* followCmd =
      app.add_subcommand("follow", "Follow the running task, or task ID, live until it ends");
  followCmd->add_option("ID", followId, "A task id (default: the running task)");
  followCmd->add_flag("--cancel-on-exit", followCancel,
                      "Ctrl-C cancels the task (else it keeps running)");

  auto* statusCmd = app.add_subcommand("status", "The running task: where it is, its last log");
  auto* pauseCmd = app.add_subcommand("pause", "Pause the running task");
  auto* continueCmd = app.add_subcommand("continue", "Resume the paused task");
  auto* cancelCmd = app.add_subcommand("cancel", "Cancel the running task");

  unsigned limit = 20;
  auto* tasksCmd = app.add_subcommand("tasks", "The task history, newest first");
  tasksCmd->add_option("--limit", limit, "How many tasks (1 to 1000, default 20)")
      ->check(CLI::Range(1u, 1000u))
      ->type_name("N");

  std::uint64_t showId = 0;
  auto* showCmd = app.add_subcommand("show", "One task: outcome, reason, times, args");
  showCmd->add_option("ID", showId, "The task's id")->required();

  std::uint64_t logId = 0;
  auto* logCmd = app.add_subcommand("log", "A task's events: status lines with block names");
  logCmd->add_option("ID", logId, "The task's id")->required();

  std::vector<std::string> validateFiles;
  auto* validateCmd = app.add_subcommand(
      "validate",
      "Check task files; problems as FILE:LINE:COLUMN, like a compiler (exit 2 when "
      "any is invalid)");
  validateCmd->add_option("FILE", validateFiles, "Task files")->required();

  std::string blockType;
  auto* blocksCmd = app.add_subcommand("blocks", "The block catalogue, or one block type");
  blocksCmd->add_option("TYPE", blockType, "A block type, as blockType names it");

  // Lets the options of app itself stand after the subcommand too, as in "dorvanectl status
  // --json". The empty filter lists every subcommand defined so far, so this must come after the
  // last add_subcommand.
  for (auto* sub : app.get_subcommands({})) sub->fallthrough();

  // An unknown subcommand is named as such (CLI11 would only say that one is required).
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    // These options take the next word as their value, which must not pass for a subcommand: in
    // "--timeout 5 status" the 5 is skipped and status is tested. The form "--timeout=5" is one
    // word and falls to the dash test. A new option of app that takes a value has to be named here
    // too.
    if (word == "--url" || word == "--token-file" || word == "--timeout") {
      ++i;
      continue;
    }
    if (word.starts_with("-")) continue;
    auto subcommands = app.get_subcommands({});
    if (std::none_of(subcommands.begin(), subcommands.end(),
                     [&](const CLI::App* sub) { return sub->check_name(word); })) {
      std::fprintf(stderr, "dorvanectl: unknown subcommand %s (dorvanectl --help lists them)\n",
                   word.c_str());
      return kExitFailure;
    }
    // Only the first plain word is judged; later ones are the subcommand's own arguments, such as
    // a file or an id.
    break;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports these by an exception as well, with exit code 0, and app.exit prints their
    // text.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::string what = e.what();
    // Line feeds become spaces, so that the error stays on one line.
    for (char& c : what) {
      if (c == '\n') c = ' ';
    }
    std::fprintf(stderr, "dorvanectl: %s (dorvanectl --help says more)\n", what.c_str());
    // Returned in place of CLI11's own code, to keep to the statuses the footer lists.
    return kExitFailure;
  }

  try {
    auto endpoint = parseUrl(global.url);
    if (!endpoint) stop(endpoint.error());
    std::optional<std::string> token;
    // The file wins over the variable. If it cannot be read the command ends, rather than going on
    // with DORVANE_TOKEN or without a token.
    if (!global.tokenFile.empty()) {
      auto read = readTokenFile(global.tokenFile);
      if (!read) stop(read.error());
      token = *read;
    } else if (const char* fromEnv = std::getenv("DORVANE_TOKEN"); fromEnv && *fromEnv) {
      token = fromEnv;
    }
    Client client(*endpoint, token, std::chrono::seconds(global.timeoutSeconds));
    // Comes before the dispatch, so that the handler is in place when a subcommand starts or
    // follows a task.
    installInterruptHandler();
    // A subcommand converts to true when the parse met it, so at most one of these tests holds.
    if (*runCmd) return run(client, global, runFlags);
    if (*followCmd) return follow(client, global, followId, followCancel);
    if (*statusCmd) return status(client, global);
    if (*pauseCmd) return command(client, global, "pause");
    if (*continueCmd) return command(client, global, "continue");
    if (*cancelCmd) return command(client, global, "cancel");
    if (*tasksCmd) return tasks(client, global, limit);
    if (*showCmd) return show(client, global, showId);
    if (*logCmd) return log(client, global, logId);
    if (*validateCmd) return validate(client, global, validateFiles);
    if (*blocksCmd) return blocks(client, global, blockType);
  } catch (const Stop& stopped) {
    std::fprintf(stderr, "dorvanectl: %s\n", stopped.message.c_str());
    return stopped.status;
  }
  // Reached only if a subcommand is added above without a test of its own in the chain.
  return kExitFailure;
}

}  // namespace ctl
