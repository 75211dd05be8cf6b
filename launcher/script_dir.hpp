#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

/// The one option the launcher interprets: where the interpreter package is unpacked.
inline constexpr std::string_view kScriptDirOption = "script-dir";
inline constexpr std::string_view kDefaultScriptDir = "bin/scripts";

/// Puts the script directory into its settled form inside `options`: the default when absent,
/// trailing slashes removed. Returns the failure message when the result cannot serve as a
/// package directory. Looks at nothing on the file system.
std::optional<std::string> settleScriptDir(std::unordered_map<std::string, std::string>& options);

/// The last component of a settled script directory: the package name python3 runs.
std::string_view packageName(std::string_view scriptDir);
