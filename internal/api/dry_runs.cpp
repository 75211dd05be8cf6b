/*
 * Answers a dry run within the request that asks for it: the submission is turned into one task
 * text, from the library, the body or a file, and that text is simulated on the current map. The
 * simulator's turn is taken only after the text and its size have been accepted. The answer goes
 * both to the client and into the shared store, from which the listing and the lookup by id read.
 */
#include "api/dry_runs.hpp"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/library.hpp"
#include "api/map.hpp"
#include "api/submission.hpp"
#include "api/validation.hpp"
#include "history/map_store.hpp"
#include "jsontext/writer.hpp"
#include "my_server/log.hpp"
#include "my_server/run.hpp"
#include "robot/robot_feed.hpp"
#include "sollet/launcher_modes.hpp"

namespace api {
namespace {

using my_server::errorReply;
using my_server::Response;
using nlohmann::json;

/// The map a dry run drives on: the one put or learned, when it has stations; else null.
json mapOf(const Sources& sources) {
  // No history, a failed read and a map without stations all give null, so none of them stops the
  // dry run.
  if (!sources.history) return json();
  auto map = sources.history->map();
  if (!map || map->stations.empty()) return json();
  return mapValue(*map);
}

/// Where the watched robot stands, when it is watched and its pose is known; else null.
json watchedPose(const Sources& sources) {
  if (!sources.robot) return json();
  auto state = sources.robot->latest();
  if (!state) return json();
  const auto& pose = state->pose;
  // The three coordinates are dereferenced below, so each must be present; the pose of an
  // unreachable robot is not used either.
  if (!state->reachable || !pose.x || !pose.y || !pose.theta) return json();
  return {{"x", *pose.x}, {"y", *pose.y}, {"theta", *pose.theta}};
}

}  // namespace

Response postDryRun(const Sources& sources, const my_server::Request& request) {
  my_server::log_client_request(request);
  std::string_view body = request.message.body();
  auto submission = decodeSubmission(body);
  dryrun::Setup setup;
  // Options are read only from a body that decoded as a submission; otherwise an empty success
  // fills the place and the reply carries the submission's error.
  auto options = submission ? dryrun::readOptions(body, setup) : result::Result<void>{};
  if (!submission || !options) {
    return errorReply(my_server::http::status::bad_request,
                      "invalid dry run: " + (submission ? options.error() : submission.error()));
  }
  std::string text;
  json name = submission->name ? json(*submission->name) : json();
  if (submission->library) {
    if (!sources.history) {
      return errorReply(my_server::http::status::service_unavailable,
                        "no task history: " + sources.unavailable);
    }
    auto entry = sources.history->libraryDocument(*submission->library, submission->version);
    // The outer failure is a read error, 500; an empty inner value is a name or version that is
    // not there, 404.
    if (!entry) return errorReply(my_server::http::status::internal_server_error, entry.error());
    if (!*entry) return missingLibraryEntry(*submission->library, submission->version);
    text = std::move((*entry)->text);
    if (name.is_null()) name = *submission->library;
  } else if (submission->document) {
    text = jsontext::toJson(*submission->document);
  } else {
    if (!my_server::taskFileExists(*submission->filename)) {
      return errorReply(my_server::http::status::bad_request, "File does not exist");
    }
    std::ifstream in(*submission->filename, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A failed open sets the fail bit but not the end-of-file bit, which this test catches; an
    // empty file passes as empty text.
    if (!in && !in.eof()) {
      return errorReply(my_server::http::status::bad_request, "File cannot be read");
    }
  }
  if (text.size() > events::kMaxDocumentBytes) {
    return documentTooLarge(text.size());
  }
  if (submission->validate) {
    if (auto refused = refuseInvalid([&] { return sollet::checkDocument(text); })) {
      return *refused;
    }
  }

  setup.simulatorDir = sources.robotSimDir;
  setup.args = submission->args;
  setup.map = mapOf(sources);
  // A start given in the request wins over the watched robot's pose; without either it stays null.
  if (setup.start.is_null()) setup.start = watchedPose(sources);
  // Held until this function returns, so it covers the whole simulation.
  auto turn = sollet::ModeTurn::take();
  if (!turn) return checksBusy();
  auto ending = dryrun::run(text, setup);
  if (!ending) return errorReply(my_server::http::status::internal_server_error, ending.error());
  auto answer = dryrun::answer(sources.dryRuns->nextId(), name, text, *ending);
  if (!answer) return errorReply(my_server::http::status::unprocessable_entity, answer.error());
  // Written out before the move below, which leaves the answer unusable.
  std::string reply = jsontext::toJson(*answer);
  sources.dryRuns->add(std::move(*answer));
  Response response = jsonReply(std::move(reply));
  response.result(my_server::http::status::created);
  return response;
}

Response listDryRuns(const Sources& sources) {
  return jsonReply(jsontext::toJson(sources.dryRuns->list()));
}

Response getDryRun(const Sources& sources, const std::string& id) {
  auto answer = sources.dryRuns->find(id);
  if (!answer) return errorReply(my_server::http::status::not_found, "no such dry run: " + id);
  return jsonReply(jsontext::toJson(*answer));
}

}  // namespace api
