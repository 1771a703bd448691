/*
 * Edits library and WAL files byte by byte and finds the pages and frames to aim at. The editing
 * functions load the whole file, change it in memory and write it back, so nothing else may be
 * writing to it meanwhile. pages_by_name and free_pages query a copy through SQLCipher 4, while
 * wal_frames reads the WAL's own bytes. A changed frame breaks the checksum chain until reseal_wal
 * runs.
 */
#include "support/library_damage.h"

#include "dblib/codec/sqlite_format.h"
#include "support/library_fixtures.h"
#include "support/sqlcipher4.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <set>

namespace test_support {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t k_wal_header_size = 32;
constexpr std::size_t k_frame_header_size = 24;
constexpr std::size_t k_frame_size = k_frame_header_size + k_v4_page_size;

std::string bytes_of(const fs::path& file) {
  auto bytes = file_bytes(file);
  EXPECT_TRUE(bytes.has_value()) << file;
  return bytes.value_or("");
}

// Frames count from 1 and must exist in wal: frame 1 starts at byte 32, frame 2 at 32 + 4120 =
// 4152.
std::uint8_t* frame_at(std::string& wal, std::uint32_t frame) {
  return reinterpret_cast<std::uint8_t*>(wal.data()) + k_wal_header_size + (frame - 1) * k_frame_size;
}

}  // namespace

void flip_file_byte(const fs::path& file, std::uintmax_t offset) {
  std::string bytes = bytes_of(file);
  ASSERT_LT(offset, bytes.size()) << file;
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5a);
  write_bytes(file, bytes);
}

void flip_page_byte(const fs::path& db, std::uint32_t pgno) {
  // Page 3 gives 2 * 4096 + 2000 = 10192; the wide type keeps the product from wrapping at 32
  // bits.
  flip_file_byte(db, (pgno - 1) * std::uintmax_t{k_v4_page_size} + 2000);
}

std::map<std::string, std::vector<std::uint32_t>> pages_by_name(const fs::path& db) {
  const ScopedTempDir dir;
  const fs::path copy = copy_library(db, dir.path());
  std::map<std::string, std::vector<std::uint32_t>> pages;
  for (const auto& row : sqlcipher4_query(copy, "SELECT name, pageno FROM dbstat ORDER BY pageno")) {
    pages[row.at("name").get<std::string>()].push_back(row.at("pageno").get<std::uint32_t>());
  }
  return pages;
}

std::vector<std::uint32_t> free_pages(const fs::path& db) {
  const ScopedTempDir dir;
  const fs::path copy = copy_library(db, dir.path());
  // Both statements' rows arrive in one array and are told apart by their keys. With a page count
  // of 5 and pages 1, 2, 3 and 5 in use, page 4 is free.
  const auto rows = sqlcipher4_query(copy, "SELECT pageno FROM dbstat; PRAGMA page_count");
  std::set<std::uint32_t> used;
  std::uint32_t count = 0;
  for (const auto& row : rows) {
    if (row.contains("page_count")) {
      count = row.at("page_count").get<std::uint32_t>();
    } else {
      used.insert(row.at("pageno").get<std::uint32_t>());
    }
  }
  std::vector<std::uint32_t> free;
  for (std::uint32_t pgno = 1; pgno <= count; ++pgno) {
    if (!used.contains(pgno)) free.push_back(pgno);
  }
  return free;
}

std::vector<WalFrame> wal_frames(const fs::path& wal) {
  std::string bytes = bytes_of(wal);
  std::vector<WalFrame> frames;
  // A shorter file would make the subtraction below wrap around; the division then drops an
  // incomplete last frame.
  if (bytes.size() < k_wal_header_size) return frames;
  const auto count = static_cast<std::uint32_t>((bytes.size() - k_wal_header_size) / k_frame_size);
  for (std::uint32_t frame = 1; frame <= count; ++frame) {
    const std::uint8_t* header = frame_at(bytes, frame);
    frames.push_back({dblib::get_be32(header), dblib::get_be32(header + 4)});
  }
  return frames;
}

void flip_frame_byte(const fs::path& wal, std::uint32_t frame) {
  flip_file_byte(wal, k_wal_header_size + (frame - 1) * std::uintmax_t{k_frame_size} + k_frame_header_size + 2000);
}

void set_frame_commit(const fs::path& wal, std::uint32_t frame, std::uint32_t commit_size) {
  std::string bytes = bytes_of(wal);
  dblib::put_be32(frame_at(bytes, frame) + 4, commit_size);
  write_bytes(wal, bytes);
}

void reseal_wal(const fs::path& wal) {
  std::string bytes = bytes_of(wal);
  ASSERT_GE(bytes.size(), k_wal_header_size) << wal;
  const auto* header = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const bool big_endian = (dblib::get_be32(header) & 1) != 0;
  // The chain starts from the header's own checksum, and each frame's sum is the start of the
  // next, so frames must be summed in file order.
  std::uint32_t chain[2] = {dblib::get_be32(header + 24), dblib::get_be32(header + 28)};
  const auto count = static_cast<std::uint32_t>((bytes.size() - k_wal_header_size) / k_frame_size);
  for (std::uint32_t frame = 1; frame <= count; ++frame) {
    std::uint8_t* at = frame_at(bytes, frame);
    // The sum covers the page number and commit size, then the page image; the salts and the
    // stored checksum between them stay out.
    dblib::wal_checksum(big_endian, at, 8, chain);
    dblib::wal_checksum(big_endian, at + k_frame_header_size, k_v4_page_size, chain);
    dblib::put_be32(at + 16, chain[0]);
    dblib::put_be32(at + 20, chain[1]);
  }
  write_bytes(wal, bytes);
}

}  // namespace test_support
