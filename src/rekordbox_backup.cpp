#include "rekordbox_backup.h"

#include "dblib/connection.h"
#include "dblib/crash_hook.h"
#include "dblib/library_locks.h"
#include "dblib/page_check.h"
#include "dblib/preopen_checks.h"
#include "dblib/rekordbox6_database.h"
#include "dblib/worker_pool.h"
#include "exit_status.h"
#include "rekordbox_common.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <system_error>

namespace rekordbox_backup {
namespace {

namespace fs = std::filesystem;

// Files of ours that only exist while an operation runs. They never begin
// with the backup prefix, so that no listing takes them for backups, and they
// never look like rekordbox's own rolling copies (master.backup*.db).
constexpr std::string_view k_partial_prefix = ".partial-";

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

struct stat stat_or_throw(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_errno(path);
  return st;
}

#ifdef __APPLE__
std::timespec modified_time(const struct stat& st) { return st.st_mtimespec; }
std::timespec accessed_time(const struct stat& st) { return st.st_atimespec; }
std::timespec changed_time(const struct stat& st) { return st.st_ctimespec; }
#else
std::timespec modified_time(const struct stat& st) { return st.st_mtim; }
std::timespec accessed_time(const struct stat& st) { return st.st_atim; }
std::timespec changed_time(const struct stat& st) { return st.st_ctim; }
#endif

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A regular file itself, not a link to one.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Device, inode, size, modification and change times of the database and
// of its -wal and -journal files (the -shm changes on every read and tells
// nothing); equal texts mean that nobody has written to them in between.
std::string files_state(const std::string& db_path) {
  std::string state;
  for (const char* suffix : {"", "-wal", "-journal"}) {
    struct stat st {};
    if (::stat((db_path + suffix).c_str(), &st) != 0) {
      state += "-;";
      continue;
    }
    const std::timespec modified = modified_time(st);
    const std::timespec changed = changed_time(st);
    state += fmt::format("{}:{}:{}:{}.{}:{}.{};", st.st_dev, st.st_ino, st.st_size, modified.tv_sec,
                         modified.tv_nsec, changed.tv_sec, changed.tv_nsec);
  }
  return state;
}

// Every change to a file below goes through dblib::count_file_change() first:
// the crash hook of the tests (REKORDBOX_CLI_CRASH_AT, off by default) counts
// these with the codec's own writes and can stop the process before any one.

void fsync_uncounted(const std::string& path, bool directory) {
  const int fd = ::open(path.c_str(), directory ? O_RDONLY | O_DIRECTORY : O_RDONLY);
  if (fd < 0) throw_errno(path);
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) {
    errno = saved;
    throw_errno(path);
  }
}

void fsync_path(const std::string& path, bool directory) {
  dblib::count_file_change();
  fsync_uncounted(path, directory);
}

// fsync of a file on another thread, so that the caller can read the file
// meanwhile. Counted as a change when it starts, like fsync_path; wait()
// ends it and throws what it met. Never outlives the object.
class SyncInBackground {
 public:
  explicit SyncInBackground(std::string path) : path_(std::move(path)) {
    dblib::count_file_change();
    done_ = std::async(std::launch::async, [this] { fsync_uncounted(path_, false); });
  }
  SyncInBackground(const SyncInBackground&) = delete;
  SyncInBackground& operator=(const SyncInBackground&) = delete;
  ~SyncInBackground() {
    if (done_.valid()) done_.wait();
  }
  void wait() { done_.get(); }

