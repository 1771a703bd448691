/*
 * Holds a child process whose three streams are files in the scratch folder, so a stopped child
 * never leaves a pipe to be drained. The constructor writes the input and spawns the child;
 * wait_until_stopped and finish then follow it through waitpid. They share ended_ and status_,
 * because a child can be reaped just once and its status must outlast that wait.
 */
#include "support/stoppable_process.h"

#include "support/library_fixtures.h"
#include "support/output_log.h"
#include "support/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

namespace test_support {

namespace {

int open_or_throw(const std::filesystem::path& path, int flags) {
  // The mode counts just when O_CREAT makes the file. O_CLOEXEC keeps this descriptor from leaking
  // into programs started elsewhere.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  return fd;
}

}  // namespace

StoppableProcess::StoppableProcess(const Invocation& invocation, const std::filesystem::path& scratch)
    : out_(scratch / "stoppable.out"), err_(scratch / "stoppable.err"), logged_(describe_for_log(invocation)) {
  const std::filesystem::path in = scratch / "stoppable.in";
  {
    std::ofstream file(in, std::ios::binary | std::ios::trunc);
    file << invocation.input;
    if (!file.flush()) throw std::system_error(EIO, std::generic_category(), in.string());
  }
  const int in_fd = open_or_throw(in, O_RDONLY);
  const int out_fd = open_or_throw(out_, O_WRONLY | O_CREAT | O_TRUNC);
  const int err_fd = open_or_throw(err_, O_WRONLY | O_CREAT | O_TRUNC);

  // Runs on both paths: when spawn throws, the constructor has not finished, so no destructor
  // would clean up.
  const auto close_ours = [&] {
    for (const int fd : {in_fd, out_fd, err_fd}) ::close(fd);
  };
  try {
    pid_ = spawn(invocation, {in_fd, out_fd, err_fd});
  } catch (...) {
    close_ours();
    throw;
  }
  close_ours();
}

StoppableProcess::~StoppableProcess() {
  // kill with 0 or -1 would signal a whole group or more, and a reaped PID may already belong to
  // another process.
  if (pid_ <= 0 || ended_) return;
  ::kill(pid_, SIGKILL);
  ::kill(pid_, SIGCONT);
  ::waitpid(pid_, nullptr, 0);
}

bool StoppableProcess::wait_until_stopped() {
  if (ended_) return false;
  int status = 0;
  // WUNTRACED makes waitpid report a stop as well; without it the call would block until the child
  // ends.
  while (::waitpid(pid_, &status, WUNTRACED) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  if (WIFSTOPPED(status)) return true;
  // This wait reaped the child, so finish must use the kept status instead of waiting again.
  ended_ = true;
  status_ = status;
  return false;
}

ProcessResult StoppableProcess::finish() {
  if (!ended_) {
    ::kill(pid_, SIGCONT);
    int status = 0;
    for (;;) {
      const pid_t got = ::waitpid(pid_, &status, WUNTRACED);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw std::system_error(errno, std::generic_category(), "waitpid");
      // A program that stops again at a later point is let go on.
      if (WIFSTOPPED(status)) {
        ::kill(pid_, SIGCONT);
        continue;
      }
      break;
    }
    ended_ = true;
    status_ = status;
  }
  ProcessResult result;
  result.out = file_bytes(out_).value_or("");
  result.err = file_bytes(err_).value_or("");
  record_ending(status_, result);
  log_outputs(logged_, result);
  return result;
}

}  // namespace test_support
