#include "my_server/state.hpp"

#include "my_server/router.hpp"

namespace my_server {

State::State() : current_(sollet::Runner::New("")) {}

void State::setInterrupted(std::vector<events::TaskRecord> tasks) {
  std::lock_guard lock(mutex_);
  interrupted_ = std::move(tasks);
}

bool State::interruptedLeftLocked() const {
  std::lock_guard lock(mutex_);
  return !interrupted_.empty();
}

result::Result<bool> State::takeTaskLockLocked() {
  if (!taskLock) {
    auto taken = sollet::TaskLock::take(taskLockPath);
    if (!taken) return result::fail(taken.error());
    if (!*taken) return false;
    taskLock = std::move(*taken);
  }
  // Every process of the tasks that ran before a restart is gone once the lock is ours.
  std::vector<events::TaskRecord> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(interrupted_);
  }
  if (history && !gone.empty()) {
    std::vector<std::uint64_t> ids;
    for (const auto& task : gone) ids.push_back(task.id);
    recording::closeInterrupted(*history, ids);
  }
  return true;
}

void State::expectSelfRequest(const std::string& clientAddress, const std::string& serverAddress,
                              std::string file, Submission submission) {
  std::lock_guard lock(mutex_);
  selfRequests_[{clientAddress, serverAddress}] = {std::move(file), std::move(submission)};
}

void State::withdrawSelfRequest(const std::string& clientAddress,
                                const std::string& serverAddress) {
  std::lock_guard lock(mutex_);
  selfRequests_.erase({clientAddress, serverAddress});
}

std::optional<Submission> State::takeSelfRequest(const Request& request, const std::string& file) {
  std::lock_guard lock(mutex_);
  auto found = selfRequests_.find({request.clientAddress, request.serverAddress});
  if (found == selfRequests_.end()) return std::nullopt;
  SelfRequest taken = std::move(found->second);
  selfRequests_.erase(found);
  if (taken.file != file) return std::nullopt;
  return std::move(taken.submission);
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

std::optional<CurrentTask> State::currentTask() const {
  if (auto recorder = recorderOf(current().get())) {
    if (auto running = recorder->runningWithStatus()) {
      return CurrentTask{std::move(running->first), true, std::move(running->second)};
    }
  }
  std::lock_guard lock(mutex_);
  if (interrupted_.empty()) return std::nullopt;
  return CurrentTask{interrupted_.back(), false, std::nullopt};
}

std::optional<events::TaskRecord> State::commandTask(std::uint64_t taskId,
                                                     sollet::Runner::Command command,
                                                     const Request& request) {
  std::lock_guard lock(runLock);
  auto runner = current();
  auto recorder = recorderOf(runner.get());
  if (!recorder || recorder->id() != taskId) return std::nullopt;
  auto record = recorder->running();
  if (!record || !recorder->command(*runner, command, request.clientAddress)) return std::nullopt;
  return record;
}

bool sendCommand(const State& state, sollet::Runner& runner, sollet::Runner::Command command,
                 const Request& request) {
  if (auto recorder = state.recorderOf(&runner)) {
    return recorder->command(runner, command, request.clientAddress);
  }
  return runner.send(command);
}

}  // namespace my_server
