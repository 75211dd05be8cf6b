/*
 * Keeps one map in three tables: a single head row with id 1, the stations and the paths. put and
 * clear write in transactions of their own on the store's connection, while learnStation writes on
 * the connection its caller passes. The head's is_set settles which of them counts: put sets it,
 * after which learnStation changes nothing, and clear deletes the head so that learning can start
 * again.
 */
#include "history/map_store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <utility>

#include "history/connection.hpp"
#include "history/row_codec.hpp"

namespace history {
namespace {

// Binding an index without a value stores NULL, which keeps a station without theta apart from one
// at angle 0; readMap turns it back into an empty optional.
void bindTheta(SQLite::Statement& s, int index, const std::optional<double>& theta) {
  if (theta) {
    s.bind(index, *theta);
  } else {
    s.bind(index);
  }
}

}  // namespace

MapStore::MapStore(std::filesystem::path file) : connection_(std::move(file)) {}

MapStore::~MapStore() = default;

void MapStore::reset() { connection_.reset(); }

result::Result<void> MapStore::put(const RobotMap& map) {
  auto lock = connection_.lock();
  try {
    SQLite::Database& db = connection_.connectionLocked();
    // Holds the write lock from before the deletes to the commit, so that no learned station gets
    // in between.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    db.exec("DELETE FROM map_stations; DELETE FROM map_paths;");
    // Also replaces a head that learnStation made. map.set is not looked at: what is put counts as
    // set, and its stations as not learned.
    SQLite::Statement head(db, "INSERT OR REPLACE INTO map (id, map_id, is_set) VALUES (1, ?, 1)");
    bindText(head, 1, map.mapId);
    head.exec();
    SQLite::Statement station(
        db, "INSERT INTO map_stations (name, x, y, theta, learned) VALUES (?,?,?,?,0)");
    for (const MapStation& s : map.stations) {
      // One statement serves all rows, so it is reset before new values are bound. bindNoCopy
      // leaves the text in s.name, which has to stay unchanged until exec has run.
      station.reset();
      station.bindNoCopy(1, s.name);
      station.bind(2, s.x);
      station.bind(3, s.y);
      bindTheta(station, 4, s.theta);
      station.exec();
    }
    SQLite::Statement path(db, "INSERT INTO map_paths (from_station, to_station) VALUES (?,?)");
    for (const MapPath& p : map.paths) {
      path.reset();
      path.bindNoCopy(1, p.from);
      path.bindNoCopy(2, p.to);
      path.exec();
    }
    transaction.commit();
    return {};
  } catch (const std::exception& e) {
    return result::fail("save the map in " + connection_.file().string() + ": " + e.what());
  }
}

result::Result<void> MapStore::clear() {
  auto lock = connection_.lock();
  try {
    SQLite::Database& db = connection_.connectionLocked();
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    // The head has to go too: left with is_set at 1, it would keep learnStation from adding
    // anything.
    db.exec("DELETE FROM map_stations; DELETE FROM map_paths; DELETE FROM map;");
    transaction.commit();
    return {};
  } catch (const std::exception& e) {
    return result::fail("delete the map in " + connection_.file().string() + ": " + e.what());
  }
}

void learnStation(SQLite::Database& db, const LearnedStation& station) {
  // Nothing once a map was put; a known station moves, a new one is added while there is room.
  SQLite::Statement learn(
      db,
      "INSERT INTO map_stations (name, x, y, theta, learned) SELECT ?1, ?2, ?3, ?4, 1 "
      "WHERE NOT EXISTS (SELECT 1 FROM map WHERE is_set) AND (EXISTS (SELECT 1 FROM "
      "map_stations WHERE name = ?1) OR (SELECT count(*) FROM map_stations) < ?5) "
      "ON CONFLICT (name) DO UPDATE SET x = excluded.x, y = excluded.y, theta = excluded.theta");
  learn.bind(1, station.name);
  learn.bind(2, station.x);
  learn.bind(3, station.y);
  bindTheta(learn, 4, station.theta);
  // The limit holds for new names only: with 10,000 stations stored, a known one still moves,
  // while an unknown one selects no row and exec returns 0.
  learn.bind(5, static_cast<std::int64_t>(kMaxMapStations));
  // No row changed means that the station was refused, and then its map id must not reach the head
  // either.
  if (learn.exec() == 0 || !station.mapId) return;
  SQLite::Statement head(
      db,
      "INSERT INTO map (id, map_id, is_set) VALUES (1, ?, 0) "
      "ON CONFLICT (id) DO UPDATE SET map_id = excluded.map_id WHERE NOT is_set");
  // A head made here has is_set 0, so it does not stop the learning. A later station with another
  // map id replaces the id; one without leaves it.
  head.bind(1, *station.mapId);
  head.exec();
}

bool mapIsSet(SQLite::Database& db) {
  SQLite::Statement query(db, "SELECT coalesce((SELECT is_set FROM map WHERE id = 1), 0)");
  query.executeStep();
  return query.getColumn(0).getInt() != 0;
}

// Runs three queries, so a caller that needs them to agree holds a transaction around the call.
RobotMap readMap(SQLite::Database& db) {
  RobotMap map;
  SQLite::Statement head(db, "SELECT map_id, is_set FROM map WHERE id = 1");
  if (head.executeStep()) {
    map.mapId = optionalText(head.getColumn(0));
    map.set = head.getColumn(1).getInt() != 0;
  }
  // A station that moves is updated in place and keeps its rowid, and so its position in the list.
  SQLite::Statement stations(db,
                             "SELECT name, x, y, theta, learned FROM map_stations ORDER BY rowid");
  while (stations.executeStep()) {
    MapStation& s = map.stations.emplace_back();
    s.name = stations.getColumn(0).getString();
    s.x = stations.getColumn(1).getDouble();
    s.y = stations.getColumn(2).getDouble();
    if (!stations.getColumn(3).isNull()) s.theta = stations.getColumn(3).getDouble();
    s.learned = stations.getColumn(4).getInt() != 0;
  }
  SQLite::Statement paths(db, "SELECT from_station, to_station FROM map_paths ORDER BY id");
  while (paths.executeStep()) {
    map.paths.push_back({paths.getColumn(0).getString(), paths.getColumn(1).getString()});
  }
  return map;
}

}  // namespace history
