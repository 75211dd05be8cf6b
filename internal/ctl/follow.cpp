#include "ctl/follow.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "ctl/api_calls.hpp"
#include "ctl/format.hpp"
#include "ctl/interrupt.hpp"
#include "ctl/output.hpp"
#include "ctl/robot_events.hpp"
#include "ctl/robot_format.hpp"
#include "ctl/sse.hpp"
#include "ctl/task_control.hpp"
#include "visible/visible_text.hpp"

namespace ctl {

namespace {

/// How long the event stream may stay out of reach before following gives up: long enough for
/// the service to be restarted (a stop waits for the running task's end first).
constexpr auto kReconnectFor = std::chrono::minutes(2);
/// The pauses between tries to reach the stream again: the first try at once, then doubling
/// from the first pause up to the longest.
constexpr auto kFirstRetryPause = std::chrono::milliseconds(250);
constexpr auto kLongestRetryPause = std::chrono::seconds(4);
/// How often a pause looks whether Ctrl-C has come.
constexpr auto kInterruptCheck = std::chrono::milliseconds(50);

// drawLocked picks a frame with % 10, so the number of entries and that modulus must change
// together.
const char* const kSpinner[] = {"\u280b", "\u2819", "\u2839", "\u2838", "\u283c",
                                "\u2834", "\u2826", "\u2827", "\u2807", "\u280f"};

/// What is known of the followed task, and how it is shown. What the task or a client wrote (log
/// texts, block names, the reason, the display name) is shown with its control characters made
/// visible; --json writes each event exactly.
class View {
 public:
  /// name: the task's display name, shown in its summary; empty for none.
  View(std::uint64_t id, std::string_view name, const FollowOptions& options)
      : id_(id), name_(visible::escaped(name)), options_(options) {}

  // Gives the elapsed time its start and the block counter its total; with 0 blocks the counter is
  // left out.
  void start(std::chrono::system_clock::time_point startedAt, std::size_t blocks) {
    std::lock_guard lock(mutex_);
    startedAt_ = startedAt;
    blocks_ = blocks;
  }

  /// Takes one event of the task; true once it was the task's end.
  bool take(const nlohmann::json& event) {
    std::lock_guard lock(mutex_);
    if (options_.json) {
      printJson(event);
      std::fflush(stdout);
    }
    std::string kind = event.value("kind", "");
    if (kind == "status") {
      status_ = taskStatusOf(event, "status", TaskStatus::kRunning);
      std::string navigation = event.value("blockNavigation", "");
      visited_.insert(navigation);
      path_ =
          visible::escaped(formatBlockPath(event.value("blockPath", nlohmann::json()), navigation));
      if (auto log = event.find("log"); log != event.end() && log->is_string() && !options_.json) {
        printAbove(visible::escaped(log->get<std::string>()));
      }
    } else if (kind == "ended") {
      status_ = taskStatusOf(event, "status", TaskStatus::kCompleted);
      if (auto reason = event.find("reason"); reason != event.end() && reason->is_string()) {
        reason_ = visible::escaped(reason->get<std::string>());
      }
      endedAt_ = parseTime(event.value("time", ""));
      ended_ = true;
    } else if (kind == "pause" || kind == "continue" || kind == "cancel") {
      if (options_.terminal && !options_.json) {
        printAbove(paint("2", visible::escaped("\u00b7 " + kind + " asked by " +
                                               event.value("client", "a client"))));
      }
    }
    if (options_.terminal && !options_.json && !ended_) drawLocked();
    return ended_;
  }

  /// Takes the robot's latest state: its battery and station join the status line.
  void robot(const nlohmann::json& state) {
    std::lock_guard lock(mutex_);
    robot_ = visible::escaped(robotBrief(state));
  }

  /// Redraws the status line (a tick of the spinner and the clock).
  void draw() {
    std::lock_guard lock(mutex_);
    if (!ended_) drawLocked();
  }

  /// A line that interrupts the status line: on stderr, with the status line cleared first.
  void notice(const std::string& text) {
    std::lock_guard lock(mutex_);
    clearLocked();
    printLine("dorvanectl: " + text, stderr);
    std::fflush(stderr);
  }

  /// Clears the status line and says how the task ended; gives the exit status.
  int finish() {
    std::lock_guard lock(mutex_);
    clearLocked();
    std::string summary = "task " + std::to_string(id_) +
                          (name_.empty() ? "" : " (" + name_ + ")") + " " + statusWord(status_);
    auto end = endedAt_.value_or(std::chrono::system_clock::now());
    if (startedAt_) {
      summary +=
          " after " +
          formatDuration(std::chrono::duration_cast<std::chrono::seconds>(end - *startedAt_));
    }
    if (options_.terminal && !options_.json) {
      const char* color = status_ == TaskStatus::kCompleted  ? "32"
                          : status_ == TaskStatus::kCanceled ? "33"
                                                             : "31";
      std::string line = paint(color, summary) + "\n";
      std::fputs(line.c_str(), stdout);
      std::fflush(stdout);
      if (status_ == TaskStatus::kAborted)
        std::fprintf(stderr, "dorvanectl: aborted: %s\n", reason_.c_str());
    } else {
      std::fprintf(stderr, "dorvanectl: %s%s\n", summary.c_str(),
                   reason_.empty() ? "" : (": " + reason_).c_str());
    }
    std::fflush(stderr);
    return exitStatusOf(status_);
  }

