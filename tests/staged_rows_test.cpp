// Rows held in memory read as the rows of a query, into a real encrypted
// library: every row the source hands out, in order, with its NULLs, also
// when the source reuses one buffer for every row; a failing source ends
// the statement with its message; a CREATE of the table is refused.

#include "dblib/rekordbox/staged_rows.h"

#include "dblib/sql/connection.h"
#include "dblib/base/db_error.h"
#include "dblib/sql/statement.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using dblib::Connection;
using dblib::OpenMode;
using dblib::SongRowSource;
using dblib::SongRowValues;
using dblib::Statement;
using test_support::ScopedTempDir;

struct Row {
  std::string id;
  std::optional<std::string> my_tag_id;
  std::string content_id;
  std::string uuid;
  std::int64_t usn = 0;

  bool operator==(const Row&) const = default;
};

class StagedRows : public ::testing::Test {
 protected:
  StagedRows() : db_((dir_ / "master.db").string(), OpenMode::create) {
    dblib::register_staged_rows(db_.get());
    db_.exec("CREATE TABLE t(id TEXT, my_tag_id TEXT, content_id TEXT, uuid TEXT, usn INTEGER)");
  }

  // Inserts what `source` hands out with one INSERT ... SELECT.
  void insert(SongRowSource& source) {
    Statement statement(db_, "INSERT INTO t SELECT id, my_tag_id, content_id, uuid, usn FROM staged_song_rows(?1)");
    dblib::bind_song_rows(statement, 1, &source);
    statement.run();
  }

  std::vector<Row> table() {
    Statement select(db_, "SELECT id, my_tag_id, content_id, uuid, usn FROM t ORDER BY rowid");
    std::vector<Row> rows;
    while (select.step()) {
      rows.push_back({std::string(select.column_text(0)),
                      select.is_null(1) ? std::nullopt : std::optional<std::string>(select.column_text(1)),
                      std::string(select.column_text(2)), std::string(select.column_text(3)),
                      select.column_int64(4)});
    }
    return rows;
  }

  ScopedTempDir dir_;
  Connection db_;
};

TEST_F(StagedRows, EveryRowTheSourceHandsOutInOrder) {
  const std::vector<std::vector<Row>> cases = {
      {},
      {{"1", "10", "100", "u-1", 7}},
      {{"3", std::nullopt, "300", "u-3", 9}, {"2", "20", "200", "u-2", -1}, {"5", "", "", "u-5", 0}},
  };
  for (const std::vector<Row>& rows : cases) {
    SCOPED_TRACE(rows.size());
    db_.exec("DELETE FROM t");
    // One buffer for every row: the texts are valid only until the next call.
    std::string buffer;
    std::size_t next = 0;
    SongRowSource source = [&](SongRowValues& out) {
      if (next == rows.size()) return false;
      const Row& row = rows[next++];
      buffer = row.id + row.my_tag_id.value_or("") + row.content_id + row.uuid;
      const std::string_view all(buffer);
      std::size_t at = 0;
      const auto take = [&](std::size_t n) {
        const std::string_view part = all.substr(at, n);
        at += n;
        return part;
      };
      out.id = take(row.id.size());
      const std::string_view tag = take(row.my_tag_id.value_or("").size());
      out.my_tag_id = row.my_tag_id ? std::optional<std::string_view>(tag) : std::nullopt;
      out.content_id = take(row.content_id.size());
      out.uuid = take(row.uuid.size());
      out.usn = row.usn;
      return true;
    };
    insert(source);
    EXPECT_EQ(table(), rows);
  }
}

TEST_F(StagedRows, AFailingSourceEndsTheStatementWithItsMessage) {
  int handed = 0;
  SongRowSource source = [&](SongRowValues& out) {
    if (handed == 2) throw std::runtime_error("the source ran dry");
    ++handed;
    out = {.id = "1", .my_tag_id = "2", .content_id = "3", .uuid = "4", .usn = handed};
    return true;
  };
  db_.exec("BEGIN");
  try {
    insert(source);
    ADD_FAILURE() << "the insert ran to its end";
  } catch (const dblib::DbError& e) {
    EXPECT_NE(std::string(e.what()).find("the source ran dry"), std::string::npos) << e.what();
  }
  db_.exec("ROLLBACK");
  EXPECT_TRUE(table().empty());
}

TEST_F(StagedRows, LivesInTheConnectionOnlyAndNeverInTheFile) {
  EXPECT_THROW(db_.exec("CREATE VIRTUAL TABLE kept USING staged_song_rows"), dblib::DbError);
  {
    // Without a source bound, the table has no rows.
    Statement count(db_, "SELECT count(*) FROM staged_song_rows(NULL)");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.column_int64(0), 0);
  }
  db_.close();
  Connection other((dir_ / "master.db").string(), OpenMode::read_write);
  EXPECT_THROW(other.exec("SELECT count(*) FROM staged_song_rows(NULL)"), dblib::DbError);
}

}  // namespace
