#include "dblib/sql/connection.h"

#include "dblib/codec/codec_error.h"
#include "dblib/codec/codec_vfs.h"
#include "dblib/base/interruption.h"
#include "dblib/codec/page_cipher.h"
#include "dblib/codec/pages_read.h"

#include <sys/stat.h>

#include <string>
#include <utility>

namespace dblib {
namespace {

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

// A file: URI of `path` with immutable=1; every byte that a URI gives a
// meaning to is escaped.
std::string immutable_uri(const std::string& path) {
  std::string uri = "file:";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '%' || byte == '?' || byte == '#' || byte < 0x21 || byte == 0x7f) {
      constexpr char k_hex[] = "0123456789abcdef";
      uri += '%';
      uri += k_hex[byte >> 4];
      uri += k_hex[byte & 0xf];
    } else {
      uri += c;
    }
  }
  return uri + "?immutable=1";
}

}  // namespace

Connection::Connection(const std::string& path, OpenMode mode, CipherProfile requested, PagesRead* record)
    : path_(path) {
  const CipherProfile profile = effective_profile(requested);
  // SQLite's open of a FIFO waits for a writer that may never come, and a
  // device may never end: only a regular file (or none, to be created) is a
  // library.
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    throw DbError(SQLITE_CANTOPEN, "cannot open " + path + ": not a regular file");
  }
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  writes_ = mode == OpenMode::read_write || mode == OpenMode::create;
  std::string name = path;
  switch (mode) {
    case OpenMode::immutable:
      flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
      name = immutable_uri(path);
      break;
    case OpenMode::read_only: flags |= SQLITE_OPEN_READONLY; break;
    case OpenMode::read_write: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::create: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
  }
  take_codec_error();
  const int rc = sqlite3_open_v2(name.c_str(), &db_, flags, codec_vfs_name(profile));
  if (rc != SQLITE_OK) {
    std::string text = error_text(db_, rc, "cannot open " + path);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DbError(rc, text);
  }
  try {
    // Before anything reads a page: the open itself read only the header.
    if (record != nullptr) {
      if (const int recording = sqlite3_file_control(db_, "main", k_fcntl_record_pages_read, record);
          recording != SQLITE_OK) {
        throw DbError(recording, "cannot open " + path + ": its reads cannot be recorded");
      }
    }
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
      // On macOS a sync of SQLite's is an fsync(), which leaves the data in
      // the drive's cache, unless these ask for F_FULLFSYNC: for commits and
      // for checkpoints. Elsewhere they change nothing.
      exec("PRAGMA fullfsync=ON");
      exec("PRAGMA checkpoint_fullfsync=ON");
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
    : db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)),
      writes_(other.writes_),
      keep_wal_(other.keep_wal_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) {
      keep_wal_when_cancelled();
      sqlite3_close_v2(db_);
    }
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
    writes_ = other.writes_;
    keep_wal_ = other.keep_wal_;
  }
  return *this;
}

Connection::~Connection() {
  if (db_ == nullptr) return;
  keep_wal_when_cancelled();
  sqlite3_close_v2(db_);
}

void Connection::keep_wal_when_cancelled() noexcept {
  const bool cancelled = stop_requested() != 0 && !past_point_of_no_return();
  if (!writes_ || (!cancelled && !keep_wal_)) return;
  struct stat st {};
  if (::stat((path_ + "-wal").c_str(), &st) != 0 || st.st_size == 0) return;
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

void Connection::close() {
  if (db_ == nullptr) return;
  keep_wal_when_cancelled();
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

}  // namespace dblib
