/*
 * Runs History against a real SQLite file in a fresh state directory and checks what can be read
 * back. Starting a task or appending an event hands out its seq and task id at once, while the
 * commit follows later, so the tests flush or reopen before they read. Faults are made for real: a
 * file size limit stands in for a full disk, a forked child dies without closing, and files are
 * overwritten or deleted. The later tests use the same fixture to check that numbering never goes
 * back, that trails stay bounded, and that a map put by hand wins over learned stations.
 */
#include "history/history.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "jsontext/writer.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using events::Event;
using events::Kind;
using events::TaskDocument;
using events::TaskRecord;
using history::History;

/// A fresh state directory for each test, removed afterwards.
class HistoryTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = testdir::make("history"); }
  void TearDown() override { testdir::remove(dir_); }

  // Opens the same state directory on each call, so a second call after the first history is
  // closed reads what that one wrote. The default of 1000 tasks keeps retention out of tests that
  // are not about it. A failure to open is recorded and gives a null pointer.
  std::unique_ptr<History> open(std::size_t keepTasks = 1000,
                                std::function<void(const Event&)> published = nullptr) {
    auto opened = History::open(
        {.stateDir = dir_ / "state", .keepTasks = keepTasks, .published = std::move(published)});
    EXPECT_TRUE(opened) << opened.error();
    return opened ? std::move(*opened) : nullptr;
  }

  // Leaves the id and the start time unset: the started event that startTask returns supplies
  // them, and tests that compare whole records copy them from there.
  static TaskRecord taskNamed(std::string name) {
    TaskRecord task;
    task.taskName = std::move(name);
    task.submittedAt = "2026-12-16T07:40:01.000Z";
    return task;
  }

  // The seq and the time stay unset here. Tests compare against the event that append returns,
  // which has them filled in, and not against this one.
  static Event status(std::uint64_t taskId, std::string navigation, std::uint32_t code = 1) {
    Event event;
    event.taskId = taskId;
    event.kind = Kind::kStatus;
    event.status = code;
    event.blockNavigation = std::move(navigation);
    return event;
  }

  /// Starts a task with a small document; returns its id.
  static std::uint64_t start(History& history, std::string name) {
    return history.startTask(taskNamed(std::move(name)), TaskDocument{R"({"rootBlock":{}})", {}})
        .taskId;
  }

  // Reads from seq 0, which lies below the first seq of 1, with a limit far above what these tests
  // write. Callers flush or reopen first, as events still queued would be missing.
  static std::vector<Event> allEvents(const History& history) {
    auto found = history.events(0, 1'000'000);
    EXPECT_TRUE(found) << found.error();
    return found ? *found : std::vector<Event>{};
  }

  fs::path dir_;
};

// Builds the expected record beside the calls, taking the id and times from the returned events,
// then closes the history and compares everything after a reopen. The second history has nothing
// in memory from the first, so the values must come from the file.
TEST_F(HistoryTest, TaskAndEventsRoundTripThroughCloseAndReopen) {
  TaskRecord expected = taskNamed("/tasks/pick.task");
  expected.label = "night shift";
  expected.source = events::Source::kDocument;
  // An integer beyond 64 bits must come back as the same digits.
  expected.args = {{"speed", 0.25},
                   {"name", "A<1>"},
                   {"big", jsontext::integerLiteral("123456789012345678901234567890")},
                   {"list", {1, nullptr, "x"}}};
  const std::string document = R"({"rootBlock":{"id":0,"name":"root"}})";
  std::vector<Event> recorded;
  {
    // The inner scope closes this history before the same directory is opened again below.
    auto history = open();
    Event started = history->startTask(expected, TaskDocument{document, {}});
    recorded.push_back(started);
    expected.id = started.taskId;
    expected.startedAt = started.time;

    Event report = status(started.taskId, "0.2", 1);
    report.log = "line one\nline two";
    // A block without a name must come back as an absent entry in its place, not as an empty
    // string or a shorter path.
    report.blockPath = {"root", std::nullopt};
    recorded.push_back(history->append(report));
    Event pause;
    pause.taskId = started.taskId;
    pause.kind = Kind::kPause;
    pause.client = "192.0.2.7";
    recorded.push_back(history->append(pause));
    recorded.push_back(history->append(status(started.taskId, "0")));
    auto ended = history->endTask(started.taskId, 3, "canceled by 192.0.2.7");
    ASSERT_TRUE(ended) << ended.error();
    recorded.push_back(*ended);
    expected.endedAt = ended->time;
    expected.status = 3;
    expected.reason = "canceled by 192.0.2.7";
  }

  auto history = open();
  // The task was ended before the close, so it must not be reported as left running.
  EXPECT_TRUE(history->runningAtOpen().empty());
  auto task = history->task(expected.id);
  ASSERT_TRUE(task) << task.error();
  ASSERT_TRUE(task->has_value());
  EXPECT_EQ(**task, expected);
  EXPECT_EQ(events::toJson(**task), events::toJson(expected));
  auto kept = history->document(expected.id);
  ASSERT_TRUE(kept) << kept.error();
  // The second field is the reason for a missing document, and stays absent when the text was
  // kept.
  EXPECT_EQ(*kept, (TaskDocument{document, std::nullopt}));
  auto stored = history->taskEvents(expected.id, 0, 100);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, recorded);
}

// In a new directory the two starts take seqs 1 and 2 and the status takes 3. After the reopen,
// task 3 must therefore start at seq 4. A clean close leaves no gap, whereas a crash may skip
// ahead to the next block of seqs.
TEST_F(HistoryTest, IdsAndSeqsContinueAfterReopenWithoutGaps) {
  std::uint64_t lastTask = 0, lastSeq = 0;
  {
    auto history = open();
    start(*history, "a");
    lastTask = start(*history, "b");
    lastSeq = history->append(status(lastTask, "0")).seq;
    EXPECT_EQ(history->lastSeq(), lastSeq);
  }
  auto history = open();
  EXPECT_EQ(history->lastSeq(), lastSeq);
  Event started = history->startTask(taskNamed("c"), {});
  EXPECT_EQ(started.taskId, lastTask + 1);
  EXPECT_EQ(started.seq, lastSeq + 1);
  EXPECT_EQ(history->append(status(started.taskId, "0")).seq, lastSeq + 2);
}

