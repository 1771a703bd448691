#pragma once

// The SQLite versions the tool may run on. The codec leans on how SQLite
// writes beyond the file format (journal records, WAL frames and the WAL
// index, the unix VFS's write sizes), which a new SQLite may change: the
// range runs from Debian 12's to the pinned amalgamation, the two that the
// whole suite passes on. Raise it only with the suite passed on the new end.

#include <optional>
#include <string>

namespace dblib {

inline constexpr int k_oldest_proven_sqlite = 3040001;  // 3.40.1, Debian 12's
inline constexpr int k_newest_proven_sqlite = 3053002;  // 3.53.2, the pinned amalgamation

// "3.40.1" for 3040001 (sqlite3_libversion_number's form).
std::string sqlite_version_text(int version_number);

// Why the SQLite of `version_number` must not touch a library, or nullopt
// when it is within the proven range.
std::optional<std::string> unproven_sqlite(int version_number);

// The same for the SQLite this process runs on.
std::optional<std::string> unproven_sqlite();

}  // namespace dblib
