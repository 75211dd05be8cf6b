/*
 * Holds what handlers share under mutex_: submissions waiting to be claimed by file name, and the
 * last recorded Runner with its recorder. sendCommand asks for that recorder and sends through it,
 * or straight to the Runner when there is none.
 */
#include "my_server/state.hpp"

#include "my_server/server.hpp"

namespace my_server {

State::State() : current_(sollet::Runner::New("")) {}

void State::expectSubmission(const std::string& file, Submission submission) {
  std::lock_guard lock(mutex_);
  // A second submission for the same file replaces the first.
  submissions_[file] = std::move(submission);
}

std::optional<Submission> State::takeSubmission(const std::string& file) {
  std::lock_guard lock(mutex_);
  auto found = submissions_.find(file);
  if (found == submissions_.end()) return std::nullopt;
  Submission taken = std::move(found->second);
  submissions_.erase(found);
  return taken;
}

void State::setRecorder(const sollet::Runner* runner,
                        std::shared_ptr<recording::TaskRecorder> recorder) {
  std::lock_guard lock(mutex_);
  recordedRunner_ = runner;
  recorder_ = std::move(recorder);
}

std::shared_ptr<recording::TaskRecorder> State::recorderOf(const sollet::Runner* runner) const {
  std::lock_guard lock(mutex_);
  // Only the last pair set is kept, so an earlier Runner gets null and its commands go out
  // unrecorded.
  return runner == recordedRunner_ ? recorder_ : nullptr;
}

bool sendCommand(const State& state, sollet::Runner& runner, sollet::Runner::Command command,
                 const Request& request) {
  if (auto recorder = state.recorderOf(&runner)) {
    return recorder->command(runner, command, request.clientAddress);
  }
  return runner.send(command);
}

}  // namespace my_server
