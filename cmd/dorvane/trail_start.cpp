#include "dorvane/trail_start.hpp"

#include "api/library.hpp"

namespace dorvane {

std::unique_ptr<recording::TrailRecorder> recordTrail(my_server::State& state,
                                                      robot::RobotFeed* feed) {
  if (!feed || !state.history) return nullptr;
  auto recorder = std::make_unique<recording::TrailRecorder>(
      *state.history,
      // The Runner's atomic pointer and two short locks that no start holds: never the run lock.
      [&state]() -> std::optional<std::uint64_t> {
        auto task = state.recorderOf(state.current().get());
        return task ? task->runningId() : std::nullopt;
      },
      // Station names follow the library's rule, whether put or learned.
      [](std::string_view name) { return api::checkLibraryName(name).ok(); });
  feed->listen([trail = recorder.get()](const robot::StatePtr& sample, bool changed) {
    trail->observe(sample, changed);
  });
  return recorder;
}

}  // namespace dorvane
