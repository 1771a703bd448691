#pragma once

// What the commands need of the layers below besides Rekordbox6Database: the
// library's files around an open, and the facts of its format that the
// version object reports. The commands include only the top of the database
// library (scripts/include_layers.py checks it); a lower layer's function
// reaches them here, under the contract it has in its own header.

#include <cstddef>
#include <optional>
#include <string>

namespace dblib {

// The format of rekordbox's library files (SQLCipher 4's parameters).
struct LibraryFormat {
  std::size_t page_size;
  int kdf_iterations;
};
LibraryFormat library_format();

// Why the SQLite this process runs on must not touch a library, or nullopt
// (unproven_sqlite, sql/sqlite_version.h).
std::optional<std::string> unfit_sqlite();

// Derives the key of the library file at `path` ahead of its open
// (derive_key_ahead, codec/library_key.h).
void derive_library_key_ahead(const std::string& path);

// Plays back the hot journal beside the library at `path`, if one is there
// (recover_hot_journal, checks/preopen_checks.h).
bool recover_library_journal(const std::string& path);

// Writes every committed frame of the WAL of the library at `path` into its
// main file and closes, which removes the WAL and its index when no other
// connection is open. Throws DbError when the open or the checkpoint fails.
void checkpoint_into_main_file(const std::string& path);

}  // namespace dblib
