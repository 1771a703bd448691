#include "dblib/integrity_check.h"

#include "dblib/connection.h"
#include "dblib/page_check.h"
#include "dblib/preopen_checks.h"
#include "dblib/worker_pool.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <exception>

namespace dblib {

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
    const auto tracks = [&] {
      Rekordbox6Database db(file, {.read_only = true, .tidy_wal_files = true, .immutable = options.self_contained});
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
    const auto pages = [&] {
      if (!options.pages_proven) counts = authenticate_pages(file, CipherProfile::sqlcipher4, options.file_pages_proven);
    };
    run_concurrently({tracks, pages});
    IntegrityResult result{true, std::nullopt};
    if (counts.wal_frames == 0) result.proven_pages = counts.db_pages;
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
