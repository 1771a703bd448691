#include "rekordbox_backup.h"

#include "command_io.h"
#include "dblib/connection.h"
#include "dblib/crash_hook.h"
#include "dblib/interruption.h"
#include "dblib/library_locks.h"
#include "dblib/preopen_checks.h"
#include "dblib/shortcuts.h"
#include "dblib/worker_pool.h"
#include "durable_files.h"
#include "host_channel.h"
#include "running_check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <system_error>

namespace rekordbox_backup {
namespace {

namespace fs = std::filesystem;
using durable_files::remove_quietly;
using durable_files::TemporaryFile;
using library_files::file_named_by;
using library_files::files_state;
using library_files::join;
using library_files::name_taken;
using library_files::parent_dir;

// The name under which a TemporaryFile for `final_path` is written.
std::string partial_name(const std::string& final_path) {
  return join(parent_dir(final_path),
              std::string(durable_files::k_partial_prefix) + fs::path(final_path).filename().string());
}

// Step one of a restore: the live database with its WAL and any journal,
// copied as they are to the pre-restore path. Removed when the object goes,
// unless keep() said that it is the only way back left.
class SafetyCopy {
 public:
  // Throws what the copy met, leaving nothing of it.
  explicit SafetyCopy(const std::string& live) : path_(pre_restore_path(live)) {
    try {
      remove_safety_copy(path_);
      durable_files::copy_with_times(live, path_);
      for (const char* side : k_side_files) {
        if (name_taken(live + side)) durable_files::copy_with_times(live + side, path_ + side);
      }
    } catch (...) {
      remove_safety_copy(path_);
      throw;
    }
  }
  SafetyCopy(const SafetyCopy&) = delete;
  SafetyCopy& operator=(const SafetyCopy&) = delete;
  ~SafetyCopy() {
    if (kept_) return;
    try {
      remove_safety_copy(path_);
    } catch (...) {
    }
  }

