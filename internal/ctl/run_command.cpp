/*
 * Starts a task and follows it, or follows one that exists already. A run first refuses options
 * that contradict each other, then builds the request body, checking a local file on the way, then
 * posts it and lets the reply's status decide between an error and following the new id. Failures
 * return early, so an invalid local file is reported before the service is asked to start
 * anything.
 */
#include "ctl/run_command.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "ctl/api_calls.hpp"
#include "ctl/check_commands.hpp"
#include "ctl/follow.hpp"
#include "ctl/format.hpp"
#include "ctl/output.hpp"
#include "ctl/task_control.hpp"
#include "events/event.hpp"
#include "jsontext/writer.hpp"

namespace ctl {

namespace {

FollowOptions followOptions(const Global& global, bool cancelOnExit) {
  FollowOptions options;
  options.json = global.json;
  // Asks about stdout alone, so output sent to a pipe or file is neither treated as a terminal nor
  // coloured, even when the command is typed at one.
  options.terminal = ::isatty(STDOUT_FILENO) == 1;
  const char* noColor = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset: NO_COLOR=1 turns colour off, NO_COLOR= leaves it on.
  options.color = options.terminal && !(noColor && *noColor);
  options.cancelOnExit = cancelOnExit;
  return options;
}

}  // namespace

result::Result<int> runCommand(const Context& c) {
  const Flags& flags = c.flags;
  // Equal means both empty or both given; exactly one of the two must be there. The rest of the
  // function relies on it, taking an empty library to mean that file is set.
  if (flags.file.empty() == flags.library.empty()) {
    return result::fail("give a task FILE or --library NAME (dorvanectl run --help)");
  }
  if (flags.version && flags.library.empty()) return result::fail("--version needs --library");
  if (flags.remote && !flags.library.empty()) return result::fail("--remote needs a FILE");
  auto args = parseArgs(flags.args);
  if (!args) return failureOf(args);
  // What the check's problems are said to be in.
  const std::string& subject = flags.library.empty() ? flags.file : flags.library;
  nlohmann::json body = nlohmann::json::object();
  if (!flags.library.empty()) {
    body["library"] = flags.library;
    if (flags.version) body["version"] = flags.version;
  } else if (flags.remote) {
    body["filename"] = flags.file;
  } else {
    auto textOfFile = readFile(flags.file);
    if (!textOfFile) return failureOf(textOfFile);
    // Parsing without exceptions gives a discarded value for broken text. Such a file goes through
    // the check even with --no-validate, since there is no document to send and the report can say
    // where it breaks.
    auto document = nlohmann::json::parse(*textOfFile, nullptr, false);
    // The check reads the file's own text, so its lines and columns are the file's.
    if (!flags.noValidate || document.is_discarded()) {
      auto report = checkTask(c.client, *textOfFile);
      if (!report) return failureOf(report);
      // A false return ends the run here, before the POST; a valid report lets it go on.
      if (!printReport(flags.file, *report)) {
        if (c.global.json) printJson(*report);
        return invalidTask(flags.file);
      }
    }
    body["document"] = std::move(document);
    // Shown in place of the path of the copy the service makes, unless --name or --label
    // names the run.
    std::string fileName = std::filesystem::path(flags.file).filename().string();
    // For /home/me/pick.json the name sent is pick.json. A file name that checkDisplayName turns
    // down is left out, so that it does not make the request fail.
    if (flags.name.empty() && flags.label.empty() && events::checkDisplayName(fileName)) {
      body["name"] = fileName;
    }
  }
  if (!args->empty()) body["args"] = *args;
  if (!flags.label.empty()) body["label"] = flags.label;
  if (!flags.name.empty()) body["name"] = flags.name;
  // A local file was checked above, with its own positions; a remote one or a library entry is
  // checked here.
  body["validate"] = (flags.remote || !flags.library.empty()) && !flags.noValidate;
  const std::string target = "/api/tasks";
  auto reply = c.client.post(target, jsontext::toJson(body));
  if (!reply) return failureOf(reply);
  // Only "created" leaves the switch and goes on to the new task; each other status returns from
  // within it.
  switch (reply->status()) {
    case http::status::created:
      break;
    case http::status::unprocessable_entity: {
      auto report = replyJson(c.client, "POST", target, *reply);
      if (!report) return failureOf(report);
      // Reached when the service does the checking, for a library entry or a remote file, so the
      // problems are placed under subject and not under a local path.
      printReport(subject, *report);
      return invalidTask(subject);
    }
    case http::status::conflict: {
      // A second request, so the task in the way may have ended in between; the message then
      // leaves out its id.
      auto running = runningTask(c.client);
      if (!running) return failureOf(running);
      return result::fail("a task is running already" +
                          (*running ? " (task " + std::to_string(**running) + ")" : std::string()) +
                          "; nothing was started");
    }
    case http::status::not_found:
      // Not found is taken to mean the library entry, and so only when one was named; for a file
      // it is an unexpected reply.
      if (!flags.library.empty())
        return result::fail(replyMessage(*reply) + "; nothing was started");
      return unexpectedReply(c.client, "POST", target, *reply);
    default:
      return unexpectedReply(c.client, "POST", target, *reply);
  }
  auto task = replyJson(c.client, "POST", target, *reply);
  if (!task) return failureOf(task);
  std::uint64_t id = task->value("id", std::uint64_t{0});
  if (flags.noFollow) {
    if (c.global.json) {
      printJson(*task);
    } else {
      printLine("task " + std::to_string(id) + " started");
    }
    return kExitCompleted;
  }
  // Goes to stderr so that stdout holds just what following the task prints. With --no-follow the
  // same news is the result itself and goes to stdout.
  if (!c.global.json) printLine("dorvanectl: task " + std::to_string(id) + " started", stderr);
  return followTask(c.client, id, followOptions(c.global, flags.cancelOnExit));
}

result::Result<int> followCommand(const Context& c) {
  auto id = givenOrRunning(c.client, c.flags.id);
  if (!id) return failureOf(id);
  return followTask(c.client, *id, followOptions(c.global, c.flags.cancelOnExit));
}

}  // namespace ctl