 private:
  std::string path_;
  std::future<void> done_;
};

std::string parent_dir(const std::string& path) {
  std::string parent = fs::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The file that `path` names: the symbolic links of its last component
// followed, a relative target read against the link's folder. Links among
// the folders above need nothing: a rename within them reaches the same
// place. A link that leads nowhere, or round in a loop, gives `path` back.
std::string file_named_by(const std::string& path) {
  constexpr int k_max_links = 40;  // Linux's own limit when it resolves a path
  std::string current = path;
  for (int links = 0; links <= k_max_links; ++links) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) return path;
    if (!S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    const fs::path target = fs::read_symlink(current, ec);
    if (ec) return path;
    current = target.is_absolute() ? target.string() : join(parent_dir(current), target.string());
  }
  return path;
}

// Removes a file of ours. Whatever is not a regular file (a link, a folder,
// a FIFO) was never made by this tool, whatever its name, and stays.
void remove_quietly(const std::string& path) {
  if (!is_regular_file(path)) return;
  dblib::count_file_change();
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Removes the temporary files in `dir` whose names begin with the partial
// prefix and `stem`: what a run killed midway left unfinished. Nothing reads
// them, and left in place they would pile up (each backup's temporary name
// is new) or, beside a restore's temporary file, be taken for its WAL.
void remove_partial_files(const std::string& dir, const std::string& stem) {
  const std::string start = std::string(k_partial_prefix) + stem;
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(start)) found.push_back(std::move(name));
  }
  for (const std::string& name : found) remove_quietly(join(dir, name));
}

// Copies `from` to `to` (replaced if present) with `from`'s permission bits
// and access and modification times, and makes it durable. The bytes go
// through the platform's fastest copy (copy_file_range/sendfile on Linux,
// fcopyfile on macOS) by way of std::filesystem. sync false leaves the last
// step, making it durable, to the caller.
void copy_with_times(const std::string& from, const std::string& to, bool sync = true) {
  const struct stat source = stat_or_throw(from);
  dblib::count_file_change();
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  dblib::count_file_change();
  if (::chmod(to.c_str(), source.st_mode & 07777) != 0) throw_errno(to);
  const std::timespec times[2] = {accessed_time(source), modified_time(source)};
  dblib::count_file_change();
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) throw_errno(to);
  if (sync) fsync_path(to, false);
}

// Puts a completed temporary file in place of `to` in one step.
void rename_into_place(const std::string& from, const std::string& to) {
  dblib::count_file_change();
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(to);
  fsync_path(parent_dir(to), true);
}

void write_text_file(const std::string& path, const std::string& text) {
  const std::string temporary = join(parent_dir(path), std::string(k_partial_prefix) +
                                                           fs::path(path).filename().string());
  {
    dblib::count_file_change();
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + temporary);
  }
  try {
    fsync_path(temporary, false);
    rename_into_place(temporary, path);
  } catch (...) {
    remove_quietly(temporary);
    throw;
  }
}

// Python-style round(x, 2): the exact binary value rounded to two decimals,
// ties to even, which is what printf's %.2f does.
double round_to_hundredths(double value) {
  return std::stod(fmt::format("{:.2f}", value));
}

std::string now_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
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

std::string now_iso() {
  std::timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return local_iso_time(now);
}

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

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A name that create_backup gives: the prefix, the time stamp
// (YYYYmmdd_HHMMSS) and, for a later backup within the same second, "_"
// and its number, of two to six digits.
bool is_backup_name_of_ours(std::string_view name) {
  if (!name.starts_with(k_backup_prefix)) return false;
  name.remove_prefix(k_backup_prefix.size());
  if (name.size() < 15 || !all_digits(name.substr(0, 8)) || name[8] != '_' || !all_digits(name.substr(9, 6))) {
    return false;
  }
  const std::string_view number = name.substr(15);
  return number.empty() || (number.size() >= 3 && number.size() <= 7 && number[0] == '_' && all_digits(number.substr(1)));
}

// The highest number among the names already used for backups (or their
// sidecars) named `first`: 1 for `first` itself, n for `first` + "_nn"; 0
// when there is none.
int last_number_used(const std::string& dir, const std::string& first) {
  int last = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".json")) name.resize(name.size() - 5);
    if (!name.starts_with(first)) continue;
    const std::string rest = name.substr(first.size());
    if (rest.empty()) {
      last = std::max(last, 1);
    } else if (rest.size() >= 3 && rest.size() <= 7 && rest[0] == '_' &&
               std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      last = std::max(last, std::stoi(rest.substr(1)));
    }
  }
  return last;
}

