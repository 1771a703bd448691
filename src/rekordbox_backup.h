#pragma once

// Backups of the library database: integrity checks, verified whole-file
// backups with a JSON sidecar each, tiered retention, listing and restore.

#include "backup_directory.h"
#include "backup_source_state.h"
#include "dblib/rekordbox/integrity_check.h"
#include "json_text.h"
#include "library_files.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rekordbox_backup {

using json_text::Json;
using dblib::IntegrityResult;
using dblib::TrackObserver;

// What a passed check of a library file proved: the state of its files,
// the same when the check began (after any rollback) as when it ended, and
// how many pages of the main file it authenticated with no WAL content
// beside it (IntegrityResult::proven_pages).
struct CheckProof {
  library_files::FilesState state;
  std::uint64_t proven_pages = 0;
  // With proven_pages: the main-file pages its read of the tracks made
  // SQLite read (IntegrityResult::track_pages).
  dblib::PageSet track_pages = {};
};

// A byte copy of the live files made while they held a proven state, and
// the copy's own state right after it was made: each of its bytes is one
// the proof's check read and authenticated.
struct ProvenCopy {
  std::string path;
  library_files::FilesState state;
};

// How one check is made. Each shortcut below is taken only with the
// shortcuts on (dblib/base/shortcuts.h) and only while what it rests on holds.
struct CheckOptions {
  // Receives every content row that a check of the live library reads.
  TrackObserver* tracks = nullptr;
  // A check of the live library earlier in this run: the main file's pages
  // it authenticated are not authenticated again while the file is
  // unchanged and no journal lies beside it (the WAL is, in full); nor are
  // the tracks read again while SQLite would get every page that read
  // read as it did then (IntegrityCheckOptions::tracks_read_from), unless
  // `tracks` wants the rows.
  const CheckProof* earlier = nullptr;
  // The file checked may be this copy: while its path and state match and
  // nothing lies beside it that SQLite would read with it, it passes the
  // check its source passed without being read again.
  const ProvenCopy* copy = nullptr;
};

// A check's answer and, when it passed with the files unchanged
// throughout, what it proved.
struct CheckResult : IntegrityResult {
  std::optional<CheckProof> proof = std::nullopt;
};

// Checks a file for the manager: dblib::check_integrity, or what a test
// hands in to make a check fail where no real file would.
using Checker =
    std::function<IntegrityResult(const std::string& file, const std::string& shown, const dblib::IntegrityCheckOptions&)>;

struct BackupResult {
  bool success = false;
  std::optional<std::string> path;     // the new backup, on success
  std::optional<std::string> message;  // present exactly when not successful
  // The backup at `path` is not new: the newest backup, taken of the
  // library as it still is, and found sound again (backup_before_write).
  bool up_to_date = false;
  // What the check of the live library that the backup rests on proved
  // (the one handed in, or the backup's own), when it proved anything.
  std::optional<CheckProof> live = std::nullopt;
};

struct RestoreResult {
  bool success = false;
  std::optional<std::string> message;  // present exactly when not successful
};

// Reports every outcome as a value; never ends the process, and writes
// nothing to the standard streams except the retention pass's warnings.
class RekordboxBackupManager {
 public:
  // Creates the backup directory (one level) when it is missing; throws
  // std::filesystem::filesystem_error when it cannot.
  // Every check it makes goes through `checker`.
  explicit RekordboxBackupManager(std::string db_path, std::string backup_dir = {},
                                  int keep_recent = 3, int keep_daily = 3, Checker checker = {});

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

  // dblib::check_integrity of the file at `path` (links followed), the live
  // library when none is given, made as `options` say. A check of the live
  // library that passes says what it proved (CheckResult::proof) when its
  // files did not change while it ran.
  CheckResult verify_db_integrity(const std::optional<std::string>& path = {},
                                  const CheckOptions& options = {}) const;

  // The main file's pages that a check of the live library handed
  // `earlier` (CheckOptions::earlier) takes as proven and leaves unread:
  // the proof's proven_pages while the file is as it proved it and no
  // journal lies beside it (shortcuts on), else 0.
  std::uint64_t pages_taken_as_proven(const CheckProof* earlier) const;

  // {"size_bytes", "size_mb", "modified"}, or null when the file is missing.
  Json get_db_info(const std::optional<std::string>& path = {}) const;

  // Takes a verified backup: a single self-contained database file that holds
  // everything committed, WAL content included, with the live file's
  // permission bits and times, plus its sidecar; then the retention pass,
  // which never deletes the new backup nor the files in `also_keep`. The
  // live library is checked first, unless `live` proves the state its files
  // still hold (shortcuts on); a byte copy of that proven state is checked
  // without authenticating its pages again.
  BackupResult create_backup(const Json& metadata = Json::object(),
                             const std::vector<std::string>& also_keep = {},
                             const CheckProof* live = nullptr);

