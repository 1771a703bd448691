#pragma once

// Rows a test adds to a builder library in-process, written in one
// transaction, and what a test needs to know of a library to write its input:
// its content rows in rowid order, the IDs of its live tags by name, and how
// many tag associations it holds (counted by SQLCipher 4 itself).

#include "dblib/rekordbox/bookkeeping.h"
#include "dblib/rekordbox/rekordbox6_database.h"
#include "testlib/library_schema.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace test_support {

// Rows a case adds to a builder library, written in one transaction.
struct ExtraRows {
  std::vector<dblib::ContentValues> content;
  std::vector<dblib::MyTagValues> tags;
  std::vector<dblib::SongMyTagValues> associations;
};

void add_rows(const std::filesystem::path& db, const ExtraRows& rows);

// A live (or, with `deleted`, deleted) association of a track and a tag.
dblib::SongMyTagValues association(const std::string& content_id, const std::string& tag_id,
                                   bool deleted = false);

// A tag row under `parent_id`.
dblib::MyTagValues tag_row(const std::string& id, const std::string& name, const std::string& parent_id);

// What a case needs to know of a library to write its input.
struct LibraryView {
  std::vector<dblib::ContentRow> content;       // rowid order
  std::map<std::string, std::string> tag_ids;  // name → ID of the live tag row
};

LibraryView view_of(const std::filesystem::path& db);

// The number of rows in djmdSongMyTag, deleted ones included.
std::int64_t association_rows(const std::filesystem::path& db);

}  // namespace test_support
