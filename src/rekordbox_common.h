#pragma once

// The database gate every writing command opens the library through, and
// the pieces every command shares: the response channel (command_io.h), the
// running check (running_check.h) and the locator (library_locator.h).

#include "command_io.h"
#include "dblib/rekordbox/rekordbox6_database.h"
#include "library_locator.h"
#include "rekordbox_backup.h"
#include "running_check.h"

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rekordbox_common {

// What a library read whose steps ran at the same time met. Each failure is
// kept, so that the caller reports it where a read in order would have met
// it: after the progress lines of the steps before it.
struct ReadFailures {
  std::exception_ptr tracks;
  std::exception_ptr tags;
  std::exception_ptr associations;
};

// Runs read_tracks on `db` and, at the same time, read_tags then
// read_associations on a second read-only handle of the same library (not
// read_associations when read_tags failed). Returns when all have ended.
ReadFailures read_library_concurrently(dblib::Rekordbox6Database& db,
                                       const std::function<void(dblib::Rekordbox6Database&)>& read_tracks,
                                       const std::function<void(dblib::Rekordbox6Database&)>& read_tags,
                                       const std::function<void(dblib::Rekordbox6Database&)>& read_associations);

// The running check, then the locator: returns the database's path, or ends
// the run with REKORDBOX_RUNNING (status 1) or DB_NOT_FOUND (status 3).
std::string check_rekordbox_access();

// Ends the run with DATABASE_CORRUPTED, "Rekordbox database is corrupted: "
// and `reason`, status 10.
[[noreturn]] void database_corrupted_exit(std::string_view reason);

// Ends the run with BACKUP_FAILED, "Failed to create backup: " and `reason`,
// status 11.
[[noreturn]] void backup_failed_exit(std::string_view reason);

// A new backup, or the one that a write needs (an earlier backup of the
// library as it still is will do: RekordboxBackupManager::backup_before_write).
enum class BackupKind { new_backup, before_write };

// The run's first commit passes its point of no return (see
// point_of_no_return); each commit, once durable, is what the run has
// changed: `what` says so to the host (note_work_done, the committed event).
void commit_changes(dblib::Rekordbox6Database& db, std::string_view what);

// Takes a backup of the live library with the progress lines around it, or
// ends the run with BACKUP_FAILED. `live` is what a check of the library a
// moment ago proved (see RekordboxBackupManager::create_backup). Returns the
// backup, which succeeded.
rekordbox_backup::BackupResult take_backup_or_exit(rekordbox_backup::RekordboxBackupManager& manager,
                                                   std::string_view operation,
                                                   BackupKind kind = BackupKind::new_backup,
                                                   const rekordbox_backup::CheckProof* live = nullptr);

// A pre-write backup (take_backup_or_exit, BackupKind::before_write) taken
// on a thread of its own while the command's thread goes on reading the
// library, which the gate has checked and opened. The lines that the
// command's thread writes are held meanwhile (host_channel::hold_lines) and
// come out once the backup's are out, in the order of a run that took the
// backup first. While it runs, a stop point that holds the run waits for it
// first. The backup answers a stop request between the chunks of its copy
// as it always does.
class BackupBeside {
 public:
  BackupBeside(const rekordbox_backup::RekordboxBackupManager& manager,
               std::optional<rekordbox_backup::CheckProof> live);
  BackupBeside(const BackupBeside&) = delete;
  BackupBeside& operator=(const BackupBeside&) = delete;
  // Waits for the backup when finish() was not called.
  ~BackupBeside();

  // Waits for the backup and returns it. A backup that failed ends the run
  // here as it would have before the reads began (BACKUP_FAILED, a cancel):
  // its failure is thrown and the lines held for the command are dropped.
  rekordbox_backup::BackupResult finish();

 private:
  rekordbox_backup::RekordboxBackupManager manager_;
  std::optional<rekordbox_backup::CheckProof> live_;
  std::future<rekordbox_backup::BackupResult> done_;
};

// What the database gate hands a writing command: the open library, the
// backup manager built on it, and what the gate's checks found. The command
// owns them until it ends.
struct GateResult {
  dblib::Rekordbox6Database db;
  rekordbox_backup::RekordboxBackupManager manager;
  // What the last check of the live library proved, when its files did not
  // change while it ran; a later check of the library may rest on it
  // (rekordbox_backup::CheckOptions::earlier).
  std::optional<rekordbox_backup::CheckProof> checked;
  // The content rows the gate's check handed to `tracks` are the library's
  // rows now: its files are as that check found them, but for a -wal the
  // open made.
  bool tracks_current = false;
  // The pre-write backup, while it is still being taken beside the
  // command's reads (get_rekordbox_db's `backup_beside`); destroyed before
  // the library is closed.
  std::unique_ptr<BackupBeside> backup = nullptr;

  // Waits for the backup being taken beside, if any; then `checked` holds
  // what it rests on. Call it before anything is written to the library and
  // before the run's result.
  void finish_backup();
};

// Runs `work` (the command's reads) beside the gate's backup, then waits for
// the backup (GateResult::finish_backup), also when `work` fails: a backup
// that failed ends the run with its own failure, else `work`'s goes on.
void beside_the_backup(GateResult& gate, const std::function<void()>& work);

// The one way a writing command opens the library: running check, locator,
// backup directory, integrity check (after rolling back a journal a crashed
// writer left), and unless `read_only` a verified pre-write backup; then the
// open, which must reach the very file that was checked and backed up (its
// files unchanged but for the -wal that the open itself may create). A
// read-only open writes nothing and leaves nothing beside the file. Ends the
// run with the gate's code words on failure; a backup directory that cannot
// be created propagates as an ordinary failure. `tracks`, when given,
// receives the content rows that the gate's check of the library reads
// (see GateResult::tracks_current). With `backup_beside` (and the
// shortcuts on, dblib/base/shortcuts.h) the library is opened first and the
// backup is taken beside what the command does next (GateResult::backup);
// the command must call GateResult::finish_backup before it writes or
// answers.
GateResult get_rekordbox_db(bool read_only, rekordbox_backup::TrackObserver* tracks = nullptr,
                            bool backup_beside = false);

}  // namespace rekordbox_common
