#include "my_server/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "events/event.hpp"
#include "filewrite/file_write.hpp"
#include "jsontext/reader.hpp"
#include "jsontext/writer.hpp"
#include "my_server/boost_names.hpp"
#include "my_server/connection.hpp"
#include "my_server/log.hpp"
#include "recording/task_recorder.hpp"
#include "servicelog/servicelog.hpp"
#include "sollet/task_lock.hpp"

namespace my_server {
namespace {

/// Writes body to a new file /tmp/task-<milliseconds since the epoch>.json, mode 0644, and returns
/// its path. An existing file or link of that name is neither overwritten nor followed: the next
/// millisecond value that is free is taken instead.
result::Result<std::string> createTaskFile(const std::string& body) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  for (auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();; ++ms) {
    std::string path = "/tmp/task-" + std::to_string(ms) + ".json";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return result::fail("open " + path + ": " + std::strerror(errno));
    if (auto written = filewrite::writeAndClose(fd, body, path); !written) {
      return result::fail(written.error());
    }
    return path;
  }
}

/// Creates the symbolic link label pointing at target.
result::Result<void> makeLink(const std::string& target, const std::string& label) {
  if (label.find('\0') != label.npos) return result::fail("symlink: a NUL byte in the link name");
  int made;
  do {
    made = ::symlink(target.c_str(), label.c_str());
  } while (made != 0 && errno == EINTR);
  if (made != 0) return result::fail("symlink " + label + ": " + std::strerror(errno));
  return {};
}

/// POSTs body to this service's own /runTask (state.selfAddress) and returns the reply, waiting
/// with no time limit: another connection thread serves it. The request carries the submission of
/// file: it is announced for the request's connection while that is open.
result::Result<Response> postRunTask(State& state, const std::string& body, const std::string& file,
                                     const Submission& submission) {
  std::string host = "localhost:" + std::to_string(state.selfAddress.port);
  net::io_context context;
  tcp::socket socket(context);
  beast::error_code ec;
  Response reply;
  // The connection as the server's Request names it: this end is its client.
  std::optional<std::pair<std::string, std::string>> announced;
  auto address = net::ip::make_address(state.selfAddress.address, ec);
  if (!ec) socket.connect(tcp::endpoint(address, state.selfAddress.port), ec);
  if (!ec) {
    auto local = socket.local_endpoint(ec);
    auto remote = local;
    if (!ec) remote = socket.remote_endpoint(ec);
    if (!ec) {
      announced = {endpointAddress(local), endpointAddress(remote)};
      state.expectSelfRequest(announced->first, announced->second, file, submission);
    }
  }
  if (!ec) {
    http::request<http::string_body> request{http::verb::post, "/runTask", 11};
    request.set(http::field::host, host);
    if (!state.selfAuthorization.empty()) {
      request.set(http::field::authorization, state.selfAuthorization);
    }
    request.set(http::field::content_type, "application/json");
    request.keep_alive(false);
    request.body() = body;
    request.prepare_payload();
    http::write(socket, request, ec);
  }
  if (!ec) {
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read(socket, buffer, parser, ec);
    if (!ec) reply = parser.release();
  }
  // Withdrawn before the connection closes, after which its address may be another's.
  if (announced) state.withdrawSelfRequest(announced->first, announced->second);
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  if (ec) return result::fail("POST http://" + host + "/runTask: " + ec.message());
  return reply;
}

std::string now() { return events::formatTime(std::chrono::system_clock::now()); }

/// Records the task runner is about to run in the history, and has runner report to it.
void recordTask(State& state, sollet::Runner& runner, const RunRequest& run,
                Submission submission) {
  events::TaskRecord task;
  task.taskName = run.FileName;
  task.args = run.Args;
  task.source = submission.source;
  task.label = std::move(submission.label);
  task.name = std::move(submission.name);
  task.library = std::move(submission.library);
  task.submittedAt = std::move(submission.submittedAt);
  auto recorder = recording::TaskRecorder::start(*state.history, std::move(task),
                                                 recording::readTaskDocument(run.FileName));
  runner.setObserver(recorder->observer());
  state.setRecorder(&runner, std::move(recorder));
}

}  // namespace

result::Result<RunRequest> decodeRunRequest(std::string_view body) {
  using jsontext::keyMatches;
  auto wanted = [](std::string_view key) {
    return keyMatches(key, "filename") || keyMatches(key, "args");
  };
  RunRequest request;
  auto read = jsontext::readObject(
      body, false, wanted, [&](std::string_view key, nlohmann::json value) -> result::Result<void> {
        if (keyMatches(key, "filename")) {
          if (value.is_string()) {
            request.FileName = std::move(value.get_ref<std::string&>());
          } else if (!value.is_null()) {
            return result::fail("filename: not a string");
          }
        } else if (value.is_object() || value.is_null()) {
          request.Args = std::move(value);
        } else {
          return result::fail("args: not an object");
        }
        return {};
      });
  if (!read) return result::fail(read.error());
  return request;
}

