// The task history: every task and event, kept in one SQLite database under the state directory.
//
// The history is the one durable record of the product layer: the API lists tasks from it and the
// live readers resume from it by seq. Callers never wait for the disk: startTask, endTask and
// append assign the task id or seq and the time at once, in memory, and hand the record to one
// writer thread, which commits in batches. Work its callers must not wait for at all (the status
// reader's) they defer to the history's intake thread, which runs it in order. Reads go through
// connections of their own and see what has been committed. Old tasks are deleted by the writer
// thread a few rows at a time. The task library and the robot's map live in the same database;
// their saves are committed by their callers, who wait for them (saveLibrary, putMap). The
// robot's samples (a task's trail, learned stations) go through the writer like status events.
//
// Seqs and task ids only ever rise, across restarts and lost databases too: they are reserved
// ahead in blocks (id_issuer.hpp), and a restarted history starts above every one reserved.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "events/event.hpp"
#include "history/id_issuer.hpp"
#include "history/intake.hpp"
#include "history/library_store.hpp"
#include "history/map_store.hpp"
#include "history/read_pool.hpp"
#include "history/task_store.hpp"
#include "history/trail_store.hpp"
#include "history/writer.hpp"
#include "result/result.hpp"

namespace history {

/// Name of the database file in the state directory.
inline constexpr std::string_view kFileName = "history.sqlite3";

struct Options {
  /// Directory of the database; created when missing.
  std::filesystem::path stateDir;
  /// Newest tasks kept. Older tasks that have ended are deleted with their events and documents;
  /// a task still running is never deleted. At least 1.
  std::size_t keepTasks = 1000;
  /// Records waiting for the disk while writes fail, beyond which new status events and robot
  /// samples (trail points, learned stations) are dropped (and counted in the log); task records
  /// and lifecycle events are kept up to kLifecycleRoom more.
  std::size_t maxQueued = 100'000;
  /// Points a task's trail keeps; one more thins it, its first and last point kept. At least 2.
  std::size_t maxTrailPoints = kMaxTrailPoints;
  /// Called with every event as its seq is assigned, in seq order, with the history's lock held,
  /// whether or not it can be written: the live feed. It must be quick and must not call back.
  std::function<void(const events::Event&)> published = nullptr;
};

class History {
 public:
  /// Opens or creates <stateDir>/history.sqlite3. A file that is not a database (or is corrupt) is
  /// renamed to history.sqlite3.corrupt-<UTC time>, which is logged, and a new one started; the
  /// same happens when a write finds the database corrupt later. Seqs and task ids go on above
  /// every one reserved in <stateDir>/reserved-ids; when that file is damaged, or missing beside a
  /// database that holds records, they jump far above the database's (kLostSeqJump,
  /// kLostTaskIdJump), which is logged. Fails when the directory cannot be created, the database
  /// cannot be opened or written, or the reservation cannot be written, saying why; the service
  /// then runs without a history.
  static result::Result<std::unique_ptr<History>> open(Options options);

  History(const History&) = delete;
  History& operator=(const History&) = delete;

  /// Commits everything enqueued before returning, then closes the database.
  ~History();

  /// The tasks that were recorded as running when the history was opened (no endedAt), oldest
  /// first: the service ends those whose process is gone with endTask.
  const std::vector<events::TaskRecord>& runningAtOpen() const { return runningAtOpen_; }

  /// Records a new, running task and its started event, once the jobs deferred before have run. The
  /// task's id, and the event's seq and time (which is also the task's startedAt), are assigned
  /// here, and its documentError is the document's error; the other fields are taken as given, but
  /// endedAt, status and reason are cleared. A document text larger than kMaxDocumentBytes is not
  /// kept: its error says so. Returns the started event, whose taskId is the new id.
  events::Event startTask(events::TaskRecord task, events::TaskDocument document);

  /// Records the end of a running task: its endedAt (the ended event's time), final status and
  /// reason, and the ended event, which it returns. Fails when no task with this id is running.
  result::Result<events::Event> endTask(std::uint64_t taskId, std::uint32_t status,
                                        std::optional<std::string> reason);

  /// Records a status, pause, continue or cancel event (started and ended come from startTask and
  /// endTask); its seq and time are assigned here. Returns the event as recorded.
  events::Event append(events::Event event);

  /// Runs job on the history's intake thread, after every job deferred before it: recording work
  /// that its caller must not wait for. Jobs may call the history, but not startTask.
  void defer(std::function<void()> job);

  /// Records that may wait for the disk (Options::maxQueued): also the bound of what a caller
  /// of defer keeps for its jobs.
  std::size_t maxQueued() const { return options_.maxQueued; }

  /// Waits until every job deferred and everything enqueued before the call is committed and no
  /// task beyond the kept number is left. Fails, without waiting further, when a write fails
  /// meanwhile.
  result::Result<void> flush();

