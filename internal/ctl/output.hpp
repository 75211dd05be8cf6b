// What dorvanectl writes for a reader: lines whose text others wrote (a task's names and logs,
// a client's label) shown with their control characters made visible, and JSON kept exact.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>

namespace ctl {

/// Writes text and a line feed on to, with every control character in text made visible
/// (visible::escaped): a line of the terminal that nobody but dorvanectl steers.
void printLine(std::string_view text, std::FILE* to = stdout);

/// Writes value as one line of the service's JSON, exactly as it is (--json).
void printJson(const nlohmann::json& value);

}  // namespace ctl
