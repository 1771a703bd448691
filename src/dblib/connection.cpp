#include "dblib/connection.h"

#include "dblib/codec_vfs.h"
#include "dblib/page_cipher.h"
#include "dblib/sqlite_format.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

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

// ---- hot journal check ---------------------------------------------------
//
// SQLite rolls a hot journal back as far as it reads well and then deletes
// it: a record whose checksum fails, a journal that ends inside a record or
// a header that is not a journal's header ends the playback, and the file is
// left half old, half new for good. Before its first record it truncates the
// file to the size the header names. And it plays back any journal whose
// checksums hold, also one of another copy of the library. So a journal is
// read here in full first, as SQLite would play it back, and the rollback
// goes ahead only when all of it is whole and of this library's present
// state; otherwise nothing is touched.

constexpr std::uint32_t k_no_sync_record_count = 0xffffffffU;
// SQLite never stores the page that holds its lock bytes (byte 2^30).
constexpr std::uint64_t k_pending_byte = 0x40000000U;

bool is_power_of_two_between(std::uint32_t value, std::uint32_t low, std::uint32_t high) {
  return value >= low && value <= high && (value & (value - 1)) == 0;
}

[[noreturn]] void refuse_rollback(const std::string& path, const std::string& why) {
  throw DbError(SQLITE_CORRUPT, fmt::format("the rollback journal beside {} {}; it was not rolled back and "
                                            "nothing was changed",
                                            path, why));
}

// Reads `size` bytes at `offset`; false at the end of the file.
bool read_at(std::ifstream& in, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  return static_cast<bool>(in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(size)));
}

// Throws DbError (SQLITE_CORRUPT) unless SQLite's rollback of the journal
// beside `path` would write back exactly the pages of this library as they
// were before the transaction that left it.
void check_hot_journal(const std::string& path, CipherProfile profile) {
  const std::string journal_path = path + "-journal";
  std::ifstream journal(journal_path, std::ios::binary);
  std::uint8_t header[28];
  // SQLite takes a journal whose first byte is zero for none at all.
  if (!journal || !read_at(journal, 0, header, 1) || header[0] == 0) return;
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(journal_path, ec);
  if (ec) return;

  const CipherParams& params = cipher_params(profile);
  const std::size_t page = params.page_size;
  std::ifstream db(path, std::ios::binary);
  std::vector<std::uint8_t> main_page1(page);
  if (!db || !read_at(db, 0, main_page1.data(), page)) refuse_rollback(path, "belongs to no whole library");
  Salt salt{};
  std::memcpy(salt.data(), main_page1.data(), salt.size());
  const auto cipher = shared_cipher(profile, library_passphrase(), salt);

  if (!read_at(journal, 0, header, sizeof header) || std::memcmp(header, k_journal_magic, 8) != 0) {
    refuse_rollback(path, "has a damaged header");
  }
  const std::uint32_t original_pages = get_be32(header + 16);
  const std::uint32_t sector = get_be32(header + 20);
  if (!is_power_of_two_between(sector, 32, 65536) || get_be32(header + 24) != page) {
    refuse_rollback(path, "has a damaged header");
  }
  const std::size_t record_size = page + 8;
  const auto pending_page = static_cast<std::uint32_t>(k_pending_byte / page + 1);

  std::vector<std::uint8_t> record(record_size);
  std::vector<std::uint8_t> plain(page);
  std::optional<std::vector<std::uint8_t>> original_page1;
  std::uint64_t offset = 0;
  std::uint64_t number = 0;
  // Segments as SQLite reads them: a header at a multiple of the sector
  // size, then its records; the journal ends where no header follows.
  for (bool first = true;; first = false) {
    if (!first) {
      offset = (offset + sector - 1) / sector * sector;
      if (offset + sector > size || !read_at(journal, offset, header, sizeof header) ||
          std::memcmp(header, k_journal_magic, 8) != 0) {
        break;
      }
    }
    const std::uint32_t stated = get_be32(header + 8);
    const std::uint32_t nonce = get_be32(header + 12);
    const std::uint64_t count = stated == k_no_sync_record_count ? (size - sector) / record_size : stated;
    offset += sector;
    for (std::uint64_t i = 0; i < count; ++i, ++number, offset += record_size) {
      if (offset + record_size > size || !read_at(journal, offset, record.data(), record_size)) {
        refuse_rollback(path, fmt::format("ends inside record {}", number + 1));
      }
      const std::uint32_t pgno = get_be32(record.data());
      const std::uint8_t* image = record.data() + 4;
      const bool blank = std::all_of(image, image + page, [](std::uint8_t b) { return b == 0; });
      if (pgno == 0 || pgno == pending_page || blank || !cipher->decrypt(pgno, image, plain.data())) {
        refuse_rollback(path,
                        fmt::format("holds a record ({}) that is damaged or not of this library", number + 1));
      }
      // The file keeps the record checksum over the encrypted image.
      if (get_be32(image + page) != nonce + journal_sum(image, page)) {
        refuse_rollback(path, fmt::format("holds a damaged record ({})", number + 1));
      }
      if (pgno == 1 && !original_page1) original_page1 = plain;
    }
  }

  // Page 1 as it was before the transaction: its record, or the file's own
  // when the transaction had not changed it. Its header's page count (when
  // SQLite marks it current) is what the journal's header must name, and the
  // file's change counter is the original one or one more: a journal of an
  // older or newer state of the library is another state's.
  const bool main_ok = cipher->decrypt(1, main_page1.data(), plain.data());
  const std::uint8_t* before = original_page1 ? original_page1->data() : main_ok ? plain.data() : nullptr;
  if (before != nullptr && std::memcmp(before + 24, before + 92, 4) == 0 && get_be32(before + 28) != 0 &&
      get_be32(before + 28) != original_pages) {
    refuse_rollback(path, "names another size of the library than the one it was taken from");
  }
  if (original_page1 && main_ok) {
    const std::uint32_t counter = get_be32(original_page1->data() + 24);
    const std::uint32_t now = get_be32(plain.data() + 24);
    if (now != counter && now != counter + 1) {
      refuse_rollback(path, "was left by a transaction on another state of the library");
    }
  }
}

}  // namespace

