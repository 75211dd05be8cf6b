#include "history/intake.hpp"

#include <chrono>

namespace history {
namespace {

/// How long the intake thread lets jobs gather after running some: under a flood of status
/// reports it then wakes a thousand times a second, not once a report.
constexpr auto kIntakeGap = std::chrono::milliseconds(1);

}  // namespace

Intake::Intake() : thread_([this] { loop(); }) {}

Intake::~Intake() { stop(); }

void Intake::defer(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  ++deferred_;
  if (jobs_.size() == 1) wake_.notify_one();
}

void Intake::wait() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = deferred_;
  ran_.wait(lock, [&] { return done_ >= target; });
}

void Intake::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Intake::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
    if (jobs_.empty()) return;
    std::deque<std::function<void()>> jobs;
    jobs.swap(jobs_);
    lock.unlock();
    for (auto& job : jobs) job();
    lock.lock();
    done_ += jobs.size();
    ran_.notify_all();
    if (!stopping_) {
      lock.unlock();
      std::this_thread::sleep_for(kIntakeGap);
      lock.lock();
    }
  }
}

}  // namespace history
