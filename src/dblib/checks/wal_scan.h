#pragma once

// The WAL beside a library as SQLite's recovery reads it.

#include "dblib/codec/cipher_profile.h"
#include "dblib/codec/page_cipher.h"
#include "dblib/codec/sqlite_format.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace dblib {

// What SQLite takes from a WAL.
struct WalSummary {
  std::uint32_t last_commit = 0;     // the last frame SQLite takes; 0: none
  std::uint32_t db_pages = 0;        // the database size that frame names
  std::vector<std::uint32_t> pages;  // those the frames SQLite takes hold, sorted
  // (page, frame) of every frame SQLite takes, sorted.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> frames;

  bool holds(std::uint64_t pgno) const { return std::binary_search(pages.begin(), pages.end(), pgno); }
};

// The byte offset in the WAL of the page image of frame `frame` (from 1).
inline std::uint64_t wal_frame_image_offset(std::uint32_t frame, std::size_t page_size) {
  return k_wal_header_size + static_cast<std::uint64_t>(frame - 1) * (page_size + k_frame_header_size) +
         k_frame_header_size;
}

// Given the frames of one run read from the WAL that chain on (those that
// SQLite takes, or may take when a later commit frame follows): `count`
// frames numbered from `first`, each a frame header and a page image,
// `frame_size` bytes apart from `frames`; and the library's cipher.
using WalRunVisitor = std::function<void(std::uint32_t first, const std::uint8_t* frames, std::size_t count,
                                         std::size_t frame_size, PageCipher& cipher)>;

// Reads the WAL beside `db_path` as SQLite's recovery does: frames while
// they carry the header's salts, a page number and a checksum that chains
// on, the last commit frame among them ending what SQLite takes. A missing
// WAL, or one that SQLite would not use, is an empty summary. The frames are
// read in runs; `visit_run`, when given, sees each run's frames that chain
// on.
//
// What a break in the chain means. A transaction's frames are those after
// the previous commit frame up to its own commit frame. With
// synchronous=FULL (every writer of ours) SQLite syncs the WAL when a
// transaction commits, and writes the first frame of the next transaction
// only after that sync returned; a WAL that restarts gets its new header
// and salts synced before any frame. So a power cut can leave unwritten,
// cut short or torn the frames of one transaction only, the one after the
// last commit frame that reached the disk, and that transaction's commit
// never returned: nothing of it was acknowledged, and SQLite dropping it
// is right. A frame that a power cut tore holds part of what was there
// before its write: zeros past the WAL's old end, a run of them that
// ciphertext never has (16 bytes here). Such a frame belongs to that
// transaction; so do the frames after it up to the first frame with the
// WAL's salts whose header marks a commit and whose page authenticates (the
// torn frame itself, when its header marks a commit). Any frame after that
// one that carries the WAL's salts and authenticates was written after the
// damaged transaction had been made durable: an acknowledged commit is
// damaged, and this throws DbError (SQLITE_CORRUPT) rather than let SQLite
// drop it without a word. Damage of another shape (a flipped byte)
// followed by a commit frame that authenticates is refused the same way. (A
// writer with synchronous=NORMAL may leave several unsynced transactions;
// their loss is refused too. A frame torn over an older generation of the
// WAL, which leaves no zeros, is taken for other damage.)
WalSummary scan_wal(const std::string& db_path, CipherProfile profile, const WalRunVisitor& visit_run = nullptr);

}  // namespace dblib
