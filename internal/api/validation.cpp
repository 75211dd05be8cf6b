/*
 * Answers document checks and the block catalogue, each check under a turn held until its function
 * returns. When no turn is free, the reply is a 503 with Retry-After. A report that finds the
 * document invalid still goes out as a normal JSON reply; a 500 means the check itself gave no
 * report.
 */
#include "api/validation.hpp"

#include <string>

#include "api/event_stream.hpp"
#include "sollet/launcher_modes.hpp"

namespace api {

my_server::Response checksBusy() {
  auto response = my_server::errorReply(my_server::http::status::service_unavailable,
                                        "too many checks at once; try again later");
  response.set(my_server::http::field::retry_after, std::to_string(kRetryAfterSeconds));
  return response;
}

my_server::Response validate(const my_server::Request& request) {
  auto turn = sollet::ModeTurn::take();
  if (!turn) return checksBusy();
  auto report = sollet::checkDocument(request.message.body());
  if (!report) {
    return my_server::errorReply(my_server::http::status::internal_server_error, report.error());
  }
  return jsonReply(std::move(report->json));
}

my_server::Response blockTypes(const Sources& sources) {
  // A kept catalogue is answered before a turn is asked for, so it costs none and is still served
  // while checks hold them all.
  if (auto kept = sources.catalogue->kept()) return jsonReply(std::move(*kept));
  auto turn = sollet::ModeTurn::take();
  if (!turn) return checksBusy();
  auto catalogue = sources.catalogue->get();
  if (!catalogue) {
    return my_server::errorReply(my_server::http::status::internal_server_error, catalogue.error());
  }
  return jsonReply(std::move(*catalogue));
}

}  // namespace api
