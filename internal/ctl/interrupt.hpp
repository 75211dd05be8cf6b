// Ctrl-C while dorvanectl follows a stream: it is noted, and it ends the read that waits on the
// stream's socket at once.
#pragma once

namespace ctl {

/// Makes Ctrl-C (SIGINT) stop following.
void installInterruptHandler();

/// Whether Ctrl-C has come.
bool interruptRequested();

/// The descriptor of the stream being read, which Ctrl-C shuts down; -1 while none is.
void interruptReadsOf(int descriptor);

}  // namespace ctl
