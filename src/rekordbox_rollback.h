#pragma once

// Rollback console: lists backups and restores the database from one after
// the user confirms at a prompt. Its text is for a person at a terminal and
// goes to standard output; only its refusals before any work use the JSON
// error forms.

#include "rekordbox_backup.h"

#include <string>

namespace rekordbox_rollback {

// Entry point of the 'rollback' command.
void main();

// Prints the listing table of the manager's backups (or "No backups found")
// on standard output.
void list_backups(const rekordbox_backup::RekordboxBackupManager& manager);

// Asks for confirmation on standard output and reads one line from standard
// input; on "yes" or "y" (any case, nothing trimmed) restores `backup_path`
// through rekordbox_backup::restore_with_safety_backup. Returns the exit status: 0 when
// cancelled or restored, 1 when the restore failed. Throws
// std::runtime_error when standard input ends before an answer.
int restore_backup(rekordbox_backup::RekordboxBackupManager& manager, const std::string& backup_path);

}  // namespace rekordbox_rollback
