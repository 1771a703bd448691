#pragma once

// The integrity check of a library file: every track read through the
// database library and, at the same time, every page and WAL frame that
// SQLite would read authenticated.

#include "dblib/codec/pages_read.h"
#include "dblib/rekordbox/rekordbox6_database.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace dblib {

struct IntegrityResult {
  bool valid = false;
  std::optional<std::string> message;  // present exactly when not valid
  // The file could not be opened at all (no permission, a FIFO or a device,
  // or a folder where SQLite cannot create the files it keeps beside it): no
  // sign of damage. A folder where the library should be is no database, and
  // not this.
  bool not_opened = false;
  // When valid, and every page of the main file was authenticated with no
  // WAL content beside it: the database's size in pages, all of them proven
  // (see IntegrityCheckOptions::file_pages_proven); else 0.
  std::uint64_t proven_pages = 0;
  // With proven_pages: the main-file pages that the read of the tracks made
  // SQLite read (see IntegrityCheckOptions::tracks_read_from); else empty.
  PageSet track_pages = {};
  // The tracks were read; false when the answer rests on an earlier read
  // of the same pages (tracks_read_from).
  bool tracks_read = false;
  // When valid: the main file's pages authenticated (PageCheckCounts::file_pages),
  // the proven ones left out (IntegrityCheckOptions::file_pages_proven).
  std::uint64_t file_pages_authenticated = 0;
};

// Takes the content rows that a check reads, part by part as the check's
// scan hands them over (each part from one thread).
class TrackObserver {
 public:
  virtual ~TrackObserver() = default;
  // A scan in `parts` parts starts; rows of an earlier one are void.
  virtual void start(std::size_t parts) = 0;
  virtual void add(std::size_t part, const ContentView& row) = 0;
};

struct IntegrityCheckOptions {
  // Receives every content row the check reads; none when null.
  TrackObserver* tracks = nullptr;
  // The main file is unchanged since a check gave this proven_pages: its
  // pages up to that count are not read again, those past it are (see
  // authenticate_pages); the WAL and the tracks are checked in full.
  std::uint64_t file_pages_proven = 0;
  // With file_pages_proven, and no row observer: the pages that the same
  // check's read of the tracks made SQLite read (its track_pages). The
  // tracks are not read again when SQLite would now get each of those
  // pages as that read got it: the main file is unchanged (as
  // file_pages_proven says, with no WAL content then), no frame it now
  // takes from the WAL holds one of them, but page 1 when the frame's page
  // is the file's but for the fields a commit sets (change counter, size,
  // free list, version), and the database is no smaller. A read is decided
  // by the bytes of the pages it reads; reading the same bytes again gives
  // the same answer. The WAL's frames are authenticated all the same.
  const PageSet* tracks_read_from = nullptr;
  // Called once a crashed writer's journal has been rolled back and before
  // anything else is read: from there on the check sees the files as they
  // stay unless someone else writes.
  std::function<void()> recovered;
  // The file holds all of its state (no WAL content, no journal beside it):
  // it is read as immutable, so that nothing is made beside it, not even by
  // a check that is killed.
  bool self_contained = false;
};

// Checks the database at `file` (a regular file; links already followed),
// which messages call `shown`. A file left with a hot journal by a crashed
// writer is rolled back first, so that nothing reads a torn state. A FIFO or
// a device is refused unopened: SQLite's open of a FIFO would wait for a
// writer that never comes, and a device may never end. Every failure is a
// value; nothing is thrown.
IntegrityResult check_integrity(const std::string& file, const std::string& shown,
                                const IntegrityCheckOptions& options = {});

}  // namespace dblib
