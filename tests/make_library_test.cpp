// The library builder: the files it makes must have rekordbox's shape, since
// every other test of the data layer and the commands stands on them.

#include "path_match.h"

#include "support/library_fixtures.h"
#include "support/oracles.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::make_library;
using test_support::oracle_query;
using test_support::ScopedTempDir;

// The names go into the SQL of all_rows unquoted and also become its column names and the keys of
// its result.
constexpr const char* k_tables[] = {"djmdContent", "djmdArtist", "djmdMyTag", "djmdSongMyTag",
                                    "agentRegistry"};

// Every row of every table, all columns, in rowid order, as objects: one
// oracle run for the column names and one for the rows.
json all_rows(const fs::path& db) {
  const json columns = oracle_query(
      db,
      "SELECT m.name AS tbl, c.name AS col FROM sqlite_schema m, pragma_table_info(m.name) c "
      "WHERE m.type = 'table' ORDER BY m.name, c.cid");
  // Maps each table to the argument list for json_object, a quoted key and then the column itself:
  // 'ID', "ID", 'Name', "Name" and so on. Single quotes make a string, double quotes an
  // identifier.
  std::map<std::string, std::string> members;
  for (const json& column : columns) {
    const std::string name = column["col"].get<std::string>();
    std::string& list = members[column["tbl"].get<std::string>()];
    list += (list.empty() ? "'" : ", '") + name + "', \"" + name + "\"";
  }
  // Builds one SELECT with a scalar subquery per table, so that the answer is a single row with
  // one column per table. The inner ORDER BY rowid fixes the order in which json_group_array takes
  // the rows; without it two equal libraries might compare as different.
  std::string sql = "SELECT ";
  for (const char* table : k_tables) {
    // This compares pointers, not text, which works because table is copied out of k_tables
    // itself.
    if (table != k_tables[0]) sql += ", ";
    sql += std::string("(SELECT json_group_array(json_object(") + members[table] +
           ")) FROM (SELECT * FROM " + table + " ORDER BY rowid)) AS " + table;
  }
  const json rows = oracle_query(db, sql);
  json tables;
  for (const char* table : k_tables) {
    // A cell holds the table's rows as JSON text inside the oracle's own JSON, so it has to be
    // parsed a second time.
    tables[table] = json::parse(rows.at(0).at(table).get<std::string>());
  }
  return tables;
}

TEST(MakeLibrary, TheSameSeedGivesTheSameRows) {
  const ScopedTempDir dir;
  const std::vector<std::string> options = {"--tracks", "25", "--associations-per-track", "2",
                                            "--leave-wal-rows", "3", "--missing-path-every", "4"};
  // Copies the shared options before adding the seed, so that the three builds differ in nothing
  // but name and seed.
  const auto build = [&](const std::string& name, const std::string& seed) {
    auto with_seed = options;
    with_seed.insert(with_seed.end(), {"--seed", seed});
    make_library(dir / name, with_seed);
    return all_rows(dir / name);
  };
  const json first = build("a.db", "11");
  const json again = build("b.db", "11");
  const json other = build("c.db", "12");
  EXPECT_EQ(first, again);
  EXPECT_NE(first["djmdContent"], other["djmdContent"]);
  EXPECT_NE(first["djmdSongMyTag"], other["djmdSongMyTag"]);
  // SQLCipher derives the key with a random salt kept in the file, so equal rows still give
  // different bytes. Reproducibility can therefore be checked on rows only, not on files.
  EXPECT_NE(test_support::file_bytes(dir / "a.db"), test_support::file_bytes(dir / "b.db"))
      << "each file gets its own salt";
}

