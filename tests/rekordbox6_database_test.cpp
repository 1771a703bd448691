/*
 * Builds a few encrypted libraries once per process, copies one into a temporary directory for
 * each case, works on it through Rekordbox6Database, and compares the outcome with what a second
 * SQLCipher implementation, the oracle, reads from the same file. Reads are checked row by row,
 * whole and in parts. Writes are staged on db.session() and reach the file at commit(), which
 * numbers the staged changes onward from localUpdateCount, so most write tests note that count or
 * a dump of the tables first. The fixtures are shared between tests, so a test must change only
 * its own copy. The last tests look at the -wal and -shm files beside the library and at files
 * that cannot be opened as one.
 */
#include "dblib/rekordbox/rekordbox6_database.h"

#include "dblib/rekordbox/bookkeeping.h"
#include "dblib/base/interruption.h"
#include "testlib/library_schema.h"
#include "support/in_process.h"
#include "support/library_fixtures.h"
#include "support/oracles.h"
#include "support/row_descriptions.h"
#include "support/sqlcipher4.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace {

namespace fs = std::filesystem;
using dblib::ContentRow;
using dblib::DbError;
using dblib::DjmdMyTag;
using dblib::DjmdSongMyTag;
using dblib::Rekordbox6Database;
using nlohmann::json;
using test_support::copy_library;
using test_support::oracle_query;
using test_support::ScopedTempDir;

// ---- fixtures: each built once per test process, copied by every test -------

constexpr int k_builder_wal_rows = 4;
// Must equal the number of djmdSongMyTag rows that the second oracle_exec in oracle_library()
// leaves in the WAL, since ReadsCommitsLeftInTheWal expects exactly that many rows to be missing
// without it.
constexpr int k_oracle_wal_rows = 2;

// From the library builder: NULL and empty paths, tracks without an artist or
// title, deleted rows, and associations left in the WAL.
const fs::path& builder_library() {
  // leave_wal_rows takes the same constant that ReadsCommitsLeftInTheWal checks against, so the
  // fixture and the expected difference change together.
  return test_support::built_once({.tracks = 60,
                                   .seed = 7,
                                   .associations_per_track = 2,
                                   .missing_path_every = 7,
                                   .deleted_every = 5,
                                   .leave_wal_rows = k_builder_wal_rows});
}

// The same without rows in the WAL: a checkpointed library has no -wal file.
const fs::path& clean_builder_library() {
  return test_support::built_once({.tracks = 12, .associations_per_track = 1});
}

// "INSERT INTO <into> VALUES (...), ...;" with each row's own values followed
// by `time` twice: `into`'s column list ends with created_at and updated_at.
std::string insert_at_one_time(std::string_view into, std::string_view time,
                               std::initializer_list<std::string_view> rows) {
  // The pieces are joined as SQL text, so the caller quotes strings and the time itself. For "t
  // (a, created_at, updated_at)", time "'x'" and rows "1" and "2" the result is "INSERT INTO t (a,
  // created_at, updated_at) VALUES (1, 'x', 'x'), (2, 'x', 'x');". At least one row is needed, as
  // VALUES with nothing after it is not valid SQL.
  std::string sql = "INSERT INTO " + std::string(into) + " VALUES ";
  for (auto row = rows.begin(); row != rows.end(); ++row) {
    if (row != rows.begin()) sql += ", ";
    sql.append("(").append(*row).append(", ").append(time).append(", ").append(time).append(")");
  }
  return sql + ";";
}

// Made entirely by the other SQLCipher implementation, numbers given as IDs,
// a dangling ArtistID, and its last commit left in its WAL.
const fs::path& oracle_library() {
  // Declared before the path, so the directory exists when the initialiser below runs. Both
  // statics last until the process ends, which keeps the returned reference and the file behind it
  // valid for every test.
  static const ScopedTempDir dir;
  static const fs::path db = [] {
    const fs::path path = dir / "master.db";
    const auto insert = [](std::string_view into, std::initializer_list<std::string_view> rows) {
      return insert_at_one_time(into, "'2024-05-01 10:00:00.000 +00:00'", rows);
    };
    // Some IDs are bare numbers and others quoted, so both ways of giving them reach the text
    // comparisons and joins. Tracks 1003 and 1004 have a NULL and an empty path, and 1004 names
    // artist 999, which has no row. The tag and association rows use the local usns 1 to 9, and
    // localUpdateCount is 9 to match; the second batch adds 10 and 11 and raises it to 11.
    test_support::oracle_exec(
        path,
        std::string(dblib::library_schema_sql()) + "PRAGMA journal_mode=WAL;" +
            insert("djmdArtist (ID, Name, created_at, updated_at)", {"501, 'Señor Coconut'", "'502', 'Björk'"}) +
            insert("djmdContent (ID, FolderPath, Title, ArtistID, rb_local_deleted, created_at, updated_at)",
                   {"1001, '/Users/dj/Music/Señor Coconut/Smoke.mp3', 'Smoke', 501, 0",
                    "'1002', '/Users/dj/Music/Café/b.flac', NULL, '502', 0",
                    "'1003', NULL, 'No Path', NULL, 0",
                    "'1004', '', 'Empty Path', '999', 0",
                    "'1005', 'D:/Music/e.wav', 'Deleted', '501', 1"}) +
            insert("djmdMyTag (ID, Seq, Name, Attribute, ParentID, rb_local_deleted, rb_local_usn, created_at, "
                   "updated_at)",
                   {"1, 1, 'Genre', 1, 'root', 0, 1",
                    "2, 2, 'Components', 1, 'root', 0, 2",
                    "2471719367, 1, 'Acid House', 0, 1, 0, 3",
                    "'3000000001', 2, NULL, 0, '1', 0, 4",
                    "'3000000002', 3, 'Old', 0, '1', 1, 5",
                    "'3000000003', NULL, 'Loose', NULL, NULL, 0, 6"}) +
            insert("djmdSongMyTag (ID, MyTagID, ContentID, rb_local_deleted, rb_local_usn, created_at, updated_at)",
                   {"'6f1c2a34-0d1e-4c55-9a0b-1f2e3d4c5b6a', 2471719367, 1001, 0, 7",
                    "'7a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d', NULL, '1002', 0, 8",
                    "'8b3c4d5e-6f7a-4b2c-9d3e-4f5a6b7c8d9e', '3000000002', '1005', 1, 9"}) +
            insert("agentRegistry (registry_id, int_1, created_at, updated_at)", {"'localUpdateCount', 9"}));
    // rekordbox's own way of leaving commits behind: a WAL that was never
    // checkpointed.
    test_support::oracle_exec(
        path,
        insert("djmdSongMyTag (ID, MyTagID, ContentID, rb_local_usn, created_at, updated_at)",
               {"'9c4d5e6f-7a8b-4c3d-8e4f-5a6b7c8d9e0f', '3000000001', '1003', 10",
                "'ad5e6f7a-8b9c-4d4e-9f5a-6b7c8d9e0f1a', 2471719367, '1004', 11"}) +
            "UPDATE agentRegistry SET int_1 = 11 WHERE registry_id = 'localUpdateCount';",
        /*leave_wal=*/true);
    return path;
  }();
  return db;
}

