#pragma once

// Runs a program (by default the real rekordbox_cli binary) that stops
// itself at a test hook (REKORDBOX_CLI_STOP_AT), so that a test can change
// the files while it is held, then let it go on and see how it ends.

#include "support/output_log.h"
#include "support/run_process.h"

#include <filesystem>
#include <string>

namespace test_support {

class StoppableProcess {
 public:
  // Starts the invocation (its timeout is not used). Standard input is the
  // invocation's input; standard output and error go to files in `scratch`,
  // an existing folder of the test's. Throws std::system_error when the
  // program cannot be started.
  StoppableProcess(const Invocation& invocation, const std::filesystem::path& scratch);
  // Kills the program if it still runs (continued first, when stopped), and
  // waits for it.
  ~StoppableProcess();
  StoppableProcess(const StoppableProcess&) = delete;
  StoppableProcess& operator=(const StoppableProcess&) = delete;

  int pid() const noexcept { return pid_; }

  // Waits until the program stops itself or ends; true when it stopped.
  bool wait_until_stopped();

  // Lets a stopped program go on (or takes one that has ended) and waits
  // for its end; returns what it wrote and how it ended.
  ProcessResult finish();

 private:
  int pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
  std::filesystem::path out_;
  std::filesystem::path err_;
  LoggedRun logged_;
};

}  // namespace test_support
