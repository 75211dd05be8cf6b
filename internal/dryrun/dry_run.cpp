/*
 * Runs a task document once in the simulator through the launcher and turns what is left behind
 * into one JSON answer. readOptions checks the submission's members into a Setup. run writes the
 * document and that Setup to a scratch directory, waits for the launcher and gathers its report,
 * timeout or failure in an Ending. answer then joins the Ending with the document's block index,
 * adding block names and the blocks that did not run. Store stands apart: it hands out ids and
 * keeps recent answers, both under one mutex.
 */
#include "dryrun/dry_run.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "events/block_index.hpp"
#include "events/task_status.hpp"
#include "jsontext/reader.hpp"
#include "jsontext/writer.hpp"
#include "sollet/launcher_modes.hpp"
#include "sollet/runner.hpp"

namespace dryrun {
namespace {

using nlohmann::json;

// The type is tested first because get<double>() throws on a value that is not a number. Callers
// test ranges only after this, since NaN would pass both a "< 0" and a "> 100" test.
bool finiteNumber(const json& value) {
  return value.is_number() && std::isfinite(value.get<double>());
}

/// A start is {"station": NAME} or {"x", "y", "theta"}, finite numbers.
result::Result<void> checkStart(const json& start) {
  // Null is valid and stays null in the setup, which leaves the start to the simulator.
  if (start.is_null()) return {};
  if (!start.is_object()) return result::fail("start: not an object");
  if (start.contains("station")) {
    // The size test refuses a mix of both forms, such as {"station": "A", "x": 1}.
    if (start.size() != 1 || !start["station"].is_string() ||
        start["station"].get<std::string>().empty()) {
      return result::fail("start: {\"station\": NAME} with a station name and nothing else");
    }
    return {};
  }
  for (const char* key : {"x", "y", "theta"}) {
    if (!start.contains(key) || !finiteNumber(start[key])) {
      return result::fail(std::string("start.") + key + ": not a finite number");
    }
  }
  // The loop has proved that x, y and theta are there, so a size of 3 means nothing else is; a
  // fourth member such as "z" fails here.
  if (start.size() != 3) return result::fail("start: only station, or x, y and theta");
  return {};
}

result::Result<void> writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // One test covers open, write and flush, because a stream that failed earlier stays failed.
  // Flushing here brings out errors of buffered data, which the destructor would swallow.
  if (!out.flush()) return result::fail("write " + path + ": " + std::strerror(errno));
  return {};
}

// A missing member and one that is not text both give null, so the answer's keys stay the same for
// each timeline line.
json textOrNull(const json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? *found : json();
}

// Without a navigation the path is null, not an empty array; a block without a name is a null
// inside the array.
json pathJson(const events::BlockIndex& index, const json& navigation) {
  if (!navigation.is_string()) return json();
  json path = json::array();
  for (const auto& name : index.path(navigation.get<std::string>())) {
    path.push_back(name ? json(*name) : json());
  }
  return path;
}

}  // namespace

result::Result<void> readOptions(std::string_view body, Setup& setup) {
  auto wanted = [](std::string_view key) {
    return key == "start" || key == "battery" || key == "until" || key == "failStation";
  };
  // The last branch takes whatever wanted lets through and the others do not name. A key added to
  // wanted needs a branch of its own, or it is checked and stored as failStation.
  return jsontext::readObject(
      body, true, wanted, [&](std::string_view key, json value) -> result::Result<void> {
        if (key == "start") {
          if (auto checked = checkStart(value); !checked) return checked;
          setup.start = std::move(value);
        } else if (key == "battery") {
          if (!value.is_null() &&
              (!finiteNumber(value) || value.get<double>() < 0 || value.get<double>() > 100)) {
            return result::fail("battery: not a percent from 0 to 100");
          }
          setup.battery = std::move(value);
        } else if (key == "until") {
          // Unlike the other options, until may not be null: finiteNumber refuses it, and leaving
          // the member out keeps the default. The upper bound is 86400 * 365 = 31536000 robot
          // seconds, itself allowed.
          if (!finiteNumber(value) || value.get<double>() <= 0 ||
              value.get<double>() > kDefaultUntil * 365) {
            return result::fail("until: not a number of robot seconds above 0");
          }
          setup.until = value.get<double>();
        } else {
          if (!value.is_null() && (!value.is_string() || value.get<std::string>().empty())) {
            return result::fail("failStation: not a station name");
          }
          setup.failStation = std::move(value);
        }
        return {};
      });
}

json configJson(const Setup& setup, const std::string& reportPath) {
  return {{"simulator", setup.simulatorDir},
          {"map", setup.map},
          {"start", setup.start},
          {"battery", setup.battery},
          {"failStation", setup.failStation},
          {"until", setup.until},
          {"report", reportPath}};
}