// Made in-process: the real schema with a few rows, no localUpdateCount row
// and no associations.
const fs::path& library_without_registry() {
  static const ScopedTempDir dir;
  static const fs::path db = [] {
    const fs::path path = dir / "master.db";
    dblib::Connection connection(path.string(), dblib::OpenMode::create);
    dblib::create_library_schema(connection);
    {
      // The braces end the writer before the journal mode is changed, so nothing it may hold open
      // is left by then: SQLite refuses to switch to WAL inside a transaction.
      dblib::LibraryWriter writer(connection);
      writer.add(dblib::MyTagValues{"1", "Genre", "root", 1, 1, {}});
      writer.add(dblib::MyTagValues{"1234", "Techno", "1", 1, 0, {}});
      // Later tests stage associations against this track by its ID 77 and against the tag 1234
      // above, so these IDs must stay as they are.
      dblib::ContentValues track;
      track.id = "77";
      track.folder_path = "/Users/dj/Music/x.mp3";
      track.title = "X";
      writer.add(track);
    }
    // The WAL mode is stored in the database file itself, so copies of it are opened in WAL mode
    // too. ACommitCountsThePagesItWrites relies on that when it measures the -wal file.
    connection.exec("PRAGMA journal_mode=WAL");
    connection.close();
    return path;
  }();
  return db;
}

// Holds the function rather than a path, so naming a fixture builds nothing; the library is made
// when a test first calls it.
struct Fixture {
  const char* name;
  const fs::path& (*library)();
};

const Fixture k_builder{"builder", builder_library};
const Fixture k_oracle{"oracle", oracle_library};

// ---- row descriptions: readable diffs when rows differ --------------------------

using test_support::describe;
using test_support::describe_all;
using test_support::oracle_rows;
using test_support::OracleRows;

// ---- reading ---------------------------------------------------------------------

TEST(Rekordbox6Database, ReadsEveryRowOfTheThreeTablesAsTheOracleDoes) {
  for (const Fixture& fixture : {k_builder, k_oracle}) {
    SCOPED_TRACE(fixture.name);
    const ScopedTempDir dir;
    const fs::path db_path = copy_library(fixture.library(), dir.path());
    // Read before the handle is opened, so the expected rows cannot be affected by anything the
    // handle does to the copy.
    const OracleRows expected = oracle_rows(db_path);

    Rekordbox6Database db(db_path.string());
    const auto content = db.get_content();
    const auto my_tag = db.get_my_tag();
    const auto songs = db.get_my_tag_songs();
    EXPECT_EQ(describe_all(content), describe_all(expected.content));
    EXPECT_EQ(describe_all(my_tag), describe_all(expected.my_tag));
    EXPECT_EQ(describe_all(songs), describe_all(expected.songs));

    // The fixture holds the cases the mapping must get right.
    const auto count = [](const auto& rows, auto predicate) {
      return std::count_if(rows.begin(), rows.end(), predicate);
    };
    // More than one, because a NULL path and an empty one both have to come back as an empty
    // FolderPath. In the oracle library these are tracks 1003 and 1004, which make the count 2.
    EXPECT_GT(count(content, [](const ContentRow& r) { return r.FolderPath.empty(); }), 1);
    EXPECT_GT(count(content, [](const ContentRow& r) { return !r.Title; }), 0);
    // In the oracle library track 1003 has no ArtistID at all, while 1004 has one that leads to no
    // artist row.
    EXPECT_GT(count(content, [](const ContentRow& r) { return !r.ArtistName; }), 0);
    EXPECT_GT(count(content, [](const ContentRow& r) { return r.deleted; }), 0);
    EXPECT_GT(count(my_tag, [](const DjmdMyTag& r) { return r.deleted; }), 0);
    EXPECT_GT(count(songs, [](const DjmdSongMyTag& r) { return r.deleted; }), 0);
  }
}

// A row as text, for comparing reads.
std::string text_of(const dblib::ContentView& r) {
  // Copies the fields into a string of its own, so the row can still be compared after the visit
  // that delivered the view is over. A missing title or artist becomes "<null>", which keeps it
  // apart from an empty one.
  return std::string(r.ID) + "|" + std::string(r.FolderPath) + "|" + std::string(r.Title.value_or("<null>")) + "|" +
         std::string(r.ArtistName.value_or("<null>")) + "|" + (r.deleted ? "deleted" : "live");
}
// The overload that expect_parts_give_the_plain_read uses when its View is a SongMyTagView.
std::string text_of(const dblib::SongMyTagView& r) {
  return std::string(r.ID) + "|" + std::string(r.ContentID) + "|" + std::string(r.MyTagID.value_or("<null>")) + "|" +
         (r.deleted ? "deleted" : "live");
}

// Reads a table plainly, then in parts, and checks that the parts taken in
// order are the plain read; returns how many parts held rows.
template <typename View>
std::size_t expect_parts_give_the_plain_read(
    const std::vector<std::string>& plain, std::size_t parts,
    const std::function<void(std::size_t, const std::function<void(std::size_t, const View&)>&)>& read) {
  // Sized for every part before the read starts. Parts may be visited from different threads at
  // the same time, and no lock is needed as long as each one appends only to its own vector and
  // the outer vector never grows.
  std::vector<std::vector<std::string>> by_part(parts);
  read(parts, [&](std::size_t part, const View& row) {
    // A part number outside the range is reported and its row dropped, since indexing by_part with
    // it would run past the end.
    if (part >= parts) {
      ADD_FAILURE() << "part " << part << " of " << parts;
      return;
    }
    by_part[part].push_back(text_of(row));
  });
  // Parts are joined in the order of their numbers, not in the order they finished. With parts {a,
  // b}, {} and {c} the joined read is a, b, c and holding_rows is 2.
  std::vector<std::string> joined;
  std::size_t holding_rows = 0;
  for (const auto& rows : by_part) {
    joined.insert(joined.end(), rows.begin(), rows.end());
    if (!rows.empty()) ++holding_rows;
  }
  EXPECT_EQ(joined.size(), plain.size()) << parts << " parts";
  // Both ends are passed, so reads of different lengths can be compared. If joined is a, b and
  // plain is a, b, c, the search stops at row 2 with joined at its end and plain not, and the
  // check below still reports it.
  const auto differ = std::mismatch(joined.begin(), joined.end(), plain.begin(), plain.end());
  if (differ.first != joined.end() || differ.second != plain.end()) {
    ADD_FAILURE() << parts << " parts differ from the plain read at row " << (differ.first - joined.begin());
  }
  return holding_rows;
}

