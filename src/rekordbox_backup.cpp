#include "rekordbox_backup.h"

#include "backup_source_state.h"
#include "command_io.h"
#include "dblib/base/crash_hook.h"
#include "dblib/base/interruption.h"
#include "dblib/base/shortcuts.h"
#include "dblib/base/worker_pool.h"
#include "dblib/rekordbox/library_locks.h"
#include "dblib/rekordbox/library_upkeep.h"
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

}  // namespace

RekordboxBackupManager::RekordboxBackupManager(std::string db_path, std::string backup_dir,
                                               int keep_recent, int keep_daily, Checker checker)
    : db_path_(std::move(db_path)),
      live_file_(file_named_by(db_path_)),
      backup_dir_(backup_dir.empty() ? join(parent_dir(db_path_), "backups") : std::move(backup_dir)),
      keep_recent_(keep_recent),
      keep_daily_(keep_daily),
      checker_(checker ? std::move(checker) : Checker(&dblib::check_integrity)) {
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

CheckResult RekordboxBackupManager::verify_db_integrity(const std::optional<std::string>& path,
                                                        const CheckOptions& options) const {
  const std::string given = path.value_or(db_path_);
  const bool live = given == db_path_;
  // SQLite keeps a database's -wal and -journal beside the file that a link
  // names, and that is where they are looked for.
  const std::string target = live ? live_file_ : file_named_by(given);
  dblib::IntegrityCheckOptions check;
  const bool shortcuts = dblib::shortcuts_on();
  if (live) {
    check.file_pages_proven = pages_taken_as_proven(options.earlier);
    if (check.file_pages_proven != 0 && !options.earlier->track_pages.empty()) {
      check.tracks_read_from = &options.earlier->track_pages;
    }
  }
  // A proven copy passes the check that the live files it copies passed:
  // every byte of it is one that check read, its tracks included (a byte
  // copy of the proven state, no WAL folded in, unchanged since it was
  // made), nothing lies beside it that SQLite would read with it, and
  // reading the same bytes gives the same answer. Plain path (shortcuts
  // off): every copy read and authenticated again.
  if (shortcuts && options.copy != nullptr && options.copy->path == target &&
      options.copy->state == files_state(target) && !name_taken(target + "-wal") &&
      !name_taken(target + "-journal")) {
    return CheckResult{{true, std::nullopt}, std::nullopt};
  }
  std::optional<library_files::FilesState> before;
  if (live) {
    check.tracks = options.tracks;
    check.recovered = [&] { before = files_state(target); };
  } else {
    // A backup (or the copy that becomes one) is read without a -wal or
    // -shm made beside it, where they would stay if the run were killed.
    check.self_contained = !durable_files::has_wal_content(target) && !name_taken(target + "-journal");
  }
  CheckResult result{checker_(target, given, check), std::nullopt};
  if (result.valid && before && files_state(target) == *before) result.proof = CheckProof{*before, result.proven_pages, result.track_pages};
  return result;
}

std::uint64_t RekordboxBackupManager::pages_taken_as_proven(const CheckProof* earlier) const {
  if (!dblib::shortcuts_on() || earlier == nullptr || earlier->proven_pages == 0) return 0;
  const library_files::FilesState now = files_state(live_file_);
  return now.database == earlier->state.database && !now.journal ? earlier->proven_pages : 0;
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

RekordboxBackupManager::LiveCheck RekordboxBackupManager::check_live_for_backup(const CheckProof* live) const {
  LiveCheck outcome;
  // A library checked a moment ago and not changed since is not read again
  // (with the shortcuts on).
  if (dblib::shortcuts_on() && live != nullptr && live->state == files_state(live_file_)) {
    outcome.proof = *live;
  } else {
    CheckResult source = verify_db_integrity({}, {.earlier = live});
    if (!source.valid) {
      outcome.failure = "Source database is corrupted: " + *source.message;
      return outcome;
    }
    outcome.proof = std::move(source.proof);
  }
  // What a run killed midway left goes, so that a sidecar without its
  // backup takes no part in the naming of a new one.
  durable_files::remove_partial_files(backup_dir_, std::string(k_backup_prefix));
  remove_lone_sidecars(backup_dir_);
  remove_backup_side_files(backup_dir_);
  remove_restore_leftovers(live_file_);
  return outcome;
}

BackupResult RekordboxBackupManager::backup_before_write(const Json& metadata, const CheckProof* live) {
  const LiveCheck checked = check_live_for_backup(live);
  if (checked.failure) return {false, std::nullopt, checked.failure};
  const CheckProof* const proof = checked.proof ? &*checked.proof : nullptr;
  const auto new_backup = [&] { return create_backup(metadata, {}, proof); };
  const std::optional<std::string> newest = newest_backup_taken(backup_dir_);
  if (!newest) return new_backup();
  const std::optional<std::string> text = read_sidecar(sidecar_path(*newest));
  if (!text) return new_backup();
  const json_text::ReadResult parsed = json_text::read_json(*text);
  if (!parsed.ok()) return new_backup();
  const Json& sidecar = parsed.value();
  const std::optional<SourceState> recorded = source_state_from(sidecar);
  const auto source_db = sidecar.find("source_db");
  const library_files::FilesState now = files_state(live_file_);
  if (!recorded || source_db == sidecar.end() || *source_db != db_path_ || !proof || proof->state != now ||
      !same_library_state(recorded->library, now)) {
    return new_backup();
  }
  // The same check as a new backup's copy: its pages are not authenticated
  // again when they are still byte copies of the library's pages, which the
  // library's check has just authenticated (the library and the backup both
  // unchanged since the copy, and nothing beside the backup that SQLite
  // would read with it).
  const library_files::FilesState backup = files_state(*newest);
  std::optional<ProvenCopy> proven;
  if (recorded->copy && backup.database == recorded->copy && !backup.wal && !backup.journal) {
    proven = ProvenCopy{*newest, backup};
  }
  // A backup damaged since it was taken is no way back: a new one is taken.
  if (!verify_db_integrity(*newest, {.copy = proven ? &*proven : nullptr}).valid) return new_backup();
  return {true, *newest, std::nullopt, /*up_to_date=*/true, checked.proof};
}

BackupResult RekordboxBackupManager::create_backup(const Json& metadata, const std::vector<std::string>& also_keep,
                                                   const CheckProof* live) {
  const LiveCheck live_check = check_live_for_backup(live);
  if (live_check.failure) return {false, std::nullopt, live_check.failure};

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
    const std::optional<library_files::FilesState> verified =
        live_check.proof ? std::optional(live_check.proof->state) : std::nullopt;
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
    std::optional<ProvenCopy> proven_copy;
    if (byte_copy && held && verified && copied == *verified &&
        fs::file_size(copy.path()) == fs::file_size(live_file_)) {
      proven_copy = ProvenCopy{copy.path(), files_state(copy.path())};
    }
    const std::optional<library_files::FilesState> proven =
        proven_copy ? std::optional(proven_copy->state) : std::nullopt;
    // The copy is made durable while it is checked; both end before
    // anything else happens.
    durable_files::SyncInBackground synced(copy.path());
    host_channel::stage("backup_check", dblib::WorkUnit::pages, host_channel::pages_of(copy.path()));
    const CheckResult checked =
        verify_db_integrity(copy.path(), {.copy = proven_copy ? &*proven_copy : nullptr});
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
  return {true, backup_path, std::nullopt, /*up_to_date=*/false, live_check.proof};
}

Json RekordboxBackupManager::list_backups() const {
  Json entries = Json::array();
  for (const Candidate& backup : backups_newest_first(backup_dir_, Vanished::left_out, BackupNames::any)) {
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
      backups_newest_first(backup_dir_, Vanished::an_error, BackupNames::ours_only);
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
    if (ec) command_io::progress("Warning: Failed to delete old backup " + c.name + ": " + ec.message());
  }
}

Json backup_metadata(std::string_view operation) {
  Json metadata = Json::object();
  metadata["operation"] = std::string(operation);
  const auto& arguments = command_io::program_arguments();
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

}  // namespace rekordbox_backup