// The newest event may belong to a task that retention deleted since: its seq, and the deleted
// task's id, are still never given again.
TEST_F(HistoryTest, IdsAndSeqsAreNotReusedAfterTheirRecordsWereDeleted) {
  // With one task kept, task 1 ends last and is deleted because task 2 is newer. Its ended event
  // held the highest seq, so the surviving rows alone no longer show how far the numbering had
  // got.
  std::uint64_t longTask = 0, lastSeq = 0;
  {
    auto history = open(1);
    longTask = start(*history, "long");
    std::uint64_t shortTask = start(*history, "short");
    ASSERT_TRUE(history->endTask(shortTask, 0, std::nullopt));
    auto ended = history->endTask(longTask, 0, std::nullopt);
    ASSERT_TRUE(ended);
    lastSeq = ended->seq;
    // The flush waits for the queued end to be written, and retention has been applied by the time
    // it returns, so the lookup below can expect the task to be gone.
    ASSERT_TRUE(history->flush());
    auto left = history->task(longTask);
    ASSERT_TRUE(left);
    ASSERT_FALSE(left->has_value()) << "retention kept the older task";
  }
  auto history = open(1);
  Event started = history->startTask(taskNamed("next"), {});
  EXPECT_EQ(started.seq, lastSeq + 1);
  // The deleted task had id 1 and the short one id 2, so the next must be 3, which is the long
  // task's id plus 2.
  EXPECT_EQ(started.taskId, longTask + 2);
}

// No flush is called here on purpose: closing the history must itself write out whatever is still
// queued, in this case up to 5001 events.
TEST_F(HistoryTest, ClosingRightAfterEnqueueingLosesNothing) {
  std::vector<Event> recorded;
  {
    auto history = open();
    Event started = history->startTask(taskNamed("t"), {});
    recorded.push_back(started);
    for (int i = 0; i < 5000; ++i) {
      recorded.push_back(history->append(status(started.taskId, "0." + std::to_string(i))));
    }
  }
  auto history = open();
  EXPECT_EQ(allEvents(*history), recorded);
}

TEST_F(HistoryTest, ManyEventsEnqueuedQuicklyAreAllReadableInOrderAfterFlush) {
  auto history = open();
  std::vector<Event> recorded{history->startTask(taskNamed("t"), {})};
  // More than one batch's worth, enqueued faster than a batch's window.
  for (int i = 0; i < 3500; ++i) {
    recorded.push_back(history->append(status(recorded[0].taskId, std::to_string(i))));
  }
  ASSERT_TRUE(history->flush());
  std::vector<Event> stored = allEvents(*history);
  EXPECT_EQ(stored, recorded);
  for (std::size_t i = 1; i < stored.size(); ++i) {
    // The seqs are compared pair by pair as well, so that a gap is reported at its position and
    // not just as two long vectors that differ.
    ASSERT_EQ(stored[i].seq, stored[i - 1].seq + 1) << "at " << i;
  }
}

// Three threads append while a fourth polls for committed events. The test checks that commits
// become visible in seq order, that each producer's own order survives, and that the published
// callback saw the same sequence as the database holds.
TEST_F(HistoryTest, ConcurrentProducersAndReadersSeeOneGaplessOrder) {
  // Needs no mutex of its own because the callback runs under the history's lock. It is declared
  // before the history so that it is destroyed after it, as the callback holds a reference to it.
  std::vector<Event> published;  // The live feed: called with the history's lock held.
  auto history = open(1000, [&](const Event& event) { published.push_back(event); });
  constexpr int kProducers = 3, kEach = 1500;
  std::vector<std::uint64_t> tasks;
  // The vector is complete before a producer thread starts, so the threads can read it without a
  // lock.
  for (int p = 0; p < kProducers; ++p) tasks.push_back(start(*history, "t" + std::to_string(p)));
  std::atomic<bool> producing{true};
  std::thread reader([&] {
    std::uint64_t after = 0;
    while (producing) {
      // Continues from the last seq seen, 200 events at a time. If a later seq were committed
      // before an earlier one, the first event of a page would not be the one after the last seen,
      // and the earlier one would be missed for good.
      auto found = history->events(after, 200);
      ASSERT_TRUE(found) << found.error();
      for (const Event& event : *found) {
        ASSERT_EQ(event.seq, after + 1) << "a committed event skipped one";
        after = event.seq;
      }
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) history->append(status(tasks[p], std::to_string(i)));
    });
  }
  for (auto& producer : producers) producer.join();
  ASSERT_TRUE(history->flush());
  // Cleared after the flush, so the reader keeps polling while the producers run and their last
  // events are committed.
  producing = false;
  reader.join();

  std::vector<Event> stored = allEvents(*history);
  // Each task has one started event besides its status events: 3 times 1501 makes 4503.
  ASSERT_EQ(stored.size(), std::size_t{kProducers} * (kEach + 1));
  std::vector<int> next(kProducers, 0);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    ASSERT_EQ(stored[i].seq, i + 1);
    if (stored[i].kind != Kind::kStatus) continue;
    // Each producer's events keep its own order.
    auto p = std::find(tasks.begin(), tasks.end(), stored[i].taskId) - tasks.begin();
    // The navigation text holds the producer's own counter, so counting per task shows whether its
    // events were reordered or lost.
    EXPECT_EQ(stored[i].blockNavigation, std::to_string(next[p]++));
  }
  // The live feed had each event as the history keeps it, in the same order.
  EXPECT_EQ(published, stored);
}