TEST(Rekordbox6Database, ReadingInPartsGivesTheRowsOfOnePlainRead) {
  const ScopedTempDir dir;
  const fs::path db_path = dir / "master.db";
  test_support::make_library(db_path, {"--tracks", "5000", "--seed", "3", "--associations-per-track", "2",
                                       "--missing-path-every", "7", "--deleted-every", "5"});
  // A hole in the middle of each table, left in the WAL for the other
  // connections to see; then rowids at both ends of the range.
  test_support::oracle_exec(db_path,
                            "DELETE FROM djmdContent WHERE rowid BETWEEN 1500 AND 3200;"
                            "DELETE FROM djmdSongMyTag WHERE rowid BETWEEN 100 AND 4000;",
                            /*leave_wal=*/true);
  // Opens a new handle on each call, so the second call sees the rowids changed after the first.
  // The plain read and all the split reads share that one handle. Returns the largest number of
  // parts that held rows in either table.
  const auto read_all = [&](std::size_t max_parts) {
    Rekordbox6Database db(db_path.string(), {.read_only = true});
    std::vector<std::string> content;
    std::vector<std::string> songs;
    db.for_each_content([&](const dblib::ContentView& r) { content.push_back(text_of(r)); });
    db.for_each_my_tag_song([&](const dblib::SongMyTagView& r) { songs.push_back(text_of(r)); });
    // The deletes above cover 1,701 rowids of the content table and 3,901 of the association
    // table, so at least 3,299 of the 5,000 tracks remain. The bounds make sure that the
    // comparisons below run over many rows and not over an almost empty table.
    EXPECT_GT(content.size(), 3000U);
    EXPECT_GT(songs.size(), 5000U);
    std::size_t most_parts_used = 0;
    // One part is included as the case with nothing to split, and 16 as more parts than the four
    // that the check on the result asks for.
    for (const std::size_t parts : {1U, 2U, 3U, 4U, 7U, 16U}) {
      if (parts > max_parts) continue;
      const std::size_t content_parts = expect_parts_give_the_plain_read<dblib::ContentView>(
          content, parts, [&](std::size_t n, const auto& visit) { db.for_each_content_in_parts(n, visit); });
      const std::size_t song_parts = expect_parts_give_the_plain_read<dblib::SongMyTagView>(
          songs, parts, [&](std::size_t n, const auto& visit) { db.for_each_my_tag_song_in_parts(n, visit); });
      most_parts_used = std::max({most_parts_used, content_parts, song_parts});
    }
    return most_parts_used;
  };
  // The reads really were split.
  EXPECT_GE(read_all(16), 4U);

  // These are the smallest and largest rowids SQLite can hold. Their distance is 2^64 - 1, which
  // does not fit a signed 64-bit integer, so a split that took last minus first in that type would
  // overflow. The third update adds a negative rowid to the association table.
  test_support::oracle_exec(db_path,
                            "UPDATE djmdContent SET rowid = -9223372036854775807 - 1 WHERE rowid = 10;"
                            "UPDATE djmdContent SET rowid = 9223372036854775807 WHERE rowid = 20;"
                            "UPDATE djmdSongMyTag SET rowid = -1 WHERE rowid = 50;");
  // The number of parts used is not checked here. With two rows at the far ends of the range and
  // the others close together, equal slices of the range could leave nearly all rows in one part;
  // what counts is that the rows and their order still match.
  read_all(16);
}

TEST(Rekordbox6Database, AFailingPartStopsTheOthersAndIsThrown) {
  const ScopedTempDir dir;
  const fs::path db_path = dir / "master.db";
  test_support::make_library(db_path, {"--tracks", "6000", "--seed", "5"});
  Rekordbox6Database db(db_path.string(), {.read_only = true});
  // The other parts hold their first row until part 2 has failed and had
  // time to stop the read; each has about 1500 rows left then.
  std::atomic<bool> failed{false};
  std::atomic<std::size_t> rows_after_failure{0};
  try {
    // Part 2 throws at its first row, and the other threads are held at theirs until it has.
    // Without that wait a quick part could finish all its rows before the failure, and the count
    // below would say nothing about stopping.
    db.for_each_content_in_parts(4, [&](std::size_t part, const dblib::ContentView&) {
      if (part == 2) {
        // Set before the throw, because the waiting threads watch this flag and nothing else tells
        // them that part 2 has failed.
        failed = true;
        throw std::runtime_error("part 2 gave up");
      }
      // One flag for each thread, so a thread waits only at the first row it visits and later rows
      // go straight to the counter.
      thread_local bool waited = false;
      if (!waited) {
        waited = true;
        // The deadline keeps the test from hanging if part 2 never gets a row. The threads then go
        // on after 20 seconds and EXPECT_TRUE(failed) reports it.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!failed && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Leaves time for the failure to reach the reader before this thread returns for its next
        // row.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return;
      }
      ++rows_after_failure;
    });
    ADD_FAILURE() << "nothing was thrown";
  } catch (const std::runtime_error& e) {
    // The exception has to arrive in the calling thread with its own type and message, not as a
    // general error about a failed part.
    EXPECT_STREQ(e.what(), "part 2 gave up");
  }
  EXPECT_TRUE(failed);
  // Three parts with about 1,500 rows each would count some 4,500 rows if they ran to their end.
  // The bound of 100 allows for a few rows already on their way when the read is stopped.
  EXPECT_LT(rows_after_failure.load(), 100U);
  // The handle is still usable.
  std::size_t rows = 0;
  db.for_each_content([&](const dblib::ContentView&) { ++rows; });
  EXPECT_EQ(rows, 6000U);
}

TEST(Rekordbox6Database, NumbersGivenAsIdsReadBackAsDecimalText) {
  const ScopedTempDir dir;
  Rekordbox6Database db(copy_library(oracle_library(), dir.path()).string());
  const auto my_tag = db.get_my_tag();
  const auto acid = std::find_if(my_tag.begin(), my_tag.end(),
                                 [](const DjmdMyTag& r) { return r.Name == "Acid House"; });
  ASSERT_NE(acid, my_tag.end());
  // The fixture gives this ID without quotes. It is above 2,147,483,647, the largest signed 32-bit
  // integer, so reading it through such a type would not give these digits back.
  EXPECT_EQ(acid->ID, "2471719367");
  EXPECT_EQ(acid->ParentID, "1");
  const auto content = db.get_content();
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.front().ID, "1001");
  // Both the artist's ID and the track's ArtistID were given as the bare number 501, and the name
  // is found only if the two still match once stored.
  EXPECT_EQ(content.front().ArtistName, "Señor Coconut");
}

