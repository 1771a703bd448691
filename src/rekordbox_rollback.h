#pragma once

// Rollback console: lists backups and restores the database from one.

namespace rekordbox_rollback {

// Entry point of the 'rollback' command.
void main();

}  // namespace rekordbox_rollback
