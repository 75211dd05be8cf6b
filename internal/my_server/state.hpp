// The service's state: the current Runner, the task lock once a task has started, and the history.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "events/event.hpp"
#include "history/history.hpp"
#include "my_server/server.hpp"
#include "recording/task_recorder.hpp"
#include "result/result.hpp"
#include "sollet/runner.hpp"
#include "sollet/task_lock.hpp"

namespace my_server {

struct Request;

/// Where a run came from, as its record tells: a task file a client named, or a task document it
/// sent (/runTaskJson, POST /api/tasks), which may have a label.
struct Submission {
  events::Source source = events::Source::kFile;
  std::optional<std::string> label;                ///< The label it was linked to, if any.
  std::string submittedAt;                         ///< When the request that submitted it arrived.
  std::optional<std::string> name = std::nullopt;  ///< The display name the record shows.
  /// The library entry that was run, for a run by name.
  std::optional<events::LibraryRef> library = std::nullopt;
};

/// The task the service counts as current, as GET /api/tasks/current shows it.
struct CurrentTask {
  events::TaskRecord record;
  /// False for a task that outlived a restart of the service: its processes may still hold the
  /// task lock, but this service neither hears nor commands them.
  bool supervised = true;
  /// What a supervised task last reported; nothing for one that outlived a restart.
  std::optional<recording::LiveStatus> live;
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
  /// concurrent run requests never start two tasks; and by whatever must not overlap a start:
  /// taking the task lock, a command for a task named by id.
  std::mutex runLock;

  /// Where /runTaskJson sends the /runTask request it makes: an address this service listens on.
  ListenAddress selfAddress{"127.0.0.1", kPort};
  /// The Authorization header that request carries, when the service asks for a token.
  std::string selfAuthorization;

  /// Where the task lock lives. Set before serving.
  std::string taskLockPath = sollet::kTaskLockPath;

  /// Set once the service is stopping: no task starts any more. Guarded by runLock.
  bool stopping = false;

  /// The task lock, from the first start on (or from the moment the tasks that outlived a restart
  /// were found gone), for as long as the service lives. Guarded by runLock.
  std::unique_ptr<sollet::TaskLock> taskLock;

  /// The task history; null when the service runs without one. Set before serving.
  std::unique_ptr<history::History> history;
  /// Why there is no history, when history is null.
  std::string historyUnavailable;

  /// The tasks the history recorded as running when it was opened: they outlived the service
  /// that ran them, and their processes may still live. Set before serving.
  void setInterrupted(std::vector<events::TaskRecord> tasks);
  /// Whether some of them are still open in the history. The caller holds runLock.
  bool interruptedLeftLocked() const;

  /// Makes the task lock the service's unless it already is: true once it is. Taking it proves
  /// every process of the tasks that outlived a restart gone, so their records are closed then
  /// (status 4, recording::kInterruptedReason); this is the one place that decides so, for a
  /// task start and for the watcher alike. False: another process holds it. Fails when the lock
  /// file cannot be opened or locked at all. The caller holds runLock.
  result::Result<bool> takeTaskLockLocked();

  /// /runTaskJson announces the submission its request to /runTask carries, for that request's
  /// connection (client and server address, as a Request names them) and the file it runs. While
  /// the connection is open no other can have both addresses, so no other client can claim or
  /// forge the submission. The announcement lives until /runTaskJson withdraws it, before it
  /// closes that connection.
  void expectSelfRequest(const std::string& clientAddress, const std::string& serverAddress,
                         std::string file, Submission submission);
  /// Withdraws the announcement for that connection, if it is still there.
  void withdrawSelfRequest(const std::string& clientAddress, const std::string& serverAddress);
  /// The submission announced for request's connection, taken, when it runs file; nothing for
  /// any other request.
  std::optional<Submission> takeSelfRequest(const Request& request, const std::string& file);

  /// The recorder of runner's task; set before runner becomes current.
  void setRecorder(const sollet::Runner* runner, std::shared_ptr<recording::TaskRecorder> recorder);
  /// runner's recorder, or null when its task is not recorded.
  std::shared_ptr<recording::TaskRecorder> recorderOf(const sollet::Runner* runner) const;

  /// The running task with what it last reported; else the newest task that outlived a restart
  /// and has not been closed; else nothing.
  std::optional<CurrentTask> currentTask() const;

  /// Sends command to task taskId when it is the task running now, recorded as sendCommand
  /// records it, and gives its record; nothing when that task is not running (ended, outlived a
  /// restart, another one runs, or none has that id). Decided and sent under runLock, so that no
  /// task starts in between: a command meant for one task never reaches the next.
  std::optional<events::TaskRecord> commandTask(std::uint64_t taskId,
                                                sollet::Runner::Command command,
                                                const Request& request);

 private:
  std::atomic<std::shared_ptr<sollet::Runner>> current_;

  mutable std::mutex mutex_;
  /// An announced run: its file and how it was submitted.
  struct SelfRequest {
    std::string file;
    Submission submission;
  };
  /// By client and server address. Guarded by mutex_.
  std::map<std::pair<std::string, std::string>, SelfRequest> selfRequests_;
  /// The last recorded Runner and its recorder; the Runner is compared, never dereferenced.
  const sollet::Runner* recordedRunner_ = nullptr;     ///< Guarded by mutex_.
  std::shared_ptr<recording::TaskRecorder> recorder_;  ///< Guarded by mutex_.
  /// The tasks that outlived a restart and are still open, oldest first. Changed under runLock
  /// and mutex_, so that readers need only mutex_.
  std::vector<events::TaskRecord> interrupted_;
};

/// Sends a client's command to runner's task and, when it was sent and the task is recorded,
/// records it. Returns whether it was sent.
bool sendCommand(const State& state, sollet::Runner& runner, sollet::Runner::Command command,
                 const Request& request);

}  // namespace my_server