bool labelMatches(std::string_view label) {
  constexpr std::string_view prefix = "/tmp/task-", suffix = ".json";
  if (label.size() < prefix.size() + suffix.size() || !label.starts_with(prefix) ||
      !label.ends_with(suffix)) {
    return false;
  }
  std::string_view star = label.substr(prefix.size(), label.size() - prefix.size() - suffix.size());
  return star.find('/') == star.npos;
}

Response handler_runTask(State& state, const Request& request) {
  Submission submission{events::Source::kFile, std::nullopt, now()};
  log_client_request(request);
  servicelog::write({"plorn.dorvane request:run"});
  std::lock_guard lock(state.runLock);
  auto previous = state.current();
  if (previous->Alive()) {
    return untypedErrorReply(http::status::bad_request, "Another task is running");
  }

  result::Result<RunRequest> decoded = decodeRunRequest(request.message.body());
  if (!decoded) return untypedErrorReply(http::status::bad_request, "Invalid input");
  // This service's own request from /runTaskJson brings the document's submission with it.
  if (auto announced = state.takeSelfRequest(request, decoded->FileName)) {
    submission = std::move(*announced);
  }
  // The start's refusals are the API's errors too; this route's replies carry no content type.
  Response reply = startLocked(state, *decoded, std::move(submission)).reply;
  reply.erase(http::field::content_type);
  return reply;
}

bool taskFileExists(const std::string& path) {
  struct stat info;
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0 &&
         S_ISREG(info.st_mode);
}

Start startLocked(State& state, const RunRequest& run, Submission submission) {
  if (state.stopping) {
    return {errorReply(http::status::service_unavailable, "the service is stopping")};
  }
  if (!taskFileExists(run.FileName)) {
    return {errorReply(http::status::bad_request, "File does not exist")};
  }

  // Every process of a task holds the task lock for as long as it lives, and so does the service
  // from its first start on: the lock is free at that start unless a task started before the
  // service was restarted still runs. (While /tmp is unusable, each start tries again.)
  auto taken = state.takeTaskLockLocked();
  if (!taken) {
    // A broken /tmp must not pass for a running task: the task starts without the lock.
    servicelog::write({"dorvane [task lock unavailable]", taken.error()});
  } else if (!*taken) {
    return {errorReply(http::status::bad_request, "Another task is running"), true};
  }

  auto runner = sollet::Runner::New(run.FileName);
  if (state.history) recordTask(state, *runner, run, std::move(submission));
  state.replace(runner);
  auto recorder = state.recorderOf(runner.get());
  std::optional<std::uint64_t> taskId;
  if (recorder) taskId = recorder->id();
  auto started = runner->Run(run.Args, state.taskLock ? state.taskLock->fd() : -1);
  if (!started) {
    if (recorder) recorder->failedToStart(started.error());
    return {errorReply(http::status::internal_server_error, started.error()), false, taskId};
  }
  return {successReply(), false, taskId};
}

result::Result<std::string> storeDocument(const std::string& text,
                                          const std::optional<std::string>& label) {
  if (label && !labelMatches(*label)) return result::fail("label must match /tmp/task-*.json");
  auto taskFile = createTaskFile(text);
  if (!taskFile || !label) return taskFile;
  auto linked = makeLink(*taskFile, *label);
  if (!linked) return result::fail(linked.error());
  return *label;
}

Response handler_runTaskJson(State& state, const Request& request) {
  std::string submittedAt = now();
  log_client_request(request);
  const std::string& body = request.message.body();
  result::Result<std::string> taskFile = createTaskFile(body);
  if (!taskFile) return plainTextError(http::status::internal_server_error, "write error");

  // label counts only when the whole body is a JSON object and its label member a string.
  std::optional<std::string> label;
  auto isLabel = [](std::string_view key) { return key == "label"; };
  auto takeLabel = [&](std::string_view, nlohmann::json v) -> result::Result<void> {
    label.reset();
    if (v.is_string()) label = std::move(v.get_ref<std::string&>());
    return {};
  };
  auto read = jsontext::readObject(body, true, isLabel, takeLabel);
  std::string runFile = *taskFile;
  if (read && label) {
    if (!labelMatches(*label)) {
      return plainTextError(http::status::bad_request, "label must match /tmp/task-*.json");
    }
    if (!makeLink(*taskFile, *label)) {
      return plainTextError(http::status::internal_server_error, "symlink error");
    }
    runFile = *label;
  }

  std::string runBody = "{\"filename\":";
  jsontext::writeString(runBody, runFile);
  runBody += '}';
  Submission submission{events::Source::kDocument,
                        runFile == *taskFile ? std::nullopt : std::optional(runFile),
                        std::move(submittedAt)};
  result::Result<Response> relayed = postRunTask(state, runBody, runFile, submission);
  if (!relayed) return plainTextError(http::status::internal_server_error, relayed.error());
  return reply(relayed->result(), std::move(relayed->body()));
}

}  // namespace my_server
