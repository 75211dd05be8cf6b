// Following one task live: its log texts as they arrive and, on a terminal, one status line
// redrawn in place. Reads the task's events from the history first, then the live event stream
// from the last seq seen, and resumes there after a dropped connection, so no event is lost.
#pragma once

#include <cstdint>

#include "ctl/http_client.hpp"

namespace ctl {

struct FollowOptions {
  /// Standard output is a terminal: redraw the status line (spinner, elapsed time, status word,
  /// block path, blocks visited of the blocks in the tree) below the log texts.
  bool terminal = false;
  bool color = false;
  /// Each event of the task as one JSON line, nothing else on standard output.
  bool json = false;
  /// Ctrl-C cancels the task instead of leaving it running.
  bool cancelOnExit = false;
};

/// Follows task id until it ends; gives the exit status (kExit... in format.hpp).
int followTask(Client& client, std::uint64_t id, const FollowOptions& options);

/// Makes Ctrl-C (SIGINT) stop following.
void installInterruptHandler();

}  // namespace ctl
