// Whether another process has a library open, read off SQLite's own locks
// while SQLCipher 4 (the engine rekordbox embeds, in a process of its own)
// holds the library in each of the ways it can.

#include "dblib/rekordbox/library_locks.h"

#include "dblib/sql/connection.h"
#include "testlib/library_builder.h"
#include "support/library_fixtures.h"
#include "support/sqlcipher4.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::ScopedTempDir;
using test_support::Sqlcipher4Session;

// A library in WAL mode with commits in its WAL, as rekordbox leaves it.
const fs::path& wal_library() {
  return test_support::built_once({.tracks = 20, .seed = 41, .associations_per_track = 1, .leave_wal_rows = 3});
}

TEST(LibraryLocks, SeesEachWayAnotherProcessHoldsTheLibrary) {
  struct Step {
    const char* sql;   // what SQLCipher 4 runs next ("" : it quits)
    bool open_there;   // what open_in_another_process answers then
  };
  struct Case {
    const char* name;
    const char* journal_mode;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      // A WAL-mode connection holds its shared locks from its first read
      // until it closes, between transactions too.
      {"WAL mode", "wal",
       {{"SELECT count(*) FROM djmdContent", true}, {"BEGIN IMMEDIATE", true}, {"COMMIT", true}, {"", false}}},
      // A rollback-mode connection holds a lock only within a transaction.
      {"rollback journal", "delete",
       {{"SELECT count(*) FROM djmdContent", false},
        {"BEGIN IMMEDIATE", true},
        {"UPDATE djmdContent SET Title = Title WHERE rowid = 1", true},
        {"COMMIT", false},
        {"", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedTempDir dir;
    const fs::path db = test_support::copy_library(wal_library(), dir.path());
    {
      dblib::Connection mode(db.string(), dblib::OpenMode::read_write);
      mode.exec((std::string("PRAGMA journal_mode=") + c.journal_mode).c_str());
    }
    EXPECT_FALSE(dblib::open_in_another_process(db.string())) << "before SQLCipher 4 opens it";
    Sqlcipher4Session other(db);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.sql);
      if (*step.sql == '\0') {
        EXPECT_EQ(other.quit(), 0);
      } else {
        other.run(step.sql);
      }
      EXPECT_EQ(dblib::open_in_another_process(db.string()), step.open_there);
    }
  }
}

// A process that died with the library open leaves no lock behind.
TEST(LibraryLocks, AProcessThatDiedHoldsNothing) {
  const ScopedTempDir dir;
  const fs::path db = test_support::copy_library(wal_library(), dir.path());
  Sqlcipher4Session other(db);
  other.run("SELECT count(*) FROM djmdContent");
  ASSERT_TRUE(dblib::open_in_another_process(db.string()));
  other.kill();
  EXPECT_FALSE(dblib::open_in_another_process(db.string()));
}

}  // namespace
