/*
 * Writes test rows through dblib's own connection and writer, and reads a library back in two
 * ways: content and tags through dblib, the association count through the oracle process, which
 * does not depend on dblib.
 */
#include "support/library_rows.h"

#include "dblib/rekordbox/rekordbox6_database.h"
#include "support/oracles.h"

namespace test_support {

namespace fs = std::filesystem;

void add_rows(const fs::path& db, const ExtraRows& rows) {
  dblib::Connection connection(db.string(), dblib::OpenMode::read_write);
  connection.exec("BEGIN IMMEDIATE");
  {
    // The block ends the writer's life before COMMIT, so nothing it does on destruction can fall
    // outside the transaction. An exception from add skips the COMMIT.
    dblib::LibraryWriter writer(connection, 100000);
    for (const auto& row : rows.content) writer.add(row);
    for (const auto& row : rows.tags) writer.add(row);
    for (const auto& row : rows.associations) writer.add(row);
  }
  connection.exec("COMMIT");
}

dblib::SongMyTagValues association(const std::string& content_id, const std::string& tag_id,
                                   bool deleted) {
  // The row gets a fresh random ID, so two calls for the same track and tag give two distinct
  // rows.
  dblib::SongMyTagValues row{dblib::random_uuid(), tag_id, content_id, std::nullopt, {}};
  row.book.rb_local_deleted = deleted;
  return row;
}

dblib::MyTagValues tag_row(const std::string& id, const std::string& name, const std::string& parent_id) {
  return dblib::MyTagValues{id, name, parent_id, 1, 0, {}};
}

LibraryView view_of(const fs::path& db) {
  dblib::Rekordbox6Database library(db.string(), {.read_only = true, .tidy_wal_files = true});
  LibraryView view{library.get_content(), {}};
  for (const auto& row : library.get_my_tag()) {
    // When two live tags share a name, the later row's ID replaces the earlier one.
    if (row.Attribute == 0 && row.Name && !row.deleted) view.tag_ids[*row.Name] = row.ID;
  }
  return view;
}

std::int64_t association_rows(const fs::path& db) {
  return test_support::oracle_value(db, "SELECT count(*) FROM djmdSongMyTag").get<std::int64_t>();
}

}  // namespace test_support
