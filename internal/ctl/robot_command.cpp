/*
 * Prints the robot's state once from a plain GET, or again and again from the event stream,
 * through the same printRobot.
 */
#include "ctl/robot_command.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "ctl/api_calls.hpp"
#include "ctl/format.hpp"
#include "ctl/interrupt.hpp"
#include "ctl/output.hpp"
#include "ctl/robot_events.hpp"
#include "ctl/robot_format.hpp"

namespace ctl {

namespace {

void printRobot(const nlohmann::json& robot, bool json) {
  if (json) {
    printJson(robot);
  } else {
    for (const auto& line : robotLines(robot)) printLine(line);
  }
  // Flushed after each state, so that a pipe or file gets it while the watch goes on and not when
  // the buffer fills.
  std::fflush(stdout);
}

result::Result<int> watchRobot(const Context& c) {
  auto stream = c.client.stream(kRobotEventsRoute, {});
  if (!stream) return failureOf(stream);
  interruptReadsOf((*stream)->descriptor());
  bool first = true;
  auto read = readRobotEvents(**stream, [&](const nlohmann::json& robot) {
    // A blank line between the states a terminal shows; JSON lines stay one per state.
    if (!first && !c.global.json) printLine("");
    first = false;
    printRobot(robot, c.global.json);
  });
  interruptReadsOf(-1);
  // Asked before read is looked at: a read cut short by Ctrl-C counts as interrupted whether it
  // came back as an error or as a plain end.
  if (interruptRequested()) return kExitInterrupted;
  if (!read) return result::fail(c.client.describe("GET", kRobotEventsRoute) + ": " + read.error());
  return kExitCompleted;
}

}  // namespace

result::Result<int> robotCommand(const Context& c) {
  if (c.flags.watch) return watchRobot(c);
  auto robot = getJson(c.client, "/api/robot");
  if (!robot) return failureOf(robot);
  printRobot(*robot, c.global.json);
  return kExitCompleted;
}

}  // namespace ctl
