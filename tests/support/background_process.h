#pragma once

// A program that runs beside a test, as rekordbox runs beside the tool: its
// standard input stays open until the test closes it, and its standard output
// can be read line by line while it runs.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class BackgroundProcess {
 public:
  // Starts `program` with `arguments` (after argv[0]); standard error is
  // inherited. Throws std::system_error when it cannot be started.
  BackgroundProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);
  // Kills the program if it still runs, and waits for it.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int pid() const noexcept { return pid_; }

  // Writes `text` to its standard input. Throws std::system_error when the
  // program no longer reads it.
  void write(std::string_view text);

  // The next line of its standard output, without the newline; empty at the
  // end of the output.
  std::string read_line();

  // Closes its standard input, reads the rest of its output and waits for it
  // to end. Returns its exit status, or -1 when a signal ended it.
  int finish(std::string& rest_of_output);

 private:
  int pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
};

}  // namespace test_support
