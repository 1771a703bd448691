#pragma once

// The running check: whether rekordbox runs, and the refusals worded for it.

#include <string_view>

namespace running_check {

// The pattern the running check looks for, in any case.
inline constexpr std::string_view k_process_pattern = "rekordbox";

// The refusal of a command that opens the library while rekordbox runs.
inline constexpr std::string_view k_running_message =
    "Rekordbox is currently running. Please close it before accessing the database.";

// The refusal of a restore while rekordbox runs.
inline constexpr std::string_view k_running_restore_message =
    "Rekordbox is currently running. Please close it before restoring a backup.";

// Runs `pgrep -i rekordbox` from PATH. True when it finds a process other
// than this one and its ancestors. Ends the run with PROCESS_CHECK_FAILED
// (status 2) when pgrep cannot be started.
bool is_rekordbox_running();

// Ends the run with REKORDBOX_RUNNING, `message` and status 1.
[[noreturn]] void rekordbox_running_exit(std::string_view message);

}  // namespace running_check
