// The service's state: the current Runner, the task lock once a task has started, and the history.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "history/history.hpp"
#include "my_server/server.hpp"
#include "recording/task_recorder.hpp"
#include "sollet/runner.hpp"
#include "sollet/task_lock.hpp"

namespace my_server {

struct Request;

/// A task document sent to /runTaskJson, on its way to /runTask.
struct Submission {
  std::optional<std::string> label;  ///< The label it was linked to, if any.
  std::string submittedAt;           ///< When /runTaskJson received it.
};

class State {
 public:
  /// Starts with the initial Runner: no task file, status 1, not alive.
  State();

  /// The current Runner. A handler takes it once and works on that Runner throughout.
  std::shared_ptr<sollet::Runner> current() const { return current_.load(); }

  /// Makes runner the current one.
  void replace(std::shared_ptr<sollet::Runner> runner) { current_.store(std::move(runner)); }

  /// Held by /runTask from its Alive check until the new Runner has started, so that two
  /// concurrent run requests never start two tasks.
  std::mutex runLock;

  /// Where /runTaskJson sends the /runTask request it makes: an address this service listens on.
  ListenAddress selfAddress{"127.0.0.1", kPort};
  /// The Authorization header that request carries, when the service asks for a token.
  std::string selfAuthorization;

  /// Where the task lock lives. Set before serving.
  std::string taskLockPath = sollet::kTaskLockPath;

  /// Set once the service is stopping: no task starts any more. Guarded by runLock.
  bool stopping = false;

  /// The task lock, from the first start on, for as long as the service lives. Guarded by
  /// runLock.
  std::unique_ptr<sollet::TaskLock> taskLock;

  /// The task history; null when the service runs without one. Set before serving.
  std::unique_ptr<history::History> history;
  /// Why there is no history, when history is null.
  std::string historyUnavailable;

  /// Tasks recorded as running before a restart whose processes may still live: closed once the
  /// task lock is ours. Guarded by runLock.
  std::vector<std::uint64_t> interruptedTasks;

  /// /runTaskJson announces the file it is about to run through /runTask, which takes it.
  void expectSubmission(const std::string& file, Submission submission);
  std::optional<Submission> takeSubmission(const std::string& file);

  /// The recorder of runner's task; set before runner becomes current.
  void setRecorder(const sollet::Runner* runner, std::shared_ptr<recording::TaskRecorder> recorder);
  /// runner's recorder, or null when its task is not recorded.
  std::shared_ptr<recording::TaskRecorder> recorderOf(const sollet::Runner* runner) const;

 private:
  std::atomic<std::shared_ptr<sollet::Runner>> current_;

  mutable std::mutex mutex_;
  std::map<std::string, Submission> submissions_;  ///< Guarded by mutex_.
  /// The last recorded Runner and its recorder; the Runner is compared, never dereferenced.
  const sollet::Runner* recordedRunner_ = nullptr;     ///< Guarded by mutex_.
  std::shared_ptr<recording::TaskRecorder> recorder_;  ///< Guarded by mutex_.
};

/// Sends a client's command to runner's task and, when it was sent and the task is recorded,
/// records it. Returns whether it was sent.
bool sendCommand(const State& state, sollet::Runner& runner, sollet::Runner::Command command,
                 const Request& request);

}  // namespace my_server
