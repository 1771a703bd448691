#pragma once

// Byte-level pieces of SQLite's own file formats that the codec, the checks
// and the fuzz targets all need: where the fields of the database header, of
// the rollback journal and of the WAL (and its index) sit, 32-bit words as
// the formats store them, the journal's record sum and the WAL checksum.
// Defined by SQLite's file format, not by anything of ours.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dblib {

// ---- the database file's header (page 1) ----------------------------------
// Big-endian fields at these byte offsets of page 1.

inline constexpr std::size_t k_db_page_size = 16;       // 2 bytes; 1 stands for 65536
inline constexpr std::size_t k_db_reserved_bytes = 20;  // 1 byte: unused bytes at the end of each page
inline constexpr std::size_t k_db_change_counter = 24;
inline constexpr std::size_t k_db_page_count = 28;  // trusted only while valid-for equals the counter
inline constexpr std::size_t k_db_version_valid_for = 92;

// SQLite never stores the page that holds its lock bytes, which start at
// this offset (1 GiB) of the database file.
inline constexpr std::uint64_t k_pending_byte = 0x40000000U;

// ---- the rollback journal -------------------------------------------------
// A header at the start of each sector-aligned segment, then records: the
// page number (4 bytes), the page image, and a checksum (4 bytes) that is
// the header's nonce plus journal_sum() of the image.

// The first 8 bytes of every rollback journal header.
inline constexpr std::uint8_t k_journal_magic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
// Big-endian fields at these byte offsets of a journal header.
inline constexpr std::size_t k_journal_record_count = 8;  // k_journal_unsynced_count: up to the end
inline constexpr std::size_t k_journal_nonce = 12;
inline constexpr std::size_t k_journal_original_pages = 16;  // the database size before the transaction
inline constexpr std::size_t k_journal_sector_size = 20;
inline constexpr std::size_t k_journal_page_size = 24;
inline constexpr std::size_t k_journal_header_fields = 28;  // the bytes that hold the fields above
// A record count that stands for "every whole record up to the end".
inline constexpr std::uint32_t k_journal_unsynced_count = 0xffffffffU;
// The sector sizes SQLite accepts in a journal header: powers of two
// between these.
inline constexpr std::uint32_t k_journal_min_sector = 32;
inline constexpr std::uint32_t k_journal_max_sector = 65536;
// A record's page number before its image, its checksum after it.
inline constexpr std::size_t k_journal_pgno_size = 4;
inline constexpr std::size_t k_journal_checksum_size = 4;

// ---- the write-ahead log --------------------------------------------------
// A 32-byte header, then frames: a 24-byte frame header and a page image.
// The checksums chain from the header's through every frame in turn.

// The WAL header's magic number; its low bit set means that the checksums
// read the file's 32-bit words as big-endian.
inline constexpr std::uint32_t k_wal_magic = 0x377f0682U;
inline constexpr std::size_t k_wal_header_size = 32;
// Big-endian fields at these byte offsets of the WAL header.
inline constexpr std::size_t k_wal_page_size = 8;
inline constexpr std::size_t k_wal_salts = 16;     // two words that every current frame repeats
inline constexpr std::size_t k_wal_checksum = 24;  // two words over the 24 bytes before them

inline constexpr std::size_t k_frame_header_size = 24;
// Big-endian fields at these byte offsets of a frame header.
inline constexpr std::size_t k_frame_pgno = 0;
inline constexpr std::size_t k_frame_commit_size = 4;  // the database's pages after a commit; 0: no commit
inline constexpr std::size_t k_frame_salts = 8;
inline constexpr std::size_t k_frame_checksum = 16;  // two words over the 8 bytes from the start, then the page
inline constexpr std::size_t k_frame_summed = 8;     // the frame header bytes that the checksum covers
inline constexpr std::size_t k_salts_size = 8;

// The WAL index header (SQLite's WalIndexHdr), which the index's first
// region holds twice, one copy after the other, with 32-bit fields in the
// host's byte order at these byte offsets.
inline constexpr std::size_t k_index_header_size = 48;
inline constexpr std::size_t k_index_is_init = 12;
inline constexpr std::size_t k_index_max_frame = 16;
inline constexpr std::size_t k_index_frame_checksum = 24;  // two words: the chain after the last frame
inline constexpr std::size_t k_index_salts = 32;
inline constexpr std::size_t k_index_header_checksum = 40;  // two words over the 40 bytes before them
inline constexpr std::size_t k_index_db_pages = 20;  // the database's size in pages
// After the two header copies: the checkpoint's record (WalCkptInfo), whose
// first word is the last frame copied into the database (nBackfill).
inline constexpr std::size_t k_index_backfill = 2 * k_index_header_size;
// The index is made of regions of 32 KiB. Each holds the page numbers of
// 4,096 frames in order, one word each, then a hash table over them; the
// first region starts with the headers and the checkpoint's record
// (136 bytes) and holds 4,062 frames' page numbers after them.
inline constexpr std::size_t k_index_region_size = 32768;
inline constexpr std::size_t k_index_region_frames = 4096;
inline constexpr std::size_t k_index_first_region_frames = 4062;
inline constexpr std::size_t k_index_first_pgno = 136;
// SQLite's shared-memory lock slots of the WAL writer (WAL_WRITE_LOCK) and
// of the checkpointer (WAL_CKPT_LOCK).
inline constexpr int k_wal_write_lock = 0;
inline constexpr int k_wal_checkpoint_lock = 1;

inline std::uint32_t get_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

inline void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The WAL index's words are in the host's byte order.
inline std::uint32_t get_native32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void put_native32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

inline std::uint32_t get_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

// Every 200th byte counted back from the end of a page image: the sum in
// SQLite's rollback journal record checksum, which adds the header's nonce.
inline std::uint32_t journal_sum(const std::uint8_t* page, std::size_t size) {
  std::uint32_t sum = 0;
  for (auto i = static_cast<std::int64_t>(size) - 200; i > 0; i -= 200) {
    sum += page[i];
  }
  return sum;
}

// The page size that page 1's header declares.
inline std::size_t db_header_page_size(const std::uint8_t* page1) {
  const std::size_t stored = (std::size_t{page1[k_db_page_size]} << 8) | page1[k_db_page_size + 1];
  return stored == 1 ? 65536 : stored;
}

// The database's size in pages as page 1's header gives it, or 0 when the
// header does not vouch for it: SQLite trusts the count only while the
// version-valid-for number equals the change counter.
inline std::uint32_t db_header_page_count(const std::uint8_t* page1) {
  const bool current = get_be32(page1 + k_db_version_valid_for) == get_be32(page1 + k_db_change_counter);
  return current ? get_be32(page1 + k_db_page_count) : 0;
}

// Whether the WAL whose header this is keeps its checksums over big-endian
// words (the magic number's low bit).
inline bool wal_big_endian(const std::uint8_t* wal_header) { return (get_be32(wal_header) & 1) != 0; }

// SQLite's WAL checksum over 8-byte chunks, continued from s[0], s[1];
// big_endian selects how the 32-bit words are read, as the WAL header's
// magic number says.
inline void wal_checksum(bool big_endian, const std::uint8_t* data, std::size_t size, std::uint32_t* s) {
  std::uint32_t s0 = s[0];
  std::uint32_t s1 = s[1];
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint32_t w0 = big_endian ? get_be32(data + i) : get_le32(data + i);
    const std::uint32_t w1 = big_endian ? get_be32(data + i + 4) : get_le32(data + i + 4);
    s0 += w0 + s1;
    s1 += w1 + s0;
  }
  s[0] = s0;
  s[1] = s1;
}

}  // namespace dblib
