// The fleet bridge's commands as they wait: received on the network thread, bounded in count and
// bytes, carried out one at a time on a thread of their own, each answered on replies.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "mqtt/commands.hpp"
#include "mqtt/connection.hpp"
#include "my_server/router.hpp"

namespace mqtt {

/// Commands waiting to be carried out, at most, and their bytes; one more gets an error reply at
/// once.
inline constexpr std::size_t kMaxWaitingCommands = 64;
inline constexpr std::size_t kMaxWaitingBytes = 2 * kMaxCommandBytes;

class CommandQueue {
 public:
  CommandQueue(Connection& connection, const my_server::Muxer& mux);
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  void start();
  /// Ends the thread once the command being carried out, if any, is answered; those waiting are
  /// dropped.
  void stop();

  /// Takes a command in, or answers it at once: refused when too large, or when there is no
  /// room among those waiting. The network thread's.
  void receive(const Command& command);

 private:
  struct Waiting {
    std::string payload;
    bool retained = false;
  };

  void commandLoop();
  void sendReply(const std::string& text);

  Connection& connection_;
  const my_server::Muxer& mux_;

  std::mutex mutex_;
  std::condition_variable ready_;
  bool stopping_ = false;
  std::deque<Waiting> waiting_;
  std::size_t waitingBytes_ = 0;
  /// The commands' thread's own.
  RecentReplies recent_;

  std::thread thread_;
};

}  // namespace mqtt
