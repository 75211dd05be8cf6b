// Reading a Server-Sent Events body as it arrives, as a browser's EventSource reads it.
//
// Lines end at CR LF, LF or CR; a line beginning with ":" is a comment (the keep-alive); "field:
// value" loses one space after the colon; "data" lines join with line feeds; "id" sets the last
// event id (unless it holds NUL); other fields are ignored; a blank line dispatches the event,
// and an event without data is not dispatched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ctl {

struct SseMessage {
  /// The last event id when the message was dispatched: the seq to resume after.
  std::string id;
  std::string event;
  std::string data;
};

class SseParser {
 public:
  /// Takes the next bytes of the body and gives the messages they complete, in order.
  std::vector<SseMessage> feed(std::string_view bytes);

  /// The id of the last message dispatched (or the one before, as the stream says).
  const std::string& lastEventId() const { return lastEventId_; }

 private:
  void line(std::string_view text, std::vector<SseMessage>& out);

  std::string pending_;
  /// A CR ended the last line: a LF right after it belongs to it.
  bool afterCr_ = false;
  std::string data_;
  bool hasData_ = false;
  std::string event_;
  std::string id_;
  bool hasId_ = false;
  std::string lastEventId_;
};

}  // namespace ctl
