/*
 * Turns SQLite's packed version number into dotted text and a message when it lies outside the
 * proven range, both ends included.
 */
#include "dblib/sql/sqlite_version.h"

#include <sqlite3.h>

namespace dblib {

std::string sqlite_version_text(int version_number) {
  // 3053002 gives 3, then 3053 % 1000 = 53, then 2: "3.53.2".
  return std::to_string(version_number / 1000000) + "." + std::to_string(version_number / 1000 % 1000) + "." +
         std::to_string(version_number % 1000);
}

std::optional<std::string> unproven_sqlite(int version_number) {
  if (version_number >= k_oldest_proven_sqlite && version_number <= k_newest_proven_sqlite) return std::nullopt;
  return "this build runs on SQLite " + sqlite_version_text(version_number) +
         ", which it has not been proven with (only " + sqlite_version_text(k_oldest_proven_sqlite) + " to " +
         sqlite_version_text(k_newest_proven_sqlite) + "); nothing was read or written";
}

// Asks the library loaded at run time, which can differ from the header compiled against.
std::optional<std::string> unproven_sqlite() { return unproven_sqlite(sqlite3_libversion_number()); }

}  // namespace dblib