  /// Moves the reservation back to the next seq and task id, so that the next start skips none:
  /// for the end of the service, where the history is not destroyed. Ids handed out after it
  /// are reserved again.
  void trimReservation();

  /// The seq of the last event enqueued; 0 before the first ever.
  std::uint64_t lastSeq() const;

  /// Committed tasks, newest first: at most limit, and only those with ids below before when it
  /// is given (the id of the last task of the previous page).
  result::Result<std::vector<events::TaskRecord>> tasks(
      std::size_t limit, std::optional<std::uint64_t> before = std::nullopt) const;

  /// The committed task with this id; nothing when there is none.
  result::Result<std::optional<events::TaskRecord>> task(std::uint64_t id) const;

  /// The document kept with the task; nothing when there is no such task.
  result::Result<std::optional<events::TaskDocument>> document(std::uint64_t taskId) const;

  /// The committed events of one task with seq above afterSeq, in order, at most limit.
  result::Result<std::vector<events::Event>> taskEvents(std::uint64_t taskId,
                                                        std::uint64_t afterSeq,
                                                        std::size_t limit) const;

  /// The committed events of all tasks with seq above afterSeq, in order, at most limit: where a
  /// stream resumes.
  result::Result<std::vector<events::Event>> events(std::uint64_t afterSeq,
                                                    std::size_t limit) const;

  /// The task library, kept in the same database: saves and deletes are committed before they
  /// return (LibraryStore), or fail with nothing changed. A save of name stores text as its next
  /// version, marked valid or not, and keeps the newest kLibraryVersionsKept versions.
  result::Result<LibrarySave> saveLibrary(const std::string& name, const std::string& text,
                                          bool valid);
  /// Deletes every version of name: how many there were (0 for an unknown name).
  result::Result<std::uint64_t> deleteLibrary(const std::string& name);
  /// The latest version of every name, sorted by name.
  result::Result<std::vector<LibraryVersion>> libraryEntries() const;
  /// The versions of name, newest first; none for an unknown name.
  result::Result<std::vector<LibraryVersion>> libraryVersions(const std::string& name) const;
  /// Version version of name, the latest without one; nothing when there is no such version.
  result::Result<std::optional<LibraryDocument>> libraryDocument(
      const std::string& name, std::optional<std::uint64_t> version = std::nullopt) const;

  /// Adds a point to the trail of its task, which is running. Never waits: dropped first, like
  /// a status event, while writes fail.
  void addTrailPoint(TrailPoint point);
  /// Where the robot stands now, for the trail of its running task when it is not a point of
  /// its own (too near the last): endTask keeps it as the trail's last point, before the end,
  /// so that a reader who sees the task ended sees where it ended. Nothing: no such pose.
  void setTrailEnd(std::optional<TrailPoint> point);
  /// The trail of a task in order; empty for one without (or no such task).
  result::Result<std::vector<TrailPoint>> trail(std::uint64_t taskId) const;

  /// Learns a station the robot stands at (map_store.hpp), through the writer: never waits, and
  /// does nothing once a map was put.
  void learnStation(LearnedStation station);
  /// Replaces the map, committed before it returns, or fails with nothing changed.
  result::Result<void> putMap(const RobotMap& map);
  /// Deletes the map, put or learned; learning starts again.
  result::Result<void> clearMap();
  /// The committed map.
  result::Result<RobotMap> map() const;
  /// Whether a map is put (nothing is learned then), and a number that changes whenever the map
  /// is put, deleted or lost with a replaced database: for a learner's memory of what it taught.
  /// Cheap, never waits.
  bool mapSet() const { return mapSet_.load(); }
  std::uint64_t mapChanges() const { return mapChanges_.load(); }

 private:
  History(Options options, std::filesystem::path file, TaskStore::Opened opened, IdIssuer ids);

  /// The time now as formatTime writes it.
  std::string nowLocked();
  /// Hands a new event to the live feed.
  void publishLocked(const events::Event& event) const;

  const Options options_;
  const std::filesystem::path file_;
  std::vector<events::TaskRecord> runningAtOpen_;

  mutable std::mutex mutex_;
  IdIssuer ids_;
  /// Tasks started and not yet ended, with their records and documents: for endTask's check,
  /// and for a new database that replaces a corrupt one.
  std::map<std::uint64_t, NewTask> running_;
  /// The pose setTrailEnd gave last.
  std::optional<TrailPoint> trailEnd_;
  /// The second nowLocked last formatted, and its text up to the milliseconds.
  std::chrono::system_clock::time_point timeSecond_;
  std::string timePrefix_;

  ReadPool readers_;
  LibraryStore library_;
  MapStore map_;
  std::atomic<bool> mapSet_ = false;
  std::atomic<std::uint64_t> mapChanges_ = 0;
  /// Enqueued to under mutex_, so in seq order. Ended after the intake, whose jobs enqueue.
  std::unique_ptr<Writer> writer_;
  Intake intake_;
};

}  // namespace history
