// The statuses a task reports (the service's bare numbers 0 to 4), named once for dorvanectl.
//
// Everything in the ctl that reads or writes a task's status goes through TaskStatus, so that a
// type shared with the service can take this one's place here alone.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace ctl {

/// A task's status as the service numbers it in taskInfo, task records and events.
enum class TaskStatus : std::uint32_t {
  kCompleted = 0,
  kRunning = 1,
  kPaused = 2,
  kCanceled = 3,
  kAborted = 4,
};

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
