#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dblib {

// Parameters of the on-disk encryption. rekordbox uses SQLCipher 4's
// defaults; the version-3 profile exists so that tests can check our pages
// and journals against the real SQLCipher 3 that Debian ships.
enum class CipherProfile { sqlcipher4, sqlcipher3 };

enum class OpenMode {
  read_only,   // never writes, checkpoints or changes the journal mode
  read_write,  // the file must exist
  create,      // creates the file if missing, with the profile's page layout
};

// A failure reported by SQLite or by the codec. what() is SQLite's own text,
// with the codec's detail (a page that failed authentication, say) added.
class DbError : public std::runtime_error {
 public:
  DbError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// One SQLite connection to an encrypted database file, opened through the
// codec's VFS. Closed in the destructor; uncommitted work is discarded.
class Connection {
 public:
  Connection(const std::string& path, OpenMode mode,
             CipherProfile profile = CipherProfile::sqlcipher4);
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

 private:
  sqlite3* db_ = nullptr;
  std::string path_;
};

// A prepared statement. Values are always bound, never spliced into SQL.
class Statement {
 public:
  Statement(const Connection& connection, std::string_view sql);
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);

  // Advances; true while a row is available, false when done.
  bool step();
  // Runs a statement that returns no rows (or whose rows are ignored).
  void run();
  void reset();

  bool is_null(int column) const;
  std::int64_t column_int64(int column) const;
  // Text of a column; an empty view for NULL.
  std::string_view column_text(int column) const;

  sqlite3_stmt* get() const noexcept { return stmt_; }

 private:
  const Connection* connection_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Rolls back a hot journal that a crashed writer left beside the file, so
// that nothing reads, checks or copies a torn state. Returns whether there was
// a journal to look at. Never checkpoints a WAL.
bool recover_hot_journal(const std::string& path,
                         CipherProfile profile = CipherProfile::sqlcipher4);

// Throws DbError when the file's WAL holds a committed transaction that
// SQLite would silently drop because an earlier frame is damaged (SQLite ends
// a WAL at the first frame that fails its checksum, which is right only for
// a write cut short by a crash). Call it only when no other process writes
// the library: a frame being written looks damaged.
void check_wal_integrity(const std::string& db_path,
                         CipherProfile profile = CipherProfile::sqlcipher4);

// The profile that opens actually use: `requested`, unless the test setting
// REKORDBOX_CLI_CIPHER_PROFILE=3 makes every open of the process use the
// version-3 profile (so that the real binary can be checked against
// Debian's SQLCipher 3).
CipherProfile effective_profile(CipherProfile requested);

// Derives the key of the library file at `path` and keeps it for this
// process, so that a later open of the file does not wait for it. Reads the
// salt (the file's first 16 bytes) and nothing else; a file that is missing,
// short or not encrypted is left to the open to report.
void derive_key_ahead(const std::string& path, CipherProfile profile = CipherProfile::sqlcipher4);

// The passphrase of the library files: REKORDBOX_DB_KEY when set, else
// rekordbox's own. Never printed, logged or put in a message.
const std::string& library_passphrase();

}  // namespace dblib
