/*
 * Builds the names and times that backups carry, reads backup directories and their sidecars, and
 * clears what interrupted runs left behind. Two name tests steer it: a loose one that takes the
 * backup prefix without a side-file suffix, and a strict one that also demands the stamp and an
 * optional number. No state is kept between calls, so a result describes the directory only as it
 * was when read. Walks given an error_code end quietly at the first error and use what they have
 * found, while the listing throws.
 */
#include "backup_directory.h"

#include "command_io.h"
#include "dblib/rekordbox/library_locks.h"
#include "durable_files.h"
#include "library_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

namespace rekordbox_backup {
namespace {

namespace fs = std::filesystem;
using library_files::join;

// Backups and nothing else: neither their sidecars nor the files SQLite keeps
// beside a database while it is open, which a check that was cut short can
// leave behind.
bool is_backup_name(const std::string& name) {
  if (!name.starts_with(k_backup_prefix)) return false;
  for (const std::string_view suffix : {".json", "-wal", "-shm", "-journal"}) {
    if (name.ends_with(suffix)) return false;
  }
  return true;
}

// The empty text needs its own test, since all_of holds for an empty range.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Names within one directory differ, so two of its candidates never tie. With equal times
// "..._101500_02" comes before "..._101500", because the longer of two names with the same start
// compares greater.
bool newer(const Candidate& a, const Candidate& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
  if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
  // Equal times: the later name (a later copy) first.
  return a.name > b.name;
}

}  // namespace

std::string partial_name(const std::string& final_path) {
  return library_files::join(library_files::parent_dir(final_path),
                             std::string(durable_files::k_partial_prefix) + fs::path(final_path).filename().string());
}

std::string sidecar_path(const std::string& backup_path) { return backup_path + ".json"; }

std::string local_iso_time(const std::timespec& time) {
  std::time_t seconds = time.tv_sec;
  long nanos = time.tv_nsec;
  long micros = nanos / 1000;
  const long rest = nanos % 1000;
  // 1500 ns gives micros 1 and rest 500; 1 is odd, so it becomes 2. 2500 ns stays at 2.
  if (rest > 500 || (rest == 500 && micros % 2 == 1)) ++micros;
  // 999999600 ns rounds up to 1000000 micros, which six digits cannot hold. The carry comes before
  // localtime_r so that minute, hour and day roll over with it.
  if (micros == 1000000) {
    micros = 0;
    ++seconds;
  }
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  std::string text = buffer;
  if (micros != 0) text += fmt::format(".{:06d}", micros);
  return text;
}

std::string now_iso() {
  std::timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return local_iso_time(now);
}

std::string now_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  // The width is fixed at 15 characters: is_backup_name_of_ours checks for it, and
  // newest_backup_taken relies on it to compare stamps as text.
  std::strftime(buffer, sizeof buffer, "%Y%m%d_%H%M%S", &local);
  return buffer;
}

std::string day_key(const std::timespec& time) {
  std::tm local{};
  localtime_r(&time.tv_sec, &local);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y%m%d", &local);
  return buffer;
}

// 0.125 is an exact tie and gives 0.12; 2.675 is stored slightly below its decimal value and gives
// 2.67.
double round_to_hundredths(double value) { return std::stod(fmt::format("{:.2f}", value)); }

bool is_backup_name_of_ours(std::string_view name) {
  if (!name.starts_with(k_backup_prefix)) return false;
  name.remove_prefix(k_backup_prefix.size());
  // The length test must come first: it keeps name[8] and both substr calls in range. Only digits
  // are checked, not the calendar, so "99999999_999999" passes.
  if (name.size() < 15 || !all_digits(name.substr(0, 8)) || name[8] != '_' || !all_digits(name.substr(9, 6))) {
    return false;
  }
  const std::string_view number = name.substr(15);
  // The length counts the underscore, so 3 to 7 characters mean two to six digits: "_02" passes,
  // "_2" does not.
  return number.empty() || (number.size() >= 3 && number.size() <= 7 && number[0] == '_' && all_digits(number.substr(1)));
}

int last_number_used(const std::string& dir, const std::string& first) {
  int last = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // With the suffix cut off, a sidecar whose backup is gone still marks its number as used.
    if (name.ends_with(".json")) name.resize(name.size() - 5);
    if (!name.starts_with(first)) continue;
    const std::string rest = name.substr(first.size());
    if (rest.empty()) {
      last = std::max(last, 1);
    } else if (rest.size() >= 3 && rest.size() <= 7 && rest[0] == '_' && all_digits(std::string_view(rest).substr(1))) {
      // Six digits at most, so stoi cannot overflow an int.
      last = std::max(last, std::stoi(rest.substr(1)));
    }
  }
  return last;
}

