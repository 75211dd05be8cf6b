#include "dorvane/history_open.hpp"

#include <string>
#include <utility>

#include "history/history.hpp"
#include "servicelog/servicelog.hpp"
#include "statedir/state_dir.hpp"

namespace dorvane {

result::Result<std::filesystem::path> stateDirOf(const Flags& flags) {
  if (flags.stateDir) return std::filesystem::path(*flags.stateDir);
  return statedir::defaultStateDir();
}

void openHistory(const result::Result<std::filesystem::path>& stateDir, const Flags& flags,
                 my_server::State& state, hub::Hub& hub) {
  auto fail = [&](const std::string& why) {
    state.historyUnavailable = why;
    servicelog::write({"dorvane [history unavailable]", why});
  };
  if (!stateDir) return fail(stateDir.error());
  auto opened = history::History::open(
      {.stateDir = *stateDir,
       .keepTasks = flags.keepTasks,
       .published = [&hub](const events::Event& event) { hub.publish(event); }});
  if (!opened) return fail(opened.error());
  state.history = std::move(*opened);

  // Tasks still recorded as running were cut short by the service's end. A process of theirs
  // that still holds the task lock keeps them open (and current) until it ends:
  // my_server::InterruptedWatch closes them once the lock can be taken.
  state.setInterrupted(state.history->runningAtOpen());
}

}  // namespace dorvane
