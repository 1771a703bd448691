#pragma once

// Every exit status of the tool. Statuses 1, 2, 3, 6 and 9 stand for more
// than one cause; the object on the streams tells them apart.
namespace exit_status {
inline constexpr int k_success = 0;
inline constexpr int k_general = 1;             // dispatcher objects, REKORDBOX_RUNNING, preview errors
inline constexpr int k_process_check = 2;       // PROCESS_CHECK_FAILED, console usage errors
inline constexpr int k_db_not_found = 3;        // DB_NOT_FOUND
inline constexpr int k_library_missing = 4;     // never reached: the library is built in
inline constexpr int k_database_error = 5;      // DATABASE_ERROR
inline constexpr int k_invalid_input = 6;       // INVALID_INPUT, INVALID_JSON, INPUT_ERROR
inline constexpr int k_lookup_build = 7;        // LOOKUP_BUILD_ERROR
inline constexpr int k_sync_error = 8;          // SYNC_ERROR
inline constexpr int k_insert_error = 9;        // INSERT_ERROR, AUTO_SETUP_ERROR
inline constexpr int k_database_corrupted = 10; // DATABASE_CORRUPTED
inline constexpr int k_backup_failed = 11;      // BACKUP_FAILED
inline constexpr int k_result_not_written = 12; // RESULT_NOT_WRITTEN: the result was lost, the work may be done
// CANCELLED: a signal asked the run to stop before it changed anything; the
// status is this plus the signal's number (130, 143, 129), as in shells.
inline constexpr int k_cancelled_base = 128;
}  // namespace exit_status
