#pragma once

// Damage done to a library's files on purpose, and where its pages are, for
// tests of what the tool refuses. Page numbers come from SQLCipher 4's
// dbstat, so they name the pages as SQLite sees them (WAL included).

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace test_support {

inline constexpr std::size_t k_v4_page_size = 4096;

// XORs one byte of `file` at `offset` with 0x5a.
void flip_file_byte(const std::filesystem::path& file, std::uintmax_t offset);

// Flips a byte in the encrypted region of page `pgno` of a library file:
// the page no longer authenticates.
void flip_page_byte(const std::filesystem::path& db, std::uint32_t pgno);

// The pages of every table and index of `db`, by name, in page order; read
// from a copy, which SQLCipher 4 checkpoints when it closes it.
std::map<std::string, std::vector<std::uint32_t>> pages_by_name(const std::filesystem::path& db);

// The pages of `db` that no table or index uses: the free list.
std::vector<std::uint32_t> free_pages(const std::filesystem::path& db);

// One frame of a WAL: the page it holds, and the database size in pages
// when it commits (0 otherwise).
struct WalFrame {
  std::uint32_t pgno = 0;
  std::uint32_t commit_size = 0;
};
std::vector<WalFrame> wal_frames(const std::filesystem::path& wal);

// Flips a byte in the page image of frame `frame` (1-based).
void flip_frame_byte(const std::filesystem::path& wal, std::uint32_t frame);

// Sets the database size that frame `frame` commits (0: it commits nothing).
void set_frame_commit(const std::filesystem::path& wal, std::uint32_t frame, std::uint32_t commit_size);

// Recomputes the checksum of every frame from the WAL header on, as a writer
// would have summed the bytes now in the file: damage done before a frame
// was summed keeps its chain whole, so SQLite takes the frame as written.
void reseal_wal(const std::filesystem::path& wal);

}  // namespace test_support