// Read at every open, like the passphrase.
CipherProfile effective_profile(CipherProfile requested) {
  const char* env = std::getenv("REKORDBOX_CLI_CIPHER_PROFILE");
  if (env != nullptr && std::string_view(env) == "3") return CipherProfile::sqlcipher3;
  return requested;
}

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
  check_hot_journal(path, effective_profile(profile));
  // SQLite rolls a hot journal back on the first read of a connection that
  // may write; the open reads the schema.
  Connection connection(path, OpenMode::read_write, profile);
  sqlite3_db_config(connection.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  connection.close();
  return true;
}

void derive_key_ahead(const std::string& path, CipherProfile profile) {
  // Never waits: the open of a FIFO would wait for a writer that may never
  // come.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  Salt salt{};
  struct stat st {};
  const bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    ::pread(fd, salt.data(), salt.size(), 0) == static_cast<ssize_t>(salt.size());
  ::close(fd);
  if (!read) return;
  // A plain SQLite file starts with its magic text, not a salt.
  if (std::memcmp(salt.data(), "SQLite format 3", salt.size()) == 0) return;
  shared_cipher(effective_profile(profile), library_passphrase(), salt);
}

Connection::Connection(const std::string& path, OpenMode mode, CipherProfile requested)
    : path_(path) {
  const CipherProfile profile = effective_profile(requested);
  // SQLite's open of a FIFO waits for a writer that may never come, and a
  // device may never end: only a regular file (or none, to be created) is a
  // library.
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    throw DbError(SQLITE_CANTOPEN, "cannot open " + path + ": not a regular file");
  }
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
