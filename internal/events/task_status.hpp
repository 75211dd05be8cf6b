// A task's status: the numbers its status lines carry, and with them its records and events.
#pragma once

#include <cstdint>

namespace events {

enum class TaskStatus : std::uint32_t {
  kCompleted = 0,
  kRunning = 1,
  kPaused = 2,
  kCanceled = 3,
  kAborted = 4,
};

/// The number a status line, a record or an event carries for status.
constexpr std::uint32_t code(TaskStatus status) { return static_cast<std::uint32_t>(status); }

/// Whether a task that reports this status has ended: completed, canceled or aborted. Any other
/// number (running, paused, or one no task ends with) is not an end.
constexpr bool isFinal(std::uint32_t status) {
  return status == code(TaskStatus::kCompleted) || status == code(TaskStatus::kCanceled) ||
         status == code(TaskStatus::kAborted);
}

/// Whether a task that reports this status is still running or paused.
constexpr bool isAlive(std::uint32_t status) {
  return status == code(TaskStatus::kRunning) || status == code(TaskStatus::kPaused);
}

}  // namespace events
