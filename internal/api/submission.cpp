/*
 * Takes a task from request body to started and recorded. The body is decoded and its members
 * checked first; then a library entry or inline document becomes text that is checked and stored
 * as a file, while a named file is checked where it is. Both ways end in a file name, which is
 * started under the run lock, and the record is read back from the history for the reply. The
 * check comes before the lock, so a slow one does not hold up others waiting for it.
 */
#include "api/submission.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/api.hpp"
#include "api/library.hpp"
#include "api/validation.hpp"
#include "jsontext/reader.hpp"
#include "jsontext/utf8.hpp"
#include "jsontext/writer.hpp"
#include "my_server/log.hpp"
#include "my_server/run.hpp"
#include "sollet/launcher_modes.hpp"

namespace api {
namespace {

using my_server::errorReply;
using my_server::Response;

}  // namespace

// Members are judged one by one as the body is read; rules that tie members together wait until
// the read is done, so they hold whatever order the members come in.
result::Result<Submission> decodeSubmission(std::string_view body) {
  Submission submission;
  auto wanted = [](std::string_view key) {
    return key == "document" || key == "filename" || key == "library" || key == "version" ||
           key == "args" || key == "label" || key == "name" || key == "validate";
  };
  auto read = jsontext::readObject(
      body, true, wanted, [&](std::string_view key, nlohmann::json value) -> result::Result<void> {
        if (key == "document") {
          if (!value.is_object()) return result::fail("document: not an object");
          submission.document = std::move(value);
        } else if (key == "filename") {
          if (!value.is_string()) return result::fail("filename: not a string");
          submission.filename = value.get<std::string>();
        } else if (key == "library") {
          if (!value.is_string()) return result::fail("library: not a string");
          submission.library = value.get<std::string>();
        } else if (key == "version") {
          // -1, 1.5 and "2" fail the first test, 0 the second.
          if (!value.is_number_unsigned() || value.get<std::uint64_t>() == 0) {
            return result::fail("version: not a positive integer");
          }
          submission.version = value.get<std::uint64_t>();
        } else if (key == "name") {
          if (!value.is_string() && !value.is_null()) return result::fail("name: not a string");
          // Null is accepted and sets nothing.
          if (value.is_string()) submission.name = value.get<std::string>();
        } else if (key == "args") {
          if (!value.is_object() && !value.is_null()) return result::fail("args: not an object");
          // A null replaces the default empty object, so args may be null from here on.
          submission.args = std::move(value);
        } else if (key == "label") {
          if (!value.is_string() && !value.is_null()) return result::fail("label: not a string");
          if (value.is_string()) submission.label = value.get<std::string>();
        } else if (!value.is_boolean()) {
          return result::fail("validate: not true or false");
        } else {
          submission.validate = value.get<bool>();
        }
        return {};
      });
  if (!read) return result::fail(read.error());
  // Each flag adds 0 or 1: none given makes 0, document with filename makes 2, and only 1 means a
  // single source.
  if (submission.document.has_value() + submission.filename.has_value() +
          submission.library.has_value() !=
      1) {
    return result::fail("give one of document, filename or library");
  }
  if (submission.library) {
    if (auto named = checkLibraryName(*submission.library); !named) {
      return result::fail(named.error());
    }
  } else if (submission.version) {
    return result::fail("version: only with library");
  }
  if (submission.name) {
    if (auto checked = events::checkDisplayName(*submission.name); !checked) {
      return result::fail(checked.error());
    }
  }
  // The label is used when text is stored, and a task given by filename stores none.
  if (submission.label && submission.filename) {
    return result::fail("label: only with a document or library");
  }
  if (submission.label && !my_server::labelMatches(*submission.label)) {
    return result::fail("label must match /tmp/task-*.json");
  }
  return submission;
}

std::optional<Response> refuseInvalid(
    const std::function<result::Result<sollet::CheckReport>()>& check) {
  // The turn is held until this function returns, so it covers the whole check.
  auto turn = sollet::ModeTurn::take();
  if (!turn) return checksBusy();
  result::Result<sollet::CheckReport> report = check();
  // A check that could not be carried out is a 500, unlike one that ran and found the task
  // invalid.
  if (!report) return errorReply(my_server::http::status::internal_server_error, report.error());
  if (report->valid) return std::nullopt;
  Response response = jsonReply(report->json);
  response.result(my_server::http::status::unprocessable_entity);
  return response;
}

Response submitTask(const Sources& sources, const my_server::Request& request) {
  // Taken before decoding and checking, so the record tells when the request was handled first,
  // not when the task started after a perhaps slow check.
  std::string submittedAt = events::formatTime(std::chrono::system_clock::now());
  my_server::log_client_request(request);
  auto submission = decodeSubmission(request.message.body());
  if (!submission) {
    return errorReply(my_server::http::status::bad_request,
                      "invalid task submission: " + submission.error());
  }

  my_server::RunRequest run;
  run.Args = submission->args;
  std::optional<events::LibraryRef> library;
  std::optional<std::string> text;
  if (submission->library) {
    // The entry's text as it was saved: the history keeps the very bytes that ran.
    auto entry = sources.history->libraryDocument(*submission->library, submission->version);
    if (!entry) return errorReply(my_server::http::status::internal_server_error, entry.error());
    if (!*entry) return missingLibraryEntry(*submission->library, submission->version);
    // The version comes from the entry found, so a request that named none still records which one
    // ran.
    library = events::LibraryRef{(*entry)->version.name, (*entry)->version.version};
    text = std::move((*entry)->text);
    if (!submission->name) submission->name = *submission->library;
  } else if (submission->document) {
    text = jsontext::toJson(*submission->document);
  }
  // text is set for a document or library entry and unset for a filename; the origin below relies
  // on this too.
  if (text) {
    if (submission->validate) {
      // Checked before storing, so a refused document leaves no file behind.
      if (auto refused = refuseInvalid([&] { return sollet::checkDocument(*text); })) {
        return *refused;
      }
    }
    auto stored = my_server::storeDocument(*text, submission->label);
    if (!stored) return errorReply(my_server::http::status::internal_server_error, stored.error());
    run.FileName = *stored;
  } else {
    run.FileName = *submission->filename;
    // A missing file is refused as /runTask refuses it, not reported by the check.
    if (!my_server::taskFileExists(run.FileName)) {
      return errorReply(my_server::http::status::bad_request, "File does not exist");
    }
    if (submission->validate) {
      if (auto refused = refuseInvalid([&] { return sollet::checkTaskFile(run.FileName); })) {
        return *refused;
      }
    }
  }

  my_server::State& state = *sources.state;
  // A library run counts as kDocument; its library reference tells it apart.
  my_server::Submission origin{text ? events::Source::kDocument : events::Source::kFile,
                               submission->label, std::move(submittedAt),
                               std::move(submission->name), std::move(library)};
  my_server::Start start;
  {
    std::lock_guard lock(state.runLock);
    // Looking and starting share one lock, so no other start that takes it can come in between.
    if (state.current()->Alive()) {
      return errorReply(my_server::http::status::conflict, "Another task is running");
    }
    start = my_server::startLocked(state, run, std::move(origin));
  }
  if (start.busy) return errorReply(my_server::http::status::conflict, "Another task is running");
  // Without a 200 and an id there is no record to look up, so the reply goes out as it is.
  if (start.reply.result() != my_server::http::status::ok || !start.taskId) return start.reply;

  // Comes before the read, which must find the record just made. The task has started by now, so a
  // failure below says so and gives its id.
  commitRecorded(*sources.history);
  auto record = sources.history->task(*start.taskId);
  if (!record || !*record) {
    return errorReply(my_server::http::status::internal_server_error,
                      "task " + std::to_string(*start.taskId) +
                          " started but is not in the "
                          "history: " +
                          (record ? "not found" : record.error()));
  }
  Response response = jsonReply(events::toJson(**record));
  response.result(my_server::http::status::created);
  response.set(my_server::http::field::location, "/api/tasks/" + std::to_string(*start.taskId));
  return response;
}

}  // namespace api