result::Result<json> answer(const std::string& id, const json& name, std::string_view document,
                            const Ending& ending) {
  auto index = events::BlockIndex::build(document);
  if (!index) return result::fail(index.error());
  // An empty object stands in for a missing report, so the lookups below fall back to their
  // defaults and a run without a report still gets a full answer.
  json report = ending.report.value_or(json::object());
  json timeline = json::array();
  std::set<std::string, std::less<>> ran;
  if (auto lines = report.find("timeline"); lines != report.end() && lines->is_array()) {
    for (const json& line : *lines) {
      if (!line.is_object()) continue;
      json navigation = textOrNull(line, "blockNavigation");
      json status = line.value("status", json());
      // Only a line with status running marks its block as run. A block that appears with other
      // statuses alone is still listed as unreached.
      if (navigation.is_string() && status == events::code(events::TaskStatus::kRunning)) {
        ran.insert(navigation.get<std::string>());
      }
      timeline.push_back({{"t", line.value("t", json())},
                          {"status", status},
                          {"blockNavigation", navigation},
                          {"blockPath", pathJson(*index, navigation)},
                          {"log", textOrNull(line, "log")}});
    }
  }
  json unreached = json::array();
  for (std::string& navigation : index->navigations()) {
    // With blocks "0", "0.1" and "0.2" and running lines for "0" and "0.1", unreached is ["0.2"].
    // The order is that of the document.
    if (!ran.count(navigation)) unreached.push_back(std::move(navigation));
  }
  bool finished = ending.report && report.value("finished", false) == true;
  // The outcome is the last timeline line; with no timeline its status, block and log are null.
  json last = timeline.empty() ? json::object() : timeline.back();
  json reason;
  // The order of the cases matters: a timeout is given as the reason even if a report was written,
  // and a missing report comes before an unfinished one. A finished run that did not time out
  // keeps a null reason.
  if (ending.timedOut) {
    reason = "stopped after " + std::to_string(kWallTimeLimit.count()) + " s of wall-clock time";
  } else if (!ending.report) {
    reason = ending.failure;
  } else if (!finished) {
    reason = "not finished by until";
  }
  auto member = [&](const char* key, json otherwise) {
    auto found = report.find(key);
    return found != report.end() ? *found : otherwise;
  };
  return json{{"id", id},
              {"name", name},
              {"outcome",
               {{"status", last.value("status", json())},
                {"reason", reason},
                {"blockNavigation", last.value("blockNavigation", json())},
                {"blockPath", last.value("blockPath", json())},
                {"log", last.value("log", json())}}},
              {"finished", finished},
              {"robotSeconds", member("robotSeconds", json())},
              {"wallSeconds", ending.wallSeconds},
              {"timeline", std::move(timeline)},
              {"requests", member("requests", json::array())},
              {"path", member("path", json::array())},
              {"stations", member("stations", json::array())},
              {"unreached", std::move(unreached)},
              {"battery", member("battery", json{{"start", nullptr}, {"end", nullptr}})}};
}

// Both files must be written before the launcher starts, since its arguments name them. A launcher
// that starts but ends badly is not an error here: that goes into the Ending.
result::Result<Ending> run(std::string_view document, const Setup& setup,
                           std::chrono::milliseconds limit) {
  auto scratch = sollet::ScratchDir::make();
  if (!scratch) return result::fail(scratch.error());
  const std::string& dir = scratch->path();
  std::string reportPath = dir + "/report.json";
  if (auto written = writeFile(dir + "/task.json", document); !written) {
    return result::fail(written.error());
  }
  if (auto written =
          writeFile(dir + "/dry-run.json", jsontext::toJson(configJson(setup, reportPath)));
      !written) {
    return result::fail(written.error());
  }
  // The steady clock keeps wallSeconds right when the system time is changed during the run.
  // Writing the input files is not counted.
  auto began = std::chrono::steady_clock::now();
  auto finished =
      sollet::runLauncher({"--task=" + dir + "/task.json",
                           "--rpc-server=", "--rc=" + sollet::runConfiguration(setup.args),
                           "--dry-run=" + dir + "/dry-run.json"},
                          *scratch, limit);
  if (!finished) return result::fail(finished.error());
  Ending ending;
  ending.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ending.timedOut = finished->timedOut;
  std::ifstream in(reportPath, std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With exceptions off, broken text parses to a discarded value, which is not an object. A
    // report cut short, for instance by the kill at the time limit, thus counts as none.
    auto report = json::parse(text, nullptr, false);
    if (report.is_object()) ending.report = std::move(report);
  }
  // This is also set after a timeout without a report; answer then prefers the timeout as the
  // reason.
  if (!ending.report) ending.failure = "ended without a report: " + sollet::howEnded(*finished);
  return ending;
}

// The counter is raised before use, so the first id is "1". The lock is not held until add, so
// runs that overlap are stored in the order they are added, not by id.
std::string Store::nextId() {
  std::lock_guard lock(mutex_);
  return std::to_string(++lastId_);
}

// The newest goes to the front, so the 101st answer pushes out the oldest, whose id is then no
// longer found.
void Store::add(json answer) {
  std::lock_guard lock(mutex_);
  answers_.push_front(std::move(answer));
  if (answers_.size() > kKept) answers_.pop_back();
}

json Store::list() const {
  std::lock_guard lock(mutex_);
  json list = json::array();
  for (const json& answer : answers_) list.push_back(answer);
  return list;
}

// Returns a copy, so the caller needs no lock once it has it. Each stored answer must have an
// "id", because [] on a const json does not create a missing key.
std::optional<json> Store::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const json& answer : answers_) {
    if (answer["id"] == id) return answer;
  }
  return std::nullopt;
}

}  // namespace dryrun