  const std::string& path() const noexcept { return path_; }
  void keep() noexcept { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// Step two of a restore: a database made ready beside the live file under
// temporary names, then put in place of the live files. Until put_in_place()
// a failure (a full disk, say) leaves the live files as they were.
//
// The database comes as one self-contained file (its committed WAL content
// folded in), so that only the main file is renamed into place and no
// instant leaves a file beside a WAL that is not its own: the backup and the
// library share their keys, and SQLite would replay the library's WAL on top
// of the backup. A safety copy being put back comes `as_it_was`: what of it
// cannot be folded (a journal that could not be rolled back, a WAL that does
// not fold: a damaged library was restored over) comes back as it was, after
// the main file.
class Replacement {
 public:
  Replacement(const std::string& source, const std::string& live, bool as_it_was) : live_(live), main_(live) {
    std::vector<std::string> after_main;  // side files that follow the main file
    try {
      durable_files::copy_database(source, main_.path());
    } catch (const std::exception&) {
      if (!as_it_was) throw;
      durable_files::copy_with_times(source, main_.path());
      after_main.push_back("-wal");
    }
    if (as_it_was) after_main.push_back("-journal");
    for (const std::string& side : after_main) {
      if (!name_taken(source + side)) continue;
      sides_.emplace_back(live + side);
      durable_files::copy_with_times(source + side, sides_.back().path());
    }
  }

  // The old WAL, journal and index go first: left beside the new file,
  // SQLite would replay them on top of it.
  void put_in_place() {
    // Until the new file is renamed into place a crash leaves the live
    // one, which without its WAL would lack the commits held there.
    durable_files::checkpoint_quietly(live_);
    for (const char* side : k_side_files) remove_quietly(live_ + side);
    remove_quietly(durable_files::shm_of(live_));
    // The removals are made durable before the rename: a power cut must
    // never keep the new file and lose the removal of the old WAL, which
    // SQLite would then replay on top of it.
    durable_files::fsync_path(parent_dir(live_), /*directory=*/true);
    main_.commit();
    for (TemporaryFile& side : sides_) side.commit();
  }

 private:
  std::string live_;
  TemporaryFile main_;
  std::vector<TemporaryFile> sides_;
};

// Step three of a restore that failed once the live files were touched: the
// safety copy put back. Returns what the message of the failure gains: nothing
// when the revert succeeded, else where the database as it was is kept.
std::string revert_from(SafetyCopy& safety, const std::string& live) {
  try {
    Replacement(safety.path(), live, /*as_it_was=*/true).put_in_place();
  } catch (const std::exception& e) {
    // The safety copy stays for the user when the revert itself fails.
    safety.keep();
    return std::string("; the revert failed too (") + e.what() + "), the database as it was is kept in " +
           safety.path();
  }
  return {};
}

// A size for messages: "1.5 GB", "812.3 MB", "64.0 KB" (units of 1024).
std::string size_text(std::uintmax_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes >= (std::uintmax_t{1} << 30)) return fmt::format("{:.1f} GB", b / (1 << 30));
  if (bytes >= (std::uintmax_t{1} << 20)) return fmt::format("{:.1f} MB", b / (1 << 20));
  return fmt::format("{:.1f} KB", b / (1 << 10));
}

// Why the backup folder's volume cannot take a copy of the live files, or
// nothing when it can. The copy and the WAL's copy beside it, before the
// WAL is folded in, are the most a backup holds there at once (a copy
// folded into by a WAL of pages past the file's end can still grow: that
// copy fails with ENOSPC).
std::optional<std::string> room_shortfall(const std::string& live, const std::string& backup_dir) {
  std::uintmax_t needed = fs::file_size(live);
  std::error_code ec;
  if (const auto wal = fs::file_size(durable_files::wal_of(live), ec); !ec) needed += wal;
  const std::uintmax_t free = durable_files::free_bytes(backup_dir);
  if (needed <= free) return std::nullopt;
  return fmt::format("needs {}, {} free on the volume of {}", size_text(needed), size_text(free), backup_dir);
}

// Copies the live database and the files beside it that hold part of its
// state into the backup directory, as "damaged-<time>-<name>"; returns the
// copy's path.
std::string keep_damaged_copy(const RekordboxBackupManager& manager) {
  const fs::path live(manager.db_path());
  const fs::path kept = fs::path(manager.backup_dir()) / ("damaged-" + now_stamp() + "-" + live.filename().string());
  for (const char* side : {"", "-wal", "-journal"}) {
    const std::string from = manager.live_file() + side;
    if (library_files::leads_somewhere(from)) {
      fs::copy_file(from, kept.string() + side, fs::copy_options::overwrite_existing);
      durable_files::fsync_path(kept.string() + side, /*directory=*/false);
    }
  }
  // Durable before the restore replaces the live files: the message names it.
  durable_files::fsync_path(manager.backup_dir(), /*directory=*/true);
  return kept.string();
}

// A file's stamp as a sidecar records it; null for a file that is absent.
Json stamp_json(const std::optional<library_files::FileStamp>& stamp) {
  if (!stamp) return nullptr;
  Json json = Json::object();
  json["device"] = static_cast<std::uint64_t>(stamp->device);
  json["inode"] = static_cast<std::uint64_t>(stamp->inode);
  json["size"] = static_cast<std::int64_t>(stamp->size);
  json["modified_ns"] = static_cast<std::int64_t>(stamp->modified.tv_sec) * 1'000'000'000 + stamp->modified.tv_nsec;
  return json;
}

// The stamp that stamp_json() wrote: an absent file as an empty stamp;
// nothing when the value is not one that stamp_json() writes.
std::optional<std::optional<library_files::FileStamp>> stamp_from_json(const Json& json) {
  using Stamp = std::optional<library_files::FileStamp>;
  if (json.is_null()) return Stamp{};
  if (!json.is_object()) return std::nullopt;
  const auto number = [&](const char* key) -> std::optional<Json> {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_number_integer()) return std::nullopt;
    return *it;
  };
  const auto device = number("device");
  const auto inode = number("inode");
  const auto size = number("size");
  const auto modified = number("modified_ns");
  if (!device || !inode || !size || !modified) return std::nullopt;
  const auto ns = modified->get<std::int64_t>();
  constexpr std::int64_t k_second = 1'000'000'000;
  const std::int64_t seconds = ns >= 0 ? ns / k_second : -((-ns + k_second - 1) / k_second);
  library_files::FileStamp stamp;
  stamp.device = static_cast<dev_t>(device->get<std::uint64_t>());
  stamp.inode = static_cast<ino_t>(inode->get<std::uint64_t>());
  stamp.size = static_cast<off_t>(size->get<std::int64_t>());
  stamp.modified.tv_sec = static_cast<std::time_t>(seconds);
  stamp.modified.tv_nsec = static_cast<long>(ns - seconds * k_second);
  return Stamp{stamp};
}

// What a sidecar's k_source_state_member records.
struct SourceState {
  library_files::FilesState library;              // the live files the backup holds
  std::optional<library_files::FileStamp> copy;  // the backup itself, when its pages were proven
};

Json source_state_json(const SourceState& state) {
  Json json = Json::object();
  json["database"] = stamp_json(state.library.database);
  json["wal"] = stamp_json(state.library.wal);
  json["journal"] = stamp_json(state.library.journal);
  json["copy"] = stamp_json(state.copy);
  return json;
}

// Nothing when the sidecar records no state (a sidecar of an earlier
// version, or a run that saw the library change while it copied it).
std::optional<SourceState> source_state_from(const Json& sidecar) {
  if (!sidecar.is_object()) return std::nullopt;
  const auto it = sidecar.find(k_source_state_member);
  if (it == sidecar.end() || !it->is_object()) return std::nullopt;
  SourceState state;
  for (auto [key, stamp] : {std::pair{"database", &state.library.database}, {"wal", &state.library.wal},
                            {"journal", &state.library.journal}, {"copy", &state.copy}}) {
    const auto member = it->find(key);
    if (member == it->end()) return std::nullopt;
    auto read = stamp_from_json(*member);
    if (!read) return std::nullopt;
    *stamp = *read;
  }
  if (!state.library.database) return std::nullopt;
  return state;
}

// The library's files hold what they held `then`: the database and journal
// with the same stamps, and the same WAL, or none with anything in it at
// either moment. An empty WAL holds nothing, whatever its times: a writing
// open makes one or resets it, and a close removes it; a commit in between
// would have left the WAL with content or, checkpointed, changed the
// database's stamp.
bool same_library_state(const library_files::FilesState& then, const library_files::FilesState& now) {
  const auto empty = [](const std::optional<library_files::FileStamp>& wal) { return !wal || wal->size == 0; };
  return then.database == now.database && then.journal == now.journal &&
         (then.wal == now.wal || (empty(then.wal) && empty(now.wal)));
}

}  // namespace

RekordboxBackupManager::RekordboxBackupManager(std::string db_path, std::string backup_dir,
                                               int keep_recent, int keep_daily)
    : db_path_(std::move(db_path)),
      live_file_(file_named_by(db_path_)),
      backup_dir_(backup_dir.empty() ? join(parent_dir(db_path_), "backups") : std::move(backup_dir)),
      keep_recent_(keep_recent),
      keep_daily_(keep_daily) {
  if (::mkdir(backup_dir_.c_str(), 0777) == 0) {
    // The new folder's entry is durable only once its parent is synced:
    // without that, a power cut could keep a library that changed after its
    // first backup and lose the folder that holds the backup.
    try {
      durable_files::fsync_path(parent_dir(backup_dir_), /*directory=*/true);
    } catch (const std::system_error& e) {
      throw fs::filesystem_error("cannot create the backup directory", backup_dir_, e.code());
    }
  } else {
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
  dblib::IntegrityCheckOptions options;
  if (live && verified_live_ && verified_pages_ != 0 && dblib::shortcuts_on()) {
    const library_files::FilesState now = files_state(target);
    if (now.database == verified_live_->database && !now.journal) options.file_pages_proven = verified_pages_;
  }
  if (live) {
    verified_live_.reset();
    verified_pages_ = 0;
  }
  // Plain path (shortcuts off): every copy's pages authenticated again.
  options.pages_proven = dblib::shortcuts_on() && proven_copy_ && proven_copy_->first == target &&
                         proven_copy_->second == files_state(target);
  proven_copy_.reset();
  std::optional<library_files::FilesState> before;
  if (live) {
    options.tracks = observer_;
    options.recovered = [&] { before = files_state(target); };
  } else {
    // A backup (or the copy that becomes one) is read without a -wal or
    // -shm made beside it, where they would stay if the run were killed.
    options.self_contained = !durable_files::has_wal_content(target) && !name_taken(target + "-journal");
  }
  const IntegrityResult result = dblib::check_integrity(target, given, options);
  if (result.valid && before && files_state(target) == *before) {
    verified_live_ = before;
    verified_pages_ = result.proven_pages;
  }
  return result;
}

bool RekordboxBackupManager::live_unchanged_since_check() const {
  return verified_live_ && library_files::unchanged_but_for_an_opened_wal(*verified_live_, files_state(live_file_));
}

Json RekordboxBackupManager::get_db_info(const std::optional<std::string>& path) const {
  const std::string target = path.value_or(db_path_);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return nullptr;
  Json info = Json::object();
  info["size_bytes"] = static_cast<std::int64_t>(st.st_size);
  info["size_mb"] = round_to_hundredths(static_cast<double>(st.st_size) / 1048576.0);
  info["modified"] = local_iso_time(durable_files::modified_time(st));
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
    if (!name_taken(side)) {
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

std::optional<std::string> RekordboxBackupManager::live_check_failure() const {
  // A library checked a moment ago and not changed since is not read again
  // (with the shortcuts on).
  if (!dblib::shortcuts_on() || !verified_live_ || *verified_live_ != files_state(live_file_)) {
    const IntegrityResult source = verify_db_integrity();
    if (!source.valid) return "Source database is corrupted: " + *source.message;
  }
  // What a run killed midway left goes, so that a sidecar without its
  // backup takes no part in the naming of a new one.
  durable_files::remove_partial_files(backup_dir_, std::string(k_backup_prefix));
  remove_lone_sidecars(backup_dir_);
  remove_backup_side_files(backup_dir_);
  remove_restore_leftovers(live_file_);
  return std::nullopt;
}

BackupResult RekordboxBackupManager::backup_before_write(const Json& metadata) {
  if (const std::optional<std::string> why = live_check_failure()) return {false, std::nullopt, why};
  const std::optional<std::string> newest = newest_backup_taken(backup_dir_);
  if (!newest) return create_backup(metadata);
  const std::optional<std::string> text = read_sidecar(sidecar_path(*newest));
  if (!text) return create_backup(metadata);
  const json_text::ReadResult parsed = json_text::read_json(*text);
  if (!parsed.ok()) return create_backup(metadata);
  const Json& sidecar = parsed.value();
  const std::optional<SourceState> recorded = source_state_from(sidecar);
  const auto source_db = sidecar.find("source_db");
  const library_files::FilesState now = files_state(live_file_);
  if (!recorded || source_db == sidecar.end() || *source_db != db_path_ || !verified_live_ ||
      *verified_live_ != now || !same_library_state(recorded->library, now)) {
    return create_backup(metadata);
  }
  // The same check as a new backup's copy: its pages are not authenticated
  // again when they are still byte copies of the library's pages, which the
  // library's check has just authenticated (the library and the backup both
  // unchanged since the copy, and nothing beside the backup that SQLite
  // would read with it).
  const library_files::FilesState backup = files_state(*newest);
  if (recorded->copy && backup.database == recorded->copy && !backup.wal && !backup.journal) {
    proven_copy_.emplace(*newest, backup);
  }
  // A backup damaged since it was taken is no way back: a new one is taken.
  if (!verify_db_integrity(*newest).valid) return create_backup(metadata);
  return {true, *newest, std::nullopt, /*up_to_date=*/true};
}

BackupResult RekordboxBackupManager::create_backup(const Json& metadata,
                                                   const std::vector<std::string>& also_keep) {
  if (const std::optional<std::string> why = live_check_failure()) return {false, std::nullopt, why};

  const std::string stamp = now_stamp();
  const std::string first = std::string(k_backup_prefix) + stamp;
  const auto name_for = [&](int n) { return n <= 1 ? first : first + fmt::format("_{:02d}", n); };
  // A later backup within the same second gets a suffix that sorts it after
  // every name already used for that second, also when the first of them has
  // been rotated away meanwhile; no existing backup is replaced.
  int n = last_number_used(backup_dir_, first) + 1;
  while (name_taken(join(backup_dir_, name_for(n))) || name_taken(sidecar_path(join(backup_dir_, name_for(n))))) ++n;
  const std::string backup_path = join(backup_dir_, name_for(n));

  try {
    // A backup that cannot fit is refused before anything is copied; a clone
    // needs no room.
    if (!durable_files::clones_into(live_file_, backup_path)) {
      if (const std::optional<std::string> why = room_shortfall(live_file_, backup_dir_)) {
        return {false, std::nullopt, "Backup failed: " + *why};
      }
    }
    // The copy is checked and described under its temporary name and takes
    // the backup's name last: a process killed at any point leaves no file
    // named as a backup that is unchecked or has no sidecar (at worst a
    // sidecar alone, which nothing lists, and a temporary file that the next
    // backup removes).
    const std::optional<library_files::FilesState> verified = verified_live_;
    const library_files::FilesState copied = files_state(live_file_);
    const bool byte_copy = !durable_files::has_wal_content(live_file_);
    host_channel::stage("backup", dblib::WorkUnit::bytes, fs::file_size(live_file_),
                        partial_name(backup_path));
    TemporaryFile copy = durable_files::copy_database_beside(live_file_, backup_path, /*sync=*/false);
    // The state the backup holds, when the library did not change while it
    // was copied; else the sidecar records none.
    const bool held = files_state(live_file_) == copied;
    dblib::safe_point();
    // The copy holds the bytes of the live file as the check just proved
    // them when neither changed in between (no WAL was folded into it).
    if (byte_copy && held && verified && copied == *verified &&
        fs::file_size(copy.path()) == fs::file_size(live_file_)) {
      proven_copy_.emplace(copy.path(), files_state(copy.path()));
    }
    const std::optional<library_files::FilesState> proven =
        proven_copy_ ? std::optional(proven_copy_->second) : std::nullopt;
    // The copy is made durable while it is checked; both end before
    // anything else happens.
    durable_files::SyncInBackground synced(copy.path());
    host_channel::stage("backup_check", dblib::WorkUnit::pages, host_channel::pages_of(copy.path()));
    const IntegrityResult checked = verify_db_integrity(copy.path());
    synced.wait();
    if (!checked.valid) return {false, std::nullopt, "Backup verification failed: " + *checked.message};
    // The backup's own stamp is recorded when every page of it is one the
    // library's check authenticated; its rename keeps the stamp.
    SourceState source{copied, std::nullopt};
    if (proven && files_state(copy.path()) == *proven) source.copy = proven->database;

    Json sidecar = Json::object();
    sidecar["timestamp"] = stamp;
    sidecar["created_at"] = now_iso();
    sidecar["source_db"] = db_path_;
    sidecar["db_info"] = get_db_info(copy.path());
    if (metadata.is_object()) {
      for (const auto& [key, value] : metadata.items()) sidecar[key] = value;
    }
    sidecar[k_source_state_member] = held ? source_state_json(source) : Json(nullptr);
    // A backup that cannot be completed, its retention pass included, is
    // withdrawn with its sidecar: no file stays under a backup's name that
    // the result does not report.
    try {
      durable_files::write_text_file(sidecar_path(backup_path), json_text::dump_indented(sidecar));
      copy.commit();
      std::vector<std::string> keep = also_keep;
      keep.push_back(backup_path);
      _rotate_backups(keep);
    } catch (...) {
      remove_quietly(sidecar_path(backup_path));
      remove_quietly(backup_path);
      throw;
    }
  } catch (const std::exception& e) {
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
      if (parsed.ok()) {
        Json metadata = std::move(parsed).value();
        if (metadata.is_object()) metadata.erase(std::string(k_source_state_member));
        entry["metadata"] = std::move(metadata);
      }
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
      if (library_files::is_regular_file_itself(sidecar)) {
        dblib::count_file_change();
        fs::remove(sidecar, ec);
      }
    }
    if (ec) rekordbox_common::progress("Warning: Failed to delete old backup " + c.name + ": " + ec.message());
  }
}

std::optional<std::string> RekordboxBackupManager::unusable_backup(const std::string& backup_path) const {
  if (!name_taken(backup_path)) return "Backup file not found: " + library_files::tidy_path(backup_path);
  const IntegrityResult backup = verify_db_integrity(backup_path);
  if (!backup.valid) return "Backup is corrupted: " + *backup.message;
  return std::nullopt;
}

RestoreResult RekordboxBackupManager::restore_backup(const std::string& backup_path) {
  if (const std::optional<std::string> why = unusable_backup(backup_path)) return {false, why};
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

  rekordbox_common::stage_boundary("restore_checked");
  std::optional<SafetyCopy> safety;
  try {
    host_channel::stage("safety_copy", dblib::WorkUnit::bytes, fs::file_size(live_file_),
                        pre_restore_path(live_file_));
    safety.emplace(live_file_);
  } catch (const std::exception& e) {
    return {false, std::string("Restore failed: ") + e.what()};
  }
  durable_files::remove_partial_files(parent_dir(live_file_), fs::path(live_file_).filename().string());

  // The live files are replaced, and their WAL and index removed, only when
  // no other program has the library open: one that has would go on using
  // files that no longer belong to the library, and its later commits would
  // be lost.
  if (dblib::open_in_another_process(live_file_)) {
    return {false, "Restore failed: the database is open in another program; nothing was restored (close the "
                   "program, then restore again)"};
  }
  // Until the live files are touched a failure (a full disk, say) leaves
  // them as they were: the safety copy goes and nothing is reverted, since a
  // revert copies the whole safety copy back and would fail the same way.
  std::optional<Replacement> replacement;
  try {
    host_channel::stage("replace", dblib::WorkUnit::bytes, fs::file_size(backup_file),
                        partial_name(live_file_));
    replacement.emplace(backup_file, live_file_, /*as_it_was=*/false);
  } catch (const std::exception& e) {
    return {false, std::string("Restore failed: ") + e.what()};
  }
  rekordbox_common::stop_point("replacing");
  // From here the live files are replaced: a stop request is answered by
  // finishing the restore, checked, or reverted.
  rekordbox_common::point_of_no_return();
  try {
    replacement->put_in_place();
    rekordbox_common::stop_point("restored");
    host_channel::stage("restored_check", dblib::WorkUnit::pages, host_channel::pages_of(live_file_));
    const IntegrityResult restored = verify_db_integrity();
    if (!restored.valid) {
      const std::string revert_failure = revert_from(*safety, live_file_);
      if (!revert_failure.empty()) {
        return {false, "Restore verification failed: " + *restored.message + revert_failure};
      }
      return {false, "Restore verification failed, reverted: " + *restored.message};
    }
  } catch (const std::exception& e) {
    return {false, std::string("Restore failed: ") + e.what() + revert_from(*safety, live_file_)};
  }
  return {true, std::nullopt};
}

Json backup_metadata(std::string_view operation) {
  Json metadata = Json::object();
  metadata["operation"] = std::string(operation);
  const auto& arguments = rekordbox_common::program_arguments();
  metadata["script"] = arguments.empty() ? std::string() : arguments.front();
  return metadata;
}

std::string backup_created_line(const std::string& backup_path) {
  return "✓ Backup created: " + fs::path(backup_path).filename().string();
}

std::string backup_line(const BackupResult& backup) {
  if (!backup.up_to_date) return backup_created_line(*backup.path);
  return "✓ Backup up to date: " + fs::path(*backup.path).filename().string();
}

SafeRestoreResult restore_with_safety_backup(RekordboxBackupManager& manager, const std::string& backup_path,
                                             const std::function<void(const std::string&)>& report) {
  using Failure = SafeRestoreResult::Failure;
  const std::string_view running = rekordbox_common::k_running_restore_message;
  // The manager's own first checks, made before the pre-restore backup: a
  // restore that cannot succeed must not take a backup and run a retention
  // pass for nothing.
  host_channel::stage("restore_check", dblib::WorkUnit::pages, host_channel::pages_of(file_named_by(backup_path)));
  if (const std::optional<std::string> why = manager.unusable_backup(backup_path)) {
    return {Failure::restore, std::nullopt, why};
  }

  // The retention pass compares paths in the manager's own spelling, so the
  // file being restored is named as the listing names it, too.
  std::vector<std::string> keep{backup_path};
  for (const Json& entry : manager.list_backups()) {
    std::error_code ec;
    const std::string path = entry["path"].get<std::string>();
    if (fs::equivalent(path, backup_path, ec)) keep.push_back(path);
  }

  // A damaged live database cannot pass a backup's check, and refusing to
  // restore over it would leave the user stuck exactly when a rollback is
  // needed. Its files are kept as they are, under a name that the listing and
  // the retention pass never take for a backup, and the restore goes on.
  host_channel::stage("live_check", dblib::WorkUnit::pages, host_channel::pages_of(manager.live_file()));
  const auto live = manager.verify_db_integrity();
  if (!live.valid) {
    const std::string kept = keep_damaged_copy(manager);
    report("⚠️  The current database fails its integrity check: " + live.message.value_or(""));
    report("⚠️  It is kept as it was in " + kept);
    if (rekordbox_common::is_rekordbox_running()) return {Failure::running, std::nullopt, std::string(running)};
    const auto restored = manager.restore_backup(backup_path);
    if (!restored.success) return {Failure::restore, std::nullopt, restored.message.value_or("")};
    return {Failure::none, std::nullopt, std::nullopt};
  }

  report(std::string(k_creating_backup_line));
  const auto backup = manager.create_backup(backup_metadata("pre-restore"), keep);
  if (!backup.success) return {Failure::backup, std::nullopt, backup.message.value_or("")};
  report(backup_created_line(*backup.path));
  // A stop from here on keeps the backup just taken.
  rekordbox_common::stage_boundary("pre_restore_backup");

  if (rekordbox_common::is_rekordbox_running()) return {Failure::running, backup.path, std::string(running)};
  const auto restored = manager.restore_backup(backup_path);
  if (!restored.success) return {Failure::restore, backup.path, restored.message.value_or("")};
  return {Failure::none, backup.path, std::nullopt};
}

}  // namespace rekordbox_backup
