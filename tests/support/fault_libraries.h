#pragma once

// The libraries the fault tests run on, each built once per test process
// (one with its last commits in its WAL, another that can be told from it, a
// third whose WAL belongs to no other, its checkpointed form, one with free
// pages, and a twin under another salt), the inputs those tests write with,
// and what is checked of a library's folder after a fault: the library's
// bytes, only whole backups, nothing stray beside the library.

#include "support/sandbox.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace test_support::fault_libraries {

namespace fs = std::filesystem;

// 200 tracks with one tag each and the last commits still in the -wal file.
const fs::path& library();

// Another library, whose content can be told from library()'s.
const fs::path& other_library();

// A third library whose last commits are in its WAL, for a WAL that does
// not belong to library().
const fs::path& library_with_wal_of_another();

// library() with its WAL folded into the file, as a backup holds it.
const fs::path& checkpointed_library();

// checkpointed_library() after a table was made and dropped again: its
// pages are on the free list, part of the file that no table uses.
const fs::path& library_with_free_pages();

// library()'s rows under another salt, with its last two commits in a WAL
// whose frames hold neither page 1 nor a page of the tracks table. Beside
// library() that WAL chains as SQLite wants, and reading the tracks never
// touches it.
const fs::path& twin_library();

// Every track of library() with every tag name: about 2,000 new
// associations, a commit several times the size of the file.
const std::string& sync_input();

inline const std::string k_auto_setup_input =
    R"({"genres": ["Techno", "House", "Dub", "Ambient", "Electro"], "regions": ["Detroit", "Berlin"],)"
    R"( "eras": ["1990s", "2000s"], "confirm": true})";

// The bytes of the library's files (master.db, -wal, -journal); -shm is
// SQLite's shared index, rebuilt by every reader, and left out.
std::map<std::string, std::optional<std::string>> library_bytes(const fs::path& db);

// A sandbox whose runs may take two minutes: a sync of every pair writes a
// commit several times the size of the library.
Sandbox workspace();

// The backups folder holds only whole backups: each with its sidecar, each
// sidecar with its backup, nothing half-written and nothing SQLite keeps
// beside an open file. Returns the backups' names.
std::set<std::string> whole_backups(const fs::path& backups, const std::string& label);

// Nothing in the library's folder but the library, SQLite's files beside a
// WAL-mode library and the backups folder.
void only_library_files(const fs::path& lib, const std::string& label);

}  // namespace test_support::fault_libraries
