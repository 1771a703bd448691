#include "rekordbox_common.h"

#include <filesystem>

#include "dblib/library_key.h"
#include "dblib/worker_pool.h"
#include "exit_status.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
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
#include <csignal>
#include <ctime>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <set>
#include <stdexcept>
#include <system_error>

namespace rekordbox_common {

// ---------------------------------------------------------------------------
// Response channel

void error_exit(std::string_view error_code, std::string_view message, int exit_code) {
  Json object = Json::object();
  object["error"] = std::string(error_code);
  object["message"] = std::string(message);
  std::cout.flush();
  std::cerr << json_text::dump_compact(object) + "\n" << std::flush;
  throw OrderlyExit{exit_code};
}

void exit_success() {
  std::cout.flush();
  throw OrderlyExit{exit_status::k_success};
}

void success_response(const Json& data) {
  if (!data.is_object()) throw std::invalid_argument("success_response needs a JSON object");
  Json result = Json::object();
  result["success"] = true;
  for (auto member = data.cbegin(); member != data.cend(); ++member) {
    result[member.key()] = member.value();
  }
  std::cout << json_text::dump_indented(result) + "\n" << std::flush;
}

void success_response_with_array(
    const Json& data, const Json::json_pointer& where, std::size_t count,
    const std::function<void(std::size_t, std::string&, std::string_view)>& element) {
  if (!data.is_object()) throw std::invalid_argument("success_response needs a JSON object");
  Json result = Json::object();
  result["success"] = true;
  for (auto member = data.cbegin(); member != data.cend(); ++member) {
    result[member.key()] = member.value();
  }
  // The array's place is marked by a text that occurs nowhere else in the
  // answer (the answer repeats what the input sent, which could hold any
  // text).
  std::string text;
  std::string quoted;
  std::size_t at = 0;
  for (int attempt = 0;; ++attempt) {
    const std::string marker = fmt::format("\x01array {}", attempt);
    result.at(where) = marker;
    quoted.clear();
    json_text::append_quoted(quoted, marker);
    text = json_text::dump_indented(result) + "\n";
    at = text.find(": " + quoted);
    if (at != std::string::npos && text.find(quoted, at + 2 + quoted.size()) == std::string::npos &&
        text.rfind(quoted, at) == std::string::npos) {
      break;
    }
  }
  // The member's key starts its line: its indentation is that of the
  // array's closing bracket, and the elements go one level deeper.
  const std::size_t line = text.rfind('\n', at) + 1;
  const std::string pad(text.find_first_not_of(' ', line) - line, ' ');
  const std::string element_pad = pad + "  ";

  constexpr std::size_t k_chunk = 1 << 20;
  std::string out = text.substr(0, at + 2);
  if (count == 0) {
    out += "[]";
  } else {
    out += '[';
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += ',';
      out += '\n';
      out += element_pad;
      element(i, out, element_pad);
      if (out.size() >= k_chunk) {
        std::cout << out;
        out.clear();
      }
    }
    out += '\n';
    out += pad;
    out += ']';
  }
  out.append(text, at + 2 + quoted.size());
  std::cout << out << std::flush;
}

void progress(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::cerr << text << std::flush;
}

namespace {
std::vector<std::string>& stored_arguments() {
  static std::vector<std::string> arguments;
  return arguments;
}
}  // namespace

void set_program_arguments(std::vector<std::string> arguments) { stored_arguments() = std::move(arguments); }

const std::vector<std::string>& program_arguments() { return stored_arguments(); }

// ---------------------------------------------------------------------------
// Locator

namespace {

constexpr std::array<std::string_view, 2> k_default_locations = {
    "Library/Pioneer/rekordbox/master.db",
    "Library/Application Support/Pioneer/rekordbox/master.db",
};

// Any kind of entry counts; a dangling symbolic link does not.
bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::string normalise_path(std::string_view path) {
  std::string result;
  if (!path.empty() && path.front() == '/') result = "/";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!result.empty() && result.back() != '/') result += '/';
      result += part;
    }
    start = end + 1;
  }
  return result.empty() ? "." : result;
}

std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME")) return std::string(home);

  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr) return std::nullopt;
    return std::string(entry.pw_dir);
  }
}

std::optional<std::string> find_rekordbox_db() {
  if (const char* override_path = std::getenv("REKORDBOX_DB_PATH")) {
    std::string candidate = normalise_path(override_path);
    if (exists(candidate)) return candidate;
  }
  const std::optional<std::string> home = home_folder();
  if (!home) return std::nullopt;
  for (const std::string_view location : k_default_locations) {
    std::string candidate = normalise_path(*home + "/" + std::string(location));
    if (exists(candidate)) return candidate;
  }
  return std::nullopt;
}

ReadFailures read_library_concurrently(dblib::Rekordbox6Database& db,
                                       const std::function<void(dblib::Rekordbox6Database&)>& read_tracks,
                                       const std::function<void(dblib::Rekordbox6Database&)>& read_tags,
                                       const std::function<void(dblib::Rekordbox6Database&)>& read_associations) {
  ReadFailures failures;
  dblib::run_concurrently({
      [&] {
        try {
          read_tracks(db);
        } catch (...) {
          failures.tracks = std::current_exception();
        }
      },
      [&] {
        std::optional<dblib::Rekordbox6Database> reader;
        try {
          reader.emplace(db.path(), dblib::Rekordbox6Database::OpenOptions{.read_only = true});
          read_tags(*reader);
        } catch (...) {
          failures.tags = std::current_exception();
          return;
        }
        try {
          read_associations(*reader);
        } catch (...) {
          failures.associations = std::current_exception();
        }
      },
  });
  return failures;
}