// A sidecar's text; nothing when it is not a regular file of at most
// k_max_sidecar_bytes or cannot be read. A link is not followed (one to
// /dev/zero never ends), and the open does not wait (a FIFO's would, for a
// writer that never comes).
std::optional<std::string> read_sidecar(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= k_max_sidecar_bytes) {
    text.emplace();
    text->reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) break;
      // A file that grew past the bound while it was read is not read either.
      if (n < 0 || text->size() + static_cast<std::size_t>(n) > k_max_sidecar_bytes) {
        text.reset();
        break;
      }
      text->append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

struct Candidate {
  std::string name;
  std::string path;
  std::timespec modified;
  off_t size;
};

bool newer(const Candidate& a, const Candidate& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
  if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
  // Equal times: the later name (a later copy) first.
  return a.name > b.name;
}

// The backups in the directory, newest first: regular files only, never a
// link or a folder, and with `ours_only` only those named as create_backup
// names them. A backup that vanishes between the directory read and its stat
// is left out of a listing, which shows what is there (`skip_vanished`); for
// the retention pass it is an error, not a gap.
std::vector<Candidate> backups_newest_first(const std::string& dir, bool skip_vanished, bool ours_only) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (is_backup_name(name) && (!ours_only || is_backup_name_of_ours(name))) names.push_back(std::move(name));
  }
  if (skip_vanished) rekordbox_common::stop_point("listing");
  std::vector<Candidate> found;
  for (const std::string& name : names) {
    const std::string path = join(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (skip_vanished && errno == ENOENT) continue;
      throw_errno(path);
    }
    if (!S_ISREG(st.st_mode)) continue;
    found.push_back({name, path, modified_time(st), st.st_size});
  }
  std::stable_sort(found.begin(), found.end(), newer);
  return found;
}

// The path of the pre-restore copy: the last dot-suffix of the file name
// replaced by ".db.pre-restore".
std::string pre_restore_path(const std::string& db_path) {
  fs::path path(db_path);
  path.replace_extension(".db.pre-restore");
  return path.string();
}

std::string wal_of(const std::string& path) { return path + "-wal"; }

// Files beside a database that hold part of its state.
constexpr const char* k_side_files[] = {"-wal", "-journal"};
std::string shm_of(const std::string& path) { return path + "-shm"; }

bool has_wal_content(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(wal_of(path), ec);
  return !ec && size > 0;
}

// Makes `copy` (a byte copy of a live database) self-contained: the WAL
// copied beside it is checkpointed into it and removed. The copy is ours;
// the live files are only read.
void fold_wal_into_copy(const std::string& live, const std::string& copy) {
  if (!has_wal_content(live)) return;
  copy_with_times(wal_of(live), wal_of(copy));
  // The checkpoint writes both copies, which carry the live files'
  // permission bits: a library that its owner made read-only must be backed
  // up all the same. The caller gives the copy its bits back.
  for (const std::string& path : {copy, wal_of(copy)}) {
    const struct stat st = stat_or_throw(path);
    dblib::count_file_change();
    if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IRUSR | S_IWUSR) != 0) throw_errno(path);
  }
  {
    dblib::Connection connection(copy, dblib::OpenMode::read_write);
    connection.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    connection.close();  // the last connection removes the WAL and its index
  }
  remove_quietly(wal_of(copy));
  remove_quietly(shm_of(copy));
}

