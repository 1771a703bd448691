/*
 * Runs SQL through a connection that skips its closing checkpoint, so the commit stays in the WAL
 * file.
 */
#include "support/wal_commits.h"

#include "dblib/sql/connection.h"

namespace test_support {

void commit_left_in_wal(const std::filesystem::path& path, const char* sql) {
  dblib::Connection c(path.string(), dblib::OpenMode::read_write);
  // Set before close, because closing the last connection normally checkpoints and removes the
  // WAL.
  sqlite3_db_config(c.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  c.exec(sql);
  c.close();
}

}  // namespace test_support
