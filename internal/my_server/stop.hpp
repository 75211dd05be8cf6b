// The service's orderly stop: on SIGTERM or SIGINT the running task is canceled as a client would
// cancel it (so the interpreter cancels the robot's navigation), given its time to end, and
// recorded; then the history and the fleet bridge are written out and the service exits 0.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string_view>

#include "my_server/state.hpp"
#include "result/result.hpp"

namespace my_server {

/// How long a stop waits for the canceled task to end before it kills the task's processes.
inline constexpr std::chrono::seconds kDefaultStopTimeout{10};
/// The reason recorded for a task the service's stop ended.
inline constexpr std::string_view kStoppedReason = "the service stopped";
/// The exit status of a service a second stop signal ended; an orderly stop exits 0.
inline constexpr int kKilledStatus = 1;
/// What the client address of the stop's cancel reads as in the task's events.
inline constexpr std::string_view kStopClient = "dorvane (stopping)";

/// Makes SIGTERM and SIGINT stop the service: blocks them in the calling thread (call it before
/// any other thread is started, which then inherit the block) and starts the one thread that
/// takes them with sigwait. The first wakes waitForStopSignal; a second ends the process at once
/// (status kKilledStatus) after killing the process group in stopGroup, if any. Fails naming the
/// call that could not set the signals up.
result::Result<void> catchStopSignals();

/// Blocks until the first stop signal; returns its number.
int waitForStopSignal();

/// Ends the stopped service with status 0 at once, without destructors: the connection threads
/// are detached and may still use what they would destroy. Under AddressSanitizer it first runs
/// the leak check that an exit would have run.
[[noreturn]] void exitStopped();

/// The running task's process group while a stop waits for it, for the second signal to kill.
extern std::atomic<pid_t> stopGroup;

/// Ends the running task as a stop must: no task starts any more (state.stopping), the running
/// one is canceled as /cancelTask-async cancels it and given timeout to end, then every process
/// of it is killed; its end is recorded as canceled with kStoppedReason. Returns once its
/// launcher has ended (or a second past the kill).
void stopRunningTask(State& state, std::chrono::milliseconds timeout);

}  // namespace my_server