// Copies a database file and its committed WAL content from `from` to a
// temporary file beside `to` as one self-contained file with `from`'s
// permission bits and times; returns the temporary file's path. sync false
// leaves the last step, making the file durable, to the caller.
std::string copy_database_beside(const std::string& from, const std::string& to, std::vector<std::string>& created,
                                 bool sync = true) {
  const std::string temporary =
      join(parent_dir(to), std::string(k_partial_prefix) + fs::path(to).filename().string());
  created.push_back(temporary);
  created.push_back(wal_of(temporary));
  created.push_back(shm_of(temporary));
  const bool wal = has_wal_content(from);
  copy_with_times(from, temporary, sync || wal);
  if (wal) {
    fold_wal_into_copy(from, temporary);
    // The checkpoint changed the copy's time, and the fold its permission
    // bits; it carries the source's.
    const struct stat source = stat_or_throw(from);
    dblib::count_file_change();
    if (::chmod(temporary.c_str(), source.st_mode & 07777) != 0) throw_errno(temporary);
    const std::timespec times[2] = {accessed_time(source), modified_time(source)};
    dblib::count_file_change();
    if (::utimensat(AT_FDCWD, temporary.c_str(), times, 0) != 0) throw_errno(temporary);
    if (sync) fsync_path(temporary, false);
  }
  return temporary;
}

// The same, then renamed to `to`.
void copy_database(const std::string& from, const std::string& to, std::vector<std::string>& created) {
  const std::string temporary = copy_database_beside(from, to, created);
  created.push_back(to);
  rename_into_place(temporary, to);
}

// Folds the committed WAL content of a database into its file, so that its
// WAL can be removed without taking commits along. Best effort: a file that
// cannot be opened (a damaged library being restored over) keeps its WAL.
void checkpoint_quietly(const std::string& path) {
  if (!has_wal_content(path)) return;
  try {
    dblib::Connection connection(path, dblib::OpenMode::read_write);
    connection.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    connection.close();
  } catch (const std::exception&) {
  }
}

// Removes the sidecars in `dir` that are left without their backup: a run
// killed between writing a sidecar and naming its backup, or between
// deleting a backup and its sidecar. Only sidecars of names that
// create_backup gives, and only regular files.
void remove_lone_sidecars(const std::string& dir) {
  std::vector<std::string> lone;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".json")) continue;
    const std::string backup = name.substr(0, name.size() - 5);
    if (is_backup_name_of_ours(backup) && !exists(join(dir, backup))) lone.push_back(name);
  }
  for (const std::string& name : lone) remove_quietly(join(dir, name));
}

// Removes what a restore killed midway left beside the library `live`: its
// safety copy with the copy's WAL and journal, and its temporary files.
// Called only once the library has passed its check: the safety copy, which
// a restore keeps until the library is whole again, is then not needed.
void remove_restore_leftovers(const std::string& live) {
  const std::string safety = pre_restore_path(live);
  remove_quietly(safety);
  for (const char* side : k_side_files) remove_quietly(safety + side);
  remove_partial_files(parent_dir(live), fs::path(live).filename().string());
}

}  // namespace

std::string sidecar_path(const std::string& backup_path) { return backup_path + ".json"; }

