#include "dblib/codec/codec_journal.h"

#include "dblib/codec/codec_error.h"
#include "dblib/codec/sqlite_format.h"

#include <cstring>

namespace dblib::codec {
namespace {

// File offsets are signed; the format's field offsets and sizes are not.
constexpr auto k_pgno_size = static_cast<std::int64_t>(k_journal_pgno_size);
constexpr auto k_nonce_offset = static_cast<std::int64_t>(k_journal_nonce);

// Page images sit 4 bytes (the page number) into each record, and records
// start at multiples of 8 after a sector-sized header, so an image is a
// page-sized access at an offset of 4 modulo 8; its checksum follows right
// after it.
bool is_journal_image(const FileState* st, std::size_t amount, std::int64_t offset) {
  return amount == st->page_size() && offset % 8 == k_pgno_size;
}

// Whether the access is the checksum of the image seen last.
bool is_last_image_checksum(const FileState* st, std::size_t amount, std::int64_t offset) {
  return amount == k_journal_checksum_size &&
         offset == st->journal.last_image_offset + static_cast<std::int64_t>(st->page_size());
}

}  // namespace

int journal_write(CodecFile* f, const std::uint8_t* in, std::size_t amount, std::int64_t offset) {
  FileState* st = f->state;
  JournalState& js = st->journal;
  const std::size_t page = st->page_size();
  if (is_journal_image(st, amount, offset)) {
    std::uint8_t pgno_bytes[k_journal_pgno_size];
    int rc = real_read(f, pgno_bytes, sizeof pgno_bytes, offset - k_pgno_size);
    if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
    const std::uint32_t pgno = get_be32(pgno_bytes);
    st->cipher->encrypt(pgno, in, st->raw.data());
    js.last_image_offset = offset;
    js.sum_plain = journal_sum(in, page);
    js.sum_stored = journal_sum(st->raw.data(), page);
    return real_write(f, st->raw.data(), page, offset);
  }
  if (is_last_image_checksum(st, amount, offset)) {
    std::uint8_t stored[k_journal_checksum_size];
    put_be32(stored, get_be32(in) - js.sum_plain + js.sum_stored);
    js.last_image_offset = -1;
    return real_write(f, stored, sizeof stored, offset);
  }
  return real_write(f, in, amount, offset);
}

int journal_read(CodecFile* f, std::uint8_t* out, std::size_t amount, std::int64_t offset) {
  FileState* st = f->state;
  JournalState& js = st->journal;
  const std::size_t page = st->page_size();
  if (is_journal_image(st, amount, offset)) {
    int rc = real_read(f, st->raw.data(), page, offset);
    if (rc != SQLITE_OK) {
      if (rc == SQLITE_IOERR_SHORT_READ) std::memset(out, 0, amount);
      return rc;
    }
    std::uint8_t pgno_bytes[k_journal_pgno_size];
    rc = real_read(f, pgno_bytes, sizeof pgno_bytes, offset - k_pgno_size);
    if (rc != SQLITE_OK) return rc;
    const bool ok = st->cipher->decrypt(get_be32(pgno_bytes), st->raw.data(), out);
    js.last_image_offset = offset;
    js.last_image_failed = !ok;
    js.sum_plain = journal_sum(out, page);
    js.sum_stored = journal_sum(st->raw.data(), page);
    return SQLITE_OK;
  }
  const int rc = real_read(f, out, amount, offset);
  if (rc != SQLITE_OK) return rc;
  if (amount == sizeof k_journal_magic && std::memcmp(out, k_journal_magic, sizeof k_journal_magic) == 0) {
    js.header_offset = offset;
    js.have_nonce = false;
  } else if (amount == sizeof js.nonce && js.header_offset >= 0 && offset == js.header_offset + k_nonce_offset) {
    js.nonce = get_be32(out);
    js.have_nonce = true;
  } else if (is_last_image_checksum(st, amount, offset)) {
    js.last_image_offset = -1;
    const std::uint32_t stored = get_be32(out);
    if (!js.last_image_failed) {
      // Present the checksum SQLite would have computed over the plaintext
      // of an intact record; a torn record still fails SQLite's check.
      put_be32(out, stored - js.sum_stored + js.sum_plain);
      return SQLITE_OK;
    }
    if (!js.have_nonce || stored == js.nonce + js.sum_stored) {
      // The record is complete as written, yet its image does not
      // authenticate: the journal is damaged or belongs to other keys.
      // Refuse to roll back rather than write garbage into the database.
      note_codec_error("a page image in the rollback journal did not authenticate");
      return SQLITE_IOERR_DATA;
    }
    // A torn record: make SQLite's check fail so that it ends playback here,
    // as it does for any partly written record.
    put_be32(out, js.nonce + js.sum_plain + 1);
  }
  return SQLITE_OK;
}

}  // namespace dblib::codec
