/*
 * Bytes gather into lines that may span calls to feed, and each finished line adds to the event
 * being built until a blank line dispatches it.
 */
#include "ctl/sse.hpp"

namespace ctl {

std::vector<SseMessage> SseParser::feed(std::string_view bytes) {
  std::vector<SseMessage> out;
  for (char c : bytes) {
    // The flag outlives the call, so a CR LF split between two feeds still ends one line.
    if (afterCr_ && c == '\n') {
      afterCr_ = false;
      continue;
    }
    afterCr_ = false;
    if (c == '\r' || c == '\n') {
      afterCr_ = c == '\r';
      line(pending_, out);
      pending_.clear();
    } else {
      pending_ += c;
    }
  }
  return out;
}

void SseParser::line(std::string_view text, std::vector<SseMessage>& out) {
  if (text.empty()) {
    // An id takes effect at the blank line even if the event has no data and yields no message.
    if (hasId_) {
      lastEventId_ = id_;
      hasId_ = false;
    }
    if (hasData_) out.push_back({lastEventId_, event_.empty() ? "message" : event_, data_});
    data_.clear();
    hasData_ = false;
    event_.clear();
    return;
  }
  if (text[0] == ':') return;
  std::size_t colon = text.find(':');
  std::string_view name = text.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = text.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (name == "data") {
    if (hasData_) data_ += '\n';
    data_ += value;
    // Kept apart from data_, so an event with one empty data line is still dispatched.
    hasData_ = true;
  } else if (name == "event") {
    event_ = std::string(value);
  } else if (name == "id" && value.find('\0') == std::string_view::npos) {
    id_ = std::string(value);
    hasId_ = true;
  }
}

}  // namespace ctl
