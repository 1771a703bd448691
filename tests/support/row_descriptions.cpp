/*
 * Turns rows into single lines of text and builds the rows expected of a library from one oracle
 * query. That query packs four tables into one result row, each as a JSON array in text, which is
 * parsed again here and copied field by field. Artists go into a map first, because the content
 * rows look up their artist's name in it.
 */
#include "support/row_descriptions.h"

#include "support/library_fixtures.h"
#include "support/oracles.h"

#include <map>

namespace test_support {

namespace fs = std::filesystem;
using dblib::ContentRow;
using dblib::DjmdMyTag;
using dblib::DjmdSongMyTag;
using nlohmann::json;

// The quotes keep a value that reads NULL apart from a missing one: 'NULL' against NULL.
std::string text_or_null(const std::optional<std::string>& value) {
  return value ? "'" + *value + "'" : "NULL";
}

std::string describe(const ContentRow& row) {
  return row.ID + " | " + row.FolderPath + " | " + text_or_null(row.Title) + " | " +
         text_or_null(row.ArtistName) + (row.deleted ? " | deleted" : "");
}

std::string describe(const DjmdMyTag& row) {
  return row.ID + " | " + text_or_null(row.Name) + " | " + text_or_null(row.ParentID) + " | " +
         std::to_string(row.Seq) + " | " +
         (row.Attribute ? std::to_string(*row.Attribute) : "NULL") +
         (row.deleted ? " | deleted" : "");
}

std::string describe(const DjmdSongMyTag& row) {
  return row.ID + " | " + row.ContentID + " | " + text_or_null(row.MyTagID) +
         (row.deleted ? " | deleted" : "");
}

// Anything but null or a string makes get throw, so a column of an unexpected type stops the test
// instead of being converted.
std::optional<std::string> json_text(const json& value) {
  return value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>());
}

OracleRows oracle_rows(const fs::path& db) {
  const json answer = oracle_query(
      db,
      "SELECT (SELECT json_group_array(json_array(ID, Name)) FROM djmdArtist) AS artists, "
      "(SELECT json_group_array(json_array(ID, FolderPath, Title, ArtistID, rb_local_deleted)) "
      "FROM (SELECT * FROM djmdContent ORDER BY rowid)) AS content, "
      "(SELECT json_group_array(json_array(ID, Name, ParentID, Seq, Attribute, "
      "rb_local_deleted)) FROM (SELECT * FROM djmdMyTag ORDER BY rowid)) AS my_tag, "
      "(SELECT json_group_array(json_array(ID, ContentID, MyTagID, rb_local_deleted)) "
      "FROM (SELECT * FROM djmdSongMyTag ORDER BY rowid)) AS songs");
  const auto table = [&](const char* name) {
    // The column holds JSON as text, hence the second parse.
    return json::parse(answer.at(0).at(name).get<std::string>());
  };
  OracleRows rows;
  std::map<std::string, std::optional<std::string>> artist_names;
  for (const json& artist : table("artists")) {
    artist_names[*test_support::id_text(artist[0])] = json_text(artist[1]);
  }
  for (const json& c : table("content")) {
    ContentRow row;
    row.ID = *test_support::id_text(c[0]);
    row.FolderPath = json_text(c[1]).value_or("");
    row.Title = json_text(c[2]);
    if (auto artist = test_support::id_text(c[3])) {
      // An ArtistID that matches no artist leaves ArtistName empty and keeps the content row, as a
      // left join would.
      if (auto it = artist_names.find(*artist); it != artist_names.end()) row.ArtistName = it->second;
    }
    row.deleted = c[4] == 1;
    rows.content.push_back(row);
  }
  for (const json& t : table("my_tag")) {
    DjmdMyTag row;
    row.ID = *test_support::id_text(t[0]);
    row.Name = json_text(t[1]);
    row.ParentID = test_support::id_text(t[2]);
    // A null Seq becomes 0, while a null Attribute stays absent and is described as NULL.
    row.Seq = t[3].is_null() ? 0 : t[3].get<std::int64_t>();
    if (!t[4].is_null()) row.Attribute = t[4].get<std::int64_t>();
    row.deleted = t[5] == 1;
    rows.my_tag.push_back(row);
  }
  for (const json& a : table("songs")) {
    DjmdSongMyTag row;
    row.ID = *test_support::id_text(a[0]);
    row.ContentID = test_support::id_text(a[1]).value_or("");
    row.MyTagID = test_support::id_text(a[2]);
    row.deleted = a[3] == 1;
    rows.songs.push_back(row);
  }
  return rows;
}

}  // namespace test_support
