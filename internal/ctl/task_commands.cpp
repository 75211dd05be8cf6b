/*
 * Reports on tasks and passes control requests to them: the running task, the history, one record,
 * one event log, and pause, continue or cancel. Each command fetches its JSON, returns early when
 * a request fails, then prints that JSON under --json or lines built from it by the helpers here.
 * The helpers take missing members as normal, since a record gains its end time and reason only
 * when the task ends.
 */
#include "ctl/task_commands.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "ctl/api_calls.hpp"
#include "ctl/format.hpp"
#include "ctl/output.hpp"
#include "ctl/task_status.hpp"
#include "events/block_index.hpp"
#include "jsontext/writer.hpp"

namespace ctl {

namespace {

/// The outcome of a task record: its status word, or "running" while it has none.
std::string outcomeOf(const nlohmann::json& task) {
  return statusWord(taskStatusOf(task, "status", TaskStatus::kRunning));
}

/// How long a task ran (or has run so far).
std::string durationOf(const nlohmann::json& task) {
  // A task without a readable start time has no duration, which is shown as "-" and not as zero.
  auto started = parseTime(fieldText(task, "startedAt", ""));
  if (!started) return "-";
  // With no end time the present takes its place, so the figure grows from one call to the next
  // while the task runs. Fractions are cut, not rounded: 59.9 seconds count as 59.
  auto ended = parseTime(fieldText(task, "endedAt", ""));
  return formatDuration(std::chrono::duration_cast<std::chrono::seconds>(
      ended.value_or(std::chrono::system_clock::now()) - *started));
}

/// One event of a task's history as a line of `log`.
std::string logLine(const nlohmann::json& event) {
  // The kind decides which members are read. Status lines name a block, ended lines may give a
  // reason, and any kind not listed is taken as a request from a client: "pause" from a client
  // "panel" reads "pause asked by panel".
  std::string kind = event.value("kind", "");
  std::string line = fieldText(event, "time") + "  ";
  if (kind == "status") {
    line += statusWord(taskStatusOf(event, "status", TaskStatus::kRunning)) + "  " +
            formatBlockPath(event.value("blockPath", nlohmann::json()),
                            event.value("blockNavigation", ""));
    if (event.contains("log")) line += ": " + fieldText(event, "log");
  } else if (kind == "ended") {
    // An ended event without a status reads as completed, whereas a status event without one reads
    // as running.
    line += "ended " + statusWord(taskStatusOf(event, "status", TaskStatus::kCompleted));
    if (auto reason = event.find("reason"); reason != event.end() && !reason->is_null()) {
      line += ": " + fieldText(event, "reason");
    }
  } else if (kind == "started") {
    line += "started";
  } else {
    line += kind + " asked by " + fieldText(event, "client");
  }
  return line;
}

}  // namespace

result::Result<int> statusCommand(const Context& c) {
  const std::string current = "/api/tasks/current";
  auto reply = c.client.get(current);
  if (!reply) return failureOf(reply);
  // Stays null when the service answers not found. That is a normal outcome here and not a
  // failure: --json prints {"task":null}, the plain form says that no task is running, and both
  // exit as completed.
  nlohmann::json task;
  if (reply->status() == http::status::ok) {
    auto found = replyJson(c.client, "GET", current, *reply);
    if (!found) return failureOf(found);
    task = std::move(*found);
  } else if (reply->status() != http::status::not_found) {
    return unexpectedReply(c.client, "GET", current, *reply);
  }
  if (c.global.json) {
    printJson({{"task", task}});
    return kExitCompleted;
  }
  if (task.is_null()) {
    printLine("no task is running");
    return kExitCompleted;
  }
  // The current task carries its last status report.
  std::string id = fieldText(task, "id");
  std::string navigation = fieldText(task, "blockNavigation", "");
  // The raw navigation is the fallback. Block names need the task's document, and if fetching or
  // indexing it fails the status is still printed with this text.
  std::string path = navigation;
  if (auto document = c.client.get("/api/tasks/" + id + "/document");
      document && document->status() == http::status::ok) {
    if (auto index = events::BlockIndex::build(document->body)) {
      path = formatBlockPath(index->path(navigation), navigation);
    }
  }
  printLine("task " + id + " " + outcomeOf(task) + " for " + durationOf(task) + ": " +
            displayName(task));
  if (!path.empty()) printLine("  at   " + path);
  if (task.contains("log") && !task["log"].is_null()) printLine("  log  " + fieldText(task, "log"));
  return kExitCompleted;
}

result::Result<int> controlCommand(const Context& c, Control control) {
  // Settles on one id before asking, so the request and the message name the same task even if
  // another starts meanwhile.
  auto id = givenOrRunning(c.client, c.flags.id);
  if (!id) return failureOf(id);
  if (auto asked = askTask(c.client, control, *id); !asked) return failureOf(asked);
  if (c.global.json) {
    printJson({{"command", controlName(control)}, {"taskId", *id}});
  } else {
    // Says only that the task was asked; whether it has paused, resumed or ended yet is not looked
    // at.
    printLine("asked task " + std::to_string(*id) + " to " + controlName(control));
  }
  return kExitCompleted;
}

result::Result<int> tasksCommand(const Context& c) {
  auto found = getJson(c.client, "/api/tasks?limit=" + std::to_string(c.flags.limit));
  if (!found) return failureOf(found);
  if (c.global.json) {
    printJson(*found);
    return kExitCompleted;
  }
  // The column widths here and in the rows below must stay the same, or the headings no longer
  // stand over their values.
  char head[512];
  std::snprintf(head, sizeof head, "%-6s %-10s %-24s %-8s %s", "ID", "OUTCOME", "STARTED", "TIME",
                "TASK");
  printLine(head);
  // A reply without "tasks" gives an empty list, so just the heading is printed.
  for (const auto& task : found->value("tasks", nlohmann::json::array())) {
    std::string name = displayName(task);
    // A run without a name of its own is shown by its label, with the usual display name after it:
    // label "L1" and display name "pick.json" give "L1 (pick.json)".
    if (!task.contains("name") || !task["name"].is_string()) {
      if (task.contains("label") && task["label"].is_string()) {
        name = task["label"].get<std::string>() + " (" + name + ")";
      }
    }
    char row[512];
    std::snprintf(row, sizeof row, "%-6s %-10s %-24s %-8s ", fieldText(task, "id").c_str(),
                  outcomeOf(task).c_str(), fieldText(task, "startedAt").c_str(),
                  durationOf(task).c_str());
    // The name is appended outside the fixed buffer, so a long one is printed whole and not cut at
    // 511 characters.
    printLine(row + name);
  }
  return kExitCompleted;
}

result::Result<int> showCommand(const Context& c) {
  // The id is there because the subcommand's options declare it as required.
  auto task = taskRecord(c.client, *c.flags.id);
  if (!task) return failureOf(task);
  if (c.global.json) {
    printJson(*task);
    return kExitCompleted;
  }
  auto row = [](const std::string& name, const std::string& value) {
    char head[32];
    // The longest name, "submitted:", fills the ten columns exactly and the space after them still
    // parts it from its value; a longer name would push its value out of line.
    std::snprintf(head, sizeof head, "%-10s ", (name + ":").c_str());
    printLine(head + value);
  };
  const nlohmann::json& t = *task;
  row("task", fieldText(t, "id"));
  row("name", displayName(t));
  // Tests for a string where the rows below test for null, so a file row appears only beside a
  // name that was really given.
  if (t.contains("name") && t["name"].is_string()) row("file", fieldText(t, "taskName"));
  if (t.contains("library") && t["library"].is_object()) {
    row("library",
        fieldText(t["library"], "name") + " version " + fieldText(t["library"], "version"));
  }
  if (t.contains("label") && !t["label"].is_null()) row("label", fieldText(t, "label"));
  row("source", fieldText(t, "source"));
  row("outcome", outcomeOf(t));
  if (t.contains("reason") && !t["reason"].is_null()) row("reason", fieldText(t, "reason"));
  row("submitted", fieldText(t, "submittedAt"));
  row("started", fieldText(t, "startedAt"));
  row("ended", fieldText(t, "endedAt"));
  row("time", durationOf(t));
  row("args", fieldText(t, "args", "{}"));
  if (t.contains("documentError") && !t["documentError"].is_null()) {
    row("document", fieldText(t, "documentError"));
  }
  return kExitCompleted;
}

result::Result<int> logCommand(const Context& c) {
  std::uint64_t id = *c.flags.id;
  // The record itself is not used: asking for it first makes an id without a record fail with its
  // message before any event is printed.
  if (auto record = taskRecord(c.client, id); !record) return failureOf(record);
  std::uint64_t after = 0;
  for (;;) {
    auto events = eventPage(c.client, id, after);
    if (!events) return failureOf(events);
    for (const auto& event : *events) {
      // Carries the highest seq seen into the next request, so the next page starts behind what
      // was printed. With max, an event lacking a seq counts as 0 and cannot move the position
      // back.
      after = std::max(after, event.value("seq", std::uint64_t{0}));
      if (c.global.json) {
        printJson(event);
      } else {
        printLine(logLine(event));
      }
    }
    // A page that is not full is the last one. When the events fill their pages exactly, one more
    // request brings an empty page and ends the loop. For a task still running this prints what
    // there is so far and leaves.
    if (events->size() < kEventPage) return kExitCompleted;
  }
}

}  // namespace ctl