TEST(Rekordbox6Database, ReadsCommitsLeftInTheWal) {
  struct Case {
    Fixture fixture;
    int wal_rows;
  };
  for (const Case& c : {Case{k_builder, k_builder_wal_rows}, Case{k_oracle, k_oracle_wal_rows}}) {
    SCOPED_TRACE(c.fixture.name);
    const ScopedTempDir dir;
    const fs::path full = copy_library(c.fixture.library(), dir.path());
    // Shows that the copy brought the -wal file along; without it the two reads below would be the
    // same and the test would prove nothing.
    ASSERT_GT(fs::file_size(test_support::wal_of(full)), 0U);
    const fs::path main_only = dir / "main_only.db";
    // Copies the main file alone, from the fixture and under another name, so that no -wal lies
    // beside it and the commits held there are missing.
    fs::copy_file(c.fixture.library(), main_only);

    const auto with_wal = Rekordbox6Database(full.string(), {.read_only = true}).get_my_tag_songs();
    const auto without_wal =
        Rekordbox6Database(main_only.string(), {.read_only = true}).get_my_tag_songs();
    // Has to be an assertion that stops the test: the std::equal below takes only the start of
    // with_wal and would read past its end if it were the shorter one.
    ASSERT_EQ(with_wal.size(), without_wal.size() + static_cast<std::size_t>(c.wal_rows));
    // The rows from the WAL were inserted last, so the read without them must be the beginning of
    // the read with them.
    EXPECT_TRUE(std::equal(without_wal.begin(), without_wal.end(), with_wal.begin(),
                           [](const auto& a, const auto& b) { return describe(a) == describe(b); }));
    const OracleRows oracle = oracle_rows(full);
    EXPECT_EQ(describe_all(with_wal), describe_all(oracle.songs));
  }
}

TEST(Rekordbox6Database, ExecuteReturnsTheFirstValueAsAnInteger) {
  const ScopedTempDir dir;
  const fs::path db_path = copy_library(builder_library(), dir.path());
  const json oracle_count =
      oracle_query(db_path, "SELECT COUNT(DISTINCT ContentID) AS n FROM djmdSongMyTag");
  ASSERT_EQ(oracle_count.size(), 1U);
  // Given its own file name, since both copies lie in the same directory.
  const fs::path no_songs = copy_library(library_without_registry(), dir.path(), "empty.db");

  struct Case {
    fs::path db;
    std::string sql;
    std::optional<std::int64_t> expected;
  };
  const std::string count_sql = "SELECT COUNT(DISTINCT ContentID) FROM djmdSongMyTag";
  // A count over an empty table is a row holding 0, so it gives 0. A NULL value and a query
  // without rows both give nullopt.
  for (const Case& c : {Case{db_path, count_sql, oracle_count[0]["n"].get<std::int64_t>()},
                        Case{no_songs, count_sql, 0},
                        Case{db_path, "SELECT NULL", std::nullopt},
                        Case{db_path, "SELECT ID FROM djmdMyTag WHERE 0", std::nullopt}}) {
    SCOPED_TRACE(c.sql);
    Rekordbox6Database db(c.db.string(), {.read_only = true});
    EXPECT_EQ(db.session().execute(c.sql).scalar(), c.expected);
  }
}

// ---- writing ---------------------------------------------------------------------

