#include "dblib/rekordbox/integrity_check.h"

#include "dblib/sql/connection.h"
#include "dblib/checks/page_check.h"
#include "dblib/checks/preopen_checks.h"
#include "dblib/codec/read_only_file.h"
#include "dblib/base/shortcuts.h"
#include "dblib/codec/sqlite_format.h"
#include "dblib/base/worker_pool.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <utility>
#include <vector>

namespace dblib {
namespace {

// Whether SQLite, reading the file at `file` with the WAL that `wal` sums
// up, would get each page of `read` as a read of the main file alone got
// it, when the main file is unchanged since that read, which saw a
// database of `db_pages` pages and no WAL content (see
// IntegrityCheckOptions::tracks_read_from).
bool same_pages_as_before(const std::string& file, const PageSet& read, std::uint64_t db_pages,
                          const WalSummary& wal) {
  if (wal.last_commit == 0) return true;
  // A smaller database would make SQLite refuse pages it read before.
  if (wal.db_pages < db_pages) return false;
  for (const std::uint32_t pgno : wal.pages) {
    if (pgno != 1 && read.has(pgno)) return false;
  }
  if (!wal.holds(1)) return true;
  // Page 1: SQLite reads the last frame of it that it takes. A commit that
  // grows the file or uses the free list writes it with a new header;
  // past the fields such a commit sets, it must be the file's page, schema
  // cookie included, and its page count the WAL's.
  const CipherProfile profile = effective_profile(CipherProfile::sqlcipher4);
  const std::size_t page = cipher_params(profile).page_size;
  // The bytes SQLite reads: the reserved ones at the end hold the IV and MAC.
  const std::size_t usable = page - cipher_params(profile).reserve;
  const ReadOnlyFile db(file);
  const ReadOnlyFile wal_file(file + "-wal");
  const auto cipher = db.is_open() ? cipher_of_file(db, profile) : nullptr;
  if (!cipher || !wal_file.is_open()) return false;
  const auto last = std::prev(std::upper_bound(wal.frames.begin(), wal.frames.end(),
                                               std::make_pair(std::uint32_t{1}, UINT32_MAX)));
  std::vector<std::uint8_t> stored(page);
  std::vector<std::uint8_t> before(page);
  std::vector<std::uint8_t> now(page);
  if (db.read_at(stored.data(), page, 0) != page || !cipher->decrypt(1, stored.data(), before.data())) return false;
  if (wal_file.read_at(stored.data(), page, wal_frame_image_offset(last->second, page)) != page ||
      !cipher->decrypt(1, stored.data(), now.data())) {
    return false;
  }
  if (db_header_page_count(now.data()) != wal.db_pages) return false;
  constexpr std::size_t k_commit_fields_end = 40;  // change counter, page count, free list
  constexpr std::size_t k_version_fields_end = 100;  // version-valid-for, SQLite's version
  return std::equal(now.begin(), now.begin() + k_db_change_counter, before.begin()) &&
         std::equal(now.begin() + k_commit_fields_end, now.begin() + k_db_version_valid_for,
                    before.begin() + k_commit_fields_end) &&
         std::equal(now.begin() + k_version_fields_end, now.begin() + static_cast<std::ptrdiff_t>(usable),
                    before.begin() + k_version_fields_end);
}

}  // namespace

IntegrityResult check_integrity(const std::string& file, const std::string& shown,
                                const IntegrityCheckOptions& options) {
  if (struct stat st {}; ::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // A folder is no database at all, found so without opening anything; a
    // FIFO or a device is a file that is not opened.
    return {false, "Database verification failed: " + shown + " is not a regular file",
            /*not_opened=*/!S_ISDIR(st.st_mode)};
  }
  try {
    recover_hot_journal(file);
    if (options.recovered) options.recovered();
    check_wal_integrity(file);
    // Only with the shortcuts on: the pages read serve the check after a
    // commit, which may then leave the tracks unread.
    const bool shortcuts = shortcuts_on();
    PagesRead pages_read;
    bool tracks_read = false;
    const auto tracks = [&] {
      tracks_read = true;
      Rekordbox6Database db(file, {.read_only = true,
                                   .tidy_wal_files = true,
                                   .immutable = options.self_contained,
                                   .record = shortcuts ? &pages_read : nullptr});
      // Every content row is read (and every page under it authenticated),
      // in parts at the same time; none is kept here.
      TrackObserver* const observer = options.tracks;
      const std::size_t parts = scan_parts();
      if (observer != nullptr) observer->start(parts);
      db.for_each_content_in_parts(parts, [&](std::size_t part, const ContentView& row) {
        if (observer != nullptr) observer->add(part, row);
      });
      db.close();
    };
    // Damage in a page that reading the tracks never touches (another
    // table, an index, the free list, a WAL frame) is found here, before
    // anything copies or writes it. It runs beside the read of the tracks,
    // on the cores that read leaves idle; when both fail, the read's
    // failure is the one reported.
    PageCheckCounts counts;
    const auto pages = [&] { counts = authenticate_pages(file, CipherProfile::sqlcipher4, options.file_pages_proven); };
    if (shortcuts && options.tracks_read_from != nullptr && options.file_pages_proven != 0 &&
        options.tracks == nullptr) {
      // What the WAL holds decides whether the tracks are read: the pages
      // first (the WAL, in full, and what lies past the proven pages).
      pages();
      if (!same_pages_as_before(file, *options.tracks_read_from, options.file_pages_proven, counts.wal)) tracks();
    } else {
      run_concurrently({tracks, pages});
    }
    IntegrityResult result{true, std::nullopt};
    result.tracks_read = tracks_read;
    result.file_pages_authenticated = counts.file_pages;
    if (counts.wal_frames == 0) {
      result.proven_pages = counts.db_pages;
      if (shortcuts && result.proven_pages != 0 && tracks_read) {
        result.track_pages = pages_read.take().value_or(PageSet{});
      }
    }
    return result;
  } catch (const DbError& e) {
    const int primary = e.code() & 0xff;
    const bool not_opened = primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY || primary == SQLITE_PERM;
    return {false, std::string("Database verification failed: ") + e.what(), not_opened};
  } catch (const std::exception& e) {
    return {false, std::string("Database verification failed: ") + e.what()};
  }
}

}  // namespace dblib
