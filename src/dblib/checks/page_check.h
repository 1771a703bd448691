#pragma once

// The check that every page of a library's files authenticates: the main
// file's pages, the free ones and those of every table and index alike,
// and the WAL frames that SQLite would read. A damaged page that no query
// happens to touch still ends up in a backup, or under a write that moves
// it; this check finds it before either.

#include "dblib/codec/cipher_profile.h"
#include "dblib/checks/wal_scan.h"

#include <cstdint>
#include <string>

namespace dblib {

struct PageCheckCounts {
  std::uint64_t file_pages = 0;  // pages of the main file authenticated (none of the proven ones)
  std::uint64_t wal_frames = 0;  // WAL frames that SQLite takes, all authenticated
  // The database's size in pages as SQLite takes it (the WAL's last commit,
  // else page 1's header); 0 when no page of the main file was read.
  std::uint64_t db_pages = 0;
  WalSummary wal;  // what SQLite takes from the WAL
};

// Authenticates the WAL beside `db_path`, then every page of the file.
//
// The WAL: the frames that SQLite's recovery takes (the chain of frames
// with the WAL header's salts whose checksums hold, up to its last commit
// frame) must authenticate with the library's keys; a WAL of another
// library fails here. Refuses, as check_wal_integrity() does, a WAL whose
// chain breaks before a commit frame that authenticates.
//
// The file: every whole page, also the free ones, must authenticate, as
// SQLCipher 4's cipher_integrity_check demands, and a page of zeros does
// not (SQLCipher 4 cannot read one), except:
// - the page that holds SQLite's lock bytes (byte 2^30), which SQLite never
//   writes and SQLCipher never checks;
// - pages of zeros past the end of the database (the size that the WAL's
//   last commit names, else page 1's header when SQLite trusts it), where
//   SQLite reads no page of the file: SQLite grows files that way when a
//   chunk size is set;
// - a page torn by a checkpoint cut short, page 1 included (its salt, which
//   gives the keys, never changes): one that a frame SQLite takes from the
//   WAL holds, and that has at least one 512-byte sector of such a frame's
//   page, the rest of it being anything. SQLite reads that page from the WAL
//   and the next checkpoint writes it whole again. A power cut while a
//   checkpoint copies the WAL into the file leaves such pages (the WAL was
//   synced when its transactions committed, and is only reset once the file
//   has been synced). Since SQLCipher writes every page with a new IV, no
//   sector of an older version of a page is that of a newer one: damage to
//   a page that no checkpoint was writing is still found.
// A file that ends inside a page is damaged, unless that page is one a
// checkpoint cut short was writing, as above (or zeros).
//
// The WAL's frames after a break in its chain are judged as scan_wal()
// says: those of the one transaction a power cut may leave half written
// are no damage, an authenticating frame of a later one is.
//
// Throws DbError (SQLITE_CORRUPT) that names the first damaged page or
// frame and how many there are, or DbError (SQLITE_IOERR) when a file
// cannot be read. A missing WAL, or one that SQLite would not use, is no
// error. The pages are read in large runs and checked on the worker
// threads. Call it only when no other process writes the library.
//
// `file_pages_proven` N > 0 says that the main file is, byte for byte, one
// whose check found every page SQLite then read (pages 1 to N, no WAL
// content beside it) authentic: its pages 1 to N are then not read again,
// since each holds the bytes that authenticated, and none of them gives
// another answer whatever the WAL now holds. The file's pages past N, if
// any, are authenticated as without it, under the database's size that
// the WAL now gives; when there are none, db_pages stays 0.
PageCheckCounts authenticate_pages(const std::string& db_path,
                                   CipherProfile profile = CipherProfile::sqlcipher4,
                                   std::uint64_t file_pages_proven = 0);

}  // namespace dblib