std::string local_iso_time(const std::timespec& time) {
  std::time_t seconds = time.tv_sec;
  long nanos = time.tv_nsec;
  long micros = nanos / 1000;
  const long rest = nanos % 1000;
  if (rest > 500 || (rest == 500 && micros % 2 == 1)) ++micros;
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

RekordboxBackupManager::RekordboxBackupManager(std::string db_path, std::string backup_dir,
                                               int keep_recent, int keep_daily)
    : db_path_(std::move(db_path)),
      live_file_(file_named_by(db_path_)),
      backup_dir_(backup_dir.empty() ? join(parent_dir(db_path_), "backups") : std::move(backup_dir)),
      keep_recent_(keep_recent),
      keep_daily_(keep_daily) {
  if (::mkdir(backup_dir_.c_str(), 0777) != 0) {
    const int saved = errno;
    struct stat st {};
    if (saved != EEXIST || ::stat(backup_dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      throw fs::filesystem_error("cannot create the backup directory", backup_dir_,
                                 std::error_code(saved, std::generic_category()));
    }
  }
}

IntegrityResult RekordboxBackupManager::verify_db_integrity(const std::optional<std::string>& path) const {
  const std::string given = path.value_or(db_path_);
  const bool live = given == db_path_;
  // SQLite keeps a database's -wal and -journal beside the file that a link
  // names, and that is where they are looked for.
  const std::string target = live ? live_file_ : file_named_by(given);
  if (live) verified_live_.reset();
  const bool pages_proven =
      proven_copy_ && proven_copy_->first == target && proven_copy_->second == files_state(target);
  proven_copy_.reset();
  // SQLite's open of a FIFO would wait for a writer that never comes, and a
  // device may never end; only a regular file is a database here.
  if (struct stat st {}; ::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return {false, "Database verification failed: " + given + " is not a regular file", /*not_opened=*/true};
  }
  try {
    dblib::recover_hot_journal(target);
    const std::string before = live ? files_state(target) : std::string();
    dblib::check_wal_integrity(target);
    const auto tracks = [&] {
      dblib::Rekordbox6Database db(target, {.read_only = true, .tidy_wal_files = true});
      // Every content row is read (and every page under it authenticated),
      // in parts at the same time; none is kept here.
      TrackObserver* const observer = live ? observer_ : nullptr;
      const std::size_t parts = dblib::scan_parts();
      if (observer != nullptr) observer->start(parts);
      db.for_each_content_in_parts(parts, [&](std::size_t part, const dblib::ContentView& row) {
        if (observer != nullptr) observer->add(part, row);
      });
      db.close();
    };
    // Damage in a page that reading the tracks never touches (another
    // table, an index, the free list, a WAL frame) is found here, before
    // anything copies or writes it. It runs beside the read of the tracks,
    // on the cores that read leaves idle; when both fail, the read's
    // failure is the one reported.
    const auto pages = [&] {
      if (!pages_proven) dblib::authenticate_pages(target);
    };
    dblib::run_concurrently({tracks, pages});
    if (live && files_state(target) == before) verified_live_ = before;
    return {true, std::nullopt};
  } catch (const dblib::DbError& e) {
    const int primary = e.code() & 0xff;
    const bool not_opened = primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY || primary == SQLITE_PERM;
    return {false, std::string("Database verification failed: ") + e.what(), not_opened};
  } catch (const std::exception& e) {
    return {false, std::string("Database verification failed: ") + e.what()};
  }
}

bool RekordboxBackupManager::live_unchanged_since_check() const {
  if (!verified_live_) return false;
  // files_state: "<file>;<wal>;<journal>;", each "-" when missing, else
  // "device:inode:size:modified:changed".
  const auto fields = [](const std::string& state) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end = state.find(';'); end != std::string::npos; end = state.find(';', start)) {
      parts.push_back(state.substr(start, end - start));
      start = end + 1;
    }
    return parts;
  };
  const std::vector<std::string> then = fields(*verified_live_);
  const std::vector<std::string> now = fields(files_state(live_file_));
  if (then.size() != 3 || now.size() != 3 || then[0] != now[0] || then[2] != now[2]) return false;
  if (then[1] == now[1]) return true;
  // An empty WAL that was not there at the check: a connection opened
  // since (the gate's own) made it and nothing has been written to it.
  const std::size_t size_at = now[1].find(':', now[1].find(':') + 1);
  return then[1] == "-" && size_at != std::string::npos && now[1].compare(size_at, 3, ":0:") == 0;
}

Json RekordboxBackupManager::get_db_info(const std::optional<std::string>& path) const {
  const std::string target = path.value_or(db_path_);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return nullptr;
  Json info = Json::object();
  info["size_bytes"] = static_cast<std::int64_t>(st.st_size);
  info["size_mb"] = round_to_hundredths(static_cast<double>(st.st_size) / 1048576.0);
  info["modified"] = local_iso_time(modified_time(st));
  return info;
}

