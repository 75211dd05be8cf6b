/*
 * Writes a task's poses to the trail table and reads them back in row id order. For the task last
 * added to, add keeps the row count, the stride and a reusable row in memory, so rows are counted
 * only when the task changes or after forget. deleteOf drops that memory when it deletes from the
 * same task.
 */
#include "history/trail_store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>

#include "history/row_codec.hpp"

namespace history {

// Thinning spares the first and the last row, so a bound below 2 could never be met.
TrailWriter::TrailWriter(SQLite::Database& db, std::size_t maxPoints)
    : db_(db),
      maxPoints_(std::max<std::size_t>(maxPoints, 2)),
      insert_(std::make_unique<SQLite::Statement>(
          db, "INSERT INTO trail (time, x, y, theta, task_id) VALUES (?,?,?,?,?)")),
      replace_(std::make_unique<SQLite::Statement>(
          db, "UPDATE trail SET time = ?, x = ?, y = ?, theta = ? WHERE id = ?")) {}

TrailWriter::~TrailWriter() = default;

std::size_t TrailWriter::countOf(std::uint64_t taskId) {
  SQLite::Statement count(db_, "SELECT count(*) FROM trail WHERE task_id = ?");
  count.bind(1, toInt64(taskId));
  count.executeStep();
  return static_cast<std::size_t>(count.getColumn(0).getInt64());
}

void TrailWriter::add(const TrailPoint& point) {
  if (countedTask_ != point.taskId) {
    count_ = countOf(point.taskId);
    countedTask_ = point.taskId;
    stride_ = 1;
    taken_ = 0;
    replaceable_.reset();
  }
  // Both statements take the pose in places 1 to 4; place 5 is the row id for the update, the task
  // id for the insert.
  SQLite::Statement& s = replaceable_ ? *replace_ : *insert_;
  s.reset();
  s.bindNoCopy(1, point.time);
  s.bind(2, point.x);
  s.bind(3, point.y);
  s.bind(4, point.theta);
  s.bind(5, replaceable_ ? *replaceable_ : toInt64(point.taskId));
  s.exec();
  if (!replaceable_) ++count_;
  // At stride 2, the first point after a thinning is inserted and its row remembered; the second
  // overwrites that row and, as 2 % 2 is 0, keeps it.
  if (++taken_ % stride_ == 0) {
    replaceable_.reset();
  } else if (!replaceable_) {
    replaceable_ = db_.getLastInsertRowid();
  }
  if (count_ <= maxPoints_) return;
  // The even points by position, but the last: the first (odd) and the last stay, the shape
  // between them keeps every other pose.
  SQLite::Statement thin(db_,
                         "DELETE FROM trail WHERE id IN (SELECT id FROM (SELECT id, row_number() "
                         "OVER (ORDER BY id) AS n FROM trail WHERE task_id = ?1) WHERE n % 2 = 0 "
                         "AND n < ?2)");
  // With maxPoints_ 4, the fifth point deletes rows 2 and 4, leaving 1, 3 and 5 and count_ at 3.
  thin.bind(1, toInt64(point.taskId));
  thin.bind(2, static_cast<std::int64_t>(count_));
  count_ -= static_cast<std::size_t>(thin.exec());
  stride_ *= 2;
  taken_ = 0;
  replaceable_.reset();
}

int TrailWriter::deleteOf(std::uint64_t taskId, int rows) {
  // The remembered row may be among those deleted, and updating it would then store nothing.
  if (countedTask_ == taskId) forget();
  SQLite::Statement remove(db_,
                           "DELETE FROM trail WHERE id IN (SELECT id FROM trail WHERE task_id = ? "
                           "ORDER BY id LIMIT ?)");
  remove.bind(1, toInt64(taskId));
  remove.bind(2, rows);
  return remove.exec();
}

std::vector<TrailPoint> readTrail(SQLite::Database& db, std::uint64_t taskId) {
  SQLite::Statement query(db, "SELECT time, x, y, theta FROM trail WHERE task_id = ? ORDER BY id");
  query.bind(1, toInt64(taskId));
  std::vector<TrailPoint> points;
  while (query.executeStep()) {
    points.push_back({taskId, query.getColumn(0).getString(), query.getColumn(1).getDouble(),
                      query.getColumn(2).getDouble(), query.getColumn(3).getDouble()});
  }
  return points;
}

}  // namespace history
