#pragma once

// The one place where tests start a child process: fork, the standard
// streams put in place, the working directory, then execve. The front-ends
// (run_process, StoppableProcess, BackgroundProcess) wait for and talk to
// the child in their own ways.

#include "support/run_process.h"

#include <sys/types.h>

#include <array>

namespace test_support {

// Descriptors that become the child's standard input, output and error; -1
// leaves that stream as this process has it. They may be close-on-exec.
struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

enum class ChildEnvironment {
  as_invoked,  // exactly invocation.environment
  inherited,   // this process's own environment
};

// Starts `invocation`'s program (its arguments, argv0 and working directory;
// its input is the caller's to deliver) with SIGPIPE at its default, and
// returns the child's PID once execve has succeeded. Throws
// std::system_error when it cannot be started (the child is reaped then).
pid_t spawn(const Invocation& invocation, ChildStreams streams,
            ChildEnvironment environment = ChildEnvironment::as_invoked);

// A pipe ({read end, write end}) whose ends are both close-on-exec, so that
// no child but the one an end is handed to holds it. Throws
// std::system_error.
std::array<int, 2> make_pipe();

// Sets result's exit_status or signal from a wait status of an ended child.
void record_ending(int wait_status, ProcessResult& result);

}  // namespace test_support
