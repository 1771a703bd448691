/*
 * Starts a child on three pipes, feeds its input and collects both outputs in one poll loop, then
 * reaps it and records how it ended. Serving the pipes together matters: a child blocked on a full
 * output pipe would stop reading its input. The loop runs until both outputs are closed or the
 * time is up, and only then is the child waited for. Environment holds the variables by name and
 * flattens them into NAME=value strings.
 */
#include "support/run_process.h"

#include "support/output_log.h"
#include "support/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>

namespace test_support {

std::filesystem::path tool_binary() { return RBCLI_BINARY; }

Environment Environment::clean() {
  Environment environment;
  const char* path = std::getenv("PATH");
  environment.set("PATH", path != nullptr ? path : "/usr/bin:/bin");
  if (const char* home = std::getenv("HOME")) environment.set("HOME", home);
  environment.set("LC_ALL", "C.UTF-8");
  // The suites that run a second time with every shortcut off hand the
  // switch on to the binary they run.
  if (const char* shortcuts = std::getenv("REKORDBOX_CLI_SHORTCUTS")) {
    environment.set("REKORDBOX_CLI_SHORTCUTS", shortcuts);
  }
  return environment;
}

Environment& Environment::set(const std::string& name, const std::string& value) {
  variables_[name] = value;
  return *this;
}

Environment& Environment::unset(const std::string& name) {
  variables_.erase(name);
  return *this;
}

std::optional<std::string> Environment::get(const std::string& name) const {
  const auto found = variables_.find(name);
  if (found == variables_.end()) return std::nullopt;
  return found->second;
}

Environment& Environment::prepend_path(const std::filesystem::path& directory) {
  const std::optional<std::string> current = get("PATH");
  // With PATH unset or empty the directory stands alone, since a trailing colon would add an empty
  // entry, which means the current directory.
  return set("PATH", current && !current->empty() ? directory.string() + ":" + *current : directory.string());
}

std::vector<std::string> Environment::entries() const {
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables_) entries.push_back(name + "=" + value);
  return entries;
}

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view directory = rest.substr(0, colon);
    // For "/a::/b" the rounds give "/a", an empty entry that is skipped, and "/b". Without a colon
    // left, substr took the whole remainder and the empty view ends the loop.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (directory.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::path(directory) / name;
    // access also grants X_OK on folders that can be searched, so the candidate must be a regular
    // file too.
    if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

void PrintTo(const ProcessResult& result, std::ostream* os) {
  *os << "{exit_status=" << result.exit_status << ", signal=" << result.signal
      << ", timed_out=" << result.timed_out << ", peak_rss_kib=" << result.peak_rss_kib << ", out=\"" << result.out
      << "\", err=\"" << result.err << "\"}";
}

namespace {

// Owns both ends of a pipe. An end is -1 once closed, so closing it again does nothing; copying is
// barred because two owners would close the same descriptor.
class Pipe {
 public:
  Pipe() : ends_(make_pipe()) {}
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_read();
    close_write();
  }
  int read_end() const { return ends_[0]; }
  int write_end() const { return ends_[1]; }
  void close_read() { close_end(0); }
  void close_write() { close_end(1); }

 private:
  void close_end(std::size_t i) {
    if (ends_[i] >= 0) ::close(ends_[i]);
    ends_[i] = -1;
  }
  std::array<int, 2> ends_{-1, -1};
};

}  // namespace

ProcessResult run_process(const Invocation& invocation) {
  // A child that exits without reading all of its input must not kill the
  // test with SIGPIPE; the child gets the default disposition back.
  static const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;

  Pipe input;
  Pipe output;
  Pipe error;
  const pid_t child = spawn(invocation, {input.read_end(), output.write_end(), error.write_end()});
  // The parent drops its copies of the child's ends. Were a write end kept open here, its output
  // would never reach end of file and the loop would run until the timeout.
  input.close_read();
  output.close_write();
  error.close_write();

  ProcessResult result;
  ::fcntl(input.write_end(), F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  if (invocation.input.empty()) input.close_write();
  const auto deadline = std::chrono::steady_clock::now() + invocation.timeout;

  while (output.read_end() >= 0 || error.read_end() >= 0) {
    // The slots are fixed: a closed end is -1, which poll skips and reports with revents 0.
    std::array<pollfd, 3> fds{};
    fds[0] = {output.read_end(), POLLIN, 0};
    fds[1] = {error.read_end(), POLLIN, 0};
    fds[2] = {input.write_end(), POLLOUT, 0};
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast rounds toward zero, so 0.4 ms left counts as time up. A poll that runs out of time
    // comes back here too.
    if (remaining.count() <= 0) {
      ::kill(child, SIGKILL);
      // Output gathered so far is kept, and the killed child is still reaped below.
      result.timed_out = true;
      break;
    }
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(remaining.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    // Errors count as events as well: once the child has closed its input, the write fails with
    // EPIPE and the end is closed.
    if (fds[2].revents != 0) {
      // The end is non-blocking, so a large input goes in pieces: write takes what fits and
      // `written` marks where the next round resumes.
      const ssize_t n = ::write(input.write_end(), invocation.input.data() + written, invocation.input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == invocation.input.size()) input.close_write();
    }
    const auto drain = [](pollfd& fd, Pipe& pipe, std::string& into) {
      // A hang-up also leads to a read. Bytes still in the pipe come out first, up to 65536 a
      // round, and read returns 0 only after them.
      if (fd.revents == 0) return;
      std::array<char, 65536> buffer{};
      const ssize_t n = ::read(pipe.read_end(), buffer.data(), buffer.size());
      if (n > 0) {
        into.append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipe.close_read();
      }
    };
    drain(fds[0], output, result.out);
    drain(fds[1], error, result.err);
  }
  // Done before the wait, as a child still reading its input could otherwise wait for more while
  // this process waits for it.
  input.close_write();

  int status = 0;
  rusage usage{};
  while (::wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "wait4");
  }
#ifdef __APPLE__
  result.peak_rss_kib = usage.ru_maxrss / 1024;  // bytes there
#else
  result.peak_rss_kib = usage.ru_maxrss;
#endif
  record_ending(status, result);
  log_outputs(describe_for_log(invocation), result);
  return result;
}

}  // namespace test_support
