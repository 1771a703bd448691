#pragma once

// Checks of the files beside a library before it is opened, read, checked or
// copied: what SQLite would do on its own with a hot journal or a damaged
// WAL can lose committed changes without a word.

#include "dblib/codec/cipher_profile.h"

#include <string>

namespace dblib {

// Rolls back a hot journal that a crashed writer left beside the file, so
// that nothing reads, checks or copies a torn state. Returns whether there was
// a journal to look at. Never checkpoints a WAL. Throws DbError
// (SQLITE_CORRUPT), and changes nothing, unless the rollback would write back
// exactly the pages of this library as they were before the transaction that
// left the journal: SQLite plays back as much of a journal as reads well,
// also one of another copy of the library, and then deletes it.
bool recover_hot_journal(const std::string& path,
                         CipherProfile profile = CipherProfile::sqlcipher4);

// Throws DbError when the file's WAL holds a committed transaction that
// SQLite would silently drop because an earlier frame is damaged (SQLite ends
// a WAL at the first frame that fails its checksum, which is right only for
// a write cut short by a crash). Call it only when no other process writes
// the library: a frame being written looks damaged.
void check_wal_integrity(const std::string& db_path,
                         CipherProfile profile = CipherProfile::sqlcipher4);

}  // namespace dblib