std::optional<std::string> newest_backup_taken(const std::string& dir) {
  std::optional<std::pair<std::string, int>> newest;  // stamp, number
  std::optional<std::string> path;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_backup_name_of_ours(name) || !library_files::is_regular_file_itself(join(dir, name))) continue;
    const std::string_view rest = std::string_view(name).substr(k_backup_prefix.size());
    const std::string_view number = rest.substr(15);
    // The strict name test above guarantees the 15 characters cut here. The number is compared as
    // an int, so "_100" beats "_99", which text order would reverse; a name without a number
    // counts as 1.
    std::pair<std::string, int> key{std::string(rest.substr(0, 15)), number.empty() ? 1 : std::stoi(std::string(number.substr(1)))};
    if (!newest || key > *newest) {
      newest = std::move(key);
      path = join(dir, name);
    }
  }
  return path;
}

std::optional<std::string> read_sidecar(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st {};
  // Type and size are taken from the open descriptor, so they belong to the file that is read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= k_max_sidecar_bytes) {
    // Set before the first read, so an empty file gives an empty text rather than nothing.
    text.emplace();
    text->reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) break;
      // A file that grew past the bound while it was read is not read either.
      if (n < 0 || text->size() + static_cast<std::size_t>(n) > k_max_sidecar_bytes) {
        // Drops the part already read, so a caller never gets a truncated text, and leaves the
        // loop so that the descriptor is still closed.
        text.reset();
        break;
      }
      text->append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

std::vector<Candidate> backups_newest_first(const std::string& dir, Vanished vanished, BackupNames which) {
  const bool skip_vanished = vanished == Vanished::left_out;
  const bool ours_only = which == BackupNames::ours_only;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (is_backup_name(name) && (!ours_only || is_backup_name_of_ours(name))) names.push_back(std::move(name));
  }
  if (skip_vanished) command_io::stop_point("listing");
  std::vector<Candidate> found;
  for (const std::string& name : names) {
    const std::string path = join(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      // Only a missing file may be passed over; any other lstat error is thrown for a listing too.
      if (skip_vanished && errno == ENOENT) continue;
      durable_files::throw_errno(path);
    }
    if (!S_ISREG(st.st_mode)) continue;
    found.push_back({name, path, durable_files::modified_time(st), st.st_size});
  }
  std::stable_sort(found.begin(), found.end(), newer);
  return found;
}

std::string pre_restore_path(const std::string& db_path) {
  fs::path path(db_path);
  // "master.db" becomes "master.db.pre-restore"; a name without a suffix, such as "library",
  // becomes "library.db.pre-restore".
  path.replace_extension(".db.pre-restore");
  return path.string();
}

void remove_lone_sidecars(const std::string& dir) {
  std::vector<std::string> lone;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".json")) continue;
    const std::string backup = name.substr(0, name.size() - 5);
    if (is_backup_name_of_ours(backup) && !library_files::name_taken(join(dir, backup))) lone.push_back(name);
  }
  // Removed only after the walk, since it is unspecified whether a directory iterator notices
  // changes made while it runs.
  for (const std::string& name : lone) durable_files::remove_quietly(join(dir, name));
}

void remove_backup_side_files(const std::string& dir) {
  std::vector<std::string> left;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool shm = name.ends_with("-shm");
    if (!shm && !name.ends_with("-wal")) continue;
    // Both suffixes are four characters long, so one cut serves for either.
    const std::string backup = name.substr(0, name.size() - 4);
    if (!is_backup_name(backup) || !library_files::is_regular_file_itself(join(dir, backup))) continue;
    // A -wal with frames in it is someone's write to the backup, not a
    // reader's leftover: it stays.
    std::error_code size_error;
    // On an error file_size returns the largest value, so a -wal whose size cannot be read counts
    // as not empty.
    if (!shm && fs::file_size(it->path(), size_error) != 0) continue;
    if (!library_files::is_regular_file_itself(it->path().string())) continue;
    left.push_back(backup);
  }
  // A backup with both side files was added twice; sorting brings equal names together for unique,
  // so each is checked for other users once.
  std::sort(left.begin(), left.end());
  left.erase(std::unique(left.begin(), left.end()), left.end());
  for (const std::string& backup : left) {
    const std::string path = join(dir, backup);
    if (dblib::open_in_another_process(path)) continue;
    for (const char* side : {"-wal", "-shm"}) {
      const std::string file = path + side;
      std::error_code size_error;
      // The size is tested again because a backup listed for its -shm alone may have a -wal with
      // frames, or one may have grown since the walk. That -wal stays while the -shm goes, which
      // SQLite can rebuild from the WAL.
      if (std::string_view(side) == "-wal" && fs::file_size(file, size_error) != 0 && !size_error) continue;
      durable_files::remove_quietly(file);
    }
  }
}

void remove_safety_copy(const std::string& safety) {
  durable_files::remove_quietly(safety);
  for (const char* side : k_side_files) durable_files::remove_quietly(safety + side);
}

void remove_restore_leftovers(const std::string& live) {
  // The path is derived from the library's own name, as SafetyCopy derives it, so a copy left by a
  // killed process is found without any record of it.
  remove_safety_copy(pre_restore_path(live));
  durable_files::remove_partial_files(library_files::parent_dir(live), fs::path(live).filename().string());
}

}  // namespace rekordbox_backup
