/*
 * Serves the task library on top of the history, which holds the documents and numbers their
 * versions. Handlers given a name check it first, so a malformed name is answered 400 before the
 * history is asked. Results from the history have two levels: a failure becomes 500, while an
 * empty value or a zero count becomes 404. A save also runs the launcher's check, whose verdict is
 * stored with the text but does not decide whether it is stored.
 */
#include "api/library.hpp"

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <utility>

#include "api/query.hpp"
#include "api/validation.hpp"
#include "jsontext/reader.hpp"
#include "jsontext/writer.hpp"
#include "sollet/launcher_modes.hpp"

namespace api {
namespace {

using my_server::errorReply;
using my_server::Response;
namespace http = my_server::http;

// The name is left out where the enclosing object already gives it, as in the list of one entry's
// versions.
nlohmann::json toJson(const history::LibraryVersion& version, bool withName) {
  nlohmann::json out = {{"version", version.version},
                        {"savedAt", version.savedAt},
                        {"size", version.size},
                        {"valid", version.valid}};
  if (withName) out["name"] = version.name;
  return out;
}

/// The reply for a read or write of the library that failed.
Response failed(const std::string& why) {
  return errorReply(http::status::internal_server_error, why);
}

/// The document text of a version, as it was saved.
Response documentReply(history::LibraryDocument document) {
  Response response = my_server::reply(http::status::ok, std::move(document.text));
  response.set(http::field::content_type, "application/json");
  // The body is the bare document, so the version that was served has to travel in a header.
  response.set(kVersionHeader, std::to_string(document.version.version));
  return response;
}

}  // namespace

const std::string& libraryNamePattern() {
  // The lookahead refuses ".." anywhere. The first character has a class of its own and counts
  // towards the length, so the rest may have 64 - 1 = 63 characters.
  static const std::string pattern = "^(?!.*\\.\\.)[A-Za-z0-9][A-Za-z0-9._-]{0," +
                                     std::to_string(kMaxLibraryNameLength - 1) + "}$";
  return pattern;
}

result::Result<void> checkLibraryName(std::string_view name) {
  // Compiled once, at the first call, and shared by later ones.
  static const std::regex rule(libraryNamePattern(), std::regex::ECMAScript);
  // The length first: the regex engine recurses per character, and a path can be long.
  if (name.size() > kMaxLibraryNameLength || !std::regex_match(name.begin(), name.end(), rule))
    return result::fail("invalid library name");
  return {};
}

Response invalidLibraryPath() {
  return errorReply(http::status::bad_request, "invalid library name");
}

Response documentTooLarge(std::size_t bytes) {
  return errorReply(http::status::payload_too_large,
                    "the task document of " + std::to_string(bytes) + " bytes is larger than the " +
                        std::to_string(kMaxDocumentMiB) + " MiB a task document may have");
}

// Without a version the message is about the name, as in "no library entry pick"; with one it is
// "no version 3 of library entry pick".
Response missingLibraryEntry(std::string_view name, std::optional<std::uint64_t> version) {
  if (!version) return errorReply(http::status::not_found, "no library entry " + std::string(name));
  return errorReply(http::status::not_found, "no version " + std::to_string(*version) +
                                                 " of library entry " + std::string(name));
}

Response listLibrary(const Sources& sources) {
  auto entries = sources.history->libraryEntries();
  if (!entries) return failed(entries.error());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& entry : *entries) list.push_back(toJson(entry, true));
  return jsonReply(jsontext::toJson(
      nlohmann::json{{"entries", std::move(list)}, {"namePattern", libraryNamePattern()}}));
}

Response getLibraryEntry(const Sources& sources, std::string_view name,
                         std::optional<std::string_view> versionText) {
  if (auto checked = checkLibraryName(name); !checked) {
    return errorReply(http::status::bad_request, checked.error());
  }
  std::optional<std::uint64_t> version;
  if (versionText) {
    // Zero parses as a number, so it needs its own test; it is refused with 400 here rather than
    // looked up.
    version = parseNumber(*versionText);
    if (!version || *version == 0) {
      return errorReply(http::status::bad_request, "version: not a positive integer");
    }
  }
  // An empty version asks for the latest one.
  auto document = sources.history->libraryDocument(std::string(name), version);
  if (!document) return failed(document.error());
  if (!*document) return missingLibraryEntry(name, version);
  return documentReply(std::move(**document));
}

Response putLibraryEntry(const Sources& sources, const my_server::Request& request,
                         std::string_view name) {
  if (auto checked = checkLibraryName(name); !checked) {
    return errorReply(http::status::bad_request, checked.error());
  }
  const std::string& text = request.message.body();
  // Tested before parsing, so an oversized body costs no parse. A text of exactly the limit is
  // accepted.
  if (text.size() > events::kMaxDocumentBytes) {
    return documentTooLarge(text.size());
  }
  // Syntax, type and depth only: the members are the check's business.
  auto object = jsontext::readObject(
      text, true, [](std::string_view) { return false; },
      [](std::string_view, nlohmann::json) -> result::Result<void> { return {}; });
  if (!object) {
    return errorReply(http::status::bad_request,
                      "the task document is not a JSON object: " + object.error());
  }

  sollet::CheckReport report;
  {
    // The block gives the turn back before the database write, so other checks need not wait for
    // the save.
    auto turn = sollet::ModeTurn::take();
    if (!turn) return checksBusy();
    auto checked = sollet::checkDocument(text);
    // A failure here means the check itself did not complete, and nothing is saved. A document
    // found invalid is no failure: it comes back as a report with valid false and is saved with
    // that mark.
    if (!checked) return failed(checked.error());
    report = std::move(*checked);
  }
  auto saved = sources.history->saveLibrary(std::string(name), text, report.valid);
  if (!saved) return failed(saved.error());
  nlohmann::json out = toJson(saved->version, true);
  // Parsed with exceptions off: the version is already saved here, so a throw would lose the reply
  // to a save that took place.
  out["report"] = nlohmann::json::parse(report.json, nullptr, false);
  Response response = jsonReply(jsontext::toJson(out));
  if (saved->created) response.result(http::status::created);
  return response;
}

Response deleteLibraryEntry(const Sources& sources, std::string_view name) {
  if (auto checked = checkLibraryName(name); !checked) {
    return errorReply(http::status::bad_request, checked.error());
  }
  auto deleted = sources.history->deleteLibrary(std::string(name));
  if (!deleted) return failed(deleted.error());
  // There is no lookup beforehand; the count of deleted versions tells whether the name existed.
  // Deleting the same name twice gives 200, then 404.
  if (*deleted == 0) return missingLibraryEntry(name, std::nullopt);
  return jsonReply(
      jsontext::toJson(nlohmann::json{{"name", std::string(name)}, {"deleted", *deleted}}));
}

Response listLibraryVersions(const Sources& sources, std::string_view name) {
  if (auto checked = checkLibraryName(name); !checked) {
    return errorReply(http::status::bad_request, checked.error());
  }
  auto versions = sources.history->libraryVersions(std::string(name));
  if (!versions) return failed(versions.error());
  // A name without versions does not count as an entry, so an empty list is never sent.
  if (versions->empty()) return missingLibraryEntry(name, std::nullopt);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& version : *versions) list.push_back(toJson(version, false));
  return jsonReply(
      jsontext::toJson(nlohmann::json{{"name", std::string(name)}, {"versions", std::move(list)}}));
}

}  // namespace api