KeyAhead::KeyAhead() {
  try {
    thread_ = std::thread([] {
      try {
        if (const std::optional<std::string> path = find_rekordbox_db()) dblib::derive_key_ahead(*path);
      } catch (...) {
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: the open derives the key itself.
  }
}

KeyAhead::~KeyAhead() {
  if (thread_.joinable()) thread_.join();
}

// ---------------------------------------------------------------------------
// Running check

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

std::optional<pid_t> parent_of(pid_t pid) {
#ifdef __APPLE__
  struct kinfo_proc info {};
  std::size_t size = sizeof info;
  std::array<int, 4> mib = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  if (::sysctl(mib.data(), static_cast<u_int>(mib.size()), &info, &size, nullptr, 0) != 0 || size == 0) {
    return std::nullopt;
  }
  return info.kp_eproc.e_ppid;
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
      return true;
    }
    pos = end + 1;
  }
  return false;
}

std::string check_rekordbox_access() {
  if (is_rekordbox_running()) {
    error_exit("REKORDBOX_RUNNING", "Rekordbox is currently running. Please close it before accessing the database.",
               exit_status::k_general);
  }
  std::optional<std::string> path = find_rekordbox_db();
  if (!path) {
    error_exit("DB_NOT_FOUND",
               "Could not locate Rekordbox database. Expected at ~/Library/Pioneer/rekordbox/master.db",
               exit_status::k_db_not_found);
  }
  return std::move(*path);
}

void stop_point(std::string_view point) {
  const char* wanted = std::getenv("REKORDBOX_CLI_STOP_AT");
  if (wanted == nullptr || point != wanted) return;
  std::cout.flush();
  std::cerr.flush();
  ::raise(SIGSTOP);
}

namespace {

// What tells one file at a path from another that took its place, or from
// itself after a write.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::timespec modified{};

  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
#ifdef __APPLE__
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtimespec};
#else
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
#endif
}

[[noreturn]] void not_the_checked_file(const std::string& path) {
  error_exit("DATABASE_ERROR",
             "Failed to open Rekordbox database: " + path +
                 " is no longer the file that was checked and backed up (it was replaced, removed or changed "
                 "meanwhile); nothing was written",
             exit_status::k_database_error);
}

}  // namespace

GateResult get_rekordbox_db(const Json& read_only, rekordbox_backup::TrackObserver* tracks) {
  const std::string path = check_rekordbox_access();
  rekordbox_backup::RekordboxBackupManager manager(path);
  manager.observe_live_tracks(tracks);

  const auto integrity = manager.verify_db_integrity();
  if (!integrity.valid) {
    // A library that cannot even be opened (a folder this user cannot write,
    // say) is not a damaged one.
    if (integrity.not_opened) {
      error_exit("DATABASE_ERROR", "Failed to open Rekordbox database: " + integrity.message.value_or(""),
                 exit_status::k_database_error);
    }
    error_exit("DATABASE_CORRUPTED", "Rekordbox database is corrupted: " + integrity.message.value_or(""),
               exit_status::k_database_corrupted);
  }
  // Taken after the check, which may have rolled back a crashed writer's
  // journal; nothing of ours changes the file from here to the open.
  const std::optional<FileIdentity> checked = identity_of(path);

  const bool write = !json_text::truth_value(read_only);
  if (write) {
    // Found now, a write that cannot succeed leaves no backup behind and
    // runs no retention pass for nothing.
    if (const std::optional<std::string> why = manager.write_obstacle()) {
      error_exit("DATABASE_ERROR", "Failed to open Rekordbox database: " + *why, exit_status::k_database_error);
    }
    progress("Creating database backup...");
    Json metadata = Json::object();
    metadata["operation"] = "pre-write";
    metadata["script"] = program_arguments().empty() ? std::string() : program_arguments().front();
    const auto backup = manager.create_backup(metadata);
    if (!backup.success) {
      error_exit("BACKUP_FAILED", "Failed to create backup: " + backup.message.value_or(""),
                 exit_status::k_backup_failed);
    }
    progress("✓ Backup created: " + std::filesystem::path(*backup.path).filename().string());
  }
  manager.observe_live_tracks(nullptr);
  stop_point("gate");

  // The running check keeps rekordbox away, not a user or a sync client that
  // swaps the file: a write must go into the file that the check and the
  // backup saw, or nowhere. Compared before the open, so that a replaced file
  // is never opened for writing, and after it, for a swap in between.
  if (!checked || identity_of(path) != checked) not_the_checked_file(path);
  try {
    dblib::Rekordbox6Database db(path, {.read_only = !write, .tidy_wal_files = !write});
    if (identity_of(path) != checked) {
      // Closing the last connection would checkpoint a WAL into a file that
      // no backup covers; the handle is left open until the process ends, as
      // after a crash, which SQLite recovers from.
      [[maybe_unused]] static dblib::Rekordbox6Database* abandoned = nullptr;
      abandoned = new dblib::Rekordbox6Database(std::move(db));
      not_the_checked_file(path);
    }
    stop_point("opened");
    return GateResult{std::move(db), std::move(manager)};
  } catch (const std::exception& e) {
    error_exit("DATABASE_ERROR", std::string("Failed to open Rekordbox database: ") + e.what(),
               exit_status::k_database_error);
  }
}

}  // namespace rekordbox_common