TEST_F(HistoryTest, ListsTasksNewestFirstInPages) {
  auto history = open();
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(start(*history, "t" + std::to_string(i)));
  ASSERT_TRUE(history->flush());

  // Takes the whole result, so that a failed read is reported with its error and yields an empty
  // list instead of being dereferenced.
  auto idsOf = [](const result::Result<std::vector<TaskRecord>>& page) {
    EXPECT_TRUE(page) << page.error();
    std::vector<std::uint64_t> out;
    if (page) {
      for (const auto& task : *page) out.push_back(task.id);
    }
    return out;
  };
  // The before id is exclusive: with ids 1 to 5, a limit of 2 and before 4, the page holds 3 and
  // 2. Passing the last id of a page as the next before therefore neither repeats nor skips a
  // task. A limit of 0 gives an empty page, not an unlimited one.
  struct Case {
    std::size_t limit;
    std::optional<std::uint64_t> before;
    std::vector<std::uint64_t> expected;
  } cases[] = {
      {2, std::nullopt, {ids[4], ids[3]}},
      {2, ids[3], {ids[2], ids[1]}},
      {10, ids[1], {ids[0]}},
      {10, ids[0], {}},
      {0, std::nullopt, {}},
      {10, std::nullopt, {ids[4], ids[3], ids[2], ids[1], ids[0]}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idsOf(history->tasks(c.limit, c.before)), c.expected)
        << "limit " << c.limit << " before " << c.before.value_or(0);
  }
  // An unknown id is a successful lookup without a value; an error is kept for reads that fail.
  auto missing = history->task(ids[4] + 1);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(HistoryTest, ReadsEventsAfterASeqForOneTaskOrAll) {
  auto history = open();
  std::uint64_t a = start(*history, "a"), b = start(*history, "b");
  ASSERT_TRUE(history->flush());
  std::vector<Event> all = allEvents(*history);  // the two started events
  ASSERT_EQ(all.size(), 2u);
  // Task a was started first, so the first stored event is its own. The two lists then grow
  // together, with the events of a and b taking turns.
  std::vector<Event> ofA{all[0]};
  for (int i = 0; i < 4; ++i) {
    ofA.push_back(history->append(status(a, "a" + std::to_string(i))));
    all.push_back(ofA.back());
    all.push_back(history->append(status(b, "b" + std::to_string(i))));
  }
  ASSERT_TRUE(history->flush());

  // Task a has its started event, then a0 to a3. After a0 with a limit of 2, the page must be a1
  // and a2, although events of b lie between them in seq order.
  auto afterA = history->taskEvents(a, ofA[1].seq, 2);
  ASSERT_TRUE(afterA) << afterA.error();
  EXPECT_EQ(*afterA, std::vector<Event>(ofA.begin() + 2, ofA.begin() + 4));
  auto restOfA = history->taskEvents(a, ofA[3].seq, 100);
  ASSERT_TRUE(restOfA);
  EXPECT_EQ(*restOfA, std::vector<Event>(ofA.begin() + 4, ofA.end()));

  // The fourth event overall has seq 4, so three events after it are seqs 5 to 7: a1, b1 and a2.
  // The given seq itself is not repeated, which lets a reader resume from the last one it saw.
  auto resumed = history->events(all[3].seq, 3);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(*resumed, std::vector<Event>(all.begin() + 4, all.begin() + 7));
  auto nothing = history->events(all.back().seq, 10);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

// Checks retention through each way of reading: the task list, the events by task, the documents
// and the event list across tasks. Rows left behind for a deleted task would show in at least one
// of them.
TEST_F(HistoryTest, RetentionDeletesTheOldestEndedTasksAndTheirEventsOnly) {
  auto history = open(3);
  // Task 0 still runs; tasks 1 to 5 end. The newest three are 3, 4 and 5; of the others only
  // the ended ones go, 1 with more events than one retention step deletes.
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(start(*history, "t" + std::to_string(i)));
  for (int i = 0; i < 1200; ++i) history->append(status(ids[1], std::to_string(i)));
  for (int t = 0; t < 6; ++t) history->append(status(ids[t], "last"));
  for (int t = 1; t < 6; ++t) ASSERT_TRUE(history->endTask(ids[t], 0, std::nullopt));
  ASSERT_TRUE(history->flush());

  auto listed = history->tasks(100);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::uint64_t> left;
  for (const auto& task : *listed) left.push_back(task.id);
  // Task 0 stays although it is the oldest, because it still runs. The list can therefore be
  // longer than the three tasks to keep.
  EXPECT_EQ(left, (std::vector<std::uint64_t>{ids[5], ids[4], ids[3], ids[0]}));

  for (int t = 0; t < 6; ++t) {
    auto own = history->taskEvents(ids[t], 0, 10'000);
    ASSERT_TRUE(own) << own.error();
    auto document = history->document(ids[t]);
    ASSERT_TRUE(document) << document.error();
    bool kept = t == 0 || t >= 3;
    // started, "last", and ended for those that ended
    EXPECT_EQ(own->size(), kept ? (t == 0 ? 2u : 3u) : 0u) << "task " << t;
    EXPECT_EQ(document->has_value(), kept) << "task " << t;
  }
  // The events are read once more without a task filter, where rows whose task record is gone
  // would still turn up.
  for (const Event& event : allEvents(*history)) {
    EXPECT_NE(event.taskId, ids[1]);
    EXPECT_NE(event.taskId, ids[2]);
  }
}

// Closes the history with one task ended and one still running. The next open must report just the
// running one, and the caller can then end it with a reason of its own.
TEST_F(HistoryTest, RunningTasksAreReportedAtOpenAndCanBeEnded) {
  std::uint64_t running = 0, done = 0;
  {
    auto history = open();
    done = start(*history, "done");
    running = start(*history, "running");
    ASSERT_TRUE(history->endTask(done, 0, std::nullopt));
    // Ending a task twice is refused with an error that names the task, so the first end is not
    // overwritten. An id that was never started is refused too.
    auto again = history->endTask(done, 0, std::nullopt);
    EXPECT_FALSE(again);
    EXPECT_NE(again.error().find(std::to_string(done)), std::string::npos) << again.error();
    EXPECT_FALSE(history->endTask(running + 1, 0, std::nullopt));
  }
  auto history = open();
  ASSERT_EQ(history->runningAtOpen().size(), 1u);
  EXPECT_EQ(history->runningAtOpen()[0].id, running);
  EXPECT_EQ(history->runningAtOpen()[0].taskName, "running");

  auto ended = history->endTask(running, 4, "the service stopped while the task ran");
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_TRUE(history->flush());
  auto task = history->task(running);
  ASSERT_TRUE(task && task->has_value());
  EXPECT_EQ((*task)->status, 4u);
  EXPECT_EQ((*task)->endedAt, ended->time);
  EXPECT_EQ((*task)->reason, "the service stopped while the task ran");
  auto events = history->taskEvents(running, 0, 10);
  ASSERT_TRUE(events);
  ASSERT_FALSE(events->empty());
  // The event returned by endTask must be the one stored, with its seq and time, and must come
  // last in the task's events.
  EXPECT_EQ(events->back(), *ended);
}

// Each started task gets a document entry, holding either the text or the reason why there is
// none. A document over the size limit is not cut short: its text is dropped and a reason takes
// its place.
TEST_F(HistoryTest, KeepsADocumentOrSaysWhyThereIsNone) {
  auto history = open();
  struct Case {
    const char* name;
    TaskDocument given;
    TaskDocument kept;
  } cases[] = {
      {"text", {"{}", std::nullopt}, {"{}", std::nullopt}},
      {"unreadable",
       {std::nullopt, "open /x: No such file"},
       {std::nullopt, "open /x: No such file"}},
      {"too_large",
       {std::string(events::kMaxDocumentBytes + 1, ' '), std::nullopt},
       {std::nullopt, "the task document of 16777217 bytes is larger than the 16 MiB kept"}},
  };
  for (const auto& c : cases) {
    std::uint64_t id = history->startTask(taskNamed(c.name), c.given).taskId;
    ASSERT_TRUE(history->flush());
    auto document = history->document(id);
    ASSERT_TRUE(document && document->has_value()) << c.name;
    EXPECT_EQ(**document, c.kept) << c.name;
    auto task = history->task(id);
    ASSERT_TRUE(task && task->has_value());
    // The reason is also in the task record, so it can be seen without loading the document.
    EXPECT_EQ((*task)->documentError, c.kept.error) << c.name;
  }
}

/// Until lifted, writes to files beyond their first byte fail (EFBIG, as on a full disk); standard
/// error goes to a pipe, which the limit does not touch, until the log is taken.
class FullDisk {
 public:
  // SIGXFSZ has to be ignored first: by default it ends the process, while an ignored one lets the
  // write return EFBIG. Just the soft limit is lowered, so it can be raised again without
  // privileges. The limit holds for the whole process, including threads that are already running.
  FullDisk() {
    getrlimit(RLIMIT_FSIZE, &saved_);
    savedSignal_ = std::signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(pipe(pipe_), 0);
    savedStderr_ = dup(STDERR_FILENO);
    dup2(pipe_[1], STDERR_FILENO);
    rlimit full = saved_;
    full.rlim_cur = 1;
    setrlimit(RLIMIT_FSIZE, &full);
  }
  // Leaves standard error captured, so a test can let the writes recover and still count what was
  // logged meanwhile.
  void lift() { setrlimit(RLIMIT_FSIZE, &saved_); }
  /// Gives standard error back; returns what was logged since the disk was made full.
  std::string takeLog() {
    // Both write ends of the pipe must be closed before reading, or the loop would wait forever
    // for an end of file. Restoring standard error closes one and the explicit close the other. A
    // second call skips this step and returns an empty string, as the pipe is already drained.
    if (savedStderr_ >= 0) {
      dup2(savedStderr_, STDERR_FILENO);
      close(savedStderr_);
      close(pipe_[1]);
      savedStderr_ = -1;
    }
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_[0], buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
  // Lifts the limit before the signal handling is restored, since a write over the limit would
  // otherwise end the process. Taking the log here gives standard error back when the test left
  // early.
  ~FullDisk() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    takeLog();
    close(pipe_[0]);
    std::signal(SIGXFSZ, savedSignal_);
  }

 private:
  rlimit saved_{};
  void (*savedSignal_)(int) = SIG_DFL;
  int pipe_[2] = {-1, -1};
  int savedStderr_ = -1;
};

/// Flushes after the disk has room again: a write tried while the room came may still have
/// failed, and the next one, a retry later, succeeds.
bool flushOnceThereIsRoom(History& history) {
  // The number of tries is bounded so that a history that does not recover fails the test instead
  // of hanging it.
  for (int tries = 0; tries < 10; ++tries) {
    if (history.flush()) return true;
  }
  return false;
}

// Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa". The log tags counted here cannot overlap themselves.
std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST_F(HistoryTest, FailedWritesKeepEventsQueuedAndResumeWhenTheDiskHasRoom) {
  auto history = open();
  std::vector<Event> recorded{history->startTask(taskNamed("t"), {})};
  // The start of the task reaches the disk before it fills up, so what fails below is just the
  // writing of the events that follow.
  ASSERT_TRUE(history->flush());
  // Declared after the history and thus destroyed before it, so the limit is gone again when the
  // history closes, even if an assertion ends the test early.
  FullDisk full;
  for (int i = 0; i < 2000; ++i) {
    recorded.push_back(history->append(status(recorded[0].taskId, std::to_string(i))));
  }
  auto ended = history->endTask(recorded[0].taskId, 0, std::nullopt);
  // Ending a task succeeds on a full disk, as it only queues the change. The flush is what reports
  // the failure.
  ASSERT_TRUE(ended);
  recorded.push_back(*ended);
  auto failed = history->flush();
  EXPECT_FALSE(failed);
  EXPECT_NE(failed.error().find("history write failed"), std::string::npos) << failed.error();
  // It retries while the disk stays full, and logs the failure once.
  EXPECT_FALSE(history->flush());
  EXPECT_FALSE(history->flush());

  full.lift();
  ASSERT_TRUE(flushOnceThereIsRoom(*history));
  std::string log = full.takeLog();
  // The queued events must arrive complete, in order and without duplicates, even though their
  // batches were tried several times.
  EXPECT_EQ(allEvents(*history), recorded);
  EXPECT_EQ(countOf(log, "[history write failed]"), 1u) << log;
  EXPECT_EQ(countOf(log, "[history writes resumed]"), 1u) << log;
}

// Opening must not fail on an unreadable database, and must not destroy it either: the file is
// renamed with its content unchanged, and an empty database takes its place.
TEST_F(HistoryTest, CorruptFileIsMovedAsideAndANewDatabaseStarted) {
  fs::create_directories(dir_ / "state");
  const std::string garbage(8192, '\x5a');
  std::ofstream(dir_ / "state" / "history.sqlite3", std::ios::binary) << garbage;

  auto history = open();
  ASSERT_NE(history, nullptr);
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(dir_ / "state")) {
    if (entry.path().filename().string().starts_with("history.sqlite3.corrupt-")) {
      aside.push_back(entry.path());
    }
  }
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream moved(aside[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), garbage);

  std::uint64_t id = start(*history, "after");
  // The directory holds no earlier reservation of ids, so numbering starts at 1 even though an
  // unreadable database was found.
  EXPECT_EQ(id, 1u);
  ASSERT_TRUE(history->flush());
  auto task = history->task(id);
  ASSERT_TRUE(task && task->has_value());
}

// A plain file in place of the parent directory makes the creation fail for every user, root
// included. The error must name the path that could not be made.
TEST_F(HistoryTest, OpenFailsWhereTheStateDirectoryCannotBeMade) {
  std::ofstream(dir_ / "plain") << "a file, not a directory";
  auto opened = History::open({.stateDir = dir_ / "plain" / "state"});
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find((dir_ / "plain" / "state").string()), std::string::npos)
      << opened.error();
}

TEST_F(HistoryTest, OpenFailsInAReadOnlyStateDirectory) {
  fs::path state = dir_ / "state";
  fs::create_directories(state);
  // The directory can still be listed and entered, but no file can be created in it.
  fs::permissions(state, fs::perms::owner_read | fs::perms::owner_exec);
  // Root, for one, is not held back by the permission bits, so the open would succeed and the test
  // would prove nothing.
  if (access(state.c_str(), W_OK) == 0)
    GTEST_SKIP() << "this user writes into read-only directories";
  auto opened = History::open({.stateDir = state});
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("history.sqlite3"), std::string::npos) << opened.error();
}

}  // namespace

