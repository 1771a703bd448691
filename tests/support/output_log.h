#pragma once

// Every output of the real binary that the suite's helpers see, kept for the
// check that runs after all tests (tests/schema/check_outputs.py): with
// RBCLI_TEST_OUTPUT_LOG naming a folder (CTest sets it for every test), each
// run of rekordbox_cli through run_process or StoppableProcess is appended
// there as one JSON line (the test, the arguments, the progress mode, how it
// ended, its standard output and error). Without the variable nothing is
// kept.

#include "support/run_process.h"

#include <string>
#include <vector>

namespace test_support {

// What the log needs of an invocation, taken when it starts.
struct LoggedRun {
  bool of_the_tool = false;  // the program is the binary under test
  std::vector<std::string> arguments;
  std::string progress_mode;  // REKORDBOX_CLI_PROGRESS as the child has it
  bool loader_trace = false;  // LD_TRACE_LOADED_OBJECTS: the loader lists libraries instead
};

LoggedRun describe_for_log(const Invocation& invocation);

// Appends the run's outputs to this test process's file in the log folder.
// Does nothing for another program or without the variable.
void log_outputs(const LoggedRun& run, const ProcessResult& result);

}  // namespace test_support
