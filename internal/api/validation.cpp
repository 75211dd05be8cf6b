#include "api/validation.hpp"

#include "sollet/launcher_modes.hpp"

namespace api {

my_server::Response validate(const my_server::Request& request) {
  auto report = sollet::checkDocument(request.message.body());
  if (!report) return my_server::errorReply(500, report.error());
  return jsonReply(std::move(report->json));
}

my_server::Response blockTypes(const Sources& sources) {
  auto catalogue = sources.catalogue->get();
  if (!catalogue) return my_server::errorReply(500, catalogue.error());
  return jsonReply(std::move(*catalogue));
}

}  // namespace api