  void clear() {
    std::lock_guard lock(mutex_);
    clearLocked();
  }

 private:
  std::string paint(const char* code, const std::string& text) const {
    if (!options_.color) return text;
    return std::string("\x1b[") + code + "m" + text + "\x1b[0m";
  }

  // The methods ending in Locked, and printAbove, expect the caller to hold mutex_; it isn't
  // recursive, so locking it again here would deadlock. drawn_ keeps escape codes out of the
  // output when no status line is there.
  void clearLocked() {
    if (options_.terminal && !options_.json && drawn_) {
      std::fputs("\r\x1b[K", stdout);
      std::fflush(stdout);
      drawn_ = false;
    }
  }

  // Erases the status line and writes the text in its place; the next draw puts the status line
  // below it. Without a terminal it just prints the line.
  void printAbove(const std::string& text) {
    clearLocked();
    std::string line = text + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }

  void drawLocked() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::string line = "\r\x1b[K";
    auto frame = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() / 100;
    line += paint("36", kSpinner[frame % 10]);
    line +=
        " " + formatDuration(startedAt_ ? duration_cast<seconds>(now - *startedAt_) : seconds(0));
    const char* color = status_ == TaskStatus::kPaused ? "33" : "1";
    line += " " + paint(color, statusWord(status_));
    if (!path_.empty()) line += "  " + path_;
    if (blocks_ > 0) {
      line += "  " + paint("2", std::to_string(std::min(visited_.size(), blocks_)) + "/" +
                                    std::to_string(blocks_) + " blocks");
    }
    if (!robot_.empty()) line += "  " + robot_;
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    drawn_ = true;
  }

  std::uint64_t id_;
  std::string name_;
  FollowOptions options_;
  std::mutex mutex_;
  std::optional<std::chrono::system_clock::time_point> startedAt_;
  std::optional<std::chrono::system_clock::time_point> endedAt_;
  std::size_t blocks_ = 0;
  std::set<std::string> visited_;
  TaskStatus status_ = TaskStatus::kRunning;
  std::string path_;
  std::string reason_;
  /// The robot's battery and station, when the service watches the robot.
  std::string robot_;
  bool ended_ = false;
  bool drawn_ = false;
};

/// Redraws the view's status line every tenth of a second until stopped.
class Ticker {
 public:
  explicit Ticker(View& view)
      : thread_([this, &view] {
          std::unique_lock lock(mutex_);
          while (!stop_) {
            // Unlocked while drawing, so the destructor can set stop_ without waiting for terminal
            // output.
            lock.unlock();
            view.draw();
            lock.lock();
            // The predicate is checked under the lock before waiting, so a stop requested during
            // the draw ends the loop at once instead of being missed.
            wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });
          }
        }) {}
  ~Ticker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    // Once joined, no further redraw can overwrite what is printed next.
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  // Declared last because members are constructed in order: the thread uses the mutex, the
  // condition variable and stop_ as soon as it starts.
  std::thread thread_;
};

std::uint64_t seqOf(const nlohmann::json& event) { return event.value("seq", std::uint64_t{0}); }

/// The pause before each try to reach the event stream: none for the first, then doubling up
/// to the longest, and none again once a stream has given something.
class Backoff {
 public:
  std::chrono::milliseconds next() {
    auto pause = pause_;
    pause_ = pause_.count() == 0
                 ? kFirstRetryPause
                 : std::min<std::chrono::milliseconds>(pause_ * 2, kLongestRetryPause);
    return pause;
  }
  void reset() { pause_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds pause_{0};
};

/// Waits for pause; false when Ctrl-C came first.
bool pauseUnlessInterrupted(std::chrono::milliseconds pause) {
  auto until = std::chrono::steady_clock::now() + pause;
  while (!interruptRequested() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        kInterruptCheck, until - std::chrono::steady_clock::now()));
  }
  return !interruptRequested();
}

/// Leaves following on Ctrl-C: cancels the task or says it keeps running.
result::Result<int> interrupted(Client& client, std::uint64_t id, const FollowOptions& options,
                                View& view) {
  view.clear();
  if (!options.cancelOnExit) {
    view.notice("stopped following; task " + std::to_string(id) +
                " keeps running (dorvanectl cancel stops it)");
    return kExitInterrupted;
  }
  if (auto asked = askTask(client, Control::kCancel, id); !asked) {
    return result::fail("stopped following; canceling task " + std::to_string(id) +
                        " failed: " + asked.error());
  }
  view.notice("stopped following; canceled task " + std::to_string(id));
  return kExitInterrupted;
}

/// What the history held of the task so far.
struct Replayed {
  /// The seq of the last event read: the live stream goes on after it.
  std::uint64_t lastSeq = 0;
  /// The task's end was among them.
  bool ended = false;
};