TEST(Rekordbox6Database, CommitWritesRowsWithRekordboxBookkeeping) {
  // With a trigger on the association table, its rows go one statement
  // each instead of all in one.
  struct Variant {
    const Fixture* fixture;
    bool trigger;
  };
  for (const Variant& variant : {Variant{&k_builder, false}, Variant{&k_oracle, false}, Variant{&k_builder, true}}) {
    const Fixture& fixture = *variant.fixture;
    SCOPED_TRACE(std::string(fixture.name) + (variant.trigger ? " with a trigger" : ""));
    const ScopedTempDir dir;
    const fs::path db_path = copy_library(fixture.library(), dir.path());
    if (variant.trigger) {
      test_support::oracle_exec(db_path, "CREATE TRIGGER harmless AFTER INSERT ON djmdSongMyTag BEGIN SELECT 1; END");
    }
    // The base for every number checked below. The oracle library has 11 here, so the category
    // gets 12, the tag 13, the renamed tag 14 and the two associations 15 and 16, and
    // localUpdateCount ends at 16.
    const std::int64_t before = test_support::local_update_count(db_path).value();

    Rekordbox6Database db(db_path.string());
    const auto tags = db.get_my_tag();
    // Looks for a live tag that has a name and is not a category. In the oracle library this
    // passes over 3000000001, which has no name, and 3000000002, which is deleted.
    const auto renamed = std::find_if(tags.begin(), tags.end(), [](const DjmdMyTag& r) {
      return r.Attribute == 0 && !r.deleted && r.Name;
    });
    ASSERT_NE(renamed, tags.end());
    // Kept from before the commit to show later that renaming leaves created_at alone.
    const json renamed_before =
        oracle_query(db_path, "SELECT created_at, updated_at FROM djmdMyTag WHERE ID = '" +
                                  renamed->ID + "'");
    const auto content = db.get_content();
    ASSERT_GE(content.size(), 2U);

    const DjmdMyTag category{"5", "Era", "root", 5, 1, false};
    const DjmdMyTag tag{"3999999999", "90s", "5", 1, 0, false};
    // Staged against ID order: association rows are written in ID order,
    // while each row keeps the usn of its place in staging order.
    const DjmdSongMyTag first{"f1c2a340-0d1e-4c55-9a0b-1f2e3d4c5b6a", content[0].ID, tag.ID, false};
    const DjmdSongMyTag second{"0a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d", content[1].ID, tag.ID, false};
    // The order of these five calls decides the usns: each staged change takes the next number,
    // whatever order the rows are written in. Moving a call means changing the expected numbers
    // below.
    db.session().add(category);
    db.session().add(tag);
    db.session().set_name(*renamed, "Renamed Tag");
    db.session().add(first);
    db.session().add(second);
    // The window is a second wider on each side than the commit itself, so that rounding in the
    // stored text cannot put a correct timestamp outside it.
    const std::string earliest =
        dblib::timestamp_text(std::chrono::system_clock::now() - std::chrono::seconds(1));
    db.commit();
    const std::string latest =
        dblib::timestamp_text(std::chrono::system_clock::now() + std::chrono::seconds(1));
    db.close();

    // The comparison is made on text. It agrees with the order in time because the timestamps
    // share one fixed-width form that starts with the year and ends with the same offset.
    const auto fresh = [&](const json& value) {
      const std::string text = value.get<std::string>();
      return test_support::is_timestamp(text) && earliest <= text && text <= latest;
    };
    // Holds for rows the commit inserts, not for the renamed one: a new UUID, cleared status
    // columns, usn left NULL while rb_local_usn carries the number, and one timestamp used for
    // both created_at and updated_at.
    const auto new_row_bookkeeping = [&](const json& row, std::int64_t usn) {
      SCOPED_TRACE(row.dump());
      EXPECT_TRUE(test_support::is_uuid_v4(row["UUID"].get<std::string>()));
      EXPECT_EQ(row["rb_data_status"], 0);
      EXPECT_EQ(row["rb_local_data_status"], 0);
      EXPECT_EQ(row["rb_local_deleted"], 0);
      EXPECT_EQ(row["rb_local_synced"], 0);
      EXPECT_TRUE(row["usn"].is_null());
      EXPECT_EQ(row["rb_local_usn"], usn);
      EXPECT_TRUE(fresh(row["created_at"]));
      EXPECT_EQ(row["updated_at"], row["created_at"]);
    };

    std::map<std::string, json> written;
    for (const json& row :
         oracle_query(db_path, "SELECT * FROM djmdMyTag WHERE ID IN ('5', '3999999999', '" +
                                   renamed->ID + "')")) {
      written[row["ID"].get<std::string>()] = row;
    }
    for (const json& row : oracle_query(db_path, "SELECT * FROM djmdSongMyTag WHERE ID IN ('" +
                                                     first.ID + "', '" + second.ID + "')")) {
      written[row["ID"].get<std::string>()] = row;
    }
    // Two new tags, the renamed tag and two associations. Stopping here matters, because
    // written[...] below would quietly add a null entry for an ID that was not found.
    ASSERT_EQ(written.size(), 5U);
    const auto my_tag_row = [&](const std::string& id) { return written[id]; };
    const json category_row = my_tag_row("5");
    EXPECT_EQ(category_row["Name"], "Era");
    EXPECT_EQ(category_row["ParentID"], "root");
    EXPECT_EQ(category_row["Seq"], 5);
    EXPECT_EQ(category_row["Attribute"], 1);
    new_row_bookkeeping(category_row, before + 1);
    const json tag_row = my_tag_row("3999999999");
    EXPECT_EQ(tag_row["Name"], "90s");
    EXPECT_EQ(tag_row["ParentID"], "5");
    EXPECT_EQ(tag_row["Attribute"], 0);
    new_row_bookkeeping(tag_row, before + 2);

    const json renamed_row = my_tag_row(renamed->ID);
    EXPECT_EQ(renamed_row["Name"], "Renamed Tag");
    // A rename takes a usn like an insert does and refreshes updated_at, but the row keeps its
    // created_at.
    EXPECT_EQ(renamed_row["rb_local_usn"], before + 3);
    EXPECT_TRUE(fresh(renamed_row["updated_at"]));
    EXPECT_EQ(renamed_row["created_at"], renamed_before[0]["created_at"]);

    // Collects the UUIDs of the four inserted rows only; the renamed tag keeps its place in the
    // file and is not expected to get a new one.
    std::set<std::string> uuids{category_row["UUID"], tag_row["UUID"]};
    std::int64_t usn = before + 4;
    // Runs in staging order, so first must have before + 4 and second before + 5, although second
    // is written ahead of it.
    for (const DjmdSongMyTag& song : {first, second}) {
      const json& row = written[song.ID];
      EXPECT_EQ(row["ContentID"], song.ContentID);
      EXPECT_EQ(row["MyTagID"], *song.MyTagID);
      EXPECT_TRUE(row["TrackNo"].is_null());
      new_row_bookkeeping(row, usn++);
      uuids.insert(row["UUID"].get<std::string>());
    }
    EXPECT_EQ(uuids.size(), 4U);
    // Rowids show the order of writing. The ID of second starts with 0a2b and that of first with
    // f1c2, so second has to come first here.
    const json written_order = oracle_query(
        db_path, "SELECT ID FROM djmdSongMyTag WHERE ID IN ('" + first.ID + "', '" + second.ID + "') ORDER BY rowid");
    EXPECT_EQ(written_order, json::parse(R"([{"ID": ")" + second.ID + R"("}, {"ID": ")" + first.ID + R"("}])"));

    const json registry = oracle_query(
        db_path, "SELECT int_1, updated_at FROM agentRegistry WHERE registry_id = 'localUpdateCount'");
    ASSERT_EQ(registry.size(), 1U);
    // Five staged changes raise the count by five, which makes it equal to the last usn given out.
    EXPECT_EQ(registry[0]["int_1"], before + 5);
    EXPECT_TRUE(fresh(registry[0]["updated_at"]));
    EXPECT_EQ(test_support::oracle_check(db_path)["integrity"], "ok");
    EXPECT_TRUE(test_support::sound_in_sqlcipher4(db_path));
  }
}

TEST(Bookkeeping, UuidsAskedInAscendingOrderAreSortedAsText) {
  // 300,000 puts several UUIDs in most buckets of their first 16 bits.
  for (const std::size_t count : {std::size_t{3000}, std::size_t{300000}}) {
    for (const bool ascending : {false, true}) {
      // With 3,000 UUIDs most of the 65,536 possible values of the first 16 bits do not occur;
      // with 300,000 each occurs between four and five times on average, so the order within a
      // bucket is tested as well.
      const std::vector<std::string> uuids =
          dblib::random_uuids(count, ascending ? dblib::UuidOrder::ascending : dblib::UuidOrder::as_drawn);
      ASSERT_EQ(uuids.size(), count);
      EXPECT_EQ(std::set<std::string>(uuids.begin(), uuids.end()).size(), uuids.size());
      EXPECT_TRUE(std::all_of(uuids.begin(), uuids.end(), test_support::is_uuid_v4));
      // Also requires that UUIDs asked for as drawn are not sorted. That thousands of random
      // values come out in order by chance is too unlikely to matter.
      EXPECT_EQ(std::is_sorted(uuids.begin(), uuids.end()), ascending);
    }
  }
  EXPECT_TRUE(dblib::random_uuids(0, dblib::UuidOrder::ascending).empty());
}