TEST(MakeLibrary, OptionsShapeTheRows) {
  const ScopedTempDir dir;
  const fs::path db = dir / "master.db";
  // The expected counts below follow from these numbers: 60 tracks with 3 tags each make 180
  // associations, 5 of which stay in the WAL.
  constexpr int k_tracks = 60;
  constexpr int k_per_track = 3;
  constexpr int k_wal_rows = 5;
  make_library(db, {"--tracks", std::to_string(k_tracks), "--associations-per-track",
                    std::to_string(k_per_track), "--missing-path-every", "10", "--deleted-every",
                    "6", "--extra-tags", "5", "--path-prefix", "D:/Music/", "--leave-wal-rows",
                    std::to_string(k_wal_rows), "--seed", "3"});
  const json rows = all_rows(db);
  const json& content = rows["djmdContent"];
  const json& tags = rows["djmdMyTag"];
  const json& songs = rows["djmdSongMyTag"];

  ASSERT_EQ(content.size(), static_cast<std::size_t>(k_tracks));
  int null_paths = 0;
  int empty_paths = 0;
  for (const json& track : content) {
    if (track["FolderPath"].is_null()) {
      ++null_paths;
    } else if (track["FolderPath"] == "") {
      ++empty_paths;
    } else {
      // rfind with position 0 can match only at the start, so this is a test for the prefix.
      EXPECT_EQ(track["FolderPath"].get<std::string>().rfind("D:/Music/", 0), 0U) << track;
    }
  }
  // One track in ten lacks its path, 60 / 10 = 6 in all. The two checks after this make sure that
  // both kinds occur, NULL and the empty string.
  EXPECT_EQ(null_paths + empty_paths, k_tracks / 10);
  EXPECT_GT(null_paths, 0);
  EXPECT_GT(empty_paths, 0);

  // rekordbox's four categories, then the default tags and the extra ones.
  std::map<std::string, std::string> categories;
  std::set<std::string> tag_ids;
  for (const json& row : tags) {
    // The tree has two levels in one table: a row whose parent is "root" is a category with
    // Attribute 1, and the others are tags with Attribute 0.
    if (row["ParentID"] == "root") {
      EXPECT_EQ(row["Attribute"], 1);
      categories[row["ID"]] = row["Name"];
    } else {
      EXPECT_EQ(row["Attribute"], 0);
      // IDs are stored as decimal text; the number has to fit in 32 bits.
      EXPECT_LT(std::stoull(row["ID"].get<std::string>()), 1ULL << 32);
      tag_ids.insert(row["ID"].get<std::string>());
    }
  }
  EXPECT_EQ(categories, (std::map<std::string, std::string>{
                            {"1", "Genre"}, {"2", "Components"}, {"3", "Situation"},
                            {"4", "Untitled Column"}}));
  // 11 default tags and the 5 from --extra-tags. As this is a set, a repeated ID would make the
  // count fall short.
  EXPECT_EQ(tag_ids.size(), 11U + 5U);

  ASSERT_EQ(songs.size(), static_cast<std::size_t>(k_tracks * k_per_track));
  std::map<std::string, std::set<std::string>> tags_of_track;
  for (const json& song : songs) {
    // No association may point at a category or at a tag that does not exist, since tag_ids holds
    // the tags alone.
    EXPECT_EQ(tag_ids.count(song["MyTagID"]), 1U) << song;
    EXPECT_TRUE(song["TrackNo"].is_null());
    tags_of_track[song["ContentID"]].insert(song["MyTagID"]);
  }
  EXPECT_EQ(tags_of_track.size(), static_cast<std::size_t>(k_tracks));
  for (const auto& [track, its_tags] : tags_of_track) {
    // The set drops repeats, so a size of 3 proves that the track's tags are all different; the
    // total of 180 alone would not.
    EXPECT_EQ(its_tags.size(), static_cast<std::size_t>(k_per_track)) << track;
  }

  // Deleted rows and bookkeeping as rekordbox writes them; every number of
  // the local sequence is used once and the registry holds the last.
  const auto deleted = [](const json& table) {
    return std::count_if(table.begin(), table.end(),
                         [](const json& row) { return row["rb_local_deleted"] == 1; });
  };
  // Integer division gives 60 / 6 = 10 tracks, 180 / 6 = 30 associations and 16 / 6 = 2 tags. The
  // tags are counted without the four categories: all 20 rows would give 3.
  EXPECT_EQ(deleted(content), k_tracks / 6);
  EXPECT_EQ(deleted(songs), k_tracks * k_per_track / 6);
  EXPECT_EQ(deleted(tags), 16 / 6);
  std::set<std::int64_t> usns;
  std::size_t row_count = 0;
  // agentRegistry is left out, as it has no UUID or update number of its own; it holds the counter
  // that is checked at the end.
  for (const char* table : {"djmdContent", "djmdArtist", "djmdMyTag", "djmdSongMyTag"}) {
    for (const json& row : rows[table]) {
      SCOPED_TRACE(row.dump());
      EXPECT_TRUE(test_support::is_uuid_v4(row["UUID"].get<std::string>()));
      EXPECT_TRUE(test_support::is_timestamp(row["created_at"].get<std::string>()));
      EXPECT_EQ(row["updated_at"], row["created_at"]);
      EXPECT_EQ(row["rb_data_status"], 0);
      EXPECT_TRUE(row["usn"].is_null());
      usns.insert(row["rb_local_usn"].get<std::int64_t>());
      ++row_count;
    }
  }
  // As many distinct numbers as rows, the lowest 1 and the highest the row count: together these
  // leave no room for a gap or a repeat across the four tables.
  EXPECT_EQ(usns.size(), row_count);
  EXPECT_EQ(*usns.begin(), 1);
  EXPECT_EQ(*usns.rbegin(), static_cast<std::int64_t>(row_count));
  EXPECT_EQ(test_support::local_update_count(db), static_cast<std::int64_t>(row_count));

  // The last associations are committed, but only in the -wal file.
  const json check = test_support::oracle_check(db);
  EXPECT_EQ(check["integrity"], "ok");
  EXPECT_EQ(check["journal_mode"], "wal");
  // Copied without its -wal file, the database shows only what has reached the main file: 180 - 5
  // = 175 associations. A checkpoint before the copy would move the five rows over and the count
  // would be 180.
  const fs::path main_only = dir / "main_only.db";
  fs::copy_file(db, main_only);
  const json in_main = oracle_query(main_only, "SELECT count(*) AS n FROM djmdSongMyTag");
  EXPECT_EQ(in_main[0]["n"], k_tracks * k_per_track - k_wal_rows);
}

