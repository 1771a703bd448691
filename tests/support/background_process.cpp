/*
 * Runs a child program over two pipes, one into its standard input and one out of its standard
 * output, and keeps the parent's ends. read_line and finish share buffered_, which holds bytes
 * read past the last line handed out. finish closes the input, so every write must come before it.
 * It also sets input_ and pid_ to -1, and the destructor skips whatever is negative.
 */
#include "support/background_process.h"

#include "support/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

namespace test_support {

BackgroundProcess::BackgroundProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  const std::array<int, 2> to_child = make_pipe();
  std::array<int, 2> from_child{};
  try {
    from_child = make_pipe();
  } catch (...) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    throw;
  }
  Invocation invocation;
  invocation.program = program;
  invocation.arguments = arguments;
  try {
    pid_ = spawn(invocation, {.in = to_child[0], .out = from_child[1]}, ChildEnvironment::inherited);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so both pipes are closed here.
    for (const int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
    throw;
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  // The child's ends had to be closed first: a copy of from_child[1] left open here would keep
  // reads from ever seeing the end of the output.
  input_ = to_child[1];
  output_ = from_child[0];
}

BackgroundProcess::~BackgroundProcess() {
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void BackgroundProcess::write(std::string_view text) {
  // A program that has ended must fail the write, not end the test.
  static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;
  while (!text.empty()) {
    const ssize_t n = ::write(input_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "write to a background process");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string BackgroundProcess::read_line() {
  for (;;) {
    const std::size_t newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    std::array<char, 4096> chunk{};
    const ssize_t n = ::read(output_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // At the end of the output, or on a read error, an unterminated last line is handed out once;
    // later calls return an empty string.
    if (n <= 0) return std::exchange(buffered_, {});
    buffered_.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

int BackgroundProcess::finish(std::string& rest_of_output) {
  ::close(input_);
  input_ = -1;
  // The output is drained before the wait, because a child blocked on a full pipe would not end.
  rest_of_output = std::exchange(buffered_, {});
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(output_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest_of_output.append(chunk.data(), static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // The process is reaped and its number may be reused, so the destructor must not kill it.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace test_support