// A commit counts the pages it writes as it writes them, so that a host
// sees the commit move: every frame it adds to the WAL, headers apart.
TEST(Rekordbox6Database, ACommitCountsThePagesItWrites) {
  const ScopedTempDir dir;
  const fs::path db_path = copy_library(library_without_registry(), dir.path());
  Rekordbox6Database db(db_path.string());
  // Enough rows to change more than one page, which the last check of this test requires.
  for (int i = 0; i < 300; ++i) db.session().add(DjmdSongMyTag{dblib::random_uuid(), "77", std::to_string(i), false});
  // The counter runs on from earlier work in the process, so only the difference between two
  // readings belongs to this commit.
  const std::uint64_t before = dblib::work_counted(dblib::WorkUnit::pages);
  db.commit();
  const std::uint64_t counted = dblib::work_counted(dblib::WorkUnit::pages) - before;
  // Measured while the handle is still open, because SQLite checkpoints and removes the WAL when
  // the last connection closes.
  const std::uintmax_t wal = fs::file_size(test_support::wal_of(db_path));
  db.close();
  // Guards the subtraction below, which is unsigned and would wrap round to a huge number for a
  // file shorter than the header.
  ASSERT_GT(wal, 32U);
  // A WAL file starts with a header of 32 bytes, and each frame is a header of 24 bytes followed
  // by one page of 4,096. Ten pages make 32 + 10 * 4,120 = 41,232 bytes, and (41,232 - 32) / 4,120
  // gives 10 again.
  EXPECT_EQ(counted, (wal - 32) / (4096 + 24));
  EXPECT_GT(counted, 1U);
}

TEST(Rekordbox6Database, ALibraryWithoutLocalUpdateCountGetsOne) {
  const ScopedTempDir dir;
  const fs::path db_path = copy_library(library_without_registry(), dir.path());
  ASSERT_EQ(test_support::local_update_count(db_path), std::nullopt);

  Rekordbox6Database db(db_path.string());
  db.session().add(DjmdMyTag{"2", "Components", "root", 2, 1, false});
  db.session().add(DjmdSongMyTag{dblib::random_uuid(), "77", "1234", false});
  db.commit();
  db.close();

  const json registry = oracle_query(
      db_path, "SELECT * FROM agentRegistry WHERE registry_id = 'localUpdateCount'");
  ASSERT_EQ(registry.size(), 1U);
  // Without a row to start from, counting begins at zero: the tag gets 1, the association 2, and
  // the new row records 2.
  EXPECT_EQ(registry[0]["int_1"], 2);
  EXPECT_TRUE(test_support::is_timestamp(registry[0]["created_at"].get<std::string>()));
  EXPECT_EQ(registry[0]["updated_at"], registry[0]["created_at"]);
  // The association table needs no WHERE, since this library had no associations before the
  // commit.
  const json usns = oracle_query(
      db_path,
      "SELECT rb_local_usn FROM djmdMyTag WHERE ID = '2' UNION ALL "
      "SELECT rb_local_usn FROM djmdSongMyTag");
  EXPECT_EQ(usns, json::parse(R"([{"rb_local_usn": 1}, {"rb_local_usn": 2}])"));
}

TEST(Rekordbox6Database, StagedWorkThatIsNotCommittedLeavesNothing) {
  enum class Ending { rollback, dropped_handle, close, failing_commit, failing_association };
  struct Case {
    const char* name;
    Ending ending;
  };
  for (const Case& c : {Case{"rollback", Ending::rollback},
                        Case{"dropped handle", Ending::dropped_handle},
                        Case{"close", Ending::close},
                        Case{"failing commit", Ending::failing_commit},
                        Case{"failing association", Ending::failing_association}}) {
    SCOPED_TRACE(c.name);
    const ScopedTempDir dir;
    const fs::path db_path = copy_library(builder_library(), dir.path());
    // Taken before the handle opens; every ending below has to bring the tables back to exactly
    // this.
    const json before = test_support::writable_tables_dump(db_path);
    {
      // The inner scope makes sure the handle is gone before the comparison at the end of the
      // loop. For the dropped handle, leaving this scope with work still staged is the whole case.
      Rekordbox6Database db(db_path.string());
      const auto tags = db.get_my_tag();
      const auto content = db.get_content();
      db.session().add(DjmdMyTag{"3999999999", "Staged", "1", 9, 0, false});
      db.session().set_name(tags.back(), "Staged Name");
      db.session().add(DjmdSongMyTag{dblib::random_uuid(), content[0].ID, "3999999999", false});
      switch (c.ending) {
        case Ending::rollback:
          db.rollback();
          // Had the rollback left anything staged, this commit would write it and the comparison
          // below would show it.
          db.commit();  // nothing left to write
          break;
        case Ending::dropped_handle:
          break;
        case Ending::close:
          db.close();
          break;
        case Ending::failing_commit:
          // Last, so that the rows before it were already written inside
          // the transaction when it fails.
          db.session().add(DjmdMyTag{tags.front().ID, "Duplicate", "root", 1, 1, false});
          try {
            db.commit();
            ADD_FAILURE() << "the commit of a duplicate ID succeeded";
          } catch (const DbError& e) {
            EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed: djmdMyTag.ID"),
                      std::string::npos)
                << e.what();
          }
          db.commit();  // the failed work is gone too
          break;
        case Ending::failing_association: {
          // One run of association rows goes in one statement; the row
          // whose ID is taken comes between others, so that rows of the
          // same statement were written before it fails.
          const std::string taken = db.get_my_tag_songs().front().ID;
          // Association rows are written in ID order, and the first and last of these IDs sort to
          // either side of the one that is taken.
          for (const std::string& id : {std::string("00000000-0000-4000-8000-000000000000"), taken,
                                        std::string("ffffffff-ffff-4fff-bfff-ffffffffffff")}) {
            db.session().add(DjmdSongMyTag{id, content[1].ID, tags.front().ID, false});
          }
          try {
            db.commit();
            ADD_FAILURE() << "the commit of a duplicate association ID succeeded";
          } catch (const DbError& e) {
            EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed: djmdSongMyTag.ID"), std::string::npos)
                << e.what();
          }
          db.commit();
          break;
        }
      }
      // In these endings the handle is still open, so it has to prove that it can go on working
      // after the rollback or the failed commit.
      if (c.ending == Ending::rollback || c.ending == Ending::failing_commit ||
          c.ending == Ending::failing_association) {
        // The handle stays usable: the oracle reads alongside it.
        EXPECT_EQ(test_support::writable_tables_dump(db_path), before);
        // A single new change on the same handle. If it is the only one to appear in the file,
        // nothing staged earlier has survived.
        db.session().add(DjmdMyTag{"3999999998", "After", "1", 10, 0, false});
        db.commit();
        const json after = test_support::writable_tables_dump(db_path);
        ASSERT_EQ(after["my_tag"].size(), before["my_tag"].size() + 1);
        EXPECT_EQ(after["my_tag"].back()[0], "3999999998");
        EXPECT_EQ(after["song_my_tag"], before["song_my_tag"]);
        // Column 3 of the first registry row is the count before the test. It rises by one for the
        // one change made here, so the failed or rolled-back work has used up no numbers.
        EXPECT_EQ(test_support::local_update_count(db_path),
                  before["registry"][0][3].get<std::int64_t>() + 1);
        // Skips the comparison after the scope, which would now find the row just committed. Only
        // the dropped and the closed handle reach it.
        continue;
      }
    }
    EXPECT_EQ(test_support::writable_tables_dump(db_path), before);
  }
}

