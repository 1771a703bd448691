#include "dblib/checks/preopen_checks.h"

#include "dblib/sql/connection.h"
#include "dblib/codec/library_key.h"
#include "dblib/codec/page_cipher.h"
#include "dblib/codec/sqlite_format.h"
#include "dblib/checks/wal_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

namespace dblib {
namespace {

// SQLite rolls a hot journal back as far as it reads well and then deletes
// it: a record whose checksum fails, a journal that ends inside a record or
// a header that is not a journal's header ends the playback, and the file is
// left half old, half new for good. Before its first record it truncates the
// file to the size the header names. And it plays back any journal whose
// checksums hold, also one of another copy of the library. So a journal is
// read here in full first, as SQLite would play it back, and the rollback
// goes ahead only when all of it is whole and of this library's present
// state; otherwise nothing is touched.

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
  std::uint8_t header[k_journal_header_fields];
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

  const auto is_journal_header = [&] { return std::memcmp(header, k_journal_magic, sizeof k_journal_magic) == 0; };
  if (!read_at(journal, 0, header, sizeof header) || !is_journal_header()) {
    refuse_rollback(path, "has a damaged header");
  }
  const std::uint32_t original_pages = get_be32(header + k_journal_original_pages);
  const std::uint32_t sector = get_be32(header + k_journal_sector_size);
  if (!is_power_of_two_between(sector, k_journal_min_sector, k_journal_max_sector) || get_be32(header + k_journal_page_size) != page) {
    refuse_rollback(path, "has a damaged header");
  }
  const std::size_t record_size = k_journal_pgno_size + page + k_journal_checksum_size;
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
      if (offset + sector > size || !read_at(journal, offset, header, sizeof header) || !is_journal_header()) {
        break;
      }
    }
    const std::uint32_t stated = get_be32(header + k_journal_record_count);
    const std::uint32_t nonce = get_be32(header + k_journal_nonce);
    const std::uint64_t count = stated == k_journal_unsynced_count ? (size - sector) / record_size : stated;
    offset += sector;
    for (std::uint64_t i = 0; i < count; ++i, ++number, offset += record_size) {
      if (offset + record_size > size || !read_at(journal, offset, record.data(), record_size)) {
        refuse_rollback(path, fmt::format("ends inside record {}", number + 1));
      }
      const std::uint32_t pgno = get_be32(record.data());
      const std::uint8_t* image = record.data() + k_journal_pgno_size;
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
  if (before != nullptr && db_header_page_count(before) != 0 && db_header_page_count(before) != original_pages) {
    refuse_rollback(path, "names another size of the library than the one it was taken from");
  }
  if (original_page1 && main_ok) {
    const std::uint32_t counter = get_be32(original_page1->data() + k_db_change_counter);
    const std::uint32_t now = get_be32(plain.data() + k_db_change_counter);
    if (now != counter && now != counter + 1) {
      refuse_rollback(path, "was left by a transaction on another state of the library");
    }
  }
}

}  // namespace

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

void check_wal_integrity(const std::string& db_path, CipherProfile profile) {
  scan_wal(db_path, profile);
}

}  // namespace dblib
