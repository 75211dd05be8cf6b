/*
 * Keeps the write side of the task history in one SQLite connection: queued items go in as
 * batches, and old tasks are deleted in small steps. TaskStore::open builds a store and seeds the
 * next ids from it, moving a corrupt file aside and trying once more; TaskStore::replace does the
 * same for a store in use, carrying over the running tasks and the counters. Construction, seed
 * and restore throw, and open and replace turn SQLite's exceptions into results, while commit and
 * retentionStep pass through guarded, which also remembers corruption. Private write overloads
 * reuse prepared statements and start no transaction of their own, so their callers must hold one.
 */
#include "history/task_store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "history/connection.hpp"
#include "history/corrupt_file.hpp"
#include "history/row_codec.hpp"
#include "history/schema.hpp"
#include "jsontext/writer.hpp"
#include "servicelog/servicelog.hpp"
#include "statedir/state_dir.hpp"

namespace history {
namespace {

/// Events deleted per retention step: small enough that a step never holds the write lock long.
constexpr int kRetentionRows = 500;

// Holds no lock, though its statements, corrupt_ and the cached block path carry state from call
// to call, so calls must not overlap.
class SqliteStore final : public TaskStore {
 public:
  SqliteStore(const std::filesystem::path& file, std::size_t maxTrailPoints)
      : db_(file, connectionFlags(SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE), kBusyTimeoutMs) {
    db_.exec("PRAGMA journal_mode = WAL");
    // With the write-ahead log, NORMAL loses at most the last commits on power loss, never
    // consistency; every commit waiting for the disk would cost each batch a sync.
    db_.exec("PRAGMA synchronous = NORMAL");
    limitCache(db_);
    // Must come before the statements below: SQLite looks up tables and columns when it prepares
    // them, so on a new file they would fail without the schema.
    applySchema(db_);

    // A task's record is written again into a database that replaces a corrupt one.
    insertTask_.emplace(
        db_,
        "INSERT OR REPLACE INTO tasks (id, task_name, label, source, args, submitted_at, "
        "started_at, ended_at, status, reason, display_name, library_name, library_version) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
    insertDocument_.emplace(
        db_, "INSERT OR REPLACE INTO documents (task_id, text, error) VALUES (?,?,?)");
    endTask_.emplace(db_, "UPDATE tasks SET ended_at = ?, status = ?, reason = ? WHERE id = ?");
    insertEvent_.emplace(db_,
                         "INSERT INTO events (seq, task_id, time, kind, status, block_navigation, "
                         "log, block_path, reason, client) VALUES (?,?,?,?,?,?,?,?,?,?)");
    raiseCounter_.emplace(db_, kRaiseCounter);
    trail_.emplace(db_, maxTrailPoints);
  }

  /// What the history starts from; writes once, so that a database that opens but cannot be
  /// written fails here. Throws SQLite::Exception.
  Seed seed() {
    Seed seed;
    SQLite::Statement next(db_,
                           "SELECT (SELECT coalesce(max(id), 0) + 1 FROM tasks),"
                           " (SELECT coalesce(max(seq), 0) + 1 FROM events),"
                           " (SELECT coalesce(max(value), 1) FROM counters WHERE name = 'task'),"
                           " (SELECT coalesce(max(value), 1) FROM counters WHERE name = 'seq')");
    next.executeStep();
    // The larger of two sources wins, since retention deletes rows: with 7 the highest stored id
    // and a counter of 12, the next id is 12, so no deleted id is used again. An empty database
    // gives 1 from both.
    seed.nextTaskId = static_cast<std::uint64_t>(
        std::max(next.getColumn(0).getInt64(), next.getColumn(2).getInt64()));
    seed.nextSeq = static_cast<std::uint64_t>(
        std::max(next.getColumn(1).getInt64(), next.getColumn(3).getInt64()));
    SQLite::Statement running(db_,
                              std::string(kTaskColumns) + "WHERE t.ended_at IS NULL ORDER BY t.id");
    while (running.executeStep()) seed.running.push_back(readTask(running));
    running.reset();
    seed.mapSet = mapIsSet(db_);
    // A write at once: a database that opens but cannot be written fails here, not later.
    SQLite::Transaction counters(db_);
    raise("task", seed.nextTaskId);
    raise("seq", seed.nextSeq);
    counters.commit();
    return seed;
  }

  /// Writes the records of the running tasks and the counters. Throws SQLite::Exception.
  void restore(const std::vector<NewTask>& running, IdLimits next) {
    SQLite::Transaction transaction(db_);
    for (const NewTask& task : running) write(task);
    // The new database has no rows but the running tasks, so without the counters a later seed
    // would start just above them and hand out ids already used.
    raise("task", next.taskId);
    raise("seq", next.seq);
    transaction.commit();
  }

  result::Result<void> commit(const std::vector<Item>& batch) override {
    auto committed = guarded([&] { commitBatch(batch); });
    // The rollback also undoes what trail_ wrote for this batch, so whatever it remembers of those
    // writes must go too, whichever item failed.
    if (!committed) trail_->forget();
    return committed;
  }

  result::Result<bool> retentionStep(std::size_t keep) override {
    return guarded([&] { return deleteOldest(keep); });
  }

  // Once set it stays set for the life of this store; a later call that succeeds does not clear
  // it.
  bool corrupt() const override { return corrupt_; }

 private:
  /// What step returns, or SQLite's failure; a failure that finds the file damaged marks the
  /// store corrupt.
  template <class Step>
  auto guarded(Step step) -> result::Result<decltype(step())> {
    try {
      // A step that returns nothing has no value to wrap, so its success is an empty result.
      if constexpr (std::is_void_v<decltype(step())>) {
        step();
        return {};
      } else {
        return step();
      }
    } catch (const SQLite::Exception& e) {
      // SQLite::Exception is itself a std::exception, so this handler must stand before the
      // general one, or corruption would go unnoticed.
      corrupt_ = corrupt_ || isCorrupt(e);
      return result::fail(e.what());
    } catch (const std::exception& e) {
      return result::fail(e.what());
    }
  }

  void commitBatch(const std::vector<Item>& batch) {
    // Rolls back when it is destroyed without a commit, so an exception from any item below undoes
    // the whole batch.
    SQLite::Transaction transaction(db_);
    // Zero means that the batch held no such item, which is unambiguous because the values taken
    // are an id or seq plus one: events 40 and 41 leave nextSeq at 42.
    std::uint64_t nextTaskId = 0, nextSeq = 0;
    for (const Item& item : batch) {
      if (const auto* added = std::get_if<NewTask>(&item)) {
        write(*added);
        nextTaskId = std::max(nextTaskId, added->task.id + 1);
      } else if (const auto* ended = std::get_if<TaskEnd>(&item)) {
        write(*ended);
      } else if (const auto* point = std::get_if<TrailPoint>(&item)) {
        trail_->add(*point);
      } else if (const auto* station = std::get_if<LearnedStation>(&item)) {
        learnStation(db_, *station);
      } else {
        // The last alternative is taken without a test; for a type added to Item without a branch
        // of its own, std::get throws and the batch fails.
        const auto& event = std::get<events::Event>(item);
        write(event);
        nextSeq = std::max(nextSeq, event.seq + 1);
      }
    }
    // Ids and seqs stay unique after their records are deleted: the counters remember them.
    if (nextTaskId) raise("task", nextTaskId);
    if (nextSeq) raise("seq", nextSeq);
    transaction.commit();
  }

  bool deleteOldest(std::size_t keep) {
    SQLite::Statement cutoff(db_, "SELECT id FROM tasks ORDER BY id DESC LIMIT 1 OFFSET ?");
    // keep counts from 1. With tasks 4, 5, 8 and 9 and a keep of 3, the offset of 2 lands on 5, so
    // only 4 may go; with fewer tasks than keep there is no row and nothing to delete. Running
    // tasks count among those kept.
    cutoff.bind(1, static_cast<std::int64_t>(keep - 1));
    if (!cutoff.executeStep()) return false;
    // A running task below the cutoff is passed over and the next ended one chosen.
    SQLite::Statement victim(
        db_, "SELECT id FROM tasks WHERE id < ? AND ended_at IS NOT NULL ORDER BY id LIMIT 1");
    victim.bind(1, cutoff.getColumn(0).getInt64());
    if (!victim.executeStep()) return false;
    std::int64_t id = victim.getColumn(0).getInt64();
    // Their reads end here: a write transaction begun inside an open read would fail at once
    // (SQLITE_BUSY_SNAPSHOT) when the library's connection has committed since the read began.
    cutoff.reset();
    victim.reset();

    SQLite::Transaction step(db_);
    // The limit sits in a subquery because SQLite accepts LIMIT directly on a DELETE only when
    // built with that option.
    SQLite::Statement events(db_,
                             "DELETE FROM events WHERE seq IN (SELECT seq FROM events WHERE "
                             "task_id = ? ORDER BY seq LIMIT ?)");
    events.bind(1, id);
    events.bind(2, kRetentionRows);
    int deleted = events.exec();
    // Events and trail rows share one allowance: after 120 events, up to 380 trail rows may go in
    // the same step.
    if (deleted < kRetentionRows) {
      deleted += trail_->deleteOf(static_cast<std::uint64_t>(id), kRetentionRows - deleted);
    }
    // A total below the allowance shows that no rows are left under the task. The record goes last
    // because the victim query finds the task through it. When exactly 500 rows went, the record
    // waits for the next step, which deletes none and then removes it.
    if (deleted < kRetentionRows) {
      SQLite::Statement document(db_, "DELETE FROM documents WHERE task_id = ?");
      document.bind(1, id);
      document.exec();
      SQLite::Statement task(db_, "DELETE FROM tasks WHERE id = ?");
      task.bind(1, id);
      task.exec();
    }
    step.commit();
    // True even when this was the last task to delete; the next call then finds no victim and
    // returns false.
    return true;
  }

  void raise(const char* name, std::uint64_t value) {
    SQLite::Statement& s = *raiseCounter_;
    s.reset();
    s.bind(1, name);
    s.bind(2, toInt64(value));
    s.exec();
  }

  void write(const NewTask& added) {
    const events::TaskRecord& task = added.task;
    SQLite::Statement& s = *insertTask_;
    s.reset();
    s.bind(1, toInt64(task.id));
    s.bind(2, task.taskName);
    bindText(s, 3, task.label);
    s.bind(4, std::string(events::sourceName(task.source)));
    s.bind(5, jsontext::toJson(task.args));
    s.bind(6, task.submittedAt);
    s.bind(7, task.startedAt);
    bindText(s, 8, task.endedAt);
    if (task.status) {
      s.bind(9, *task.status);
    } else {
      // Binds NULL explicitly: reset keeps earlier bindings, so skipping this would give the task
      // the status of the one written before it.
      s.bind(9);
    }
    bindText(s, 10, task.reason);
    bindText(s, 11, task.name);
    if (task.library) {
      s.bind(12, task.library->name);
      s.bind(13, toInt64(task.library->version));
    } else {
      s.bind(12);
      s.bind(13);
    }
    s.exec();

    SQLite::Statement& d = *insertDocument_;
    d.reset();
    d.bind(1, toInt64(task.id));
    bindText(d, 2, added.document.text);
    bindText(d, 3, added.document.error);
    d.exec();
  }

  // An id without a record matches no row, which SQLite does not treat as an error.
  void write(const TaskEnd& ended) {
    SQLite::Statement& s = *endTask_;
    s.reset();
    s.bind(1, ended.endedAt);
    s.bind(2, ended.status);
    bindText(s, 3, ended.reason);
    s.bind(4, toInt64(ended.taskId));
    s.exec();
  }

  /// The texts are bound without a copy (they outlive the statement's step), and a missing log
  /// is the NULL that clearBindings leaves.
  void write(const events::Event& event) {
    SQLite::Statement& s = *insertEvent_;
    s.reset();
    // Each kind binds only its own fields, so without this the other columns would repeat an
    // earlier event's values, or read text bound without a copy that is gone by now.
    s.clearBindings();
    s.bind(1, toInt64(event.seq));
    s.bind(2, toInt64(event.taskId));
    s.bindNoCopy(3, event.time);
    s.bind(4, std::string(events::kindName(event.kind)));
    for (events::Field field : events::fieldsOf(event.kind)) {
      switch (field) {
        case events::Field::kStatus:
          s.bind(5, event.status);
          break;
        case events::Field::kBlockNavigation:
          s.bindNoCopy(6, event.blockNavigation);
          break;
        case events::Field::kLog:
          if (event.log) s.bindNoCopy(7, *event.log);
          break;
        case events::Field::kBlockPath:
          // A task's reports mostly repeat the block of the one before.
          if (event.blockPath != lastBlockPath_ || lastBlockPathText_.empty()) {
            // Changing the text here is sound because clearBindings has already dropped the
            // pointer to it. The test for an empty text covers the first event, whose path may
            // equal the default lastBlockPath_ before any text was made.
            lastBlockPath_ = event.blockPath;
            lastBlockPathText_ = blockPathText(event.blockPath);
          }
          s.bindNoCopy(8, lastBlockPathText_);
          break;
        case events::Field::kReason:
          bindText(s, 9, event.reason);
          break;
        case events::Field::kClient:
          s.bindNoCopy(10, event.client);
          break;
      }
    }
    s.exec();
  }

  // Declared before the statements and trail_, so it is destroyed after them: statements must be
  // finalized before their connection closes.
  SQLite::Database db_;
  bool corrupt_ = false;
  /// The block path of the last event written, and its text.
  events::BlockPath lastBlockPath_;
  std::string lastBlockPathText_;
  // Optional because they can be prepared only in the constructor's body, once the schema is in
  // place.
  std::optional<SQLite::Statement> insertTask_, insertDocument_, endTask_, insertEvent_,
      raiseCounter_;
  std::optional<TrailWriter> trail_;
};

void logMovedAside(const std::filesystem::path& file, const std::filesystem::path& aside,
                   const std::string& why) {
  servicelog::write({"dorvane [history file corrupt]", file.string(), "moved to", aside.string(),
                     "and a new one started:", why});
}

}  // namespace

result::Result<TaskStore::Opened> TaskStore::open(const std::filesystem::path& file,
                                                  std::size_t maxTrailPoints) {
  for (bool retried = false;; retried = true) {
    if (auto made = statedir::makePrivateFile(file); !made) return result::fail(made.error());
    try {
      auto store = std::make_unique<SqliteStore>(file, maxTrailPoints);
      // Inside the try, so damage that shows only at the first reads or writes is handled like a
      // failed open.
      Seed seed = store->seed();
      return Opened{std::move(store), std::move(seed)};
    } catch (const SQLite::Exception& e) {
      if (retried || !isCorrupt(e)) return result::fail("open " + file.string() + ": " + e.what());
      // The failed store was destroyed on the way into this handler, so its connection is closed
      // before the file is renamed.
      auto aside = moveAside(file);
      if (!aside) {
        return result::fail("open " + file.string() + ": " + e.what() + "; " + aside.error());
      }
      logMovedAside(file, *aside, e.what());
    }
  }
}

result::Result<std::unique_ptr<TaskStore>> TaskStore::replace(const std::filesystem::path& file,
                                                              const std::string& why,
                                                              const std::vector<NewTask>& running,
                                                              IdLimits next,
                                                              std::size_t maxTrailPoints) {
  auto aside = moveAside(file);
  if (!aside) return result::fail(aside.error());
  if (auto made = statedir::makePrivateFile(file); !made) return result::fail(made.error());
  std::unique_ptr<SqliteStore> store;
  try {
    store = std::make_unique<SqliteStore>(file, maxTrailPoints);
    store->restore(running, next);
  } catch (const std::exception& e) {
    return result::fail("open " + file.string() + ": " + e.what());
  }
  // Logged only once the new store holds the running tasks; an earlier failure reaches the caller
  // as the result alone, with the old file already moved.
  logMovedAside(file, *aside, why);
  return std::unique_ptr<TaskStore>(std::move(store));
}

}  // namespace history