// More association rows than the commit draws UUIDs for at once (4,096):
// one statement writes them all while the UUIDs are drawn block by block.
TEST(Rekordbox6Database, ALargeCommitGivesEveryRowItsOwnUuidAndUsn) {
  const ScopedTempDir dir;
  const fs::path db_path = copy_library(builder_library(), dir.path());
  const std::int64_t before = test_support::local_update_count(db_path).value();
  // Two full blocks of 4,096 UUIDs and a third of 1,808, so the statement crosses from one block
  // to the next twice and ends inside one.
  constexpr std::size_t k_rows = 10000;
  {
    Rekordbox6Database db(db_path.string());
    const auto content = db.get_content();
    const auto tags = db.get_my_tag();
    // Ascending IDs make the order of staging and the order of writing the same.
    const std::vector<std::string> ids = dblib::random_uuids(k_rows, dblib::UuidOrder::ascending);
    for (std::size_t i = 0; i < k_rows; ++i) {
      // The remainders go round the tracks and tags again and again, so a small fixture is enough
      // for 10,000 rows that all refer to existing ones.
      db.session().add(DjmdSongMyTag{ids[i], content[i % content.size()].ID, tags[i % tags.size()].ID, false});
    }
    db.commit();
  }
  // Usns above the old count pick out just the rows of this commit. They must number n, have n
  // different UUIDs and run from before + 1 to before + n. A comparison in SQLite is 1 or 0, so
  // the sum counts the UUIDs that are 36 characters long.
  const json rows = oracle_query(
      db_path, "SELECT count(*) AS n, count(DISTINCT UUID) AS uuids, min(rb_local_usn) AS low, "
               "max(rb_local_usn) AS high, sum(length(UUID) = 36) AS sized FROM djmdSongMyTag WHERE rb_local_usn > " +
                   std::to_string(before));
  const auto n = static_cast<std::int64_t>(k_rows);
  EXPECT_EQ(rows, json::parse("[{\"n\": " + std::to_string(n) + ", \"uuids\": " + std::to_string(n) +
                              ", \"low\": " + std::to_string(before + 1) + ", \"high\": " +
                              std::to_string(before + n) + ", \"sized\": " + std::to_string(n) + "}]"));
  // Looks closely at the last five rows, with usns from before + 9,996 to before + 10,000, which
  // get their UUIDs at the end of the final, partly used block.
  for (const json& row : oracle_query(db_path, "SELECT UUID FROM djmdSongMyTag WHERE rb_local_usn > " +
                                                   std::to_string(before + n - 5))) {
    EXPECT_TRUE(test_support::is_uuid_v4(row["UUID"].get<std::string>())) << row.dump();
  }
  EXPECT_EQ(test_support::oracle_check(db_path)["integrity"], "ok");
}

TEST(Rekordbox6Database, ReadsSeeWhatTheSameHandleCommitted) {
  const ScopedTempDir dir;
  Rekordbox6Database db(copy_library(builder_library(), dir.path()).string());
  const auto tags_before = db.get_my_tag();
  const auto songs_before = db.get_my_tag_songs();
  const auto content = db.get_content();

  const DjmdMyTag tag{"3999999999", "Fresh", "2", 7, 0, false};
  const DjmdSongMyTag song{dblib::random_uuid(), content[3].ID, tag.ID, false};
  db.session().add(tag);
  db.session().add(song);
  EXPECT_EQ(db.get_my_tag().size(), tags_before.size()) << "staged rows are not in the file";
  db.commit();

  // The same handle has read this table twice already, so this shows that a read after a commit
  // goes to the file again and does not repeat an earlier result.
  auto tags_after = db.get_my_tag();
  ASSERT_EQ(tags_after.size(), tags_before.size() + 1);
  EXPECT_EQ(describe(tags_after.back()), describe(tag));
  const auto songs_after = db.get_my_tag_songs();
  ASSERT_EQ(songs_after.size(), songs_before.size() + 1);
  EXPECT_EQ(describe(songs_after.back()), describe(song));

  // Renames the row as it was just read back, which shows that a row the handle itself inserted
  // can be changed by a later commit.
  db.session().set_name(tags_after.back(), "Renamed");
  db.commit();
  EXPECT_EQ(db.get_my_tag().back().Name, "Renamed");
}

TEST(Rekordbox6Database, RenamingARowThatIsGoneFailsTheWholeCommit) {
  const ScopedTempDir dir;
  const fs::path db_path = copy_library(builder_library(), dir.path());
  const json before = test_support::writable_tables_dump(db_path);
  Rekordbox6Database db(db_path.string());
  // Staged ahead of the rename that fails, so the comparison at the end shows that a valid change
  // is given up along with it.
  db.session().add(DjmdMyTag{"3999999999", "Fresh", "2", 7, 0, false});
  // No tag in the library has the ID 123. An UPDATE that matches no row is no error to SQLite, so
  // the commit has to notice it and throw.
  db.session().set_name(DjmdMyTag{"123", "Ghost", "1", 1, 0, false}, "Still a ghost");
  EXPECT_THROW(db.commit(), DbError);
  EXPECT_EQ(test_support::writable_tables_dump(db_path), before);
}

// ---- read-only opens and the files beside the library ------------------------------

