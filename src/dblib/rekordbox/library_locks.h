#pragma once

// Whether another process has a library open, read off the file locks that
// SQLite itself takes: a connection to a WAL-mode library holds a shared
// lock on the database file and on its -shm index for as long as it is
// open, and a writer in rollback-journal mode holds one on the database file
// for its whole transaction. SQLite's close removes a WAL only when it can
// take the exclusive lock, that is when no such lock is held; anything else
// that replaces or removes the library's files asks the same question first.

#include <string>

namespace dblib {

// True when a process other than this one holds any of SQLite's locks on
// `db_path` or on `db_path`-shm. Takes no lock itself. Must not be called
// while this process has a connection to the library open: closing any
// descriptor of a file drops every POSIX lock this process holds on it.
bool open_in_another_process(const std::string& db_path);

}  // namespace dblib
