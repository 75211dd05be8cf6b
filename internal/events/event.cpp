/*
 * Turns events and task records into JSON text, and names the kinds and sources in both
 * directions. fieldsOf is the one table of which members a kind carries beyond the common four,
 * and toJson writes an event by following it. checkDisplayName and formatTime stand alone: one
 * vets a name a user gives, the other writes a time as UTC text with milliseconds.
 */
#include "events/event.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <utility>

#include "jsontext/utf8.hpp"
#include "jsontext/writer.hpp"
#include "visible/visible_text.hpp"

namespace events {
namespace {

// Read in both directions, by kindName and kindFromName. A new Kind needs a row here, or kindName
// calls it "status" and kindFromName cannot find it.
constexpr std::array<std::pair<Kind, std::string_view>, 6> kKindNames{{
    {Kind::kStatus, "status"},
    {Kind::kStarted, "started"},
    {Kind::kEnded, "ended"},
    {Kind::kPause, "pause"},
    {Kind::kContinue, "continue"},
    {Kind::kCancel, "cancel"},
}};

constexpr Field kStatusFields[] = {Field::kStatus, Field::kBlockNavigation, Field::kLog,
                                   Field::kBlockPath};
constexpr Field kEndedFields[] = {Field::kStatus, Field::kReason};
constexpr Field kCommandFields[] = {Field::kClient};

nlohmann::json optionalText(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::string_view kindName(Kind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  return "status";
}

// The spans point at constants that live as long as the program, so callers may keep them.
// kStarted gets an empty span, as it has only the common members.
std::span<const Field> fieldsOf(Kind kind) {
  switch (kind) {
    case Kind::kStatus:
      return kStatusFields;
    case Kind::kEnded:
      return kEndedFields;
    case Kind::kPause:
    case Kind::kContinue:
    case Kind::kCancel:
      return kCommandFields;
    case Kind::kStarted:
      break;
  }
  return {};
}

std::optional<Kind> kindFromName(std::string_view name) {
  for (const auto& [kind, n] : kKindNames) {
    if (n == name) return kind;
  }
  return std::nullopt;
}

std::string_view sourceName(Source source) {
  return source == Source::kDocument ? "document" : "file";
}

std::optional<Source> sourceFromName(std::string_view name) {
  if (name == "file") return Source::kFile;
  if (name == "document") return Source::kDocument;
  return std::nullopt;
}

std::string toJson(const Event& event) {
  nlohmann::json out = {
      {"seq", event.seq},
      {"time", event.time},
      {"taskId", event.taskId},
      {"kind", kindName(event.kind)},
  };
  // A new Field needs both a place in a kind's list and a case here. The order of the lists does
  // not show in the object, since nlohmann::json sorts its keys.
  for (Field field : fieldsOf(event.kind)) {
    switch (field) {
      case Field::kStatus:
        out["status"] = event.status;
        break;
      case Field::kBlockNavigation:
        out["blockNavigation"] = event.blockNavigation;
        break;
      case Field::kLog:
        if (event.log) out["log"] = *event.log;  // a report without a log has no key
        break;
      case Field::kBlockPath: {
        nlohmann::json path = nlohmann::json::array();
        for (const auto& name : event.blockPath) path.push_back(optionalText(name));
        out["blockPath"] = std::move(path);
        break;
      }
      case Field::kReason:
        // Unlike log, a missing reason keeps its key and is written as null.
        out["reason"] = optionalText(event.reason);
        break;
      case Field::kClient:
        out["client"] = event.client;
        break;
    }
  }
  return jsontext::toJson(out);
}

// Walks the text by code points, so the limit counts characters and not bytes: "é" is two bytes
// but one character. The count is judged last, so a name that is too long and also holds a control
// character is refused for the control character.
result::Result<void> checkDisplayName(std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < text.size(); ++characters) {
    std::size_t length = jsontext::utf8SequenceLength(text, pos);
    // A length of 0 must end the loop here: nothing could be decoded, and pos would not move on.
    if (length == 0) return result::fail("name: not UTF-8");
    char32_t c = visible::codePointAt(text, pos, length);
    if (visible::isControl(c)) return result::fail("name: holds a control character");
    if (visible::isBidiControl(c)) {
      return result::fail(
          "name: holds a bidirectional control character (U+202A to U+202E, "
          "U+2066 to U+2069)");
    }
    pos += length;
  }
  if (characters == 0 || characters > kMaxDisplayNameLength) {
    return result::fail("name: 1 to " + std::to_string(kMaxDisplayNameLength) + " characters");
  }
  return {};
}

// Absent optional members are written as null, so a record has the same keys whether the task is
// still running or has ended.
std::string toJson(const TaskRecord& task) {
  nlohmann::json out = {
      {"id", task.id},
      {"taskName", task.taskName},
      {"label", optionalText(task.label)},
      {"source", sourceName(task.source)},
      {"args", task.args},
      {"submittedAt", task.submittedAt},
      {"startedAt", task.startedAt},
      {"endedAt", optionalText(task.endedAt)},
      {"status", task.status ? nlohmann::json(*task.status) : nlohmann::json(nullptr)},
      {"reason", optionalText(task.reason)},
      {"documentError", optionalText(task.documentError)},
      {"name", optionalText(task.name)},
      {"library", task.library ? nlohmann::json{{"name", task.library->name},
                                                {"version", task.library->version}}
                               : nlohmann::json(nullptr)},
  };
  return jsontext::toJson(out);
}

std::string formatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds down even before 1970, where a cast would round towards zero. One millisecond
  // before the epoch becomes second -1 and 999 ms, printed as 1969-12-31T23:59:59.999Z, so millis
  // stays within 0 to 999.
  auto sinceEpoch = floor<milliseconds>(t).time_since_epoch();
  auto seconds = floor<std::chrono::seconds>(sinceEpoch);
  auto millis = (sinceEpoch - seconds).count();
  std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  // gmtime_r fills the caller's own struct, where gmtime would return a buffer shared between
  // threads.
  gmtime_r(&whole, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));
  return text;
}

}  // namespace events