TEST(Rekordbox6Database, ReadOnlyOpenNeverChangesTheFiles) {
  // One library has commits in its WAL and the other has no -wal file, which gives the two
  // outcomes told apart at the end of the loop.
  for (const Fixture& fixture : {k_builder, Fixture{"checkpointed", clean_builder_library}}) {
    SCOPED_TRACE(fixture.name);
    const ScopedTempDir dir;
    const fs::path db_path = copy_library(fixture.library(), dir.path());
    const auto main_before = test_support::file_bytes(db_path);
    const auto wal_before = test_support::file_bytes(test_support::wal_of(db_path));
    {
      Rekordbox6Database db(db_path.string(), {.read_only = true});
      EXPECT_FALSE(db.get_content().empty());
      EXPECT_FALSE(db.get_my_tag().empty());
      EXPECT_FALSE(db.get_my_tag_songs().empty());
      db.session().execute("SELECT COUNT(DISTINCT ContentID) FROM djmdSongMyTag");
      // Staging only collects work in memory and succeeds on a read-only handle; the refusal comes
      // at the commit.
      db.session().add(DjmdMyTag{"3999999999", "Never", "1", 9, 0, false});
      EXPECT_THROW(db.commit(), DbError);
    }
    // Compared after the handle has closed, so that changes made by closing, such as a checkpoint,
    // would be found too.
    EXPECT_EQ(test_support::file_bytes(db_path), main_before);
    const auto wal_after = test_support::file_bytes(test_support::wal_of(db_path));
    if (wal_before) {
      EXPECT_EQ(wal_after, wal_before);
    } else {
      // There was no WAL before. The open may leave an empty one behind, but it must hold no
      // frames.
      EXPECT_TRUE(!wal_after || wal_after->empty());
    }
  }
}

TEST(Rekordbox6Database, TidyWalFilesRemovesOnlyWhatTheOpenCreated) {
  struct Case {
    const char* name;
    const fs::path& (*library)();
    // Removes the copied -shm before the open, so that SQLite has to build a new one from the WAL.
    bool remove_shm_first;
    bool tidy;
    bool wal_after;
    bool shm_after;
  };
  for (const Case& c : {
           // A read-only open of a checkpointed library creates both files.
           Case{"untidied", clean_builder_library, false, false, true, true},
           Case{"created by the open", clean_builder_library, false, true, false, false},
           Case{"there before", builder_library, false, true, true, true},
           // The -shm is new, but the -wal holds commits: both stay.
           Case{"wal with commits", builder_library, true, true, true, true},
       }) {
    SCOPED_TRACE(c.name);
    const ScopedTempDir dir;
    const fs::path db_path = copy_library(c.library(), dir.path());
    if (c.remove_shm_first) fs::remove(test_support::shm_of(db_path));
    const auto wal_before = test_support::file_bytes(test_support::wal_of(db_path));
    {
      Rekordbox6Database db(db_path.string(), {.read_only = true, .tidy_wal_files = c.tidy});
      // The read matters, not its result: SQLite opens the -wal and -shm files when a connection
      // first reads, so a handle that never read might create neither.
      db.get_my_tag_songs();
    }
    EXPECT_EQ(fs::exists(test_support::wal_of(db_path)), c.wal_after);
    EXPECT_EQ(fs::exists(test_support::shm_of(db_path)), c.shm_after);
    // Where a WAL was there before, its presence is not enough: it must hold the same bytes, or
    // commits could be lost.
    if (wal_before) {
      EXPECT_EQ(test_support::file_bytes(test_support::wal_of(db_path)), wal_before);
    }
  }
}

// rekordbox (here SQLCipher 4 itself) opens the library while a tidying
// read-only handle has it open, and goes on using the -wal and -shm that the
// handle's open created. They must stay: a commit into a WAL removed under
// it is seen by no one else and lost when the process dies.
TEST(Rekordbox6Database, TidyingNeverRemovesFilesThatAnotherProcessUses) {
  const ScopedTempDir dir;
  const fs::path db_path = copy_library(clean_builder_library(), dir.path());
  // With no -wal at the start, the one the other process uses later can only come from an open
  // made during this test.
  ASSERT_FALSE(fs::exists(test_support::wal_of(db_path)));
  test_support::Sqlcipher4Session other(db_path);
  {
    Rekordbox6Database db(db_path.string(), {.read_only = true, .tidy_wal_files = true});
    db.get_my_tag_songs();
    // The order is the point of the test: the handle creates the files, the other process starts
    // to use them, and only then does the handle close and tidy.
    other.run("SELECT count(*) FROM djmdSongMyTag");
  }
  EXPECT_TRUE(fs::exists(test_support::wal_of(db_path)));
  EXPECT_TRUE(fs::exists(test_support::shm_of(db_path)));
  // Looking at file names is not enough, since a file that was removed and made again has the same
  // name. This asks whether the other process still holds one that is gone from the directory.
  EXPECT_EQ(other.removed_files_held(), std::vector<std::string>{});
  other.run("UPDATE agentRegistry SET str_1 = 'committed beside us' WHERE registry_id = 'localUpdateCount'");
  // Killed rather than closed, so it gets no chance to checkpoint. The commit can be found
  // afterwards only through the WAL that lies beside the library.
  other.kill();
  EXPECT_EQ(test_support::sqlcipher4_query(db_path, "SELECT str_1 FROM agentRegistry WHERE registry_id = "
                                                    "'localUpdateCount'"),
            json::parse(R"([{"str_1": "committed beside us"}])"));
  EXPECT_TRUE(test_support::sqlcipher4_check(db_path).sound());
}

TEST(Rekordbox6Database, SomethingElseThanALibraryFailsToOpenOrRead) {
  const ScopedTempDir dir;
  const fs::path library = copy_library(clean_builder_library(), dir.path());
  const fs::path text_file = dir.write_file("notes.db", std::string(8192, 'x'));
  const fs::path plain = dir / "plain.db";
  {
    // Has the real tables but is written without a key, so the missing encryption is all that sets
    // it apart from a library.
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(plain.c_str(), &handle), SQLITE_OK);
    const std::string schema(dblib::library_schema_sql());
    EXPECT_EQ(sqlite3_exec(handle, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(handle);
  }
  // The reverse case: made through Connection like a library, but without the tables that
  // get_content reads.
  const fs::path no_tables = dir / "empty.db";
  {
    dblib::Connection connection(no_tables.string(), dblib::OpenMode::create);
    connection.exec("CREATE TABLE other (x)");
  }

  struct Case {
    const char* name;
    fs::path db;
    std::optional<std::string> passphrase;
  };
  for (const Case& c : {Case{"missing", dir / "missing.db", std::nullopt},
                        Case{"text", text_file, std::nullopt},
                        Case{"plain SQLite", plain, std::nullopt},
                        Case{"other passphrase", library, "0123456789abcdef"},
                        Case{"no library tables", no_tables, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    std::optional<test_support::ScopedEnvVar> key;
    // The variable lasts for this round of the loop only, so the other passphrase does not reach
    // the cases after it.
    if (c.passphrase) key.emplace("REKORDBOX_DB_KEY", c.passphrase);
    for (bool read_only : {true, false}) {
      // The error may come from the constructor or from the first read, and either will do. A
      // missing file has to fail in read-write mode as well, where a plain sqlite3_open would
      // create it.
      EXPECT_THROW(
          {
            Rekordbox6Database db(c.db.string(), {.read_only = read_only});
            db.get_content();
          },
          DbError);
    }
  }
}

}  // namespace
