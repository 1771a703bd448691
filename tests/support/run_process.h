#pragma once

// Runs a program (by default the real rekordbox_cli binary) as a child
// process with chosen arguments, standard input, environment and working
// directory, and captures what it writes and how it ends.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The path of the rekordbox_cli binary under test.
std::filesystem::path tool_binary();

// The child's whole environment; nothing is inherited beyond what is set.
class Environment {
 public:
  // PATH and HOME as the test process has them, LC_ALL=C.UTF-8, and
  // REKORDBOX_CLI_SHORTCUTS when the test process has it.
  // Tests that look at the file system set HOME to a temporary folder.
  static Environment clean();

  Environment& set(const std::string& name, const std::string& value);
  Environment& unset(const std::string& name);
  std::optional<std::string> get(const std::string& name) const;

  // Puts `directory` before the current PATH.
  Environment& prepend_path(const std::filesystem::path& directory);

  // NAME=value strings for execve.
  std::vector<std::string> entries() const;

 private:
  std::map<std::string, std::string> variables_;
};

struct Invocation {
  std::filesystem::path program = tool_binary();
  std::vector<std::string> arguments;   // after argv[0]
  std::optional<std::string> argv0;     // defaults to `program`
  std::string input;                    // written to standard input, which is then closed
  Environment environment = Environment::clean();
  std::filesystem::path working_directory;  // empty: the test's own
  std::chrono::milliseconds timeout{30000};  // then the child is killed
};

struct ProcessResult {
  std::string out;
  std::string err;
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;        // the signal that ended it, else 0
  bool timed_out = false;
  // The child's peak resident set in KiB (wait4's ru_maxrss). Linux counts
  // the pages the child shared with this process between fork and exec, so
  // this is an upper bound on what the program itself held; it is the
  // program's own figure when this process is much smaller.
  long peak_rss_kib = 0;

  friend void PrintTo(const ProcessResult& result, std::ostream* os);
};

// The first executable file called `name` in this process's PATH, or none
// (Homebrew's tools are not in /usr/bin).
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// Runs the invocation to its end (or its timeout). Throws std::system_error
// when the program cannot be started.
ProcessResult run_process(const Invocation& invocation);

}  // namespace test_support
