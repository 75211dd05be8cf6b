/*
 * Passes commands from the thread that calls receive to the one running commandLoop, through a
 * deque and a byte count that mutex_ guards. Replies leave from both: refusals from receive,
 * results from commandLoop.
 */
#include "mqtt/command_queue.hpp"

#include <pthread.h>

#include <exception>
#include <utility>

namespace mqtt {

CommandQueue::CommandQueue(Connection& connection, const my_server::Muxer& mux)
    : connection_(connection), mux_(mux) {}

CommandQueue::~CommandQueue() { stop(); }

void CommandQueue::start() {
  thread_ = std::thread([this] { commandLoop(); });
}

void CommandQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock: otherwise the loop could test it, miss the notify and sleep on, and join
    // would never return.
    stopping_ = true;
  }
  ready_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CommandQueue::receive(const Command& command) {
  // Not copied once more when it is too large.
  std::size_t size = command.payload.size();
  if (size > kMaxCommandBytes) {
    sendReply(refuseOversize());
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // The byte bound can be met first: two commands of kMaxCommandBytes fill it, so a third is
    // refused with 62 places free.
    if (waiting_.size() < kMaxWaitingCommands && waitingBytes_ + size <= kMaxWaitingBytes) {
      // Copied, as the payload only views a message the library frees after its callback.
      waiting_.push_back({std::string(command.payload), command.retained});
      waitingBytes_ += size;
      ready_.notify_one();
      return;
    }
  }
  Outline outline = outlineOf(command.payload);
  sendReply(errorText(outline.json ? outline.requestId : nullptr,
                      my_server::http::status::service_unavailable,
                      "too many commands waiting; try again later"));
}

void CommandQueue::commandLoop() {
  ::pthread_setname_np(::pthread_self(), "mqtt commands");
  for (;;) {
    Waiting command;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !waiting_.empty() || stopping_; });
      if (stopping_) return;
      command = std::move(waiting_.front());
      waiting_.pop_front();
      waitingBytes_ -= command.payload.size();
    }
    std::string reply;
    // An exception leaving the thread's function would end the whole process.
    try {
      reply = carryOut(mux_, recent_, {command.payload, command.retained});
    } catch (const std::exception& e) {
      reply = errorText(nullptr, my_server::http::status::internal_server_error, e.what());
    }
    sendReply(reply);
  }
}

void CommandQueue::sendReply(const std::string& text) {
  connection_.publish("replies", text, false);
}

}  // namespace mqtt
