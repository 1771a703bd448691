#pragma once

// Test hook: the process kills itself (SIGKILL) just before its n-th change
// to a library or backup file, so that tests can stop the real binary at
// every instant of a commit or a backup. Off unless REKORDBOX_CLI_CRASH_AT
// sets n at start-up or a test calls crash_at_change(). The tool reports
// changes_made() when it ends, for tests that spread their kill points over
// a whole run (REKORDBOX_CLI_COUNT_CHANGES, see host_channel.h).

namespace dblib {

// Kill the process just before its n-th change from now; 0 turns it off.
void crash_at_change(long n);

// The number of changes made so far (since the last crash_at_change).
long changes_made();

// Counts one change about to be made, and kills the process when it is the
// one named: every write, truncation, sync and deletion through the codec,
// and every copy, rename, removal, sync or time stamp of the backup manager,
// calls it first. Does nothing else.
void count_file_change();

}  // namespace dblib
