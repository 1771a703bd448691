/*
 * Starts a child process with fork and execve and turns a failure inside the child into an
 * exception in the parent. The child reports errno through a close-on-exec pipe: a whole int means
 * it could not start, end of file means execve took over. spawn therefore blocks until the child
 * has got that far, and the parent must close its own write end first or the end of file would not
 * come. The caller waits for a started child and hands the wait status to record_ending.
 */
#include "support/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace test_support {

namespace {

// The pointers lead into the strings' own buffers, so the vector must outlive them unchanged.
// execve needs the closing null.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::array<int, 2> make_pipe() {
  std::array<int, 2> ends{};
#ifdef __linux__
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
#else
  // macOS has no pipe2: a fork on another thread between the two calls can
  // leak these ends into that child, which only delays its reader's EOF.
  if (::pipe(ends.data()) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  for (const int fd : ends) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      const int error = errno;
      ::close(ends[0]);
      ::close(ends[1]);
      throw std::system_error(error, std::generic_category(), "fcntl FD_CLOEXEC");
    }
  }
#endif
  return ends;
}

pid_t spawn(const Invocation& invocation, ChildStreams streams, ChildEnvironment environment) {
  // Everything the child needs is made before the fork: after it, the child
  // makes only async-signal-safe calls.
  std::vector<std::string> argv_strings = {invocation.argv0 ? *invocation.argv0 : invocation.program.string()};
  argv_strings.insert(argv_strings.end(), invocation.arguments.begin(), invocation.arguments.end());
  std::vector<std::string> env_strings = invocation.environment.entries();
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> own_envp = c_strings(env_strings);
  char** envp = environment == ChildEnvironment::inherited ? environ : own_envp.data();
  const std::string program = invocation.program.string();
  const std::string directory = invocation.working_directory.string();

  // Carries errno when the child cannot exec; execve closes it on success.
  const std::array<int, 2> failure_pipe = make_pipe();

  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    int failure = 0;
    // chdir comes before execve, so a relative program path is looked up from the child's working
    // directory, not the parent's.
    if ((streams.in >= 0 && ::dup2(streams.in, STDIN_FILENO) < 0) ||
        (streams.out >= 0 && ::dup2(streams.out, STDOUT_FILENO) < 0) ||
        (streams.err >= 0 && ::dup2(streams.err, STDERR_FILENO) < 0) ||
        (!directory.empty() && ::chdir(directory.c_str()) != 0)) {
      failure = errno;
    } else {
      ::execve(program.c_str(), argv.data(), envp);
      failure = errno;
    }
    [[maybe_unused]] const ssize_t ignored = ::write(failure_pipe[1], &failure, sizeof failure);
    ::_exit(127);
  }
  // Saved at once, as the close below may overwrite errno.
  const int fork_error = errno;
  ::close(failure_pipe[1]);
  if (child < 0) {
    ::close(failure_pipe[0]);
    throw std::system_error(fork_error, std::generic_category(), "fork");
  }
  int child_errno = 0;
  ssize_t got = 0;
  // A signal can interrupt the read. It is retried, since taking that for end of file would report
  // a failed start as a success.
  while ((got = ::read(failure_pipe[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(failure_pipe[0]);
  if (got == sizeof child_errno) {
    // The caller gets an exception instead of the PID, so the child is reaped here or would stay a
    // zombie.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw std::system_error(child_errno, std::generic_category(), "cannot start " + program);
  }
  return child;
}

// A stopped or continued status matches neither branch and leaves result as it was.
void record_ending(int wait_status, ProcessResult& result) {
  if (WIFEXITED(wait_status)) {
    result.exit_status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    result.signal = WTERMSIG(wait_status);
  }
}

}  // namespace test_support
