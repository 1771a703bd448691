#include "dblib/codec/codec_main_db.h"

#include "dblib/codec/codec_error.h"
#include "dblib/codec/library_key.h"
#include "dblib/base/shortcuts.h"
#include "dblib/codec/sqlite_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace dblib::codec {
namespace {

// Switches to the keys of the salt now at the start of the file. A database
// created empty got a fresh salt at open; another connection may have
// created it first, or the file may have been replaced.
void adopt_salt(FileState* st, const std::uint8_t* page1) {
  Salt salt{};
  std::memcpy(salt.data(), page1, k_salt_size);
  if (salt == st->cipher->salt()) return;
  st->ahead.forget();
  st->cipher = shared_cipher(st->ctx->profile, library_passphrase(), salt);
  register_cipher(st->db_path, st->cipher);
}

// Serves a whole page from the pages read ahead, or, when SQLite reads the
// page after the one it read last, reads a run of pages from the file and
// checks them in parallel. false: the caller reads the page on its own (and
// reports what is wrong with it).
bool read_ahead(FileState* st, CodecFile* f, std::uint32_t pgno, std::int64_t page_start,
                std::uint8_t* dest) {
  ReadAhead& ra = st->ahead;
  const std::size_t page = st->page_size();
  const bool sequential = pgno == ra.last_read + 1;
  ra.last_read = pgno;
  if (!ra.holds(pgno)) {
    if (!sequential) return false;
    ra.forget();
    sqlite3_int64 size = 0;
    if (f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK || size <= page_start) return false;
    const std::size_t run =
        std::min(ra.next_run, static_cast<std::size_t>(size - page_start) / page);
    if (run < 2) return false;
    ra.raw.resize(run * page);
    ra.plain.resize(run * page);
    if (!ra.ok) ra.ok = std::make_unique<bool[]>(ReadAhead::k_longest_run);
    // An error, or a file that shrank meanwhile: the caller's own read
    // handles it.
    if (real_read(f, ra.raw.data(), run * page, page_start) != SQLITE_OK) return false;
    st->cipher->decrypt_run(pgno, run, ra.raw.data(), ra.plain.data(), ra.ok.get());
    ra.first = pgno;
    ra.count = run;
    ra.next_run = std::min(run * 2, ReadAhead::k_longest_run);
    if (!ra.ok[0]) return false;
  }
  std::memcpy(dest, ra.plain.data() + (pgno - ra.first) * page, page);
  ++ra.used;
  return true;
}

}  // namespace

int main_read(CodecFile* f, std::uint8_t* out, std::size_t amount, std::int64_t offset) {
  FileState* st = f->state;
  const std::size_t page = st->page_size();
  std::int64_t pos = offset;
  const std::int64_t end = offset + static_cast<std::int64_t>(amount);
  while (pos < end) {
    const std::int64_t index = pos / static_cast<std::int64_t>(page);
    const std::int64_t page_start = index * static_cast<std::int64_t>(page);
    const auto within = static_cast<std::size_t>(pos - page_start);
    const std::size_t count = std::min(page - within, static_cast<std::size_t>(end - pos));
    std::uint8_t* dest = out + (pos - offset);
    const auto pgno = static_cast<std::uint32_t>(index + 1);
    if (st->record != nullptr) st->pages_read.add(pgno);

    // Plain path (shortcuts off): every page read and checked on its own.
    if (pgno > 1 && count == page && shortcuts_on() && read_ahead(st, f, pgno, page_start, dest)) {
      pos += static_cast<std::int64_t>(count);
      continue;
    }

    int rc = real_read(f, st->raw.data(), page, page_start);
    if (rc == SQLITE_IOERR_SHORT_READ) {
      sqlite3_int64 size = 0;
      if (f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK) return SQLITE_IOERR_READ;
      if (size > page_start) {
        note_codec_error(fmt::format("page {} is truncated (file is {} bytes)", pgno, size));
        return SQLITE_IOERR_DATA;
      }
      std::memset(dest, 0, static_cast<std::size_t>(end - pos));
      return SQLITE_IOERR_SHORT_READ;
    }
    if (rc != SQLITE_OK) return rc;

    if (pgno == 1) adopt_salt(st, st->raw.data());
    if (!st->cipher->decrypt(pgno, st->raw.data(), st->plain.data())) {
      if (pgno == 1) {
        // Zeros in place of the magic make SQLite report "file is not a
        // database", which is what a wrong passphrase or a plain file is.
        note_codec_error("page 1 did not authenticate: not an encrypted library, or a wrong passphrase");
        std::memset(st->plain.data(), 0, page);
      } else {
        note_codec_error(fmt::format("page {} did not authenticate: the file is damaged", pgno));
        return SQLITE_IOERR_DATA;
      }
    }
    std::memcpy(dest, st->plain.data() + within, count);
    pos += static_cast<std::int64_t>(count);
  }
  return SQLITE_OK;
}

int main_write(CodecFile* f, const std::uint8_t* in, std::size_t amount, std::int64_t offset) {
  FileState* st = f->state;
  const std::size_t page = st->page_size();
  const auto& params = st->cipher->params();
  if (amount % page != 0 || offset % static_cast<std::int64_t>(page) != 0) {
    note_codec_error(fmt::format("refused a write of {} bytes at offset {}: not whole pages", amount, offset));
    return SQLITE_IOERR_WRITE;
  }
  for (std::size_t done = 0; done < amount; done += page) {
    const std::int64_t at = offset + static_cast<std::int64_t>(done);
    const auto pgno = static_cast<std::uint32_t>(at / static_cast<std::int64_t>(page) + 1);
    const std::uint8_t* plain = in + done;
    if (pgno == 1) {
      // The page layout must leave room for the IV and HMAC; a database set
      // up otherwise would lose data to them.
      const std::size_t declared = db_header_page_size(plain);
      const std::uint8_t reserved = plain[k_db_reserved_bytes];
      if (declared != page || reserved != params.reserve) {
        note_codec_error(fmt::format("refused to write page 1 with page size {} and {} reserved bytes",
                                     declared, reserved));
        return SQLITE_IOERR_WRITE;
      }
    }
    st->cipher->encrypt(pgno, plain, st->raw.data());
    const int rc = real_write(f, st->raw.data(), page, at);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

}  // namespace dblib::codec
