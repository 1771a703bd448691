// How each kind of connection is set up, read back from SQLite itself.

#include "dblib/sql/connection.h"
#include "dblib/sql/statement.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using dblib::Connection;
using dblib::OpenMode;

std::int64_t pragma(const Connection& db, const std::string& name) {
  dblib::Statement statement(db, "PRAGMA " + name);
  EXPECT_TRUE(statement.step()) << name;
  return statement.column_int64(0);
}

// A connection that writes asks for the drive's cache to be flushed at every
// sync of a commit and of a checkpoint (F_FULLFSYNC, which macOS needs and
// other systems ignore); one that only reads keeps SQLite's defaults.
TEST(Connection, WritersSyncPastTheDriveCacheAndReadersKeepTheDefaults) {
  const test_support::ScopedTempDir dir;
  const std::string path = (dir / "library.db").string();
  struct Case {
    const char* label;
    OpenMode mode;
    std::int64_t full_sync;
  };
  const std::vector<Case> cases = {
      {"create", OpenMode::create, 1},
      {"read_write", OpenMode::read_write, 1},
      {"read_only", OpenMode::read_only, 0},
  };
  for (const Case& c : cases) {
    Connection db(path, c.mode);
    if (c.mode == OpenMode::create) db.exec("CREATE TABLE t (a)");
    EXPECT_EQ(pragma(db, "fullfsync"), c.full_sync) << c.label;
    EXPECT_EQ(pragma(db, "checkpoint_fullfsync"), c.full_sync) << c.label;
    if (c.mode != OpenMode::read_only) {
      EXPECT_EQ(pragma(db, "synchronous"), 2) << c.label << ": FULL";
    }
  }
}

}  // namespace
