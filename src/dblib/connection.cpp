#include "dblib/connection.h"

#include "dblib/codec_vfs.h"
#include "dblib/page_cipher.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <system_error>
#include <utility>

namespace dblib {
namespace {

// rekordbox's passphrase for master.db, the same on every installation.
// A setting (REKORDBOX_DB_KEY) overrides it.
constexpr const char* k_default_passphrase =
    "402fd482c38817c35ffa8ffb8c7d93143b749e7d315df7a81732a1ff43608497";

std::string error_text(sqlite3* db, int code, std::string_view context) {
  std::string text;
  if (!context.empty()) {
    text.append(context);
    text.append(": ");
  }
  text.append(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
  std::string detail = take_codec_error();
  if (!detail.empty()) {
    text.append(" (");
    text.append(detail);
    text.append(")");
  }
  return text;
}

// Test setting: REKORDBOX_CLI_CIPHER_PROFILE=3 makes every connection of the
// process use the version-3 profile, so that the real binary can be checked
// against Debian's SQLCipher 3. Read at every open, like the passphrase; off
// (the profile asked for) when unset.
CipherProfile effective_profile(CipherProfile requested) {
  const char* env = std::getenv("REKORDBOX_CLI_CIPHER_PROFILE");
  if (env != nullptr && std::string_view(env) == "3") return CipherProfile::sqlcipher3;
  return requested;
}

}  // namespace

const std::string& library_passphrase() {
  // Read on every call, so that a process can open files of several keys;
  // the string is kept per value so that references stay valid.
  static thread_local std::string value;
  const char* env = std::getenv("REKORDBOX_DB_KEY");
  value = env != nullptr ? env : k_default_passphrase;
  return value;
}

bool recover_hot_journal(const std::string& path, CipherProfile profile) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path + "-journal", ec);
  if (ec || size == 0) return false;
  // SQLite rolls a hot journal back on the first read of a connection that
  // may write; the open reads the schema.
  Connection connection(path, OpenMode::read_write, profile);
  sqlite3_db_config(connection.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  connection.close();
  return true;
}

void derive_key_ahead(const std::string& path, CipherProfile profile) {
  std::ifstream file(path, std::ios::binary);
  Salt salt{};
  if (!file.read(reinterpret_cast<char*>(salt.data()), static_cast<std::streamsize>(salt.size()))) return;
  // A plain SQLite file starts with its magic text, not a salt.
  if (std::memcmp(salt.data(), "SQLite format 3", salt.size()) == 0) return;
  shared_cipher(effective_profile(profile), library_passphrase(), salt);
}

Connection::Connection(const std::string& path, OpenMode mode, CipherProfile requested)
    : path_(path) {
  const CipherProfile profile = effective_profile(requested);
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  switch (mode) {
    case OpenMode::read_only: flags |= SQLITE_OPEN_READONLY; break;
    case OpenMode::read_write: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::create: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
  }
  take_codec_error();
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, codec_vfs_name(profile));
  if (rc != SQLITE_OK) {
    std::string text = error_text(db_, rc, "cannot open " + path);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DbError(rc, text);
  }
  try {
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA mmap_size=0");
    if (mode == OpenMode::create) {
      // The page layout of a new file must leave room for the IV and HMAC.
      // Both settings only take effect while the file is still empty.
      const auto& params = cipher_params(profile);
      int reserve = static_cast<int>(params.reserve);
      sqlite3_file_control(db_, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
      const std::string page_size = "PRAGMA page_size=" + std::to_string(params.page_size);
      exec(page_size.c_str());
    }
    if (mode != OpenMode::read_only) {
      exec("PRAGMA synchronous=FULL");
      exec("PRAGMA cache_size=-65536");
    }
    // Read the schema now, so that a wrong key or a damaged first page is an
    // error of the open, not of some later query.
    exec("SELECT count(*) FROM sqlite_schema");
  } catch (...) {
    // A constructor that throws runs no destructor: close here.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void Connection::close() {
  if (db_ == nullptr) return;
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) fail(rc, "cannot close " + path_);
  db_ = nullptr;
}

void Connection::exec(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  sqlite3_free(message);
  if (rc != SQLITE_OK) fail(rc);
}

void Connection::fail(int code, std::string_view context) const {
  throw DbError(code, error_text(db_, code, context));
}

Statement::Statement(const Connection& connection, std::string_view sql)
    : connection_(&connection) {
  const int rc = sqlite3_prepare_v2(connection.get(), sql.data(), static_cast<int>(sql.size()),
                                    &stmt_, nullptr);
  if (rc != SQLITE_OK) connection.fail(rc);
}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::string_view text) {
  const int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                   SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) connection_->fail(rc);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) connection_->fail(rc);
  return *this;
}

Statement& Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) connection_->fail(rc);
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3_reset(stmt_);
  connection_->fail(rc);
}

void Statement::run() {
  while (step()) {
  }
  reset();
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string_view Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

}  // namespace dblib
