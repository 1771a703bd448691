#pragma once

// The tool's entry point and dispatcher: one table of command words and the
// loop that picks from it, with the guard that turns an unexpected failure
// into the generic error object.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rekordbox_cli {

// A command's entry point takes nothing and returns nothing: it answers by
// writing its result and returning, or by command_io::error_exit.
using EntryPoint = void (*)();

struct Command {
  std::string_view word;
  EntryPoint run;
};

// Every command, in the order the dispatcher compares them.
std::span<const Command> command_table();

// Lower-cases by Unicode's full case mapping (root locale, so "İ" and final
// sigma behave as everywhere else); bytes that are not UTF-8 stay as they
// are. Nothing is trimmed.
std::string lower_command_word(std::string_view word);

// Picks the command that arguments[1] names in `table` and runs it under the
// guard. Writes the missing-command, unknown-command and generic error
// objects itself and returns the exit status. An orderly exit
// (command_io::OrderlyExit) passes through untouched.
int dispatch(std::span<const Command> table, const std::vector<std::string>& arguments);

// The whole run: records the command line, dispatches over command_table()
// and turns an orderly exit into its status.
int main(int argc, char** argv);

}  // namespace rekordbox_cli
