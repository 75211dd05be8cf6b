// Dry runs: a task run by the real launcher and interpreter on a virtual clock against the
// simulated robot in the interpreter's own process, never the controller, with nothing shared
// with a running task (a scratch directory of its own, no task lock, id, seq or event).
//
// The service writes task.json and dry-run.json into a private scratch directory, runs
// `plorn.sollet.exe --task=... --script-dir=... --rpc-server= --dry-run=...` for at most
// kWallTimeLimit, and builds the answer from the report.json the interpreter leaves there.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "result/result.hpp"

namespace dryrun {

/// The most wall-clock time a dry run may take; its process group is killed then.
inline constexpr std::chrono::seconds kWallTimeLimit{30};
/// Robot seconds after which a dry run stops when the submission gives no until.
inline constexpr double kDefaultUntil = 86400;
/// How many answers the store keeps, the newest.
inline constexpr std::size_t kKept = 100;

/// What a dry run runs against; every JSON member null means the simulator's default.
struct Setup {
  /// The directory holding robot_sim.py.
  std::string simulatorDir;
  /// {"stations": [{"name","x","y","theta"}], ...}, or null.
  nlohmann::json map;
  /// {"station": NAME} or {"x","y","theta"}, or null.
  nlohmann::json start;
  /// Percent, or null.
  nlohmann::json battery;
  /// A station whose navigation fails, or null.
  nlohmann::json failStation;
  double until = kDefaultUntil;
  /// The task's args, an object or null, passed as a normal run passes them (--rc).
  nlohmann::json args = nlohmann::json::object();
};

/// Reads the members start, battery, until and failStation of a submission body into setup
/// (other members are ignored); fails saying which is wrong.
result::Result<void> readOptions(std::string_view body, Setup& setup);

/// dry-run.json: the setup, and where the report goes.
nlohmann::json configJson(const Setup& setup, const std::string& reportPath);

/// How a dry run's launcher run ended.
struct Ending {
  /// report.json as the interpreter wrote it; none when it wrote none.
  std::optional<nlohmann::json> report;
  /// Whether it was killed at kWallTimeLimit.
  bool timedOut = false;
  /// Without a report: how the launcher ended, and the last line it wrote on stderr.
  std::string failure;
  double wallSeconds = 0;
};

/// The answer of a dry run of the task document (JSON text) under name (null for none): the
/// report's members with blockPath added, the outcome, unreached, id and wallSeconds. Fails when
/// the document has no block tree.
result::Result<nlohmann::json> answer(const std::string& id, const nlohmann::json& name,
                                      std::string_view document, const Ending& ending);

/// Runs a dry run of the task document; fails when the launcher cannot be started or its
/// scratch directory cannot be written.
result::Result<Ending> run(std::string_view document, const Setup& setup,
                           std::chrono::milliseconds limit = kWallTimeLimit);

/// The answers of the last kKept dry runs, in memory only; ids "1", "2", ... from the start of the
/// service.
class Store {
 public:
  /// The next id.
  std::string nextId();
  void add(nlohmann::json answer);
  /// Newest first.
  nlohmann::json list() const;
  std::optional<nlohmann::json> find(std::string_view id) const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t lastId_ = 0;
  std::deque<nlohmann::json> answers_;
};

}  // namespace dryrun
