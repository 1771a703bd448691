#pragma once

#include "dblib/connection.h"

#include <string>

namespace dblib {

// Name of the SQLite VFS that stores files of the given profile encrypted.
// Registered on first use; never the default VFS.
//
// The VFS sits on top of the platform's own VFS and transforms bytes as they
// pass: main database pages, rollback journal page images and WAL frame pages
// are encrypted on write and authenticated and decrypted on read, and the
// journal and WAL checksums are kept over the encrypted bytes, which is what
// SQLCipher writes and expects. Everything else (locks, shared memory, file
// sizes, temporary files) passes through unchanged.
const char* codec_vfs_name(CipherProfile profile);

// Test hook: kill the process (SIGKILL) just before its n-th change to a file
// made through the codec: a write, truncation, sync or deletion. 0 turns it
// off. The environment variable REKORDBOX_CLI_CRASH_AT sets it at start-up,
// so that tests can stop the real binary at every instant of a commit.
void crash_at_change(long n);

// The number of such changes made so far (since the last crash_at_change).
long changes_made();

// Counts a change to a library or backup file made outside the codec (a copy,
// rename, removal, sync or time stamp of the backup manager) on the same
// counter, so that the hook above can stop the process just before it too.
// Does nothing else.
void count_file_change();

// The codec's account of its last failure on this thread (a page that did not
// authenticate, a write it refused), cleared by the call. Never holds key
// material.
std::string take_codec_error();

}  // namespace dblib
