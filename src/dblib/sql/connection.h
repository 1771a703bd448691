#pragma once

#include "dblib/codec/cipher_profile.h"
#include "dblib/base/db_error.h"
#include "dblib/codec/pages_read.h"

#include <sqlite3.h>

#include <string>
#include <string_view>

namespace dblib {

enum class OpenMode {
  read_only,   // never writes, checkpoints or changes the journal mode
  read_write,  // the file must exist
  create,      // creates the file if missing, with the profile's page layout
  // Reads the main file alone, as a file nobody changes: no lock, no -wal,
  // no -shm, nothing created beside it (SQLite's immutable=1). For a file
  // that holds all of its state (a backup).
  immutable,
};

// One SQLite connection to an encrypted database file, opened through the
// codec's VFS. Closed in the destructor; uncommitted work is discarded.
// Statements run on it are in statement.h, transactions in transaction.h.
class Connection {
 public:
  // With `record`, every page of the main file that SQLite reads through
  // this connection is noted there (see pages_read.h).
  Connection(const std::string& path, OpenMode mode,
             CipherProfile profile = CipherProfile::sqlcipher4, PagesRead* record = nullptr);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const noexcept { return db_; }
  const std::string& path() const noexcept { return path_; }

  // Runs SQL text that takes no parameters (schema, pragmas, BEGIN/COMMIT).
  void exec(const char* sql);

  // Throws DbError built from the connection's last error.
  [[noreturn]] void fail(int code, std::string_view context = {}) const;

  // Closes now; a failure to close is reported. Safe to call twice.
  void close();

  // The close leaves a WAL that holds frames as it is, as a cancelled run's
  // does: for a run that fails before it may change the library (its
  // backup failed).
  void keep_wal_on_close() noexcept { keep_wal_ = true; }

 private:
  // A run that is being cancelled leaves a WAL that holds frames as it
  // found it: the close of the last connection would fold it into the file.
  void keep_wal_when_cancelled() noexcept;

  sqlite3* db_ = nullptr;
  std::string path_;
  bool writes_ = false;
  bool keep_wal_ = false;
};

}  // namespace dblib
