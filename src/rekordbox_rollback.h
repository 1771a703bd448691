#pragma once

// Rollback console: lists backups and restores the database from one after
// the user confirms at a prompt. Its text is for a person at a terminal and
// goes to standard output; only its refusals before any work use the JSON
// error forms.

#include "rekordbox_backup.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rekordbox_rollback {

// Entry point of the 'rollback' command.
void main();

// Prints the listing table of the manager's backups (or "No backups found")
// on standard output.
void list_backups(const rekordbox_backup::RekordboxBackupManager& manager);

// Asks for confirmation on standard output and reads one line from standard
// input; on "yes" or "y" (any case, nothing trimmed) restores `backup_path`
// through restore_with_safety_backup. Returns the exit status: 0 when
// cancelled or restored, 1 when the restore failed. Throws
// std::runtime_error when standard input ends before an answer.
int restore_backup(rekordbox_backup::RekordboxBackupManager& manager, const std::string& backup_path);

// The message of a restore refused because rekordbox runs.
inline constexpr std::string_view k_running_message =
    "Rekordbox is currently running. Please close it before restoring a backup.";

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
// stays. rekordbox may have been started since the caller's running check (a
// person takes their time at the prompt): it is checked again right before
// the live files are replaced, and when it runs nothing is restored
// (Failure::running, with the running message). `report` receives one line per step ("Creating database
// backup...", "✓ Backup created: {name}").
SafeRestoreResult restore_with_safety_backup(rekordbox_backup::RekordboxBackupManager& manager,
                                             const std::string& backup_path,
                                             const std::function<void(const std::string&)>& report);

}  // namespace rekordbox_rollback
