// The event model of the product layer: what happened to a task, in one global order.
//
// The status reader, the pause/continue/cancel handlers and the task lifecycle each produce
// events; the history stores them and every live reader (the event stream, the bridge) reads the
// same records. A task's record says what was run and how it ended; its document is kept apart,
// since it may be large and listings never need it.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result/result.hpp"

namespace events {

/// What an event reports.
enum class Kind {
  kStatus,    ///< A status report line of the task.
  kStarted,   ///< The task's process was started.
  kEnded,     ///< The task ended; its final status and the reason.
  kPause,     ///< A client asked to pause the task.
  kContinue,  ///< A client asked to resume the task.
  kCancel,    ///< A client asked to cancel the task.
};

/// The kind's name in JSON and in the history: "status", "started", ...
std::string_view kindName(Kind kind);

/// The kind named name, or nothing for a name no kind has.
std::optional<Kind> kindFromName(std::string_view name);

/// The fields an event carries besides seq, time, taskId and kind.
enum class Field { kStatus, kBlockNavigation, kLog, kBlockPath, kReason, kClient };

/// The fields an event of kind carries, in the order of the history's columns: the history and
/// the JSON both write an event by this list, and leave the other fields out.
std::span<const Field> fieldsOf(Kind kind);

/// Block names along a blockNavigation, top block first; null where a step names no known block.
using BlockPath = std::vector<std::optional<std::string>>;

/// One event. Which fields mean something depends on kind; the others stay at their defaults and
/// are left out of the JSON.
struct Event {
  /// Position in the one global order, from 1 and without gaps, also across restarts: a reader
  /// that saw seq n resumes with the events after n.
  std::uint64_t seq = 0;
  /// When the history took the event: RFC 3339 UTC with milliseconds (formatTime).
  std::string time;
  std::uint64_t taskId = 0;
  Kind kind = Kind::kStatus;
  /// Status: the status the task reported (0 completed, 1 running, 2 paused, 3 canceled,
  /// 4 aborted). Ended: the final status, 0, 3 or 4.
  std::uint32_t status = 0;
  /// Status only: ids of the blocks from the top down to the reporter, "0.2.3".
  std::string blockNavigation;
  /// Status only: the report's log text; nothing when the report had none.
  std::optional<std::string> log;
  /// Status only: the names of the blocks along blockNavigation, one per id.
  BlockPath blockPath;
  /// Ended only: why the task ended as it did, when anything is known beyond its status.
  std::optional<std::string> reason;
  /// Pause, continue and cancel only: the address of the client that asked.
  std::string client;

  friend bool operator==(const Event&, const Event&) = default;
};

/// How the task was submitted: a task file on disk, or a document sent with the request.
enum class Source { kFile, kDocument };

/// "file" or "document".
std::string_view sourceName(Source source);

/// The source named name, or nothing.
std::optional<Source> sourceFromName(std::string_view name);

/// The library entry a run by name ran: its name and the version that was latest then (or the
/// one asked for).
struct LibraryRef {
  std::string name;
  std::uint64_t version = 0;

  friend bool operator==(const LibraryRef&, const LibraryRef&) = default;
};

/// The longest display name of a task run, in characters.
constexpr std::size_t kMaxDisplayNameLength = 200;

/// Fails unless text is a display name (TaskRecord::name): 1 to kMaxDisplayNameLength characters
/// of UTF-8, none a control character (C0, DEL, C1) nor a bidirectional embedding, override or
/// isolate, so that every client can show it on one line and in the order it was written.
result::Result<void> checkDisplayName(std::string_view text);

/// What is remembered of one task run. Times are RFC 3339 UTC with milliseconds.
struct TaskRecord {
  /// Increasing and never reused, also across restarts.
  std::uint64_t id = 0;
  /// The task file's path, as the run request named it.
  std::string taskName;
  /// The client's own name for the run, when it gave one.
  std::optional<std::string> label;
  Source source = Source::kFile;
  /// The run's arguments as the request gave them (an object, or null for none).
  nlohmann::json args = nlohmann::json::object();
  std::string submittedAt;
  /// Equal to the time of the task's started event.
  std::string startedAt;
  /// Nothing while the task runs; then the time of its ended event.
  std::optional<std::string> endedAt;
  /// The final status (0, 3 or 4); nothing while the task runs.
  std::optional<std::uint32_t> status;
  std::optional<std::string> reason;
  /// Why the task document could not be kept; nothing when it was (TaskDocument).
  std::optional<std::string> documentError;
  /// The display name the client gave the run; for a run by name without one, the entry's name.
  std::optional<std::string> name;
  /// The library entry that ran, for a run by name.
  std::optional<LibraryRef> library;

  friend bool operator==(const TaskRecord&, const TaskRecord&) = default;
};

/// The task document as it was when the task started. Exactly one of text and error is set.
struct TaskDocument {
  /// The document's JSON text, at most kMaxDocumentBytes.
  std::optional<std::string> text;
  /// Why there is no text: the file could not be read, or it was too large.
  std::optional<std::string> error;

  friend bool operator==(const TaskDocument&, const TaskDocument&) = default;
};

/// Largest task document that is kept with its task.
inline constexpr std::size_t kMaxDocumentBytes = 16 * 1024 * 1024;

/// The event as JSON: lower camel keys, sorted, only the fields of its kind.
std::string toJson(const Event& event);

/// The record as JSON: lower camel keys, sorted; fields not yet known are null.
std::string toJson(const TaskRecord& task);

/// t as RFC 3339 UTC with milliseconds: "2026-12-16T07:40:01.123Z".
std::string formatTime(std::chrono::system_clock::time_point t);

}  // namespace events
