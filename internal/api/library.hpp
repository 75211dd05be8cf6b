// The task library: task documents saved on the robot under a name, each save a new version, kept
// in the history's database (history::History::saveLibrary).
//
//   GET /api/library                          the entries: each name's latest version, by name,
//                                             and "namePattern", the rule for names below
//   GET /api/library/{name}                   the latest version's text, as it was saved
//   PUT /api/library/{name}                   saves the body as the next version (checked, kept
//                                             even when invalid): 201 for a new name, else 200
//   DELETE /api/library/{name}                deletes every version
//   GET /api/library/{name}/versions          the versions kept, newest first
//   GET /api/library/{name}/versions/{n}      version n's text
//
// A name is a key in the database, never a path: it matches libraryNamePattern() (letters, digits,
// ".", "_" and "-", 64 at most, a letter or digit first, no ".."), else 400.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/api.hpp"
#include "my_server/router.hpp"
#include "result/result.hpp"

namespace api {

/// The longest library name.
inline constexpr std::size_t kMaxLibraryNameLength = 64;

/// The header of a document's reply that names its version.
inline constexpr std::string_view kVersionHeader = "X-Library-Version";

/// The rule for a library name as an ECMAScript regular expression: checkLibraryName applies it,
/// and the web view builds its check from it.
const std::string& libraryNamePattern();

/// Fails with "invalid library name" unless name may name a library entry.
result::Result<void> checkLibraryName(std::string_view name);

/// The error reply for a path below /api/library/ that no route has: its name holds a slash.
my_server::Response invalidLibraryPath();

/// 404 for a library entry, or a version of it, that is not kept.
/// 413 for a task document of bytes, over events::kMaxDocumentBytes.
my_server::Response documentTooLarge(std::size_t bytes);

my_server::Response missingLibraryEntry(std::string_view name,
                                        std::optional<std::uint64_t> version);

my_server::Response listLibrary(const Sources& sources);
my_server::Response getLibraryEntry(const Sources& sources, std::string_view name,
                                    std::optional<std::string_view> version);
my_server::Response putLibraryEntry(const Sources& sources, const my_server::Request& request,
                                    std::string_view name);
my_server::Response deleteLibraryEntry(const Sources& sources, std::string_view name);
my_server::Response listLibraryVersions(const Sources& sources, std::string_view name);

}  // namespace api
