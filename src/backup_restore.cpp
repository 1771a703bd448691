// The restore of a backup over the live library, and the safety backup
// taken before it.

#include "rekordbox_backup.h"

#include "command_io.h"
#include "dblib/rekordbox/library_locks.h"
#include "dblib/rekordbox/library_upkeep.h"
#include "durable_files.h"
#include "host_channel.h"
#include "running_check.h"

#include <filesystem>
#include <system_error>

namespace rekordbox_backup {
namespace {

namespace fs = std::filesystem;
using durable_files::remove_quietly;
using durable_files::TemporaryFile;
using library_files::file_named_by;
using library_files::name_taken;
using library_files::parent_dir;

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

}  // namespace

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
    dblib::recover_library_journal(live_file_);
  } catch (const std::exception&) {
  }

  command_io::stage_boundary("restore_checked");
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
  command_io::stop_point("replacing");
  // From here the live files are replaced: a stop request is answered by
  // finishing the restore, checked, or reverted.
  command_io::point_of_no_return();
  try {
    replacement->put_in_place();
    command_io::stop_point("restored");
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

SafeRestoreResult restore_with_safety_backup(RekordboxBackupManager& manager, const std::string& backup_path,
                                             const std::function<void(const std::string&)>& report) {
  using Failure = SafeRestoreResult::Failure;
  const std::string_view running = running_check::k_running_restore_message;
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
    if (running_check::is_rekordbox_running()) return {Failure::running, std::nullopt, std::string(running)};
    const auto restored = manager.restore_backup(backup_path);
    if (!restored.success) return {Failure::restore, std::nullopt, restored.message.value_or("")};
    return {Failure::none, std::nullopt, std::nullopt};
  }

  report(std::string(k_creating_backup_line));
  const auto backup =
      manager.create_backup(backup_metadata("pre-restore"), keep, live.proof ? &*live.proof : nullptr);
  if (!backup.success) return {Failure::backup, std::nullopt, backup.message.value_or("")};
  report(backup_created_line(*backup.path));
  // A stop from here on keeps the backup just taken.
  command_io::stage_boundary("pre_restore_backup");

  if (running_check::is_rekordbox_running()) return {Failure::running, backup.path, std::string(running)};
  const auto restored = manager.restore_backup(backup_path);
  if (!restored.success) return {Failure::restore, backup.path, restored.message.value_or("")};
  return {Failure::none, backup.path, std::nullopt};
}

}  // namespace rekordbox_backup
