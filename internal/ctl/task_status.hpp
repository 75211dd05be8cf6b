// A task's status as dorvanectl reads it from replies and events, and its word.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "events/task_status.hpp"

namespace ctl {

using events::TaskStatus;

/// The status under key of a reply or event; fallback where it has none or no number.
inline TaskStatus taskStatusOf(const nlohmann::json& value, const char* key, TaskStatus fallback) {
  if (!value.is_object()) return fallback;
  auto found = value.find(key);
  if (found == value.end() || !found->is_number_unsigned()) return fallback;
  return static_cast<TaskStatus>(found->get<std::uint32_t>());
}

/// Its word: "completed", "running", "paused", "canceled", "aborted"; "status N" for a number the
/// ctl does not know.
inline std::string statusWord(TaskStatus status) {
  switch (status) {
    case TaskStatus::kCompleted:
      return "completed";
    case TaskStatus::kRunning:
      return "running";
    case TaskStatus::kPaused:
      return "paused";
    case TaskStatus::kCanceled:
      return "canceled";
    case TaskStatus::kAborted:
      return "aborted";
  }
  return "status " + std::to_string(static_cast<std::uint32_t>(status));
}

}  // namespace ctl
