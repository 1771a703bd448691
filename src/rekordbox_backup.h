#pragma once

// Backups of the library database: integrity checks, verified whole-file
// backups with a JSON sidecar each, tiered retention, listing and restore.

#include "dblib/rekordbox6_database.h"
#include "json_text.h"

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rekordbox_backup {

using json_text::Json;

// Backups are named this, followed by the local time of the copy.
inline constexpr std::string_view k_backup_prefix = "master.db.backup.";

// A sidecar larger than this is no sidecar of ours and is not read.
inline constexpr std::size_t k_max_sidecar_bytes = std::size_t{1} << 20;

struct IntegrityResult {
  bool valid = false;
  std::optional<std::string> message;  // present exactly when not valid
  // The file could not be opened at all (no permission, or a folder where
  // SQLite cannot create the files it keeps beside it): no sign of damage.
  bool not_opened = false;
};

struct BackupResult {
  bool success = false;
  std::optional<std::string> path;     // the new backup, on success
  std::optional<std::string> message;  // present exactly when not successful
};

struct RestoreResult {
  bool success = false;
  std::optional<std::string> message;  // present exactly when not successful
};

// Reports every outcome as a value; never ends the process, and writes
// nothing to the standard streams except the retention pass's warnings.
// Takes the content rows that a check of the live library reads, part by
// part as the check's scan hands them over (each part from one thread).
class TrackObserver {
 public:
  virtual ~TrackObserver() = default;
  // A scan in `parts` parts starts; rows of an earlier one are void.
  virtual void start(std::size_t parts) = 0;
  virtual void add(std::size_t part, const dblib::ContentView& row) = 0;
};

class RekordboxBackupManager {
 public:
  // Creates the backup directory (one level) when it is missing; throws
  // std::filesystem::filesystem_error when it cannot.
  explicit RekordboxBackupManager(std::string db_path, std::string backup_dir = {},
                                  int keep_recent = 3, int keep_daily = 3);
  virtual ~RekordboxBackupManager() = default;
  RekordboxBackupManager(const RekordboxBackupManager&) = default;
  RekordboxBackupManager(RekordboxBackupManager&&) = default;
  RekordboxBackupManager& operator=(const RekordboxBackupManager&) = default;
  RekordboxBackupManager& operator=(RekordboxBackupManager&&) = default;

  const std::string& db_path() const noexcept { return db_path_; }
  const std::string& backup_dir() const noexcept { return backup_dir_; }
  // The file that db_path names: the target of a symbolic link (a library
  // kept on another volume), else db_path itself. Its -wal and -journal lie
  // beside it, and every change to the library's files is made there, so
  // that a link stays a link.
  const std::string& live_file() const noexcept { return live_file_; }

  // Why this process could not write the library, or nothing when it can:
  // the file itself, the -wal and -shm it already has, and, unless both of
  // those are there, the folder in which SQLite must create its -wal or
  // -journal. Permissions as the kernel applies them to this process: root
  // is not stopped by mode bits, a read-only mount stops everyone.
  std::optional<std::string> write_obstacle() const;

  // Opens the file read-only through the database library and reads every
  // track, and meanwhile authenticates every page of the file and every WAL
  // frame that SQLite would read (dblib::authenticate_pages). A file left with a
  // hot journal by a crashed writer is rolled back first, so that nothing
  // reads a torn state.
  // Virtual so that tests can make a check fail where no real file would.
  virtual IntegrityResult verify_db_integrity(const std::optional<std::string>& path = {}) const;

  // The checks of the live library hand every content row they read to
  // `observer` (none: nullptr), so that a caller that needs the tracks
  // right after the check does not read them again.
  void observe_live_tracks(TrackObserver* observer) { observer_ = observer; }

  // True when the live library passed its last check and its files have not
  // changed since: the rows that check read are the library's rows now.
  bool live_unchanged_since_check() const;

  // {"size_bytes", "size_mb", "modified"}, or null when the file is missing.
  Json get_db_info(const std::optional<std::string>& path = {}) const;

  // Takes a verified backup: a single self-contained database file that holds
  // everything committed, WAL content included, with the live file's
  // permission bits and times, plus its sidecar; then the retention pass,
  // which never deletes the new backup nor the files in `also_keep`.
  BackupResult create_backup(const Json& metadata = Json::object(),
                             const std::vector<std::string>& also_keep = {});

  // Backup entries, newest first: every regular file in the backup directory
  // whose name begins with the prefix, sidecars and SQLite's files excepted.
  // A sidecar is read only when it is a regular file of at most
  // k_max_sidecar_bytes; nothing is opened in a way that could wait.
  Json list_backups() const;

  // Replaces the live database (and its WAL) with the backup, reverting to
  // the old state when the result does not pass the integrity check.
  RestoreResult restore_backup(const std::string& backup_path);

  // The retention pass; `keep` are paths it must not delete. It weighs and
  // deletes only regular files named as create_backup names them (the
  // prefix, the time stamp, the optional same-second number), with their
  // sidecars; a file named by hand stays, whatever its name begins with.
  void _rotate_backups(const std::vector<std::string>& keep = {});

 private:
  std::string db_path_;
  std::string live_file_;
  std::string backup_dir_;
  int keep_recent_;
  int keep_daily_;
  // The live files' device, inode, size and time stamps when they last
  // passed verify_db_integrity(), so that create_backup() does not read the
  // whole library again right after a check when nothing has changed since.
  mutable std::optional<std::string> verified_live_;
  // A byte copy that create_backup() just made of the live files in that
  // verified state, and the copy's own state: every page of it is one the
  // check authenticated, so the copy's check reads its tracks but does not
  // authenticate its pages again. Used by the next check, whatever its file.
  mutable std::optional<std::pair<std::string, std::string>> proven_copy_;
  TrackObserver* observer_ = nullptr;
};

// The sidecar of a backup: its path with ".json" appended.
std::string sidecar_path(const std::string& backup_path);

// A local date and time without zone, "2024-01-31T10:15:00" with
// ".123456" when the microseconds are not zero; the time is rounded to the
// microsecond, halves to even.
std::string local_iso_time(const std::timespec& time);

// Entry point of the 'backup' command.
void command_main();

}  // namespace rekordbox_backup
