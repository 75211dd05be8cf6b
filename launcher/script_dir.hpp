// The script directory: where the launcher unpacks the interpreter package.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "result/result.hpp"

namespace launcher {

/// The one option the launcher interprets: where the interpreter package is unpacked.
inline constexpr std::string_view kScriptDirOption = "script-dir";
inline constexpr std::string_view kDefaultScriptDir = "bin/scripts";

/// Puts the script directory into its settled form inside `options`: the default when absent,
/// trailing slashes removed. Fails when the result cannot serve as a package directory. Looks at
/// nothing on the file system.
result::Result<void> settleScriptDir(std::unordered_map<std::string, std::string>& options);

/// The last component of a settled script directory: the package name python3 runs.
std::string_view packageName(std::string_view scriptDir);

}  // namespace launcher