// ---- Seqs and task ids never go back, whatever happened to the state directory ----

/// The highest seq and task id a life of the history handed out.
struct HandedOut {
  std::uint64_t seq = 0;
  std::uint64_t taskId = 0;
};

/// Hands out events past the first reservation block in a child process that then dies without
/// closing the history (as a kill -9 would leave it); returns what it handed out.
HandedOut crashAfterHandingOut(const fs::path& state) {
  // The struct travels through this pipe as raw bytes, which works because both ends run the same
  // program and it holds plain integers.
  int report[2];
  EXPECT_EQ(pipe(report), 0);
  pid_t child = fork();
  if (child == 0) {
    // Opened in the child and not before the fork, because a fork carries over just the calling
    // thread and would leave a history without the threads it runs.
    auto opened = History::open({.stateDir = state});
    if (!opened) _exit(1);
    History& history = **opened;
    HandedOut last;
    last.taskId = history.startTask({}, {}).taskId;
    // One event more than a block holds, and the started event comes on top, so the last seq lies
    // in a later block than the first.
    for (std::uint64_t i = 0; i <= history::kSeqBlock; ++i) {
      Event event;
      event.taskId = last.taskId;
      event.kind = Kind::kStatus;
      last.seq = history.append(event).seq;
    }
    if (write(report[1], &last, sizeof last) != sizeof last) _exit(1);
    _exit(0);  // No destructor: whatever was not committed yet is lost.
  }
  // The parent closes its own write end, so that a child that dies without reporting gives an end
  // of file here and a failed expectation, not an endless wait.
  close(report[1]);
  HandedOut last;
  EXPECT_EQ(read(report[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
  close(report[0]);
  int status = 0;
  // Waits until the child is gone, and with it its file locks, before the caller damages or
  // reopens the state directory.
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return last;
}

/// Moves what the write-ahead log holds into the database file.
void checkpoint(const fs::path& file) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

// The log and its index go along with the database, so that no committed data is left for the next
// open to recover. The reservation file stays. Removing a file that does not exist is no error.
void removeDatabase(const fs::path& state) {
  for (const char* name : {"history.sqlite3", "history.sqlite3-wal", "history.sqlite3-shm"}) {
    fs::remove(state / name);
  }
}

// Opening for reading and writing keeps the rest of the content, where opening for writing alone
// would empty the file. The file must exist already.
void overwrite(const fs::path& file, std::size_t offset, const std::string& bytes) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(static_cast<std::streamoff>(offset));
  out << bytes;
}

struct RestartCase {
  // Becomes part of the test's name, where GoogleTest accepts letters, digits and underscores.
  const char* name;
  /// Done to the state directory between the two lives.
  std::function<void(const fs::path& state)> fault;
  /// Whether the ids must jump, the reservation being lost.
  bool jumps;
};

// Combines the fixture's directory and helpers with the fault to apply as the parameter.
class HistoryRestartTest : public HistoryTest, public testing::WithParamInterface<RestartCase> {};

// A first life crashes after handing out seqs past one block, a fault is applied, and a second
// life must start above everything the first gave out, including events that were never committed.
// With the reservation intact the numbering moves on by a block or so; without it the numbers must
// jump far ahead.
TEST_P(HistoryRestartTest, IdsHandedOutAfterARestartLieAboveAllBefore) {
  const fs::path state = dir_ / "state";
  HandedOut before = crashAfterHandingOut(state);
  // Makes sure the first life really went past its first block; otherwise the cases would not test
  // a renewed reservation.
  ASSERT_GT(before.seq, history::kSeqBlock);
  GetParam().fault(state);

  auto history = open();
  ASSERT_NE(history, nullptr);
  Event started = history->startTask(taskNamed("after"), {});
  EXPECT_GT(started.seq, before.seq);
  EXPECT_GT(started.taskId, before.taskId);
  if (GetParam().jumps) {
    EXPECT_GE(started.seq, history::kLostSeqJump);
    EXPECT_GE(started.taskId, history::kLostTaskIdJump);
  } else {
    // The next block, not a jump.
    EXPECT_LE(started.seq, before.seq + 2 * history::kSeqBlock);
  }
  EXPECT_GT(history->append(status(started.taskId, "0")).seq, started.seq);
}

// The database and the reservation file are damaged in turn. The reservation alone is enough to
// continue without a jump, and one of its two slots is enough for that. The database alone is not,
// because it knows nothing of events handed out but not yet committed.
INSTANTIATE_TEST_SUITE_P(
    Faults, HistoryRestartTest,
    testing::Values(
        RestartCase{"Crash", [](const fs::path&) {}, false},
        RestartCase{"DatabaseDeleted", removeDatabase, false},
        RestartCase{"DatabaseCorrupt",
                    [](const fs::path& state) {
                      // The old log is removed first, so that the garbage below is the whole
                      // database.
                      removeDatabase(state);
                      std::ofstream(state / "history.sqlite3") << std::string(8192, '\x5a');
                    },
                    false},
        // A write cut short leaves one slot unreadable, whichever it was.
        RestartCase{"FirstSlotTorn",
                    [](const fs::path& state) {
                      // Offset 20 lies inside the first slot, which takes bytes 0 to 127, so the
                      // second slot stays whole.
                      overwrite(state / history::kReservationFileName, 20, "9999 torn");
                    },
                    false},
        RestartCase{"SecondSlotTorn",
                    [](const fs::path& state) {
                      // The second slot starts at byte 128, so this damages it at the same place
                      // and leaves the first one whole.
                      overwrite(state / history::kReservationFileName, 128 + 20, "9999 torn");
                    },
                    false},
        RestartCase{
            "ReservationDeleted",
            [](const fs::path& state) { fs::remove(state / history::kReservationFileName); }, true},
        RestartCase{"ReservationDamaged",
                    [](const fs::path& state) {
                      // 256 bytes cover both slots of 128 bytes, so neither can be read and the
                      // ids must jump as if the file were gone.
                      overwrite(state / history::kReservationFileName, 0, std::string(256, '\0'));
                    },
                    true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(HistoryTest, ANewStateDirectoryStartsAtOne) {
  auto history = open();
  Event started = history->startTask(taskNamed("first"), {});
  EXPECT_EQ(started.taskId, 1u);
  EXPECT_EQ(started.seq, 1u);
}

TEST_F(HistoryTest, ACorruptDatabaseFoundWhileRunningIsReplacedAndTheRunningTaskKept) {
  // Retention reads the old task's rows back, which the writer no longer holds in its cache.
  auto history = open(1);
  std::uint64_t earlier = start(*history, "earlier");
  // Enough events to spread the task over many pages of the file, which retention must read to
  // delete them.
  for (int i = 0; i < 20'000; ++i) history->append(status(earlier, std::to_string(i)));
  ASSERT_TRUE(history->endTask(earlier, 0, std::nullopt));
  ASSERT_TRUE(history->flush());

  const fs::path file = dir_ / "state" / "history.sqlite3";
  // Brings the rows into the database file itself, so that the garbage written next hits what the
  // writer will read.
  checkpoint(file);
  // Garbage over every page of the file but the first, under the writer's open connection.
  overwrite(file, 4096, std::string(fs::file_size(file) - 4096, '\x5a'));
  FullDisk log;  // Only to capture the log.
  log.lift();
  // With one task kept, this start makes the earlier task due for deletion, and deleting it runs
  // into the overwritten pages.
  std::uint64_t id = start(*history, "running");
  // Read after the start, so it includes the started event. The comparison below covers the events
  // appended from here on.
  std::uint64_t lastBefore = history->lastSeq();
  std::vector<Event> after;
  for (int i = 0; i < 3000; ++i) after.push_back(history->append(status(id, std::to_string(i))));
  auto ended = history->endTask(id, 3, "canceled");
  ASSERT_TRUE(ended);
  after.push_back(*ended);
  auto flushed = history->flush();
  // The flush must succeed: the switch to a new database happens within it or before it, without
  // an error for the caller.
  ASSERT_TRUE(flushed) << flushed.error() << "\n" << log.takeLog();
  EXPECT_EQ(countOf(log.takeLog(), "[history file corrupt]"), 1u);

  EXPECT_GT(after.front().seq, lastBefore);
  auto events = history->taskEvents(id, lastBefore, 1'000'000);
  ASSERT_TRUE(events) << events.error();
  EXPECT_EQ(*events, after);
  // The record and the document of the running task must be in the new database too, although the
  // task was started before the corruption was dealt with.
  auto task = history->task(id);
  ASSERT_TRUE(task && task->has_value());
  EXPECT_EQ((*task)->taskName, "running");
  EXPECT_EQ((*task)->status, 3u);
  auto document = history->document(id);
  ASSERT_TRUE(document && document->has_value());
  EXPECT_TRUE((*document)->text);
  bool movedAside = false;
  for (const auto& entry : fs::directory_iterator(dir_ / "state")) {
    movedAside |= entry.path().filename().string().starts_with("history.sqlite3.corrupt-");
  }
  EXPECT_TRUE(movedAside);
}

// Documents are far larger than events, so their total size in the queue has a limit of its own.
// Beyond it the text of a newer document is dropped while its task record is still kept.
TEST_F(HistoryTest, WhileWritesFailTheDocumentsWaitingStayBounded) {
  auto history = open();
  FullDisk full;
  // With the two quotes this is 14 bytes below the limit for a single document, so a text missing
  // later was dropped for the queue's sake and not for its own size.
  const std::string big = "\"" + std::string(events::kMaxDocumentBytes - 16, 'x') + "\"";
  // The number of whole documents that fit into the queue. Two more are started than that, which
  // is where the 2 in the expected log line comes from.
  const std::size_t fit = history::kMaxQueuedDocumentBytes / big.size();
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < fit + 2; ++i) {
    std::uint64_t id = history->startTask(taskNamed("big"), TaskDocument{big, {}}).taskId;
    ASSERT_TRUE(history->endTask(id, 0, std::nullopt));
    ids.push_back(id);
  }
  EXPECT_FALSE(history->flush());
  full.lift();
  ASSERT_TRUE(flushOnceThereIsRoom(*history));
  std::string log = full.takeLog();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto document = history->document(ids[i]);
    ASSERT_TRUE(document && document->has_value());
    // The earliest documents are the ones that stay; those arriving once the limit is reached lose
    // their text.
    EXPECT_EQ((*document)->text.has_value(), i < fit) << "task " << i;
  }
  EXPECT_EQ(countOf(log, "2 documents not kept"), 1u) << log;
}

// ---- The trail of a task and the robot's map ----

namespace {

using history::LearnedStation;
using history::MapPath;
using history::MapStation;
using history::RobotMap;
using history::TrailPoint;

// The x value doubles as the point's number, so a test can read order and gaps from it. The
// milliseconds always have three digits: x 0 gives 100 and x 1199 gives 399. They repeat after 900
// points, so the time alone does not tell the order.
TrailPoint pointAt(std::uint64_t taskId, double x) {
  return {taskId, "2027-01-05T02:51:07." + std::to_string(100 + static_cast<int>(x) % 900) + "Z", x,
          -x / 2, 0.25};
}

std::vector<double> xsOf(const std::vector<TrailPoint>& points) {
  std::vector<double> xs;
  for (const auto& point : points) xs.push_back(point.x);
  return xs;
}

std::vector<TrailPoint> trailOf(const History& history, std::uint64_t taskId) {
  auto trail = history.trail(taskId);
  EXPECT_TRUE(trail) << trail.error();
  return trail ? *trail : std::vector<TrailPoint>{};
}

// An unreadable map gives the same empty value as a history without a map, so the expectation is
// what tells the two apart.
RobotMap mapOf(const History& history) {
  auto map = history.map();
  EXPECT_TRUE(map) << map.error();
  return map ? *map : RobotMap{};
}

TEST_F(HistoryTest, ATrailIsKeptInOrderAcrossReopenAndDeletedWithItsTask) {
  std::uint64_t old = 0, kept = 0;
  std::vector<TrailPoint> points;
  {
    auto history = open(2);
    old = start(*history, "old");
    // More points than one retention step deletes.
    for (int i = 0; i < 1200; ++i) history->addTrailPoint(pointAt(old, i));
    ASSERT_TRUE(history->endTask(old, 0, std::nullopt));
    kept = start(*history, "kept");
    for (int i = 0; i < 3; ++i) points.push_back(pointAt(kept, i));
    for (const auto& point : points) history->addTrailPoint(point);
    ASSERT_TRUE(history->endTask(kept, 0, std::nullopt));
    ASSERT_TRUE(history->flush());
    EXPECT_EQ(trailOf(*history, old).size(), 1200u);
  }
  auto history = open(2);
  EXPECT_EQ(trailOf(*history, kept), points);
  // A task id that was never given has an empty trail, not an error.
  EXPECT_TRUE(trailOf(*history, kept + 1).empty());

  // A third task pushes the oldest beyond the kept two: its trail goes with its record.
  ASSERT_TRUE(history->endTask(start(*history, "newest"), 0, std::nullopt));
  ASSERT_TRUE(history->flush());
  auto task = history->task(old);
  ASSERT_TRUE(task);
  EXPECT_FALSE(task->has_value());
  EXPECT_TRUE(trailOf(*history, old).empty());
  EXPECT_EQ(trailOf(*history, kept), points);
  // Looks into the table with a connection of its own, since rows left over from a deleted task
  // need not show through the history's interface. The 3 rows are those of the kept task; the
  // newest one had no points.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "state" / "history.sqlite3").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM trail", -1, &count, nullptr);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 3) << "rows of deleted tasks left in the table";
  sqlite3_finalize(count);
  sqlite3_close(db);
}

// A trail of 95 points with a bound of 10 must end up short but still show the whole way, from the
// first point to the latest. A second task with 7 points shows that the bound counts per task.
TEST_F(HistoryTest, ATrailBeyondItsBoundIsThinnedKeepingItsEnds) {
  auto opened = History::open({.stateDir = dir_ / "state", .maxTrailPoints = 10});
  ASSERT_TRUE(opened) << opened.error();
  History& history = **opened;
  std::uint64_t other = start(history, "other");
  for (int i = 0; i < 7; ++i) history.addTrailPoint(pointAt(other, i));
  ASSERT_TRUE(history.endTask(other, 0, std::nullopt));
  std::uint64_t id = start(history, "long");
  for (int i = 0; i < 95; ++i) {
    history.addTrailPoint(pointAt(id, i));
    // A commit now and then: the bound holds across batches, not only within one.
    if (i % 20 == 0) {
      ASSERT_TRUE(history.flush());
    }
  }
  ASSERT_TRUE(history.flush());

  std::vector<double> xs = xsOf(trailOf(history, id));
  ASSERT_GE(xs.size(), 2u);
  EXPECT_LE(xs.size(), 10u);
  EXPECT_EQ(xs.front(), 0);
  EXPECT_EQ(xs.back(), 94);
  EXPECT_TRUE(std::is_sorted(xs.begin(), xs.end()));
  // With the sort check above, this makes the values strictly rising, so no point is stored twice.
  EXPECT_EQ(std::adjacent_find(xs.begin(), xs.end()), xs.end());
  // What is left is spread over the whole way: no gap between points is more than twice
  // another (but for the newest, which is always kept).
  std::vector<double> gaps;
  // Leaves out the gap before the newest point, which may have any size up to the current spacing.
  // Among the others, gaps of 8 and 16 would pass, while 8 and 24 would not.
  for (std::size_t i = 1; i + 1 < xs.size(); ++i) gaps.push_back(xs[i] - xs[i - 1]);
  ASSERT_FALSE(gaps.empty());
  EXPECT_LE(*std::max_element(gaps.begin(), gaps.end()),
            2 * *std::min_element(gaps.begin(), gaps.end()))
      << testing::PrintToString(xs);
  EXPECT_EQ(trailOf(history, other).size(), 7u) << "another task's trail was thinned";
}

// The queue takes 20 entries here, and 100 points arrive while nothing can be written: 20 wait and
// 80 are dropped. The end of the task comes after them and must still be queued, since records
// matter more than points.
TEST_F(HistoryTest, WhileWritesFailTrailPointsAreDroppedBeforeRecords) {
  auto opened = History::open({.stateDir = dir_ / "state", .maxQueued = 20});
  ASSERT_TRUE(opened) << opened.error();
  History& history = **opened;
  std::uint64_t id = start(history, "t");
  // Empties the queue before the disk fills up, so that the points have all 20 places and the
  // counts below are exact.
  ASSERT_TRUE(history.flush());
  FullDisk full;
  for (int i = 0; i < 100; ++i) history.addTrailPoint(pointAt(id, i));
  auto ended = history.endTask(id, 0, std::nullopt);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(history.flush());
  full.lift();
  ASSERT_TRUE(flushOnceThereIsRoom(history));
  std::string log = full.takeLog();

  std::vector<double> xs = xsOf(trailOf(history, id));
  EXPECT_EQ(xs.size(), 20u);
  EXPECT_EQ(xs.front(), 0);  // the first ones waited; the later ones were dropped
  auto task = history.task(id);
  ASSERT_TRUE(task && task->has_value());
  EXPECT_EQ((*task)->endedAt, ended->time);
  EXPECT_EQ(countOf(log, "80 trail points and learned stations not kept"), 1u) << log;
}

// Follows the map through its states: learned from reported stations, then put by hand and closed
// to learning, then deleted and learned anew. The change counter is compared for inequality alone,
// so it may move by more than one.
TEST_F(HistoryTest, StationsAreLearnedUntilAMapIsPutAndAgainOnceItIsDeleted) {
  auto history = open();
  EXPECT_EQ(mapOf(*history), RobotMap{});
  EXPECT_FALSE(history->mapSet());
  history->learnStation({"LM1", 1, 2, 0.5, "site"});
  history->learnStation({"LM2", 3, 4, std::nullopt, std::nullopt});
  history->learnStation({"LM1", 1.5, 2, 0.25, std::nullopt});  // moved
  ASSERT_TRUE(history->flush());
  // The second report of LM1 moves it in place, so it stays first in the list. Its missing map
  // name does not erase the name "site" learned before. The false marks a map that was not put,
  // and the true on each station marks it as learned.
  EXPECT_EQ(mapOf(*history),
            (RobotMap{"site", false, {{"LM1", 1.5, 2, 0.25, true}, {"LM2", 3, 4, {}, true}}, {}}));

  std::uint64_t changes = history->mapChanges();
  const RobotMap put{"plant", true, {{"A", 0, 0, 1, false}, {"B", 5, 0, {}, false}}, {{"A", "B"}}};
  ASSERT_TRUE(history->putMap(put));
  EXPECT_TRUE(history->mapSet());
  EXPECT_NE(history->mapChanges(), changes);
  // Neither a new station nor a new position for a known one may alter a map that was put, and the
  // map name they carry must not replace "plant" either.
  history->learnStation({"LM3", 9, 9, 0, "site"});
  history->learnStation({"A", 9, 9, 0, "site"});
  ASSERT_TRUE(history->flush());
  EXPECT_EQ(mapOf(*history), put) << "a map put is replaced or grown by learning";

  changes = history->mapChanges();
  ASSERT_TRUE(history->clearMap());
  EXPECT_FALSE(history->mapSet());
  EXPECT_NE(history->mapChanges(), changes);
  EXPECT_EQ(mapOf(*history), RobotMap{});
  history->learnStation({"LM3", 9, 9, 0, std::nullopt});
  ASSERT_TRUE(history->flush());
  EXPECT_EQ(mapOf(*history).stations, (std::vector<MapStation>{{"LM3", 9, 9, 0, true}}));
  // Closes the first history before the directory is opened again, so the stations must come from
  // the file.
  history.reset();
  EXPECT_EQ(mapOf(*open()).stations, (std::vector<MapStation>{{"LM3", 9, 9, 0, true}}));
}

TEST_F(HistoryTest, LearningStopsAtTheMostStationsAMapHoldsButKnownOnesStillMove) {
  auto history = open();
  // Offers one station more than a map holds, numbered from S0. The last one is refused, so the
  // list ends at the limit minus 1.
  for (std::size_t i = 0; i <= history::kMaxMapStations; ++i) {
    history->learnStation({"S" + std::to_string(i), 0, 0, std::nullopt, std::nullopt});
  }
  history->learnStation({"S0", 7, 7, std::nullopt, std::nullopt});
  ASSERT_TRUE(history->flush());
  RobotMap map = mapOf(*history);
  ASSERT_EQ(map.stations.size(), history::kMaxMapStations);
  EXPECT_EQ(map.stations.front(), (MapStation{"S0", 7, 7, {}, true}));
  EXPECT_EQ(map.stations.back().name, "S" + std::to_string(history::kMaxMapStations - 1));
}

// Unlike events, which are queued and retried, a map put reports its failure to the caller, and
// the earlier map stays in force as a whole.
TEST_F(HistoryTest, AMapPutOnAFullDiskFailsAndLeavesTheMapAsItWas) {
  auto history = open();
  const RobotMap before{"small", true, {{"A", 0, 0, {}, false}}, {}};
  ASSERT_TRUE(history->putMap(before));
  RobotMap big{"big", true, {}, {}};
  for (int i = 0; i < 5000; ++i) {
    big.stations.push_back({"S" + std::to_string(i), double(i), 0, {}, false});
  }
  {
    // The scope ends before the map is read back, so the disk has room again and a large map still
    // waiting to be written could show up.
    FullDisk full;
    auto put = history->putMap(big);
    ASSERT_FALSE(put);
    EXPECT_NE(put.error().find("save the map"), std::string::npos) << put.error();
  }
  EXPECT_EQ(mapOf(*history), before);
  EXPECT_TRUE(history->mapSet());
}

TEST_F(HistoryTest, AMapIsLostWithACorruptDatabaseAndLearningStartsAgain) {
  {
    auto history = open();
    ASSERT_TRUE(history->putMap({"m", true, {{"A", 0, 0, {}, false}}, {}}));
  }
  const fs::path file = dir_ / "state" / "history.sqlite3";
  checkpoint(file);
  // Overwrites the file from its first byte, so the corruption is found when the database is
  // opened and not later during a write.
  overwrite(file, 0, std::string(fs::file_size(file), '\x5a'));
  FullDisk log;  // Only to capture the log.
  log.lift();
  auto history = open();
  ASSERT_NE(history, nullptr);
  EXPECT_EQ(countOf(log.takeLog(), "[history file corrupt]"), 1u);
  // The map is stored in the database alone, so it goes with it. The history must then count as
  // having no map put, or learning would stay off.
  EXPECT_FALSE(history->mapSet());
  EXPECT_EQ(mapOf(*history), RobotMap{});
  history->learnStation({"LM1", 1, 1, std::nullopt, std::nullopt});
  ASSERT_TRUE(history->flush());
  EXPECT_EQ(mapOf(*history).stations.size(), 1u);
}

}  // namespace
