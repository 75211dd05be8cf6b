/*
 * Holds the table that ties each subcommand's name to a function adding its options and a handler
 * run with the parsed values. The options functions bind CLI11 options to members of one Flags
 * object, and the handlers read those members later through their Context, so an option and its
 * handler must agree on the member they use. Rules about a single value are checked while parsing;
 * rules between options are left to the handlers.
 */
#include "ctl/subcommands.hpp"

#include <CLI/CLI.hpp>
#include <string>

#include "ctl/check_commands.hpp"
#include "ctl/robot_command.hpp"
#include "ctl/run_command.hpp"
#include "ctl/task_commands.hpp"

namespace ctl {

namespace {

void cancelOnExitFlag(CLI::App& command, Flags& flags) {
  command.add_flag("--cancel-on-exit", flags.cancelOnExit,
                   "Ctrl-C cancels the task (else it keeps running)");
}

// Leaves flags.id unset when no ID is given; the handlers that use it then go through
// givenOrRunning to find the running task.
void optionalId(CLI::App& command, Flags& flags) {
  command.add_option("ID", flags.id, "A task id (default: the running task)");
}

// showCommand and logCommand dereference flags.id without a check. Being required here is what
// makes that valid, so a subcommand using those handlers must keep it.
void requiredId(CLI::App& command, Flags& flags) {
  command.add_option("ID", flags.id, "The task's id")->required();
}

/// The largest --limit of tasks: the most the service lists at once.
constexpr unsigned kMaxTaskListLimit = 1000;

// The lambdas capture nothing, which lets them convert to the plain function pointers of
// Subcommand. Pause, continue and cancel share controlCommand, each through a lambda that supplies
// its Control value. An entry that gives no Operands gets kNone from the struct's default. The
// order here is the order in the help.
const Subcommand kSubcommands[] = {
    {"run", "Check a task file or library entry, start it and follow it",
     [](CLI::App& command, Flags& flags) {
       // Not marked as required, because --library can stand in its place; runCommand refuses both
       // together and neither.
       command.add_option("FILE", flags.file,
                          "The task file (on this machine unless --remote); or --library");
       command.add_option("--library", flags.library, "Run the robot's library entry NAME")
           ->type_name("NAME");
       command
           .add_option("--version", flags.version,
                       "The library entry's version (default: its latest)")
           ->type_name("N")
           ->check([](const std::string& text) {
             // Takes digits alone, with at least one that is not zero: "3" and "007" pass, while
             // "0", "-1", "1.5" and an empty text do not. A number too large for the member passes
             // here and is left to CLI11's conversion.
             bool positive = !text.empty() &&
                             text.find_first_not_of("0123456789") == std::string::npos &&
                             text.find_first_not_of('0') != std::string::npos;
             // For CLI11 an empty string from a check means the value is good; other text is the
             // error shown.
             return positive ? std::string() : "not a positive whole number: " + text;
           });
       command
           .add_option("--name", flags.name,
                       "The run's display name, which lists show (default: the library entry's "
                       "name; none for a file)")
           ->type_name("TEXT");
       // Not examined here: runCommand passes the arguments to parseArgs, and a failure there ends
       // the run before a file is read or a request made.
       command.add_option("--arg", flags.args, "An argument of the task (taskInputs.NAME)")
           ->type_name("NAME=JSON");
       command
           .add_option("--label", flags.label,
                       "The name of the task file the service writes (/tmp/task-*.json), as "
                       "/runTaskJson takes it")
           ->type_name("L");
       command.add_flag("--no-follow", flags.noFollow, "Print the task's id and leave");
       // Does not hold for a local file that is not JSON, which runCommand checks all the same.
       command.add_flag("--no-validate", flags.noValidate, "Start it without the check");
       // The parser accepts this together with --library; runCommand is what refuses the pair.
       command.add_flag("--remote", flags.remote, "FILE names a file on the robot's machine");
       cancelOnExitFlag(command, flags);
     },
     runCommand, Operands::kTaskFiles},
    {"follow", "Follow the running task, or task ID, live until it ends",
     [](CLI::App& command, Flags& flags) {
       optionalId(command, flags);
       cancelOnExitFlag(command, flags);
     },
     followCommand},
    {"status", "The running task: where it is, its last log", [](CLI::App&, Flags&) {},
     statusCommand},
    {"pause", "Pause the running task, or task ID", optionalId,
     [](const Context& c) { return controlCommand(c, Control::kPause); }},
    {"continue", "Resume the paused task, or task ID", optionalId,
     [](const Context& c) { return controlCommand(c, Control::kContinue); }},
    {"cancel", "Cancel the running task, or task ID", optionalId,
     [](const Context& c) { return controlCommand(c, Control::kCancel); }},
    {"tasks", "The task history, newest first",
     [](CLI::App& command, Flags& flags) {
       // Both ends are allowed, so 1 and 1000 pass while 0 and 1001 are refused before a request
       // is made. The help text and the check use the same constant and cannot drift apart.
       command
           .add_option(
               "--limit", flags.limit,
               "How many tasks (1 to " + std::to_string(kMaxTaskListLimit) + ", default 20)")
           ->check(CLI::Range(1u, kMaxTaskListLimit))
           ->type_name("N");
     },
     tasksCommand},
    {"show", "One task: outcome, reason, times, args", requiredId, showCommand},
    {"log", "A task's events: status lines with block names", requiredId, logCommand},
    {"validate",
     "Check task files; problems as FILE:LINE:COLUMN, like a compiler (exit 2 when any is "
     "invalid)",
     [](CLI::App& command, Flags& flags) {
       // Fills flags.files, which takes several paths, and not the single flags.file that run
       // uses.
       command.add_option("FILE", flags.files, "Task files")->required();
     },
     validateCommand, Operands::kTaskFiles},
    {"blocks", "The block catalogue, or one block type",
     [](CLI::App& command, Flags& flags) {
       command.add_option("TYPE", flags.blockType, "A block type, as blockType names it");
     },
     blocksCommand, Operands::kBlockTypes},
    {"robot",
     "The robot as the service watches it: reachable, pose, battery, station, navigation, "
     "safety, errors",
     [](CLI::App& command, Flags& flags) {
       command.add_flag("--watch", flags.watch,
                        "Print it again at each change until Ctrl-C (--json: a line each)");
     },
     robotCommand},
};

}  // namespace

// The span views a static array, so it and pointers to its entries stay valid for the whole
// program.
std::span<const Subcommand> subcommands() { return kSubcommands; }

}  // namespace ctl
