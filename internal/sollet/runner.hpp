// The Runner: supervises one task run by one launcher child process.
//
// Run starts plorn.sollet.exe with three pipes. A status reader turns the status report lines on
// the child's standard output into the task's TaskInfo; an error reader copies its standard error
// into the service log. Stop, Cont and Cancel write runner command lines to its standard input,
// and only while the task is Alive. The service never signals or kills a child, but for a stop of
// the service itself (Kill).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result/result.hpp"

namespace sollet {

/// The last status a task reported. Never changed once published: an update publishes a new
/// record, and readers keep whichever record they loaded.
struct TaskInfo {
  std::string BlockNavigation;  ///< Ids of the blocks from the top down to the reporter, "1.4.6".
  std::uint32_t Status = 0;     ///< An events::TaskStatus code.
  std::string Log;              ///< Left out of JSON when empty.

  friend bool operator==(const TaskInfo&, const TaskInfo&) = default;
};

/// What a status query answers.
struct StatusReply {
  std::string_view TaskName;  ///< The Runner's taskFile; valid while the Runner lives.
  std::shared_ptr<const sollet::TaskInfo> TaskInfo;
};

/// Who wants to hear what the status reader sees, beside the status queries. The callbacks run on
/// the threads that read the child's output, so they must return at once and never wait for a
/// disk or a network.
struct Observer {
  /// For each status line the Runner accepted, just before QueryStatus shows it: the TaskInfo it
  /// is about to hold, and the line itself (whose own members may be fewer: the TaskInfo keeps the
  /// earlier values of absent ones).
  std::function<void(const TaskInfo&, std::string_view line)> onStatus;
  /// Once, when the child has ended and was reaped and no status can come any more: the last
  /// TaskInfo, and the Runner's reason when it gave the task status 4 because the child ended
  /// while running or paused.
  std::function<void(const TaskInfo&, const std::optional<std::string>& reason)> onEnd;
};

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  /// A Runner for taskFile with no child and the status {"0", 1, ""}: a task counts as running
  /// from the moment its Runner exists.
  static std::shared_ptr<Runner> New(std::string taskFile);

  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  ~Runner();

  /// Starts the launcher with the run configuration for args (an object, or null) and the two
  /// stream readers, without waiting for either. The launcher inherits taskLockFd, unless it is
  /// -1, as its descriptor kTaskLockFd. Fails when the launcher is not on PATH or could not start;
  /// the failure is logged already. Called once per Runner.
  result::Result<void> Run(const nlohmann::json& args, int taskLockFd = -1);

  /// Sets who hears of status reports and of the end; called before Run, at most once.
  void setObserver(Observer observer) { observer_ = std::move(observer); }

  /// The task file and the current TaskInfo. Takes no lock.
  StatusReply QueryStatus() const;

  /// Whether the task is still running or paused: a child was started and not reaped, its last
  /// status is 1 or 2, and it exists and is no zombie. A zombie found here is reaped.
  bool Alive();

  /// Pause, resume, cancel: each writes its command line if Alive, and reports nothing.
  void Stop();
  void Cont();
  void Cancel();

  /// Whether the task's launcher has ended: never started, reaped, gone or a zombie.
  bool Ended();
  /// The task's process group (the launcher's pid) while the launcher has not been reaped, so
  /// that the number is no other process's; none before the start and after the reap.
  std::optional<pid_t> ProcessGroup();
  /// Kills every process of the task's group (SIGKILL), if the launcher was not reaped yet: for a
  /// stop of the service only, once the task has had its time to end on a cancel.
  void Kill();

  /// A runner command line.
  enum class Command { kStop, kContinue, kCancel };
  /// What Stop, Cont and Cancel do, for a caller that wants to know whether the whole line was
  /// written.
  bool send(Command command);

 private:
  /// A child process: the command, and the process id once started.
  struct Process {
    std::string path;               ///< Where the launcher was found on PATH.
    std::vector<std::string> args;  ///< Argument vector, argument 0 the bare launcher name.
    pid_t pid = -1;                 ///< -1 until started; stays -1 if the start failed.
  };

  explicit Runner(std::string file);

  bool aliveLocked();
  void reapLocked();
  bool sendCommand(std::string_view line);
  /// Reads fd to its end, giving each line to onLine and logging tooLong for each line too long
  /// to take; then closes fd and counts the stream as ended.
  template <class OnLine>
  void readLines(int fd, std::initializer_list<std::string_view> tooLong, OnLine onLine);
  void readStatus(int fd);
  void readErrors(int fd);
  void streamEnded();

  const std::string taskFile;   ///< As the client gave it; empty for the Runner before any task.
  std::optional<Process> proc;  ///< Set by Run past the launcher lookup. Guarded by mu_.
  int stdIn = -1;  ///< Parent end of the child's stdin pipe, non-blocking, until the child is
                   ///< reaped. Guarded by mu_.
  /// The only thing status queries read: the status reader is its one writer.
  std::atomic<std::shared_ptr<const TaskInfo>> taskInfo;

  /// Serialises Alive, the command writes and the reap: several handlers may find the same
  /// zombie, and the child must be reaped exactly once.
  std::mutex mu_;
  bool reaped_ = false;  ///< The exit state is in waitStatus_. Guarded by mu_.
  /// As waitpid reported it, or why the wait itself failed.
  result::Result<int> waitStatus_ = 0;
  /// Streams still being read; whoever ends the last one reaps the child.
  std::atomic<int> openStreams_{0};
  /// Last non-empty line of the child's stderr: written by the error reader, read only once both
  /// streams have ended.
  std::string lastErrorLine_;
  /// Set before Run; read only by the status reader.
  Observer observer_;
};

/// Whether process pid is a zombie: the first line of /proc/<pid>/status (under procRoot) that
/// begins with "State:" contains "zombie". No such line: no. Fails when the file cannot be opened.
result::Result<bool> isZombieProcess(int pid, const std::string& procRoot = "/proc");

/// The status after one status report line: earlier updated by the line's members
/// blockNavigation, status and log, keys in any letter case; absent or null members leave their
/// field as it was. Fails when the line is no such object.
result::Result<TaskInfo> decodeStatusLine(std::string_view line, TaskInfo earlier);

/// The --rc text for args: {"args":<args as compact JSON>}.
std::string runConfiguration(const nlohmann::json& args);

}  // namespace sollet
