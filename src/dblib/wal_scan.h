#pragma once

// The WAL beside a library as SQLite's recovery reads it.

#include "dblib/cipher_profile.h"
#include "dblib/page_cipher.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dblib {

// What SQLite takes from a WAL.
struct WalSummary {
  std::uint32_t last_commit = 0;     // the last frame SQLite takes; 0: none
  std::uint32_t db_pages = 0;        // the database size that frame names
  std::vector<std::uint32_t> pages;  // those the frames SQLite takes hold, sorted

  bool holds(std::uint64_t pgno) const { return std::binary_search(pages.begin(), pages.end(), pgno); }
};

// Given the frames of one run read from the WAL that chain on (those that
// SQLite takes, or may take when a later commit frame follows): `count`
// frames numbered from `first`, each a frame header and a page image,
// `frame_size` bytes apart from `frames`; and the library's cipher.
using WalRunVisitor = std::function<void(std::uint32_t first, const std::uint8_t* frames, std::size_t count,
                                         std::size_t frame_size, PageCipher& cipher)>;

// Reads the WAL beside `db_path` as SQLite's recovery does: frames while
// they carry the header's salts, a page number and a checksum that chains
// on, the last commit frame among them ending what SQLite takes. Throws
// DbError (SQLITE_CORRUPT) when frames after a break hold a commit that
// authenticates: SQLite would drop it without a word. A missing WAL, or one
// that SQLite would not use, is an empty summary. The frames are read in
// runs; `visit_run`, when given, sees each run's frames that chain on.
WalSummary scan_wal(const std::string& db_path, CipherProfile profile, const WalRunVisitor& visit_run = nullptr);

}  // namespace dblib
