#pragma once

// Rows held in memory as the rows of a query, so that one INSERT ... SELECT
// writes them all: SQLite then keeps its cursors on the table and on each
// index from one row to the next, where a statement per row opens them and
// descends from the root for every row (a third of a large commit's time).

#include "dblib/sql/statement.h"

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace dblib {

// One new association row as the query yields it.
struct SongRowValues {
  std::string_view id;
  std::optional<std::string_view> my_tag_id;
  std::string_view content_id;
  std::string_view uuid;
  std::int64_t usn = 0;
};

// Hands out the rows one at a time: fills `row` and returns true, or returns
// false after the last. The texts must stay valid until the next call.
using SongRowSource = std::function<bool(SongRowValues& row)>;

// The table-valued function staged_song_rows(source) with the columns id,
// my_tag_id, content_id, uuid and usn, whose rows are those that `source`
// hands out, in that order. Registered on a connection once, before its
// first use there; the function lives in that connection only and never in
// the file.
inline constexpr std::string_view k_staged_song_rows = "staged_song_rows";
void register_staged_rows(sqlite3* db);

// Binds `source` as the argument of staged_song_rows at `index`; it must
// outlive the statement's run.
void bind_song_rows(Statement& statement, int index, SongRowSource* source);

}  // namespace dblib