/// Shows the task's events the history holds already, page by page.
result::Result<Replayed> replayHistory(Client& client, std::uint64_t id, View& view) {
  Replayed replayed;
  for (;;) {
    auto events = eventPage(client, id, replayed.lastSeq);
    if (!events) return failureOf(events);
    for (const auto& event : *events) {
      replayed.lastSeq = std::max(replayed.lastSeq, seqOf(event));
      if (view.take(event)) {
        replayed.ended = true;
        return replayed;
      }
    }
    if (events->size() < kEventPage) return replayed;
  }
}

/// Reads one stream until it ends or breaks, showing the task's events after lastSeq (which
/// follows every event read, the task's or not); true once the task's end was among them.
/// whyEnded says how the stream ended.
bool readStream(BodyStream& stream, std::uint64_t id, View& view, std::uint64_t& lastSeq,
                Backoff& backoff, std::string& whyEnded) {
  SseParser parser;
  whyEnded = "the service ended the stream";
  for (;;) {
    auto piece = stream.read();
    if (!piece) {
      whyEnded = piece.error();
      return false;
    }
    if (piece->empty()) return false;
    backoff.reset();
    for (const auto& message : parser.feed(*piece)) {
      auto event = nlohmann::json::parse(message.data, nullptr, false);
      if (!event.is_object()) continue;
      std::uint64_t seq = seqOf(event);
      // A stream resumed with Last-Event-ID starts after it; this keeps each event shown once
      // whatever a service sends again.
      if (seq <= lastSeq) continue;
      lastSeq = seq;
      if (event.value("taskId", std::uint64_t{0}) != id) continue;
      if (view.take(event)) return true;
    }
  }
}

/// Follows the live event stream from after lastSeq until the task ends. A stream that ends or
/// breaks, or a service that cannot be reached (restarting), is tried again with Last-Event-ID,
/// pausing longer each time, until kReconnectFor has passed without a stream.
result::Result<int> followLive(Client& client, std::uint64_t id, const FollowOptions& options,
                               View& view, std::uint64_t lastSeq) {
  std::optional<Ticker> ticker;
  // The robot's state comes on a stream of its own: the task's events never wait for it.
  std::optional<RobotFollower> robot;
  if (options.terminal && !options.json) {
    ticker.emplace(view);
    robot.emplace(client, [&view](const nlohmann::json& state) { view.robot(state); });
  }
  Backoff backoff;
  // Since when no stream could be had; time_point{} while one could.
  std::chrono::steady_clock::time_point outOfReachSince{};
  bool resuming = false;
  while (pauseUnlessInterrupted(backoff.next())) {
    auto stream = client.stream("/api/events", {{"Last-Event-ID", std::to_string(lastSeq)}});
    if (!stream) {
      auto now = std::chrono::steady_clock::now();
      if (outOfReachSince == std::chrono::steady_clock::time_point{}) {
        outOfReachSince = now;
        view.notice(stream.error() + "; retrying");
      } else if (now - outOfReachSince > kReconnectFor) {
        ticker.reset();
        view.clear();
        return result::fail("lost the event stream of task " + std::to_string(id) + ": " +
                            stream.error());
      }
      continue;
    }
    if (resuming || outOfReachSince != std::chrono::steady_clock::time_point{}) {
      view.notice("the event stream is back");
    }
    resuming = false;
    outOfReachSince = {};
    interruptReadsOf((*stream)->descriptor());
    if (interruptRequested()) break;
    std::string why;
    bool ended = readStream(**stream, id, view, lastSeq, backoff, why);
    interruptReadsOf(-1);
    if (ended) {
      ticker.reset();
      return view.finish();
    }
    if (interruptRequested()) break;
    view.notice(why + "; resuming after event " + std::to_string(lastSeq));
    resuming = true;
  }
  ticker.reset();
  return interrupted(client, id, options, view);
}

}  // namespace

result::Result<int> followTask(Client& client, std::uint64_t id, const FollowOptions& options) {
  auto task = taskRecord(client, id);
  if (!task) return failureOf(task);
  // A display name, when the record has one; the task file's path says little more than the id.
  std::string name;
  if (task->is_object() && task->contains("name") && (*task)["name"].is_string()) {
    name = (*task)["name"].get<std::string>();
  }
  View view(id, name, options);
  std::size_t blocks = 0;
  if (auto document = client.get("/api/tasks/" + std::to_string(id) + "/document");
      document && document->status() == http::status::ok) {
    blocks = countBlocks(nlohmann::json::parse(document->body, nullptr, false));
  }
  auto startedAt = parseTime(task->is_object() ? task->value("startedAt", "") : "");
  view.start(startedAt.value_or(std::chrono::system_clock::now()), blocks);

  auto replayed = replayHistory(client, id, view);
  if (!replayed) return failureOf(replayed);
  if (replayed->ended) return view.finish();
  return followLive(client, id, options, view, replayed->lastSeq);
}

}  // namespace ctl
