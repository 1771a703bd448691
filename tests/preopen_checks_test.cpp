// The checks of the files beside a library before it is opened, on journals
// that SQLCipher 4 itself (the engine rekordbox embeds) leaves when it dies
// within a transaction: a whole journal of this library is rolled back,
// anything else is refused with the library and the journal left as they
// are.

#include "dblib/checks/preopen_checks.h"

#include "dblib/base/db_error.h"
#include "support/library_fixtures.h"
#include "support/sqlcipher4.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::file_bytes;
using test_support::ScopedTempDir;

const char* k_rows_sql = "SELECT count(*) AS n, total(length(b)) AS bytes FROM t";

// A library in rollback-journal mode of 200 rows, and the hot journal that
// SQLCipher 4 left in it when it was killed within a transaction that had
// spilled pages into the file.
struct HotLibrary {
  fs::path db;
  nlohmann::json rows_before;
};

HotLibrary hot_library(const ScopedTempDir& dir, const std::string& name) {
  const fs::path db = dir / name;
  test_support::sqlcipher4_exec(db,
                                "PRAGMA journal_mode=DELETE; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
                                "INSERT INTO t SELECT i, printf('v1%0700d', i) FROM n;");
  const nlohmann::json before = test_support::sqlcipher4_query(db, k_rows_sql);
  test_support::Sqlcipher4Session writer(db);
  writer.run("PRAGMA cache_size=2; BEGIN; UPDATE t SET b = 'v2' || b; DELETE FROM t WHERE a > 50;");
  writer.kill();
  return {db, before};
}

TEST(PreopenChecks, RollsBackOnlyAWholeJournalOfThisLibrary) {
  struct Case {
    const char* name;
    // Changes the journal beside `db` (a second hot library in `dir` at hand).
    std::function<void(const fs::path& db, const ScopedTempDir& dir)> change;
    std::optional<std::string> refused;  // a part of the refusal; nullopt: rolled back
  };
  const std::vector<Case> cases = {
      {"as SQLCipher 4 left it", [](const fs::path&, const ScopedTempDir&) {}, std::nullopt},
      {"another library's journal",
       [](const fs::path& db, const ScopedTempDir& dir) {
         const HotLibrary other = hot_library(dir, "other.db");
         fs::copy_file(other.db.string() + "-journal", db.string() + "-journal",
                       fs::copy_options::overwrite_existing);
       },
       "that is damaged or not of this library"},
      {"a record's checksum damaged",
       [](const fs::path& db, const ScopedTempDir& dir) {
         const fs::path journal = db.string() + "-journal";
         std::string bytes = *file_bytes(journal);
         const auto word = [&](std::size_t at) {
           return std::size_t{static_cast<std::uint8_t>(bytes[at])} << 24 |
                  std::size_t{static_cast<std::uint8_t>(bytes[at + 1])} << 16 |
                  std::size_t{static_cast<std::uint8_t>(bytes[at + 2])} << 8 | static_cast<std::uint8_t>(bytes[at + 3]);
         };
         // The first record follows the header's sector: page number, image, checksum.
         const std::size_t checksum = word(20) + 4 + word(24);
         bytes[checksum] = static_cast<char>(bytes[checksum] ^ 0x01);
         dir.write_file(journal.filename(), bytes);
       },
       "holds a damaged record (1)"},
      {"a damaged header",
       [](const fs::path& db, const ScopedTempDir& dir) {
         const fs::path journal = db.string() + "-journal";
         std::string bytes = *file_bytes(journal);
         bytes[24] = static_cast<char>(bytes[24] ^ 0x01);  // the page size
         dir.write_file(journal.filename(), bytes);
       },
       "has a damaged header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedTempDir dir;
    const HotLibrary hot = hot_library(dir, "master.db");
    const fs::path journal = hot.db.string() + "-journal";
    ASSERT_TRUE(fs::exists(journal)) << "SQLCipher 4 left no journal";
    c.change(hot.db, dir);
    const std::optional<std::string> db_before = file_bytes(hot.db);
    const std::optional<std::string> journal_before = file_bytes(journal);
    if (!c.refused) {
      EXPECT_TRUE(dblib::recover_hot_journal(hot.db.string()));
      EXPECT_FALSE(fs::exists(journal));
      EXPECT_EQ(test_support::sqlcipher4_query(hot.db, k_rows_sql), hot.rows_before);
      continue;
    }
    try {
      dblib::recover_hot_journal(hot.db.string());
      ADD_FAILURE() << "the journal was taken";
    } catch (const dblib::DbError& e) {
      EXPECT_EQ(e.code(), SQLITE_CORRUPT);
      EXPECT_NE(std::string(e.what()).find(*c.refused), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("it was not rolled back and nothing was changed"), std::string::npos);
    }
    EXPECT_TRUE(file_bytes(hot.db) == db_before) << "the library changed";
    EXPECT_TRUE(file_bytes(journal) == journal_before) << "the journal changed";
  }
}

TEST(PreopenChecks, NoJournalIsNothingToDo) {
  const ScopedTempDir dir;
  const fs::path db = test_support::copy_library(
      test_support::built_once({.tracks = 10, .seed = 61, .associations_per_track = 1}), dir.path());
  const std::optional<std::string> before = file_bytes(db);
  EXPECT_FALSE(dblib::recover_hot_journal(db.string()));
  EXPECT_NO_THROW(dblib::check_wal_integrity(db.string()));
  EXPECT_TRUE(file_bytes(db) == before) << "the library changed";
  EXPECT_FALSE(fs::exists(db.string() + "-journal"));
}

}  // namespace