std::optional<std::string> RekordboxBackupManager::write_obstacle() const {
  // The kernel's own answer for this process's effective IDs, read-only
  // mounts and access lists included.
  const auto refusal = [](const std::string& path, int mode) -> std::optional<std::string> {
    if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0) return std::nullopt;
    return std::generic_category().message(errno);
  };
  if (const auto why = refusal(live_file_, W_OK)) return "cannot write " + live_file_ + ": " + *why;
  // A write in WAL mode uses the -wal and -shm that are there and creates
  // those that are not; one in rollback-journal mode creates a -journal.
  bool wal_files_there = true;
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = live_file_ + suffix;
    if (!exists(side)) {
      wal_files_there = false;
    } else if (const auto why = refusal(side, W_OK)) {
      return "cannot write " + side + ": " + *why;
    }
  }
  if (!wal_files_there) {
    const std::string folder = parent_dir(live_file_);
    if (const auto why = refusal(folder, W_OK | X_OK)) {
      return "cannot create the library's -wal, -shm or -journal file in " + folder + ": " + *why;
    }
  }
  return std::nullopt;
}

BackupResult RekordboxBackupManager::create_backup(const Json& metadata,
                                                   const std::vector<std::string>& also_keep) {
  // A library checked a moment ago and not changed since is not read again;
  // the copy is checked in full below either way.
  if (!verified_live_ || *verified_live_ != files_state(live_file_)) {
    const IntegrityResult source = verify_db_integrity();
    if (!source.valid) return {false, std::nullopt, "Source database is corrupted: " + *source.message};
  }

  // What a run killed midway left goes first, so that a sidecar without its
  // backup takes no part in the naming below.
  remove_partial_files(backup_dir_, std::string(k_backup_prefix));
  remove_lone_sidecars(backup_dir_);
  remove_restore_leftovers(live_file_);

  const std::string stamp = now_stamp();
  const std::string first = std::string(k_backup_prefix) + stamp;
  const auto name_for = [&](int n) { return n <= 1 ? first : first + fmt::format("_{:02d}", n); };
  // A later backup within the same second gets a suffix that sorts it after
  // every name already used for that second, also when the first of them has
  // been rotated away meanwhile; no existing backup is replaced.
  int n = last_number_used(backup_dir_, first) + 1;
  while (exists(join(backup_dir_, name_for(n))) || exists(sidecar_path(join(backup_dir_, name_for(n))))) ++n;
  const std::string backup_path = join(backup_dir_, name_for(n));

  std::vector<std::string> created;
  const auto clean_up = [&] {
    for (const auto& file : created) remove_quietly(file);
  };
  try {
    // The copy is checked and described under its temporary name and takes
    // the backup's name last: a process killed at any point leaves no file
    // named as a backup that is unchecked or has no sidecar (at worst a
    // sidecar alone, which nothing lists, and a temporary file that the next
    // backup removes).
    const std::string verified = verified_live_.value_or("");
    const bool byte_copy = !has_wal_content(live_file_);
    const std::string temporary = copy_database_beside(live_file_, backup_path, created, /*sync=*/false);
    // The copy holds the bytes of the live file as the check just proved
    // them when neither changed in between (no WAL was folded into it).
    if (byte_copy && !verified.empty() && files_state(live_file_) == verified &&
        fs::file_size(temporary) == fs::file_size(live_file_)) {
      proven_copy_.emplace(temporary, files_state(temporary));
    }
    // The copy is made durable while it is checked; both end before
    // anything else happens.
    SyncInBackground synced(temporary);
    const IntegrityResult copy = verify_db_integrity(temporary);
    synced.wait();
    if (!copy.valid) {
      clean_up();
      return {false, std::nullopt, "Backup verification failed: " + *copy.message};
    }

    Json sidecar = Json::object();
    sidecar["timestamp"] = stamp;
    sidecar["created_at"] = now_iso();
    sidecar["source_db"] = db_path_;
    sidecar["db_info"] = get_db_info(temporary);
    if (metadata.is_object()) {
      for (const auto& [key, value] : metadata.items()) sidecar[key] = value;
    }
    created.push_back(sidecar_path(backup_path));
    write_text_file(sidecar_path(backup_path), json_text::dump_indented(sidecar));
    created.push_back(backup_path);
    rename_into_place(temporary, backup_path);

    std::vector<std::string> keep = also_keep;
    keep.push_back(backup_path);
    _rotate_backups(keep);
  } catch (const std::exception& e) {
    clean_up();
    return {false, std::nullopt, std::string("Backup failed: ") + e.what()};
  }
  return {true, backup_path, std::nullopt};
}