// Accented paths for the benchmark of path matching: every n-th track's,
// alternately decomposed and composed; every other row as without them.
TEST(MakeLibrary, AccentedPathsComeInBothUnicodeForms) {
  const ScopedTempDir dir;
  // Both libraries use the same seed, so row i of one can be compared with row i of the other.
  make_library(dir / "plain.db", {"--tracks", "40", "--seed", "3"});
  make_library(dir / "accented.db", {"--tracks", "40", "--seed", "3", "--accented-every", "10"});
  const json plain = all_rows(dir / "plain.db");
  const json accented = all_rows(dir / "accented.db");
  ASSERT_EQ(plain["djmdContent"].size(), 40U);
  std::vector<std::string> decomposed;
  std::vector<std::string> composed;
  for (std::size_t i = 0; i < 40; ++i) {
    json plain_row = plain["djmdContent"][i];
    json accented_row = accented["djmdContent"][i];
    const std::string path = accented_row["FolderPath"].get<std::string>();
    // Counting from 1, tracks 10, 20, 30 and 40 are accented, which are the indexes 9, 19, 29 and
    // 39. The other rows must be identical in both libraries.
    if ((i + 1) % 10 != 0) {
      EXPECT_EQ(accented_row, plain_row) << i;
      continue;
    }
    // The accented path is then sorted by composed_form: if that yields a result, the path counts
    // as decomposed, otherwise as composed.
    EXPECT_NE(path, plain_row["FolderPath"]) << i;
    (path_match::composed_form(path) ? decomposed : composed).push_back(path);
    // With the path taken out, the rest of the row must match: the accent option may change
    // nothing else.
    plain_row.erase("FolderPath");
    accented_row.erase("FolderPath");
    EXPECT_EQ(accented_row, plain_row) << i;
  }
  // Four accented tracks in alternating forms make two of each.
  ASSERT_EQ(decomposed.size(), 2U);
  ASSERT_EQ(composed.size(), 2U);
  // A plain ASCII path would land in this list too, so look for a byte outside ASCII. The cast is
  // needed because char may be signed, and then no value reaches 0x80.
  for (const std::string& path : composed) {
    EXPECT_TRUE(std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        << path;
  }
}

TEST(MakeLibrary, SchemaHasTheColumnsAndIndexesOfRekordbox) {
  const ScopedTempDir dir;
  const fs::path db = dir / "master.db";
  make_library(db, {"--tracks", "3"});

  const json columns = oracle_query(
      db,
      "SELECT m.name AS tbl, c.name AS col, c.type, c.\"notnull\" AS nn, c.pk "
      "FROM sqlite_schema m, pragma_table_info(m.name) c WHERE m.type = 'table'");
  // Table name, then column name, to the row that describes the column.
  std::map<std::string, std::map<std::string, json>> by_table;
  for (const json& c : columns) {
    by_table[c["tbl"].get<std::string>()][c["col"].get<std::string>()] = c;
  }

  const std::vector<std::string> bookkeeping = {
      "UUID", "rb_data_status", "rb_local_data_status", "rb_local_deleted", "rb_local_synced",
      "usn", "rb_local_usn", "created_at", "updated_at"};
  const std::map<std::string, std::vector<std::string>> own_columns = {
      {"djmdContent", {"ID", "FolderPath", "FileNameL", "Title", "ArtistID", "AlbumID",
                       "GenreID", "KeyID", "BPM", "Length", "DateCreated"}},
      {"djmdArtist", {"ID", "Name", "SearchStr"}},
      {"djmdMyTag", {"ID", "Seq", "Name", "Attribute", "ParentID"}},
      {"djmdSongMyTag", {"ID", "MyTagID", "ContentID", "TrackNo"}},
      {"agentRegistry", {"registry_id", "id_1", "id_2", "int_1", "int_2", "str_1", "str_2",
                         "date_1", "date_2", "text_1", "text_2", "created_at", "updated_at"}},
  };
  for (const auto& [table, names] : own_columns) {
    SCOPED_TRACE(table);
    auto expected = names;
    // agentRegistry has only the two timestamps in common with the others, and its own list
    // already names them.
    if (table != "agentRegistry") expected.insert(expected.end(), bookkeeping.begin(), bookkeeping.end());
    for (const std::string& name : expected) {
      // Stops at a missing column, because the lookups with [] below would quietly insert an empty
      // entry instead of reporting it.
      ASSERT_EQ(by_table[table].count(name), 1U) << name;
    }
    // The first name in the list tells which key to expect: registry_id for agentRegistry, ID for
    // the other tables. The comparison is of text, since names.front() is a std::string.
    EXPECT_EQ(by_table[table]["ID" == names.front() ? "ID" : "registry_id"]["pk"], 1);
    EXPECT_EQ(by_table[table]["created_at"]["nn"], 1);
    EXPECT_EQ(by_table[table]["updated_at"]["nn"], 1);
  }
  EXPECT_GE(by_table["djmdContent"].size(), 75U) << "djmdContent has about 80 columns";
  EXPECT_EQ(by_table["djmdContent"]["BPM"]["type"], "INTEGER");
  EXPECT_EQ(by_table["djmdMyTag"]["rb_local_deleted"]["type"], "TINYINT(1)");

  // Origin 'c' keeps the indexes made by CREATE INDEX and leaves out those that SQLite adds for
  // PRIMARY KEY and UNIQUE. The columns of an index are joined with commas, so an index on two
  // columns reads "rb_local_usn,ID".
  const json indexes = oracle_query(
      db,
      "SELECT m.name AS tbl, group_concat(ii.name, ',') AS cols "
      "FROM sqlite_schema m, pragma_index_list(m.name) il, pragma_index_info(il.name) ii "
      "WHERE m.type = 'table' AND il.origin = 'c' GROUP BY m.name, il.name");
  std::set<std::pair<std::string, std::string>> found;
  for (const json& index : indexes) {
    found.insert({index["tbl"].get<std::string>(), index["cols"].get<std::string>()});
  }
  // Only the presence of these is required; further indexes do not fail the test.
  for (const auto& wanted : std::vector<std::pair<std::string, std::string>>{
           {"djmdMyTag", "ParentID"},
           {"djmdMyTag", "Seq"},
           {"djmdMyTag", "UUID"},
           {"djmdMyTag", "rb_local_usn,ID"},
           {"djmdSongMyTag", "MyTagID,rb_local_deleted,ID"},
           {"djmdSongMyTag", "ContentID,rb_local_deleted"}}) {
    EXPECT_EQ(found.count(wanted), 1U) << wanted.first << " (" << wanted.second << ")";
  }
}

TEST(MakeLibrary, TakesTheMyTagTreeFromAJsonFile) {
  const ScopedTempDir dir;
  // A tag may be a bare string or an object with an ID of its own, and a category may give an ID
  // or leave it out. The tree here has each of these forms.
  const fs::path tree = dir.write_file(
      "tree.json",
      R"([{"name": "Genre", "tags": ["Acid House", {"name": "Techno", "id": "2471719367"}]},
          {"name": "Region", "id": "7", "tags": ["Berlin"]}])");
  const fs::path db = dir / "master.db";
  make_library(db, {"--tracks", "4", "--associations-per-track", "1", "--my-tag-tree",
                    tree.string()});
  const json rows =
      oracle_query(db, "SELECT ID, Name, ParentID, Seq, Attribute FROM djmdMyTag ORDER BY rowid");
  ASSERT_EQ(rows.size(), 5U);
  // Leaves out the ID, which is checked separately where the test can know it: "Acid House" and
  // "Berlin" are given none in the file.
  const auto row = [&](std::size_t i) {
    return std::vector<json>{rows[i]["Name"], rows[i]["ParentID"], rows[i]["Seq"],
                             rows[i]["Attribute"]};
  };
  EXPECT_EQ(rows[0]["ID"], "1");
  // Seq starts at 1 under each parent: Genre and Region are 1 and 2 under "root", Techno is 2
  // under Genre, and Berlin is 1 again under Region.
  EXPECT_EQ(row(0), (std::vector<json>{"Genre", "root", 1, 1}));
  EXPECT_EQ(row(1), (std::vector<json>{"Acid House", "1", 1, 0}));
  EXPECT_EQ(rows[2]["ID"], "2471719367");
  EXPECT_EQ(row(2), (std::vector<json>{"Techno", "1", 2, 0}));
  EXPECT_EQ(rows[3]["ID"], "7");
  EXPECT_EQ(row(3), (std::vector<json>{"Region", "root", 2, 1}));
  EXPECT_EQ(row(4), (std::vector<json>{"Berlin", "7", 1, 0}));
}

