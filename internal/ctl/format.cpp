/*
 * Turns the service's JSON, and values taken from it, into readable text, and a task's final
 * status into an exit status. No function keeps state that changes between calls. Both
 * formatBlockPath overloads go through joinPath and differ only in how they fetch a name. Absent
 * or null members mostly lead to a fallback text or are left out.
 */
#include "ctl/format.hpp"

#include <cstdio>
#include <ctime>

#include "jsontext/writer.hpp"

namespace ctl {

namespace {

constexpr std::string_view kSeparator = " \u203a ";

/// The id steps of blockNavigation, for names that are unknown.
std::vector<std::string_view> splitNavigation(std::string_view navigation) {
  // The steps are views into navigation, so its text has to outlive them. "0.2.3" gives "0", "2"
  // and "3"; a final dot adds no empty step.
  std::vector<std::string_view> steps;
  while (!navigation.empty()) {
    std::size_t dot = navigation.find('.');
    steps.push_back(navigation.substr(0, dot));
    if (dot == std::string_view::npos) break;
    navigation.remove_prefix(dot + 1);
  }
  return steps;
}

// The names decide how many steps are shown, and navigation only fills gaps by position. Names
// "Main", null, "Grip" with "0.2.3" give "Main › #2 › Grip".
template <class Names, class NameOf>
std::string joinPath(const Names& names, std::string_view navigation, NameOf nameOf) {
  auto steps = splitNavigation(navigation);
  std::string out;
  std::size_t index = 0;
  for (const auto& entry : names) {
    if (index > 0) out += kSeparator;
    std::optional<std::string> name = nameOf(entry);
    if (name) {
      out += *name;
    } else if (index < steps.size()) {
      out += "#" + std::string(steps[index]);
    } else {
      out += "?";
    }
    ++index;
  }
  if (names.empty() && !navigation.empty()) {
    // No names at all: the ids are all there is.
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (i > 0) out += kSeparator;
      out += "#" + std::string(steps[i]);
    }
  }
  return out;
}

}  // namespace

int exitStatusOf(TaskStatus finalStatus) {
  switch (finalStatus) {
    case TaskStatus::kCompleted:
      return kExitCompleted;
    case TaskStatus::kCanceled:
      return kExitCanceled;
    case TaskStatus::kAborted:
      return kExitAborted;
    default:
      return kExitFailure;
  }
}

std::string formatBlockPath(const nlohmann::json& blockPath, std::string_view blockNavigation) {
  static const nlohmann::json kEmpty = nlohmann::json::array();
  // Anything but an array counts as having no names, so the path is then written from the ids
  // alone.
  const nlohmann::json& names = blockPath.is_array() ? blockPath : kEmpty;
  return joinPath(names, blockNavigation, [](const nlohmann::json& name) {
    return name.is_string() ? std::optional(name.get<std::string>()) : std::nullopt;
  });
}

std::string formatBlockPath(const events::BlockPath& blockPath, std::string_view blockNavigation) {
  return joinPath(blockPath, blockNavigation,
                  [](const std::optional<std::string>& name) { return name; });
}

std::string formatProblem(std::string_view file, const nlohmann::json& problem) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto found = problem.find(key);
    if (found == problem.end() || found->is_null()) return std::nullopt;
    return found->is_string() ? found->get<std::string>() : found->dump();
  };
  std::string out(file);
  if (auto line = text("line")) {
    out += ":" + *line;
    if (auto column = text("column")) out += ":" + *column;
  }
  out += ": " + text("severity").value_or("error") + ": " + text("message").value_or("");
  // Each separator depends on what is already there: name "Grip", type "Move", navigation "0.2"
  // and param "speed" give " [block Grip (Move) at 0.2, param speed]", while param alone gives "
  // [param speed]".
  std::string where;
  if (auto name = text("blockName")) where += "block " + *name;
  if (auto type = text("blockType")) where += (where.empty() ? "" : " ") + ("(" + *type + ")");
  if (auto navigation = text("blockNavigation")) {
    where += (where.empty() ? "" : " ") + ("at " + *navigation);
  }
  if (auto param = text("param")) where += (where.empty() ? "" : ", ") + ("param " + *param);
  if (!where.empty()) out += " [" + where + "]";
  if (problem.value("disabled", false)) out += " (disabled)";
  return out;
}

std::size_t countBlocks(const nlohmann::json& document) {
  if (!document.is_object()) return 0;
  auto root = document.find("rootBlock");
  if (root == document.end() || !root->is_object()) return 0;
  std::size_t count = 0;
  // A stack of its own instead of recursion keeps deep nesting off the call stack. The pointers
  // stay valid because document is not changed here.
  std::vector<const nlohmann::json*> pending{&*root};
  while (!pending.empty()) {
    const nlohmann::json* block = pending.back();
    pending.pop_back();
    if (!block->is_object()) continue;
    auto disabled = block->find("disabled");
    // Skipping before the children are pushed drops the whole subtree: a root with one enabled
    // child and one disabled child holding three blocks counts 2.
    if (disabled != block->end() && disabled->is_boolean() && disabled->get<bool>()) continue;
    ++count;
    auto children = block->find("children");
    if (children == block->end() || !children->is_object()) continue;
    for (const auto& list : *children) {
      if (!list.is_array()) continue;
      for (const auto& child : list) pending.push_back(&child);
    }
  }
  return count;
}

std::string formatDuration(std::chrono::seconds duration) {
  // A negative duration shows as "0:00". 3725 s splits into 1, 62 % 60 = 2 and 5, giving
  // "1:02:05"; 125 s gives "2:05".
  long long total = duration.count() < 0 ? 0 : duration.count();
  char out[32];
  if (total >= 3600) {
    std::snprintf(out, sizeof out, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(out, sizeof out, "%lld:%02lld", total / 60, total % 60);
  }
  return out;
}

std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view text) {
  std::tm parts{};
  int millis = 0;
  char zone = 0;
  std::string copy(text);
  // All eight fields must be read, so a time without a fraction gives nothing, nor does one with
  // an offset such as "+01:00".
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis,
                  &zone) != 8 ||
      zone != 'Z') {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. timegm reads
  // the fields as UTC, where mktime would apply the local zone.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  std::time_t seconds = ::timegm(&parts);
  return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(millis);
}

std::string fieldText(const nlohmann::json& value, const char* key, std::string fallback) {
  auto found = value.find(key);
  if (found == value.end() || found->is_null()) return fallback;
  return found->is_string() ? found->get<std::string>() : jsontext::toJson(*found);
}

std::string displayName(const nlohmann::json& task, std::string fallback) {
  if (!task.is_object()) return fallback;
  // The order of the keys is their precedence. A "name" that is null or not a string is passed
  // over for "taskName".
  for (const char* key : {"name", "taskName"}) {
    auto found = task.find(key);
    if (found != task.end() && found->is_string()) return found->get<std::string>();
  }
  return fallback;
}

}  // namespace ctl