Json RekordboxBackupManager::list_backups() const {
  Json entries = Json::array();
  for (const Candidate& backup : backups_newest_first(backup_dir_, /*skip_vanished=*/true, /*ours_only=*/false)) {
    Json entry = Json::object();
    entry["path"] = backup.path;
    entry["filename"] = backup.name;
    entry["size_mb"] = round_to_hundredths(static_cast<double>(backup.size) / 1048576.0);
    entry["created"] = local_iso_time(backup.modified);
    if (const std::optional<std::string> text = read_sidecar(sidecar_path(backup.path))) {
      auto parsed = json_text::read_json(*text);
      if (parsed.ok()) entry["metadata"] = std::move(parsed).value();
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

void RekordboxBackupManager::_rotate_backups(const std::vector<std::string>& keep) {
  const std::vector<Candidate> candidates =
      backups_newest_first(backup_dir_, /*skip_vanished=*/false, /*ours_only=*/true);
  if (candidates.empty()) return;

  std::set<std::string> kept;
  for (std::size_t i = 0; i < candidates.size() && i < static_cast<std::size_t>(std::max(keep_recent_, 0)); ++i) {
    kept.insert(candidates[i].path);
  }
  // The newest backup of each of the most recent days that have backups.
  std::map<std::string, std::string, std::greater<>> newest_of_day;
  for (const Candidate& c : candidates) newest_of_day.emplace(day_key(c.modified), c.path);
  int days = 0;
  for (const auto& [day, path] : newest_of_day) {
    if (days++ >= keep_daily_) break;
    kept.insert(path);
  }
  for (const auto& path : keep) kept.insert(path);

  for (const Candidate& c : candidates) {
    if (kept.count(c.path) != 0) continue;
    std::error_code ec;
    dblib::count_file_change();
    fs::remove(c.path, ec);
    if (!ec) {
      const std::string sidecar = sidecar_path(c.path);
      if (is_regular_file(sidecar)) {
        dblib::count_file_change();
        fs::remove(sidecar, ec);
      }
    }
    if (ec) {
      std::cerr << "Warning: Failed to delete old backup " << c.name << ": " << ec.message() << "\n"
                << std::flush;
    }
  }
}

RestoreResult RekordboxBackupManager::restore_backup(const std::string& backup_path) {
  if (!exists(backup_path)) {
    return {false, "Backup file not found: " + rekordbox_common::normalise_path(backup_path)};
  }
  const IntegrityResult backup = verify_db_integrity(backup_path);
  if (!backup.valid) return {false, "Backup is corrupted: " + *backup.message};
  // A backup reached through a link is read where the link leads, with the
  // WAL beside it there.
  const std::string backup_file = file_named_by(backup_path);

  // A journal that a crashed writer left beside the live file is rolled back
  // first, so that the safety copy holds a whole state. When that fails the
  // journal itself is kept with the copy.
  try {
    dblib::recover_hot_journal(live_file_);
  } catch (const std::exception&) {
  }

  // The safety copy holds the live database with its WAL (and any journal)
  // as they are.
  const std::string safety = pre_restore_path(live_file_);
  const auto remove_safety = [&] {
    remove_quietly(safety);
    for (const char* side : k_side_files) remove_quietly(safety + side);
  };
  try {
    remove_safety();
    copy_with_times(live_file_, safety);
    for (const char* side : k_side_files) {
      if (exists(live_file_ + side)) copy_with_times(live_file_ + side, safety + side);
    }
  } catch (const std::exception& e) {
    remove_safety();
    return {false, std::string("Restore failed: ") + e.what()};
  }

  // Puts a database in place of the live files. The old WAL, journal and
  // index go first: left beside the new file, SQLite would replay them on top
  // of it. The database comes as one self-contained file (its committed WAL
  // content folded in), so that only the main file is renamed into place and
  // no instant leaves a file beside a WAL that is not its own: the backup and
  // the library share their keys, and SQLite would replay the library's WAL
  // on top of the backup. What of the safety copy cannot be folded (a journal
  // that could not be rolled back, a WAL that does not fold: a damaged
  // library was restored over) comes back as it was, after the main file.
  const std::string temporary =
      join(parent_dir(live_file_), std::string(k_partial_prefix) + fs::path(live_file_).filename().string());
  remove_partial_files(parent_dir(live_file_), fs::path(live_file_).filename().string());
  // Until the live files are touched a failure (a full disk, say) leaves
  // them as they were: the safety copy goes and nothing is reverted, since a
  // revert copies the whole safety copy back and would fail the same way.
  bool live_touched = false;
  const auto replace_live = [&](const std::string& source, bool as_it_was) {
    std::vector<std::string> created;
    std::vector<std::string> after_main;  // side files that follow the main file
    try {
      try {
        copy_database(source, temporary, created);
      } catch (const std::exception&) {
        if (!as_it_was) throw;
        for (const auto& file : created) remove_quietly(file);
        created = {temporary};
        copy_with_times(source, temporary);
        after_main.push_back("-wal");
      }
      if (as_it_was) after_main.push_back("-journal");
      for (const std::string& side : after_main) {
        if (!exists(source + side)) continue;
        created.push_back(temporary + side);
        copy_with_times(source + side, temporary + side);
      }
      live_touched = true;
      // Until the new file is renamed into place a crash leaves the live
      // one, which without its WAL would lack the commits held there.
      checkpoint_quietly(live_file_);
      for (const char* side : k_side_files) remove_quietly(live_file_ + side);
      remove_quietly(shm_of(live_file_));
      rename_into_place(temporary, live_file_);
      for (const std::string& side : after_main) {
        if (exists(temporary + side)) rename_into_place(temporary + side, live_file_ + side);
      }
    } catch (...) {
      for (const auto& file : created) remove_quietly(file);
      throw;
    }
  };
  // The safety copy stays until the revert is complete, and for the user
  // when the revert itself fails, and the message says where.
  const auto revert = [&]() -> std::string {
    try {
      replace_live(safety, true);
    } catch (const std::exception& e) {
      return std::string("; the revert failed too (") + e.what() + "), the database as it was is kept in " + safety;
    }
    remove_safety();
    return {};
  };

  // The live files are replaced, and their WAL and index removed, only when
  // no other program has the library open: one that has would go on using
  // files that no longer belong to the library, and its later commits would
  // be lost.
  if (dblib::open_in_another_process(live_file_)) {
    remove_safety();
    return {false, "Restore failed: the database is open in another program; nothing was restored (close the "
                   "program, then restore again)"};
  }
  try {
    replace_live(backup_file, false);
    rekordbox_common::stop_point("restored");
    const IntegrityResult restored = verify_db_integrity();
    if (!restored.valid) {
      const std::string revert_failure = revert();
      if (!revert_failure.empty()) {
        return {false, "Restore verification failed: " + *restored.message + revert_failure};
      }
      return {false, "Restore verification failed, reverted: " + *restored.message};
    }
    remove_safety();
  } catch (const std::exception& e) {
    if (!live_touched) {
      remove_safety();
      return {false, std::string("Restore failed: ") + e.what()};
    }
    return {false, std::string("Restore failed: ") + e.what() + revert()};
  }
  return {true, std::nullopt};
}

}  // namespace rekordbox_backup
