#pragma once

// Byte-level pieces of SQLite's own file formats that the codec, the journal
// check and the fuzz targets all need: 32-bit words as the formats store
// them, the rollback journal's magic and record sum, and the WAL checksum.
// Defined by SQLite's file format, not by anything of ours.

#include <cstddef>
#include <cstdint>

namespace dblib {

// The first 8 bytes of every rollback journal header.
inline constexpr std::uint8_t k_journal_magic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};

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
