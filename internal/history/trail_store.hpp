// The trail of a task: the robot's poses kept with the task while it ran, in the history's
// database, bounded per task by thinning its middle.
//
// Part of the store's SQLite layer: like SQLiteCpp itself, it fails by throwing SQLite::Exception,
// which the stores turn into results at their boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace history {

/// Points a task's trail keeps at most: one more thins it (History::Options::maxTrailPoints).
inline constexpr std::size_t kMaxTrailPoints = 100'000;

/// One pose of the robot while a task ran. Metres and radians, all finite.
struct TrailPoint {
  std::uint64_t taskId = 0;
  /// When the robot reported it, as the history writes times.
  std::string time;
  double x = 0, y = 0, theta = 0;
  bool operator==(const TrailPoint&) const = default;
};

/// The writer's part of the trail: adds points, thins a trail beyond its bound, and deletes a
/// task's points for the retention. Lives on the write connection, used by its thread alone.
class TrailWriter {
 public:
  /// db: the write connection, its schema applied; maxPoints at least 2.
  TrailWriter(SQLite::Database& db, std::size_t maxPoints);
  ~TrailWriter();

  /// Adds point inside the caller's transaction. Once its task has more than maxPoints, every
  /// second point between its first and its last is deleted, and from then on only every second
  /// point is kept (every fourth after the next thinning, ...), so that the whole trail stays
  /// evenly spread; the newest point is always kept, in the place of one between that is not.
  void add(const TrailPoint& point);

  /// Deletes at most rows points of task taskId; how many it deleted.
  int deleteOf(std::uint64_t taskId, int rows);

  /// Forgets what it knows of the task being added to: the transaction that added its points
  /// was rolled back.
  void forget() { countedTask_.reset(); }

 private:
  /// The points task taskId has in the database.
  std::size_t countOf(std::uint64_t taskId);

  SQLite::Database& db_;
  const std::size_t maxPoints_;
  std::unique_ptr<SQLite::Statement> insert_, replace_;
  /// The task points were last added to, how many it has, and which are kept: every stride_-th
  /// point taken since the last thinning (taken_ counts them); the row of the newest, when it
  /// is not one of those, is replaced by the next.
  std::optional<std::uint64_t> countedTask_;
  std::size_t count_ = 0;
  std::size_t stride_ = 1;
  std::size_t taken_ = 0;
  std::optional<std::int64_t> replaceable_;
};

/// The trail of task taskId in order; empty for a task without one.
std::vector<TrailPoint> readTrail(SQLite::Database& db, std::uint64_t taskId);

}  // namespace history
