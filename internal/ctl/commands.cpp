/*
 * Holds a complete command-line client driven by one table: each row names a subcommand, binds its
 * options and points to its handler. CommandLine registers the rows with the parser, parses into
 * one shared Global and Flags, builds the client from URL, token and timeout, and passes
 * references to all three to the handler of the parsed row. Handlers ask the service over HTTP,
 * print text or JSON, and return an exit status or a failure with its text. The bash completion is
 * generated from the same table and parser, so it follows changes to the rows.
 */
#include "ctl/commands.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/follow.hpp"
#include "ctl/format.hpp"
#include "ctl/http_client.hpp"
#include "ctl/options.hpp"
#include "ctl/task_control.hpp"
#include "ctl/task_status.hpp"
#include "events/block_index.hpp"
#include "events/event.hpp"
#include "jsontext/writer.hpp"

#ifndef DORVANECTL_VERSION
// Stands in when the build defines no version, so that --version still has something to print.
#define DORVANECTL_VERSION "unknown"
#endif

namespace ctl {

namespace {

/// What every subcommand shares.
struct Global {
  std::string url;
  bool json = false;
  std::string tokenFile;
  int timeoutSeconds = kDefaultTimeoutSeconds;
};

/// The options and operands of every subcommand; each subcommand's table entry binds its own.
struct Flags {
  std::string file;
  std::vector<std::string> args;
  std::string label;
  /// run: a library entry instead of FILE, its version (0: the latest), a display name.
  std::string library;
  // Zero can stand for "not given" because the option's own check refuses it on the command line.
  std::uint64_t version = 0;
  std::string name;
  bool noFollow = false;
  bool noValidate = false;
  bool remote = false;
  bool cancelOnExit = false;
  /// follow, pause, continue, cancel (optional) and show, log (required).
  std::optional<std::uint64_t> id;
  unsigned limit = 20;
  std::vector<std::string> files;
  std::string blockType;
};

/// What a subcommand's handler works with.
struct Context {
  // These are references: the client lives in CommandLine::run and the other two in the
  // CommandLine object, so a Context must not be kept after the handler returns.
  Client& client;
  const Global& global;
  const Flags& flags;
};

/// The failure a step gave, passed on as the caller's own.
template <class R>
result::Error failureOf(const R& failed) {
  // Takes over just the error, so that a failed Result of one type can be returned where a Result
  // of another is expected.
  return result::Error{failed.error()};
}

// Writes the text as it is, so a percent sign in a task name is not taken for a format. No newline
// is added; callers bring their own.
void out(const std::string& text) { std::fputs(text.c_str(), stdout); }

void printJson(const nlohmann::json& value) { out(jsontext::toJson(value) + "\n"); }

/// The reply's body as JSON, or the failure naming what was asked.
result::Result<nlohmann::json> replyJson(Client& client, std::string_view method,
                                         std::string_view target, const Reply& reply) {
  // The last argument turns exceptions off: a malformed or empty body gives a discarded value,
  // which the next test turns into a failure.
  auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
  if (parsed.is_discarded()) {
    return result::fail(client.describe(method, target) + ": the reply is not JSON");
  }
  return parsed;
}

/// The JSON of a 200 reply to method target; any other status fails with the service's message.
result::Result<nlohmann::json> okJson(Client& client, std::string_view method,
                                      const std::string& target,
                                      const result::Result<Reply>& reply) {
  // The request was made by the caller while building the arguments, so a connection failure
  // arrives here and must be passed on before the status can be read.
  if (!reply) return failureOf(reply);
  if (reply->status != 200) {
    return result::fail(client.describe(method, target) + ": " + std::to_string(reply->status) +
                        " " + replyMessage(*reply));
  }
  return replyJson(client, method, target, *reply);
}

result::Result<nlohmann::json> getJson(Client& client, const std::string& target) {
  // The target is given twice, once for the request and once for the error text, and both must
  // stay the same.
  return okJson(client, "GET", target, client.get(target));
}

/// A task record by GET target: "no task N" when the service knows none.
result::Result<nlohmann::json> taskRecord(Client& client, std::uint64_t id) {
  std::string target = "/api/tasks/" + std::to_string(id);
  auto reply = client.get(target);
  if (!reply) return failureOf(reply);
  // A 404 here means the id itself is unknown, so the message names the task; other statuses name
  // the request that failed.
  if (reply->status == 404) return result::fail("no task " + std::to_string(id));
  if (reply->status != 200) {
    return result::fail(client.describe("GET", target) + ": " + replyMessage(*reply));
  }
  return replyJson(client, "GET", target, *reply);
}

result::Result<std::string> readFile(const std::string& path) {
  // Binary mode hands over the bytes unchanged, line endings included, so positions the service
  // reports fit the file on disk.
  std::ifstream in(path, std::ios::binary);
  if (!in) return result::fail(path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string text(const nlohmann::json& value, const char* key, std::string fallback = "-") {
  // Strings come back without quotes and other values as JSON, so "arm" gives arm and 5 gives 5. A
  // missing key, a null and a value that is no object give the fallback, as find returns end() for
  // a non-object.
  auto found = value.find(key);
  if (found == value.end() || found->is_null()) return fallback;
  return found->is_string() ? found->get<std::string>() : jsontext::toJson(*found);
}

/// The outcome of a task record: its status word, or "running" while it has none.
std::string outcomeOf(const nlohmann::json& task) {
  // A record without a status counts as running, which is why the default is kRunning here and not
  // an error.
  return statusWord(taskStatusOf(task, "status", TaskStatus::kRunning));
}

/// How long a task ran (or has run so far).
std::string durationOf(const nlohmann::json& task) {
  auto started = parseTime(text(task, "startedAt", ""));
  // A task with no readable start has no duration, shown as a dash.
  if (!started) return "-";
  auto ended = parseTime(text(task, "endedAt", ""));
  // Without a readable end the time runs up to now. The cast cuts to whole seconds: 90.9 seconds
  // become 90.
  return formatDuration(std::chrono::duration_cast<std::chrono::seconds>(
      ended.value_or(std::chrono::system_clock::now()) - *started));
}

/// Prints the check's problems compiler-style on stderr; true when the report says valid.
bool printReport(const std::string& file, const nlohmann::json& report) {
  // A report without a problem list is accepted and prints nothing here; the verdict below does
  // not depend on the list.
  if (report.contains("problems") && report["problems"].is_array()) {
    for (const auto& problem : report["problems"]) {
      std::fprintf(stderr, "%s\n", formatProblem(file, problem).c_str());
    }
  }
  // A report that does not say valid counts as invalid.
  return report.value("valid", false);
}

/// Checks a task file's text with the service; the report.
result::Result<nlohmann::json> check(Client& client, const std::string& body) {
  // The text is posted as read, not parsed and written again, since rewriting would shift the
  // lines and columns in the report.
  return okJson(client, "POST", "/api/validate", client.post("/api/validate", body));
}

/// An invalid task file is an answer, not a failure: its problems are printed, and exit status 2.
int invalidTask(const std::string& file) {
  std::fprintf(stderr, "dorvanectl: %s is not a valid task; nothing was started\n", file.c_str());
  // Callers return this as a successful result holding the status, so the program does not treat
  // it as a failure with status 1.
  return kExitInvalid;
}

FollowOptions followOptions(const Global& global, bool cancelOnExit) {
  FollowOptions options;
  options.json = global.json;
  // Looks at stdout alone, so redirecting stderr does not change how the task is shown.
  options.terminal = ::isatty(STDOUT_FILENO) == 1;
  const char* noColor = std::getenv("NO_COLOR");
  // Color needs a terminal and a NO_COLOR that is unset or empty; any other value, even 0, turns
  // it off.
  options.color = options.terminal && !(noColor && *noColor);
  options.cancelOnExit = cancelOnExit;
  return options;
}

/// The task an optional ID names: that one, else the running task.
result::Result<std::uint64_t> givenOrRunning(Client& client, std::optional<std::uint64_t> id) {
  // A given id is taken without asking the service whether it exists; that shows in the caller's
  // next request.
  if (id) return *id;
  auto running = runningTask(client);
  if (!running) return failureOf(running);
  // Two levels are unwrapped: a failed result means the question could not be asked, an empty
  // optional inside a good one means nothing is running.
  if (!*running) return result::fail("no task is running");
  return **running;
}

// -- The subcommands ---------------------------------------------------------------------------

result::Result<int> run(const Context& c) {
  const Flags& flags = c.flags;
  // Equal means both empty or both given, so this one test refuses neither and both; exactly one
  // source passes.
  if (flags.file.empty() == flags.library.empty()) {
    return result::fail("give a task FILE or --library NAME (dorvanectl run --help)");
  }
  if (flags.version && flags.library.empty()) return result::fail("--version needs --library");
  if (flags.remote && !flags.library.empty()) return result::fail("--remote needs a FILE");
  // Arguments are parsed before the first request, so a mistake in --arg is reported without the
  // service being contacted.
  auto args = parseArgs(flags.args);
  if (!args) return failureOf(args);
  // What the check's problems are said to be in.
  const std::string& subject = flags.library.empty() ? flags.file : flags.library;
  nlohmann::json body = nlohmann::json::object();
  if (!flags.library.empty()) {
    body["library"] = flags.library;
    if (flags.version) body["version"] = flags.version;
  } else if (flags.remote) {
    // The path goes out as typed and is not opened here, because it names a file on the other
    // machine.
    body["filename"] = flags.file;
  } else {
    auto textOfFile = readFile(flags.file);
    if (!textOfFile) return failureOf(textOfFile);
    // Parsed without exceptions: broken JSON must reach the check below, whose report can tell
    // where the error is.
    auto document = nlohmann::json::parse(*textOfFile, nullptr, false);
    // The check reads the file's own text, so its lines and columns are the file's.
    if (!flags.noValidate || document.is_discarded()) {
      // Reached even under --no-validate when the text is not JSON, as there is then no document
      // to put in the request.
      auto report = check(c.client, *textOfFile);
      if (!report) return failureOf(report);
      if (!printReport(flags.file, *report)) {
        // With --json the whole report goes to stdout as well; the problems were already written
        // to stderr.
        if (c.global.json) printJson(*report);
        return invalidTask(flags.file);
      }
    }
    body["document"] = std::move(document);
    // Shown in place of the path of the copy the service makes, unless --name or --label
    // names the run.
    std::string fileName = std::filesystem::path(flags.file).filename().string();
    // For tasks/pick.json the name offered is pick.json. A file name that does not pass
    // checkDisplayName is left out, so that an odd file name does not become part of the request.
    if (flags.name.empty() && flags.label.empty() && events::checkDisplayName(fileName)) {
      body["name"] = fileName;
    }
  }
  // Fields that were not given are left out of the body and not sent empty.
  if (!args->empty()) body["args"] = *args;
  if (!flags.label.empty()) body["label"] = flags.label;
  // Overwrites nothing from above: the file's own name is put in just when --name is empty.
  if (!flags.name.empty()) body["name"] = flags.name;
  // A local file was checked above, with its own positions; a remote one or a library entry is
  // checked here.
  body["validate"] = (flags.remote || !flags.library.empty()) && !flags.noValidate;
  const std::string target = "/api/tasks";
  auto reply = c.client.post(target, jsontext::toJson(body));
  if (!reply) return failureOf(reply);
  // The body of a 422 is a validation report like that of /api/validate, so it is printed the same
  // way and ends with the same exit status.
  if (reply->status == 422) {
    auto report = replyJson(c.client, "POST", target, *reply);
    if (!report) return failureOf(report);
    printReport(subject, *report);
    return invalidTask(subject);
  }
  // For a library entry the service's own message is enough. A 404 without a library falls through
  // to the general failure below, which names the request.
  if (reply->status == 404 && !flags.library.empty()) {
    return result::fail(replyMessage(*reply) + "; nothing was started");
  }
  if (reply->status == 409) {
    // Asked afterwards just to name the task in the message. If it has ended in the meantime the
    // number is left out; with task 12 running the text has " (task 12)".
    auto running = runningTask(c.client);
    if (!running) return failureOf(running);
    return result::fail("a task is running already" +
                        (*running ? " (task " + std::to_string(**running) + ")" : std::string()) +
                        "; nothing was started");
  }
  // 201 is the one status taken as started; other 2xx replies end here as failures too.
  if (reply->status != 201) {
    return result::fail(c.client.describe("POST", target) + ": " + std::to_string(reply->status) +
                        " " + replyMessage(*reply));
  }
  auto task = replyJson(c.client, "POST", target, *reply);
  if (!task) return failureOf(task);
  std::uint64_t id = task->value("id", std::uint64_t{0});
  // Without following, the id or the record is the command's result and goes to stdout.
  if (flags.noFollow) {
    if (c.global.json) {
      printJson(*task);
    } else {
      out("task " + std::to_string(id) + " started\n");
    }
    return kExitCompleted;
  }
  if (!c.global.json) {
    // Goes to stderr, so that stdout carries just what following prints. The cast is there because
    // uint64_t is not unsigned long long on every platform, and %llu needs exactly that.
    std::fprintf(stderr, "dorvanectl: task %llu started\n", static_cast<unsigned long long>(id));
  }
  // The exit status now depends on how following ends, not on the start having worked.
  return followTask(c.client, id, followOptions(c.global, flags.cancelOnExit));
}

result::Result<int> follow(const Context& c) {
  auto id = givenOrRunning(c.client, c.flags.id);
  if (!id) return failureOf(id);
  return followTask(c.client, *id, followOptions(c.global, c.flags.cancelOnExit));
}

result::Result<int> status(const Context& c) {
  const std::string current = "/api/tasks/current";
  auto reply = c.client.get(current);
  if (!reply) return failureOf(reply);
  nlohmann::json task;
  // A 404 is the normal answer when nothing runs: it passes both branches and leaves task null,
  // which the code below reads as "no task".
  if (reply->status == 200) {
    auto found = replyJson(c.client, "GET", current, *reply);
    if (!found) return failureOf(found);
    task = std::move(*found);
  } else if (reply->status != 404) {
    return result::fail(c.client.describe("GET", current) + ": " + replyMessage(*reply));
  }
  if (c.global.json) {
    // With no running task this writes a null under "task", so scripts get the same object shape
    // either way. The exit status is 0 in both cases.
    printJson({{"task", task}});
    return kExitCompleted;
  }
  if (task.is_null()) {
    out("no task is running\n");
    return kExitCompleted;
  }
  // The current task carries its last status report.
  std::string id = text(task, "id");
  // The raw navigation text is kept twice: as the key for the lookup below and as the path to show
  // if the lookup fails.
  std::string navigation = text(task, "blockNavigation", "");
  std::string path = navigation;
  if (auto document = c.client.get("/api/tasks/" + id + "/document");
      document && document->status == 200) {
    // Block names are an extra. If the document cannot be fetched or indexed, no error is raised
    // and the raw navigation is printed.
    if (auto index = events::BlockIndex::build(document->body)) {
      path = formatBlockPath(index->path(navigation), navigation);
    }
  }
  out("task " + id + " " + statusWord(taskStatusOf(task, "status", TaskStatus::kRunning)) +
      " for " + durationOf(task) + ": " + displayName(task) + "\n");
  // A task that has not reported a position has an empty path, and the line is left out.
  if (!path.empty()) out("  at   " + path + "\n");
  if (task.contains("log") && !task["log"].is_null()) out("  log  " + text(task, "log") + "\n");
  return kExitCompleted;
}

/// pause, continue, cancel: task ID, or the running task as the service names it just before.
result::Result<int> control(const Context& c, Control control) {
  auto id = givenOrRunning(c.client, c.flags.id);
  if (!id) return failureOf(id);
  // The id is fixed before this request, so the command goes to the task named then, even if
  // another has become the running one.
  if (auto asked = askTask(c.client, control, *id); !asked) return failureOf(asked);
  if (c.global.json) {
    printJson({{"command", controlName(control)}, {"taskId", *id}});
  } else {
    // Says "asked" because the task is not looked at again here to see whether it obeyed.
    out(std::string("asked task ") + std::to_string(*id) + " to " + controlName(control) + "\n");
  }
  return kExitCompleted;
}

result::Result<int> tasks(const Context& c) {
  auto found = getJson(c.client, "/api/tasks?limit=" + std::to_string(c.flags.limit));
  if (!found) return failureOf(found);
  if (c.global.json) {
    printJson(*found);
    return kExitCompleted;
  }
  char line[512];
  // The column widths must match those of the row format below, or the header no longer lines up.
  std::snprintf(line, sizeof line, "%-6s %-10s %-24s %-8s %s\n", "ID", "OUTCOME", "STARTED", "TIME",
                "TASK");
  out(line);
  for (const auto& task : found->value("tasks", nlohmann::json::array())) {
    std::string name = displayName(task);
    // Without a name of its own, a run is told apart by its label: label L and display name
    // pick.json give "L (pick.json)".
    if (!task.contains("name") || !task["name"].is_string()) {
      if (task.contains("label") && task["label"].is_string()) {
        name = task["label"].get<std::string>() + " (" + name + ")";
      }
    }
    // The name is left out of this fixed buffer and appended as a string, so a long one is printed
    // whole and not cut at 512 bytes.
    std::snprintf(line, sizeof line, "%-6s %-10s %-24s %-8s ", text(task, "id").c_str(),
                  outcomeOf(task).c_str(), text(task, "startedAt").c_str(),
                  durationOf(task).c_str());
    out(line + name + "\n");
  }
  return kExitCompleted;
}

result::Result<int> show(const Context& c) {
  // Reads the optional id without a test. That rests on requiredId in the table, which makes the
  // parser refuse the command without an ID.
  auto task = taskRecord(c.client, *c.flags.id);
  if (!task) return failureOf(task);
  if (c.global.json) {
    printJson(*task);
    return kExitCompleted;
  }
  auto row = [](const std::string& name, const std::string& value) {
    char head[32];
    // Ten columns hold the longest label used here: "submitted:" has exactly ten characters. A
    // longer one would push its value out of line.
    std::snprintf(head, sizeof head, "%-10s ", (name + ":").c_str());
    out(head + value + "\n");
  };
  const nlohmann::json& t = *task;
  row("task", text(t, "id"));
  row("name", displayName(t));
  // Shown just for a run with its own name, as an extra row for the task's name next to it.
  if (t.contains("name") && t["name"].is_string()) row("file", text(t, "taskName"));
  if (t.contains("library") && t["library"].is_object()) {
    row("library", text(t["library"], "name") + " version " + text(t["library"], "version"));
  }
  // Both tests are needed: contains is true for a key whose value is null.
  if (t.contains("label") && !t["label"].is_null()) row("label", text(t, "label"));
  row("source", text(t, "source"));
  row("outcome", outcomeOf(t));
  if (t.contains("reason") && !t["reason"].is_null()) row("reason", text(t, "reason"));
  row("submitted", text(t, "submittedAt"));
  row("started", text(t, "startedAt"));
  row("ended", text(t, "endedAt"));
  row("time", durationOf(t));
  // Missing arguments read as an empty object here, not as the dash other rows use.
  row("args", text(t, "args", "{}"));
  if (t.contains("documentError") && !t["documentError"].is_null()) {
    row("document", text(t, "documentError"));
  }
  return kExitCompleted;
}

/// One event of a task's history as a line of `log`.
std::string logLine(const nlohmann::json& event) {
  std::string kind = event.value("kind", "");
  std::string line = text(event, "time") + "  ";
  if (kind == "status") {
    // Gives the time, the status word and the block path, followed by ": " and the text when the
    // event has a log entry.
    line += statusWord(taskStatusOf(event, "status", TaskStatus::kRunning)) + "  " +
            formatBlockPath(event.value("blockPath", nlohmann::json()),
                            event.value("blockNavigation", ""));
    if (event.contains("log")) line += ": " + text(event, "log");
  } else if (kind == "ended") {
    // An end event without a status is read as completed, unlike the other lookups here, which
    // take a missing status for running.
    line += "ended " + statusWord(taskStatusOf(event, "status", TaskStatus::kCompleted));
    if (auto reason = event.find("reason"); reason != event.end() && !reason->is_null()) {
      line += ": " + text(event, "reason");
    }
  } else if (kind == "started") {
    line += "started";
  } else {
    // Remaining kinds are taken as requests by a client: a kind "pause" from client panel gives
    // "pause asked by panel".
    line += kind + " asked by " + text(event, "client");
  }
  return line;
}

result::Result<int> log(const Context& c) {
  constexpr std::size_t kPage = 1000;
  std::uint64_t id = *c.flags.id;
  // Asked first so that an unknown id gives "no task N" and not a failure about its event list.
  if (auto record = taskRecord(c.client, id); !record) return failureOf(record);
  std::string base = "/api/tasks/" + std::to_string(id);
  // The highest sequence number seen so far; each request asks for events after it, and 0 starts
  // at the beginning.
  std::uint64_t after = 0;
  for (;;) {
    auto page = getJson(c.client, base + "/events?after=" + std::to_string(after) +
                                      "&limit=" + std::to_string(kPage));
    if (!page) return failureOf(page);
    // On a reply object without "events" this access gives null and does not throw, and the array
    // test below then reports it.
    const auto& found = (*page)["events"];
    if (!found.is_array()) {
      return result::fail(c.client.describe("GET", base + "/events") + ": no event list");
    }
    for (const auto& event : found) {
      // Taking the maximum keeps the position from moving back when an event comes out of order or
      // has no seq.
      after = std::max(after, event.value("seq", std::uint64_t{0}));
      out((c.global.json ? jsontext::toJson(event) : logLine(event)) + "\n");
    }
    // A page that is not full is the last one. 2500 events take pages of 1000, 1000 and 500;
    // exactly 2000 take a third, empty page to find the end.
    if (found.size() < kPage) return kExitCompleted;
  }
}

result::Result<int> validate(const Context& c) {
  bool allValid = true;
  nlohmann::json reports = nlohmann::json::object();
  for (const auto& file : c.flags.files) {
    auto textOfFile = readFile(file);
    // Stops at the first file that cannot be read or checked. Verdicts already printed stay, but
    // JSON reports are printed at the end and are lost.
    if (!textOfFile) return failureOf(textOfFile);
    auto report = check(c.client, *textOfFile);
    if (!report) return failureOf(report);
    // Kept in its own variable, because calling printReport inside the && below would skip the
    // problems of files after the first invalid one.
    bool valid = printReport(file, *report);
    allValid = allValid && valid;
    if (c.global.json) {
      // The path is the key, so naming a file twice leaves one report.
      reports[file] = *report;
    } else {
      out(file + (valid ? ": valid\n" : ": invalid\n"));
    }
  }
  if (c.global.json) printJson(reports);
  // One invalid file among many is enough for exit status 2.
  return allValid ? kExitCompleted : kExitInvalid;
}

/// One block type of the catalogue, as `blocks TYPE` writes it.
void printBlockType(const std::string& type, const nlohmann::json& entry) {
  out(type + ": " + text(entry, "description", "") + "\n");
  out("kind: " + text(entry, "kind") + (entry.value("robot", false) ? " (robot)" : "") + "\n");
  // empty() is true for null as well as for an empty list, so neither prints a bare "children:"
  // line.
  if (entry.contains("childLabels") && !entry["childLabels"].empty()) {
    out("children: " + text(entry, "childLabels") + "\n");
  }
  // A block type without params gets an empty array here, and the loop does nothing.
  for (const auto& param : entry.value("params", nlohmann::json::array())) {
    std::string line = "  " + text(param, "name");
    // The optional text is left unclosed for the default: a default of 5 gives " (optional,
    // default 5)", a missing or null one " (optional)".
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
}

result::Result<int> blocks(const Context& c) {
  auto catalogue = getJson(c.client, "/api/blockTypes");
  if (!catalogue) return failureOf(catalogue);
  auto list = catalogue->value("blockTypes", nlohmann::json::array());
  const std::string& type = c.flags.blockType;
  if (type.empty()) {
    if (c.global.json) {
      printJson(*catalogue);
      return kExitCompleted;
    }
    std::size_t width = 0;
    // The width counts bytes, and must be known before the first line is written.
    for (const auto& entry : list) width = std::max(width, text(entry, "name").size());
    for (const auto& entry : list) {
      std::string name = text(entry, "name");
      // With names of 4 and 9 characters the shorter gets 5 spaces. The inner max keeps resize
      // from ever cutting a name.
      name.resize(std::max(width, name.size()), ' ');
      // The completion script takes the first space-separated field of these lines as the block
      // type, so the name must stay first and no heading may be added.
      out(name + "  " + text(entry, "description", "") + "\n");
    }
    return kExitCompleted;
  }
  for (const auto& entry : list) {
    // The comparison is exact, including upper and lower case.
    if (text(entry, "name") != type) continue;
    if (c.global.json) {
      printJson(entry);
    } else {
      printBlockType(type, entry);
    }
    return kExitCompleted;
  }
  return result::fail("no block type " + type + " (dorvanectl blocks lists them)");
}

// -- The table -----------------------------------------------------------------------------------

/// What the words after a subcommand, other than options, complete to in bash.
enum class Operands { kNone, kTaskFiles, kBlockTypes };

// The two functions are plain pointers, so lambdas in the table must not capture. options runs
// while the parser is built, handler once after parsing.
struct Subcommand {
  const char* name;
  const char* summary;
  /// Adds the subcommand's options and operands, bound to flags.
  void (*options)(CLI::App& command, Flags& flags);
  result::Result<int> (*handler)(const Context& context);
  // Rows that leave this out complete to options alone in bash.
  Operands operands = Operands::kNone;
};

void cancelOnExitFlag(CLI::App& command, Flags& flags) {
  // Shared by run and follow, whose handlers both pass the flag to followOptions.
  command.add_flag("--cancel-on-exit", flags.cancelOnExit,
                   "Ctrl-C cancels the task (else it keeps running)");
}

void optionalId(CLI::App& command, Flags& flags) {
  // When left out, the id stays an empty optional, which givenOrRunning resolves to the running
  // task.
  command.add_option("ID", flags.id, "A task id (default: the running task)");
}

void requiredId(CLI::App& command, Flags& flags) {
  // The handlers of show and log dereference the id without a test and depend on this being
  // required.
  command.add_option("ID", flags.id, "The task's id")->required();
}

// The order of rows is the order in which subcommands are registered and written into the
// completion. CommandLine keeps pointers to the rows, which stay valid because the array lives as
// long as the program.
const Subcommand kSubcommands[] = {
    {"run", "Check a task file or library entry, start it and follow it",
     [](CLI::App& command, Flags& flags) {
       command.add_option("FILE", flags.file,
                          "The task file (on this machine unless --remote); or --library");
       command.add_option("--library", flags.library, "Run the robot's library entry NAME")
           ->type_name("NAME");
       command
           .add_option("--version", flags.version,
                       "The library entry's version (default: its latest)")
           ->type_name("N")
           ->check([](const std::string& text) {
             // An empty string returned means accepted, any other is the error text. "12" and
             // "007" pass; an empty value, "-3", "1.5" and "000" do not, the last because it has
             // no digit other than 0.
             bool positive = !text.empty() &&
                             text.find_first_not_of("0123456789") == std::string::npos &&
                             text.find_first_not_of('0') != std::string::npos;
             return positive ? std::string() : "not a positive whole number: " + text;
           });
       command
           .add_option("--name", flags.name,
                       "The run's display name, which lists show (default: the library entry's "
                       "name; none for a file)")
           ->type_name("TEXT");
       command.add_option("--arg", flags.args, "An argument of the task (taskInputs.NAME)")
           ->type_name("NAME=JSON");
       command
           .add_option("--label", flags.label,
                       "The name of the task file the service writes (/tmp/task-*.json), as "
                       "/runTaskJson takes it")
           ->type_name("L");
       command.add_flag("--no-follow", flags.noFollow, "Print the task's id and leave");
       command.add_flag("--no-validate", flags.noValidate, "Start it without the check");
       command.add_flag("--remote", flags.remote, "FILE names a file on the robot's machine");
       cancelOnExitFlag(command, flags);
     },
     run, Operands::kTaskFiles},
    {"follow", "Follow the running task, or task ID, live until it ends",
     [](CLI::App& command, Flags& flags) {
       optionalId(command, flags);
       cancelOnExitFlag(command, flags);
     },
     follow},
    {"status", "The running task: where it is, its last log", [](CLI::App&, Flags&) {}, status},
    {"pause", "Pause the running task, or task ID", optionalId,
     [](const Context& c) { return control(c, Control::kPause); }},
    {"continue", "Resume the paused task, or task ID", optionalId,
     [](const Context& c) { return control(c, Control::kContinue); }},
    {"cancel", "Cancel the running task, or task ID", optionalId,
     [](const Context& c) { return control(c, Control::kCancel); }},
    {"tasks", "The task history, newest first",
     [](CLI::App& command, Flags& flags) {
       command.add_option("--limit", flags.limit, "How many tasks (1 to 1000, default 20)")
           ->check(CLI::Range(1u, 1000u))
           ->type_name("N");
     },
     tasks},
    {"show", "One task: outcome, reason, times, args", requiredId, show},
    {"log", "A task's events: status lines with block names", requiredId, log},
    {"validate",
     "Check task files; problems as FILE:LINE:COLUMN, like a compiler (exit 2 when any is "
     "invalid)",
     [](CLI::App& command, Flags& flags) {
       // Bound to a vector, so one call can check several files; at least one must be given.
       command.add_option("FILE", flags.files, "Task files")->required();
     },
     validate, Operands::kTaskFiles},
    {"blocks", "The block catalogue, or one block type",
     [](CLI::App& command, Flags& flags) {
       command.add_option("TYPE", flags.blockType, "A block type, as blockType names it");
     },
     blocks, Operands::kBlockTypes},
};

/// dorvanectl's command line, made from the table: the parser, and where it puts what it reads.
class CommandLine {
 public:
  CommandLine()
      : app_("dorvanectl: runs and follows tasks of the robot task service.", "dorvanectl") {
    const char* envUrl = std::getenv("DORVANE_URL");
    // Set ahead of parsing because --url writes to the same string: the order of preference is the
    // option, a non-empty variable, then the built-in default.
    global_.url = envUrl && *envUrl ? envUrl : std::string(kDefaultUrl);
    app_.footer(
        "Exit status: 0 done (a followed task completed), 1 usage or connection error, 2 invalid "
        "task, 3 task canceled, 4 task aborted, 130 following stopped by Ctrl-C.\n"
        "Environment: DORVANE_URL (the service's URL), DORVANE_TOKEN (a bearer token for every "
        "request), NO_COLOR (no colors).");
    app_.set_version_flag("--version", std::string("dorvanectl ") + DORVANECTL_VERSION);
    // Exactly one subcommand is asked for, so the loop in run can stop at the first parsed one.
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
        ->check(CLI::Range(1, 86400));
    // Left out of --help (an empty group): for the package, which installs what it writes.
    app_.add_flag_callback(
            "--bash-completion",
            [this] {
              out(completion());
              // Ends parsing with exit code 0 once the script is written; run catches it as it
              // does --help, and no client is made.
              throw CLI::Success();
            },
            "Write the bash completion")
        ->group("");
    for (const auto& entry : kSubcommands) {
      CLI::App* command = app_.add_subcommand(entry.name, entry.summary);
      entry.options(*command, flags_);
      // Without this, shared options would have to come before the subcommand; with it "tasks
      // --json" works too.
      command->fallthrough();
      // The parser owns the command object, and the pointer kept here is good for as long as app_
      // lives.
      commands_.push_back({&entry, command});
    }
  }

  /// Reads the command line and runs the subcommand it names.
  result::Result<int> run(int argc, char** argv) {
    // Looks at the words before the parser does, since a parse error would already hide which word
    // was wrong.
    if (auto unknown = unknownSubcommand(argc, argv)) {
      return result::fail("unknown subcommand " + *unknown + " (dorvanectl --help lists them)");
    }
    try {
      app_.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
      if (e.get_exit_code() == 0) return app_.exit(e);  // --help, --version
      std::string what = e.what();
      for (char& c : what) {
        // Folds a message of several lines into one, so the hint can follow on the same line.
        if (c == '\n') c = ' ';
      }
      return result::fail(what + " (dorvanectl --help says more)");
    }
    auto endpoint = parseUrl(global_.url);
    if (!endpoint) return failureOf(endpoint);
    std::optional<std::string> token;
    // The variable is read just when no file is named. A file that fails to read ends the run, so
    // a request is not sent with another token than the one asked for.
    if (!global_.tokenFile.empty()) {
      auto read = readTokenFile(global_.tokenFile);
      if (!read) return failureOf(read);
      token = *read;
    } else if (const char* fromEnv = std::getenv("DORVANE_TOKEN"); fromEnv && *fromEnv) {
      token = fromEnv;
    }
    Client client(*endpoint, token, std::chrono::seconds(global_.timeoutSeconds));
    // Installed after parsing and just before the handler, which may follow a task until Ctrl-C.
    installInterruptHandler();
    for (const auto& [entry, command] : commands_) {
      if (command->parsed()) return entry->handler({client, global_, flags_});
    }
    return result::fail("no subcommand (dorvanectl --help lists them)");
  }

  std::string completion() const;

 private:
  /// The options of command that take a value ("--url"), or that take none, as bash sees them;
  /// neither --help of a subcommand (the program's own is given once) nor hidden ones.
  static std::vector<std::string> optionNames(const CLI::App& command, bool valued) {
    std::vector<std::string> names;
    for (const CLI::Option* option : command.get_options()) {
      // Operands such as FILE are not options to complete, and an empty group marks an option
      // hidden from --help, here --bash-completion.
      if (!option->nonpositional() || option->get_group().empty()) continue;
      // A plain flag expects no items, so its maximum is 0; that number splits the options into
      // the two kinds.
      if ((option->get_items_expected_max() > 0) != valued) continue;
      for (const auto& name : option->get_lnames()) {
        if (name == "help" && command.get_parent() != nullptr) continue;
        // The parser keeps long names without dashes, so "url" becomes "--url". Short forms are
        // not listed.
        names.push_back("--" + name);
      }
    }
    return names;
  }

  /// The first word that is no option nor an option's value, when no subcommand has that name
  /// (CLI11 would only say that one is required).
  std::optional<std::string> unknownSubcommand(int argc, char** argv) const {
    // Just the program's own valued options are needed, because the search ends at the first word
    // that could be a subcommand.
    auto valued = optionNames(app_, true);
    for (int i = 1; i < argc; ++i) {
      std::string word = argv[i];
      if (std::find(valued.begin(), valued.end(), word) != valued.end()) {
        // Steps over the value, so that in "--timeout 5 tasks" the 5 is not reported as an unknown
        // subcommand.
        ++i;
        continue;
      }
      if (word.starts_with("-")) continue;
      for (const auto& [entry, command] : commands_) {
        // Words after a known subcommand are left for the parser to judge.
        if (command->check_name(word)) return std::nullopt;
      }
      return word;
    }
    // No such word at all, as with --help alone or an empty command line: the parser gives the
    // answer.
    return std::nullopt;
  }

  // Ties a table row to the parser object made from it, so that run can go from the parsed command
  // to its handler.
  struct Entry {
    const Subcommand* entry;
    CLI::App* command;
  };

  // Options are bound to the two members below by reference, and a callback captures this, so the
  // object must not be moved after construction.
  CLI::App app_;
  Global global_;
  Flags flags_;
  std::vector<Entry> commands_;
};

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  // The space goes before each word but the first, so three words give "a b c" and no words give
  // an empty string.
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

std::string CommandLine::completion() const {
  std::vector<std::string> names;
  std::vector<std::string> valued = optionNames(app_, true);
  for (const auto& [entry, command] : commands_) {
    names.push_back(entry->name);
    // Valued options of all subcommands are pooled, because the script tests the word before the
    // cursor without knowing the subcommand yet.
    for (auto& name : optionNames(*command, true)) valued.push_back(std::move(name));
  }
  std::sort(valued.begin(), valued.end());
  // unique drops just equal neighbours, which is why the list is sorted first.
  valued.erase(std::unique(valued.begin(), valued.end()), valued.end());
  std::vector<std::string> global = optionNames(app_, true);
  for (auto& name : optionNames(app_, false)) global.push_back(std::move(name));

  std::string script =
      R"bash(# bash completion for dorvanectl, the command-line client of the robot task service.
# Written by `dorvanectl --bash-completion` from its table of subcommands; installed as
# /usr/share/bash-completion/completions/dorvanectl (or source it).

_dorvanectl() {
  # The words up to the cursor, split at white space alone, so that a URL is one word.
  local line=${COMP_LINE:0:COMP_POINT} words
  read -ra words <<<"$line"
  [[ $line == *[[:space:]] || ${#words[@]} -eq 0 ]] && words+=("")
  local cword=$((${#words[@]} - 1))
  local cur=${words[cword]} prev=${words[cword - 1]}
)bash";
  script += "  local global=\"" + joined(global) + "\"\n\n";
  script += "  case $prev in\n";
  // Offers the default URL as the one suggestion. A URL contains colons, at which bash may split
  // words, so the matches are trimmed by _dorvanectl_colons afterwards.
  script += "    --url) COMPREPLY=($(compgen -W \"" + std::string(kDefaultUrl) +
            "\" -- \"$cur\")); _dorvanectl_colons \"$cur\"; return ;;\n";
  // The empty second argument means files of any extension.
  script += "    --token-file) _dorvanectl_files \"$cur\" \"\"; return ;;\n";
  std::vector<std::string> other;
  for (const auto& name : valued) {
    // These two have case branches of their own above and would be matched there first.
    if (name != "--url" && name != "--token-file") other.push_back(name);
  }
  std::string alternatives;
  for (const auto& name : other) alternatives += (alternatives.empty() ? "" : " | ") + name;
  // After the remaining valued options the script returns without suggestions, so that option
  // names are not offered where a value belongs.
  script += "    " + alternatives + ") return ;;\n";
  script += "  esac\n\n";
  script += R"bash(  # The subcommand: the first word that is not an option or an option's value.
  local i command=""
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
)bash";
  std::string globalValued;
  for (const auto& name : optionNames(app_, true)) {
    globalValued += (globalValued.empty() ? "" : " | ") + name;
  }
  // Makes the shell loop skip the option's value, the same rule unknownSubcommand follows in C++.
  script += "      " + globalValued + ") ((i++)) ;;\n";
  script += R"bash(      -*) ;;
      *) command=${words[i]}; break ;;
    esac
  done

  local options="" operands=none
  case $command in
)bash";
  // Before a subcommand is typed, the names and the shared options are offered. The names are
  // written into the script, while $global is left for the shell to expand.
  script += "    \"\") COMPREPLY=($(compgen -W \"" + joined(names) +
            " $global\" -- \"$cur\")); return ;;\n";
  for (const auto& [entry, command] : commands_) {
    std::vector<std::string> own = optionNames(*command, true);
    for (auto& name : optionNames(*command, false)) own.push_back(std::move(name));
    // These words are compared literally in the script text below, so a new Operands value needs a
    // word here and a branch there.
    const char* operands = entry->operands == Operands::kTaskFiles    ? "files"
                           : entry->operands == Operands::kBlockTypes ? "blocks"
                                                                      : "none";
    script += "    " + std::string(entry->name) + ") options=\"" + joined(own) +
              "\" operands=" + operands + " ;;\n";
  }
  // Block types are looked up at completion time by running "dorvanectl blocks", with the --url
  // already typed passed along and errors discarded, so an unreachable service just gives no
  // suggestions. File operands are limited to json files and directories.
  script += R"bash(  esac
  if [[ $cur == -* || $operands == none ]]; then
    COMPREPLY=($(compgen -W "$options $global" -- "$cur"))
  elif [[ $operands == files ]]; then
    _dorvanectl_files "$cur" json
  else
    # The block types, from the service the command line names (quietly nothing when down).
    local url=() j
    for ((j = 1; j < cword; j++)); do
      [[ ${words[j]} == --url ]] && url=(--url "${words[j + 1]}")
    done
    COMPREPLY=($(compgen -W "$(dorvanectl "${url[@]}" blocks 2>/dev/null | cut -d' ' -f1)" \
                 -- "$cur"))
  fi
}

# Files (those ending in .EXTENSION, and directories) for the word being completed.
_dorvanectl_files() {
  if declare -F _filedir >/dev/null; then
    cur=$1 _filedir "$2"
    return
  fi
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -d -- "$1"))
  if [[ -n $2 ]]; then
    COMPREPLY+=($(compgen -f -X "!*.$2" -- "$1"))
  else
    COMPREPLY+=($(compgen -f -- "$1"))
  fi
}

# Bash replaces only what follows the last colon of the word: the completions lose what is before.
_dorvanectl_colons() {
  if [[ $1 == *:* && $COMP_WORDBREAKS == *:* ]]; then
    local before=${1%"${1##*:}"} i
    for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=${COMPREPLY[i]#"$before"}; done
  fi
}

complete -F _dorvanectl dorvanectl
)bash";
  return script;
}

}  // namespace

// The temporary lives until run has returned, so the options the handler refers to stay valid
// throughout, and a second call starts with fresh ones.
result::Result<int> runCommandLine(int argc, char** argv) { return CommandLine().run(argc, argv); }

}  // namespace ctl