  // The verified backup that a write needs: the newest backup when the
  // library has not changed since it was taken from it and it passes the
  // check a new backup's copy passes (no copy is taken and no retention pass
  // runs; the result says up_to_date), else create_backup(metadata). Three
  // writing opens in a row that change nothing thus keep the backup folder,
  // and its history of earlier days, as it was. A backup whose sidecar does
  // not record the state it was taken of (one written by an earlier
  // version) is not known to be up to date. `live` as for create_backup;
  // the library is up to date only with a proof of the state it holds.
  BackupResult backup_before_write(const Json& metadata, const CheckProof* live = nullptr);

  // Backup entries, newest first: every regular file in the backup directory
  // whose name begins with the prefix, sidecars and SQLite's files excepted.
  // Their "metadata" leaves out the sidecar's record of the library's state
  // (k_source_state_member), which only backup_before_write reads.
  // A sidecar is read only when it is a regular file of at most
  // k_max_sidecar_bytes; nothing is opened in a way that could wait.
  Json list_backups() const;

  // Replaces the live database (and its WAL) with the backup, reverting to
  // the old state when the result does not pass the integrity check. Its
  // steps: a safety copy of the live files, the replacement of the live
  // files, and, when the result fails, the revert from the safety copy.
  RestoreResult restore_backup(const std::string& backup_path);

  // Why `backup_path` cannot be restored: nothing by that name, or a file
  // that fails the integrity check; nothing when it can.
  std::optional<std::string> unusable_backup(const std::string& backup_path) const;

  // The retention pass; `keep` are paths it must not delete. It weighs and
  // deletes only regular files named as create_backup names them (the
  // prefix, the time stamp, the optional same-second number), with their
  // sidecars; a file named by hand stays, whatever its name begins with.
  void _rotate_backups(const std::vector<std::string>& keep = {});

 private:
  // The live library's check, unless `live` proves the state its files
  // still hold (shortcuts on); then what killed runs left in the backup
  // directory and beside the library is removed. A failure says why no
  // backup can be taken (the library fails its check).
  struct LiveCheck {
    std::optional<std::string> failure;
    std::optional<CheckProof> proof;  // of the live files as they are now, when known
  };
  LiveCheck check_live_for_backup(const CheckProof* live) const;

  std::string db_path_;
  std::string live_file_;
  std::string backup_dir_;
  int keep_recent_;
  int keep_daily_;
  Checker checker_;
};

// A backup's metadata: {"operation": operation, "script": the program as
// the command line names it}.
Json backup_metadata(std::string_view operation);

// The progress lines around the taking of a backup, in every command.
inline constexpr std::string_view k_creating_backup_line = "Creating database backup...";
// "✓ Backup created: " and the backup's file name.
std::string backup_created_line(const std::string& backup_path);
// The line that names the backup a write goes ahead with: "✓ Backup
// created: " and its file name, or "✓ Backup up to date: " and its file name
// when it is an earlier backup of the library as it still is.
std::string backup_line(const BackupResult& backup);

// What a restore that first backs up the live database came to.
struct SafeRestoreResult {
  enum class Failure { none, backup, restore, running };
  Failure failure = Failure::none;
  std::optional<std::string> pre_restore_backup;  // the backup taken of the live database, once taken
  std::optional<std::string> message;             // present exactly when failure != none
};

// The restore both the console and the 'backup' command use. Checks that the
// backup exists and passes the integrity check, takes a "pre-restore" backup
// of the live database (retention spares `backup_path`, so the file being
// restored cannot be rotated away under us), then restores. Nothing is
// changed when the check or the backup fails; a failed restore leaves the
// live database as the manager's revert left it, and the pre-restore backup
// stays. A live database that fails its own check cannot be backed up: its
// files are kept as they are in the backup directory ("damaged-<time>-<name>")
// and the restore goes on. rekordbox may have been started since the
// caller's running check (a person takes their time at the prompt): it is
// checked again right before the live files are replaced, and when it runs
// nothing is restored (Failure::running, with the restore's running
// message). `report` receives one line per step ("Creating database
// backup...", "✓ Backup created: {name}").
SafeRestoreResult restore_with_safety_backup(RekordboxBackupManager& manager, const std::string& backup_path,
                                             const std::function<void(const std::string&)>& report);

// Entry point of the 'backup' command.
void command_main();

}  // namespace rekordbox_backup
