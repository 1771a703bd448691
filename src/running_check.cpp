#include "running_check.h"

#include "command_io.h"
#include "exit_status.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __APPLE__
#include <sys/sysctl.h>
extern char** environ;
#else
#include <fstream>
#include <sstream>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <set>
#include <string>
#include <system_error>

namespace running_check {

using command_io::error_exit;
using command_io::progress;

namespace {

[[noreturn]] void process_check_failed(int error) {
  error_exit("PROCESS_CHECK_FAILED",
             fmt::format("Failed to check if Rekordbox is running: {}", std::generic_category().message(error)),
             exit_status::k_process_check);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }
  int get() const noexcept { return fd_; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class SpawnFileActions {
 public:
  SpawnFileActions() {
    if (const int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0) process_check_failed(rc);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

struct PgrepRun {
  bool exited_zero;
  std::string output;
};

// pgrep's standard output is captured for its PIDs; its standard input and
// error are /dev/null, so nothing of it reaches the tool's own streams.
PgrepRun run_pgrep() {
  std::array<int, 2> pipe_ends{};
#ifdef __APPLE__
  if (::pipe(pipe_ends.data()) != 0) process_check_failed(errno);
  ::fcntl(pipe_ends[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(pipe_ends[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(pipe_ends.data(), O_CLOEXEC) != 0) process_check_failed(errno);
#endif
  FileDescriptor read_end(pipe_ends[0]);
  FileDescriptor write_end(pipe_ends[1]);

  pid_t child = 0;
  {
    SpawnFileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::array<std::string, 3> words = {"pgrep", "-i", std::string(k_process_pattern)};
    std::array<char*, 4> argv = {words[0].data(), words[1].data(), words[2].data(), nullptr};
    const int rc = ::posix_spawnp(&child, "pgrep", actions.get(), nullptr, argv.data(), environ);
    if (rc != 0) process_check_failed(rc);
  }
  write_end.reset();

  PgrepRun run{false, {}};
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buffer.data(), buffer.size());
    if (n > 0) {
      run.output.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) process_check_failed(errno);
  }
  run.exited_zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

#ifdef __APPLE__
// The kernel's entry of a process, or nothing once it has gone.
std::optional<struct kinfo_proc> process_entry(pid_t pid) {
  struct kinfo_proc info {};
  std::size_t size = sizeof info;
  std::array<int, 4> mib = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  if (::sysctl(mib.data(), static_cast<u_int>(mib.size()), &info, &size, nullptr, 0) != 0 || size == 0) {
    return std::nullopt;
  }
  return info;
}
#endif

std::optional<pid_t> parent_of(pid_t pid) {
#ifdef __APPLE__
  const auto entry = process_entry(pid);
  if (!entry) return std::nullopt;
  return entry->kp_eproc.e_ppid;
#else
  // /proc/<pid>/stat: "pid (comm) state ppid ..."; comm may hold blanks and
  // parentheses, so the fields are taken after the last ')'.
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::ostringstream contents;
  contents << file.rdbuf();
  const std::string text = contents.str();
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return std::nullopt;
  const std::size_t ppid_start = close + 4;  // past ") S "
  pid_t parent = 0;
  const auto result = std::from_chars(text.data() + ppid_start, text.data() + text.size(), parent);
  if (result.ec != std::errc{}) return std::nullopt;
  return parent;
#endif
}

// This process and every process it descends from.
std::set<pid_t> own_ancestry() {
  std::set<pid_t> ancestry;
  for (pid_t pid = ::getpid(); pid > 0 && ancestry.insert(pid).second;) {
    const std::optional<pid_t> parent = parent_of(pid);
    if (!parent) break;
    pid = *parent;
  }
  return ancestry;
}

// What the last running check found, for the refusal's progress line.
std::optional<pid_t>& last_found() {
  static std::optional<pid_t> found;
  return found;
}

// The process's name as the system keeps it, or nothing once it has gone.
std::optional<std::string> name_of(pid_t pid) {
#ifdef __APPLE__
  const auto entry = process_entry(pid);
  if (!entry) return std::nullopt;
  return std::string(entry->kp_proc.p_comm);
#else
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(file, name)) return std::nullopt;
  return name;
#endif
}

}  // namespace

bool is_rekordbox_running() {
  const PgrepRun run = run_pgrep();
  if (!run.exited_zero) return false;
  // pgrep on Linux does not leave out the caller's ancestors (macOS's does);
  // the tool must never count itself or whatever started it.
  const std::set<pid_t> ancestry = own_ancestry();
  const std::string_view output = run.output;
  std::size_t pos = 0;
  while (pos < output.size()) {
    const std::size_t end = std::min(output.find_first_of(" \t\n", pos), output.size());
    pid_t pid = 0;
    const auto result = std::from_chars(output.data() + pos, output.data() + end, pid);
    if (end > pos && result.ec == std::errc{} && result.ptr == output.data() + end && !ancestry.contains(pid)) {
      last_found() = pid;
      return true;
    }
    pos = end + 1;
  }
  return false;
}

void rekordbox_running_exit(std::string_view message) {
  // The error object stays as it is; what was found goes before it.
  if (const std::optional<pid_t> pid = last_found()) {
    const std::optional<std::string> name = name_of(*pid);
    progress(name ? fmt::format("  Found: {} (pid {})", *name, *pid)
                  : fmt::format("  Found: a process that has ended since (pid {})", *pid));
  }
  error_exit("REKORDBOX_RUNNING", message, exit_status::k_general);
}

}  // namespace running_check