TEST(MakeLibrary, RefusesWhatItCannotBuild) {
  const ScopedTempDir dir;
  const fs::path existing = dir.write_file("existing.db", "keep me");
  const fs::path bad_tree = dir.write_file("bad.json", R"({"name": "not a list"})");
  struct Case {
    const char* name;
    fs::path db;
    std::vector<std::string> options;
  };
  // The limits are passed by a small margin: 12 tags per track when there are 11 default tags, and
  // 3 WAL rows when 2 tracks with 1 tag each make 2 associations.
  for (const Case& c : {
           Case{"existing file", existing, {"--tracks", "2"}},
           Case{"tree not a list", dir / "a.db", {"--my-tag-tree", bad_tree.string()}},
           Case{"more tags per track than tags", dir / "b.db",
                {"--tracks", "2", "--associations-per-track", "12"}},
           Case{"more WAL rows than associations", dir / "c.db",
                {"--tracks", "2", "--associations-per-track", "1", "--leave-wal-rows", "3"}},
       }) {
    SCOPED_TRACE(c.name);
    // Read before the run and compared after it, so a refusal must leave the target as it was:
    // "keep me" survives in the existing file.
    const auto before = test_support::file_bytes(c.db);
    const test_support::ProcessResult result = test_support::run_make_library(c.db, c.options);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find("make_library: "), std::string::npos) << result.err;
    EXPECT_EQ(test_support::file_bytes(c.db), before);
  }
  // --force replaces the file.
  make_library(existing, {"--tracks", "2", "--force"});
  // The count can only be read if the text file has become a real library.
  EXPECT_EQ(test_support::oracle_value(existing, "SELECT count(*) FROM djmdContent"), 2);
}

// Read with sqlcipher directly, whose output is one line per statement: the journal mode, the
// integrity result, 9 tracks and 9 * 2 = 18 associations. The journal mode is "delete" here, while
// the library built with WAL rows above reports "wal".
TEST(MakeLibrary, VersionThreeProfileIsReadBySqlcipher3) {
  const ScopedTempDir dir;
  const fs::path db = dir / "v3.db";
  make_library(db, {"--tracks", "9", "--associations-per-track", "2", "--profile", "v3"});
  const test_support::ProcessResult result = test_support::run_sqlcipher(
      db,
      "PRAGMA journal_mode;\n"
      "PRAGMA integrity_check;\n"
      "SELECT count(*) FROM djmdContent;\n"
      "SELECT count(*) FROM djmdSongMyTag;");
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "delete\nok\n9\n18\n") << result.err;
}

}  // namespace
