// The history's task store: the write connection that commits task records, documents and events
// in batches, deletes old tasks, and replaces a database found damaged.
//
// Every step returns a result; SQLite's exceptions stay inside. A step that finds the file no
// database, or a damaged one, marks the store corrupt: its caller then replaces it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "events/event.hpp"
#include "history/map_store.hpp"
#include "history/reservation.hpp"
#include "history/trail_store.hpp"
#include "result/result.hpp"

namespace history {

/// A task's record and document, as they are first written.
struct NewTask {
  events::TaskRecord task;
  events::TaskDocument document;
};

/// A task's end, written into its record.
struct TaskEnd {
  std::uint64_t taskId;
  std::string endedAt;
  std::uint32_t status;
  std::optional<std::string> reason;
};

/// What the writer commits, in the order it was enqueued.
using Item = std::variant<NewTask, TaskEnd, events::Event, TrailPoint, LearnedStation>;

/// The write connection and its statements; one thread at a time uses it.
class TaskStore {
 public:
  /// What the database holds that the History starts from.
  struct Seed {
    std::uint64_t nextTaskId = 1;
    std::uint64_t nextSeq = 1;
    std::vector<events::TaskRecord> running;
    /// Whether a client put the map (map_store.hpp).
    bool mapSet = false;
  };
  struct Opened {
    std::unique_ptr<TaskStore> store;
    Seed seed;
  };

  /// Opens file (mode 0600), creating it and the schema, and reads what the history starts from,
  /// writing once, so that a database that opens but cannot be written fails here. A file that is
  /// no database, or a damaged one, is moved aside (corrupt_file.hpp), which is logged, and a new
  /// one made. A task's trail keeps at most maxTrailPoints (trail_store.hpp).
  static result::Result<Opened> open(const std::filesystem::path& file,
                                     std::size_t maxTrailPoints = kMaxTrailPoints);

  /// Moves the damaged database at file aside and makes a new one there holding the records of
  /// the running tasks and the counters of the next ids; logs why (the failure that found it).
  static result::Result<std::unique_ptr<TaskStore>> replace(const std::filesystem::path& file,
                                                            const std::string& why,
                                                            const std::vector<NewTask>& running,
                                                            IdLimits next,
                                                            std::size_t maxTrailPoints);

  virtual ~TaskStore() = default;

  /// Writes batch in one transaction; a failure leaves the database as it was.
  virtual result::Result<void> commit(const std::vector<Item>& batch) = 0;

  /// Deletes a little of the oldest ended task beyond the newest keep; its events and its trail
  /// first, then, once none is left, its document and record. Returns whether there may be more to
  /// delete.
  virtual result::Result<bool> retentionStep(std::size_t keep) = 0;

  /// Whether a step found the database damaged: it is to be replaced.
  virtual bool corrupt() const = 0;
};

}  // namespace history
