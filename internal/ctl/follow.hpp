// Following one task live: its log texts as they arrive and, on a terminal, one status line
// redrawn in place. Reads the task's events from the history first, then the live event stream
// from the last seq seen. A stream that ends, breaks or cannot be reached (the service
// restarting) is tried again, pausing longer each time, and resumed with Last-Event-ID, so no
// event is lost or shown twice.
#pragma once

#include <cstdint>

#include "ctl/http_client.hpp"
#include "result/result.hpp"

namespace ctl {

struct FollowOptions {
  /// Standard output is a terminal: redraw the status line (spinner, elapsed time, status word,
  /// block path, blocks visited of the blocks in the tree, and the robot's battery and station
  /// when the service watches the robot) below the log texts.
  bool terminal = false;
  bool color = false;
  /// Each event of the task as one JSON line, nothing else on standard output.
  bool json = false;
  /// Ctrl-C cancels the task instead of leaving it running.
  bool cancelOnExit = false;
};

/// Follows task id until it ends; gives the exit status (kExit... in format.hpp), or fails when
/// the task or its events cannot be read (the stream out of reach for two minutes).
result::Result<int> followTask(Client& client, std::uint64_t id, const FollowOptions& options);

}  // namespace ctl
