#include "rekordbox_common.h"

#include "dblib/base/interruption.h"
#include "dblib/base/shortcuts.h"
#include "dblib/base/worker_pool.h"
#include "exit_status.h"
#include "host_channel.h"
#include "library_files.h"

#include <optional>
#include <system_error>

namespace rekordbox_common {

using command_io::error_exit;
using command_io::note_work_done;
using command_io::point_of_no_return;
using command_io::progress;
using command_io::stage_boundary;
using json_text::Json;
using library_locator::k_db_not_found_message;
using library_locator::locate_rekordbox_db_or_exit;
using running_check::is_rekordbox_running;
using running_check::k_running_message;
using running_check::rekordbox_running_exit;

ReadFailures read_library_concurrently(dblib::Rekordbox6Database& db,
                                       const std::function<void(dblib::Rekordbox6Database&)>& read_tracks,
                                       const std::function<void(dblib::Rekordbox6Database&)>& read_tags,
                                       const std::function<void(dblib::Rekordbox6Database&)>& read_associations) {
  // Exceptions are stored per read and not thrown, so one failed read does not hide the outcome of
  // the others, and the caller decides which to report. The tracks use the caller's connection
  // while tags and associations share a second, read-only one, so the two tasks never touch the
  // same handle.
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
          // Covers a failed open as well as failed tags. Either way the associations are not
          // attempted, so their slot stays unset without meaning that they were read.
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

std::string check_rekordbox_access() {
  if (is_rekordbox_running()) rekordbox_running_exit(k_running_message);
  return locate_rekordbox_db_or_exit(k_db_not_found_message);
}

void database_corrupted_exit(std::string_view reason) {
  error_exit("DATABASE_CORRUPTED", "Rekordbox database is corrupted: " + std::string(reason),
             exit_status::k_database_corrupted);
}

void backup_failed_exit(std::string_view reason) {
  error_exit("BACKUP_FAILED", "Failed to create backup: " + std::string(reason), exit_status::k_backup_failed);
}

void commit_changes(dblib::Rekordbox6Database& db, std::string_view what) {
  point_of_no_return();
  db.commit();
  note_work_done(std::string(what));
  host_channel::committed(what);
}

rekordbox_backup::BackupResult take_backup_or_exit(rekordbox_backup::RekordboxBackupManager& manager,
                                                   std::string_view operation, BackupKind kind,
                                                   const rekordbox_backup::CheckProof* live) {
  progress(rekordbox_backup::k_creating_backup_line);
  const Json metadata = rekordbox_backup::backup_metadata(operation);
  auto backup = kind == BackupKind::before_write ? manager.backup_before_write(metadata, live)
                                                 : manager.create_backup(metadata, {}, live);
  if (!backup.success) backup_failed_exit(backup.message.value_or(""));
  progress(rekordbox_backup::backup_line(backup));
  return backup;
}

namespace {

[[noreturn]] void not_the_checked_file(const std::string& path) {
  error_exit("DATABASE_ERROR",
             "Failed to open Rekordbox database: " + path +
                 " is no longer the file that was checked and backed up (it was replaced, removed or changed "
                 "meanwhile); nothing was written",
             exit_status::k_database_error);
}

// Closing the last connection would checkpoint a WAL into a file that no
// backup covers; the handle is left open until the process ends, as after a
// crash, which SQLite recovers from.
void abandon(dblib::Rekordbox6Database&& db) {
  [[maybe_unused]] static dblib::Rekordbox6Database* abandoned = nullptr;
  abandoned = new dblib::Rekordbox6Database(std::move(db));
}

// The thread that takes a backup beside the command's reads, while it does.
thread_local bool t_backup_beside = false;

struct TakingBackupBeside {
  TakingBackupBeside() { t_backup_beside = true; }
  ~TakingBackupBeside() { t_backup_beside = false; }
  TakingBackupBeside(const TakingBackupBeside&) = delete;
  TakingBackupBeside& operator=(const TakingBackupBeside&) = delete;
};

}  // namespace

BackupBeside::BackupBeside(const rekordbox_backup::RekordboxBackupManager& manager,
                           std::optional<rekordbox_backup::CheckProof> live)
    : manager_(manager), live_(std::move(live)) {
  host_channel::hold_lines();
  const auto take = [this] {
    const host_channel::PassesHold passes;
    rekordbox_backup::BackupResult backup;
    {
      const TakingBackupBeside taking;
      backup = take_backup_or_exit(manager_, "pre-write", BackupKind::before_write, live_ ? &*live_ : nullptr);
    }
    host_channel::release_lines();
    return backup;
  };
  try {
    const dblib::StopSignalsBlocked helpers_take_no_stop_signal;
    done_ = std::async(std::launch::async, take);
  } catch (const std::system_error&) {
    // No thread to be had: the backup is taken when it is waited for, on the
    // command's thread, its lines still before those held.
    done_ = std::async(std::launch::deferred, take);
  }
  command_io::set_stop_point_settle([this] {
    if (!t_backup_beside) done_.wait();
  });
}

BackupBeside::~BackupBeside() {
  if (!done_.valid()) return;
  try {
    finish();
  } catch (...) {
    // The run is ending with a failure of its own already.
  }
}

rekordbox_backup::BackupResult BackupBeside::finish() {
  // Unset once the backup's thread, which may be at a stop point, is done.
  done_.wait();
  command_io::set_stop_point_settle({});
  try {
    return done_.get();
  } catch (...) {
    host_channel::drop_lines();
    throw;
  }
}

namespace {

// A backup that failed leaves the library as the run found it: the close
// of the connection opened for the write folds no WAL into the file.
rekordbox_backup::BackupResult finish_or_keep_wal(BackupBeside& backup, dblib::Rekordbox6Database& db) {
  try {
    return backup.finish();
  } catch (...) {
    db.keep_wal_on_close();
    throw;
  }
}

}  // namespace

void GateResult::finish_backup() {
  if (!backup) return;
  const std::unique_ptr<BackupBeside> taking = std::move(backup);
  checked = finish_or_keep_wal(*taking, db).live;
}

void beside_the_backup(GateResult& gate, const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    gate.finish_backup();
    throw;
  }
  gate.finish_backup();
}

GateResult get_rekordbox_db(bool read_only, rekordbox_backup::TrackObserver* tracks, bool backup_beside) {
  const std::string path = check_rekordbox_access();
  rekordbox_backup::RekordboxBackupManager manager(path);

  host_channel::stage("check", dblib::WorkUnit::pages, host_channel::pages_of(manager.live_file()));
  const rekordbox_backup::CheckResult integrity = manager.verify_db_integrity({}, {.tracks = tracks});
  if (!integrity.valid) {
    // A library that cannot even be opened (a folder this user cannot write,
    // say) is not a damaged one.
    if (integrity.not_opened) {
      error_exit("DATABASE_ERROR", "Failed to open Rekordbox database: " + integrity.message.value_or(""),
                 exit_status::k_database_error);
    }
    database_corrupted_exit(integrity.message.value_or(""));
  }
  // Taken after the check, which may have rolled back a crashed writer's
  // journal; nothing of ours changes the files from here to the open.
  const library_files::FilesState checked = library_files::files_state(path);

  // A backup taken beside the reads waits for the open: the backup is then
  // of the files the open reached, and it runs while nothing of ours
  // changes them (the open may make an empty -wal).
  const bool beside = backup_beside && !read_only && dblib::shortcuts_on();
  std::optional<rekordbox_backup::CheckProof> last_proof;
  bool backup_taken = false;
  // The backup that a run which takes it before the open would have taken
  // by now: a failure found before the backup starts beside comes after the
  // backup's lines, as it always did.
  const auto take_backup_now = [&] {
    if (read_only || backup_taken) return;
    backup_taken = true;
    last_proof = take_backup_or_exit(manager, "pre-write", BackupKind::before_write,
                                     integrity.proof ? &*integrity.proof : nullptr)
                     .live;
  };
  if (read_only) {
    last_proof = integrity.proof;
  } else {
    // Found now, a write that cannot succeed leaves no backup behind and
    // runs no retention pass for nothing.
    if (const std::optional<std::string> why = manager.write_obstacle()) {
      error_exit("DATABASE_ERROR", "Failed to open Rekordbox database: " + *why, exit_status::k_database_error);
    }
    if (!beside) take_backup_now();
  }
  if (!beside) stage_boundary("gate");

  // The running check keeps rekordbox away, not a user or a sync client that
  // swaps the file: a write must go into the file that the check and the
  // backup saw, or nowhere. Compared before the open, so that a replaced file
  // is never opened for writing, and after it, for a swap in between; the
  // open itself may have made an empty -wal.
  if (!checked.database || library_files::files_state(path) != checked) {
    take_backup_now();
    not_the_checked_file(path);
  }
  std::optional<dblib::Rekordbox6Database> db;
  try {
    db.emplace(path, dblib::Rekordbox6Database::OpenOptions{.read_only = read_only, .tidy_wal_files = read_only});
  } catch (const std::exception& e) {
    const std::string reason = e.what();
    take_backup_now();
    error_exit("DATABASE_ERROR", "Failed to open Rekordbox database: " + reason, exit_status::k_database_error);
  }
  if (!library_files::unchanged_but_for_an_opened_wal(checked, library_files::files_state(path))) {
    abandon(std::move(*db));
    take_backup_now();
    not_the_checked_file(path);
  }
  std::unique_ptr<BackupBeside> backup;
  if (beside) {
    // What the check proved holds for the files as the open left them: an
    // empty -wal made since holds nothing.
    std::optional<rekordbox_backup::CheckProof> live = integrity.proof;
    const library_files::FilesState opened = library_files::files_state(manager.live_file());
    if (live && library_files::unchanged_but_for_an_opened_wal(live->state, opened)) live->state = opened;
    backup = std::make_unique<BackupBeside>(manager, std::move(live));
  }
  try {
    if (beside) {
      stage_boundary("gate");
      // A swap meanwhile: the backup may hold another file than the one
      // opened.
      if (!library_files::unchanged_but_for_an_opened_wal(checked, library_files::files_state(path))) {
        abandon(std::move(*db));
        not_the_checked_file(path);
      }
    }
    stage_boundary("opened");
  } catch (...) {
    if (backup) finish_or_keep_wal(*backup, *db);
    throw;
  }
  const bool tracks_current =
      integrity.proof && library_files::unchanged_but_for_an_opened_wal(
                             integrity.proof->state, library_files::files_state(manager.live_file()));
  return GateResult{std::move(*db), std::move(manager), std::move(last_proof), tracks_current, std::move(backup)};
}

}  // namespace rekordbox_common
