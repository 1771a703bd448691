#pragma once

// rekordbox's schema for the tables the tool works with, and writers for
// their rows, so that the library builder and the tests make libraries of
// the real shape.

#include "dblib/sql/statement.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dblib {

// CREATE TABLE and CREATE INDEX statements for djmdContent, djmdArtist,
// djmdMyTag, djmdSongMyTag and agentRegistry, with all their columns. Plain
// SQL, so that another SQLite implementation can make the same schema.
std::string_view library_schema_sql();

// The same in two parts: a bulk load is faster when the secondary indexes
// are made after the rows.
std::string_view library_tables_sql();
std::string_view library_indexes_sql();

// Runs library_schema_sql() on the connection.
void create_library_schema(const Connection& db);

// Runs SQL text of several statements without parameters.
void run_script(const Connection& db, std::string_view sql);

// The bookkeeping columns of one row. Left empty, uuid becomes a random
// version-4 UUID and created_at the current time; updated_at defaults to
// created_at. A missing rb_local_usn takes the writer's next number.
struct RowBookkeeping {
  std::string uuid;
  std::int64_t rb_data_status = 0;
  std::int64_t rb_local_data_status = 0;
  bool rb_local_deleted = false;
  bool rb_local_synced = false;
  std::optional<std::int64_t> usn;
  std::optional<std::int64_t> rb_local_usn;
  std::string created_at;
  std::string updated_at;
};

struct ArtistValues {
  std::string id;
  std::optional<std::string> name;
  RowBookkeeping book;
};

// The djmdContent columns a library builder fills; the others stay NULL.
struct ContentValues {
  std::string id;
  std::optional<std::string> folder_path;
  std::optional<std::string> file_name;  // FileNameL
  std::optional<std::string> title;
  std::optional<std::string> artist_id;
  std::optional<std::int64_t> bpm;  // hundredths
  std::optional<std::int64_t> length;  // seconds
  std::optional<std::int64_t> track_no;
  std::optional<std::int64_t> bit_rate;
  std::optional<std::int64_t> bit_depth;
  std::optional<std::int64_t> sample_rate;
  std::optional<std::int64_t> file_size;
  std::optional<std::int64_t> file_type;
  std::optional<std::int64_t> rating;
  std::optional<std::int64_t> release_year;
  std::optional<std::string> date_created;  // also StockDate
  RowBookkeeping book;
};

struct MyTagValues {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> parent_id;
  std::optional<std::int64_t> seq;
  std::optional<std::int64_t> attribute;
  RowBookkeeping book;
};

struct SongMyTagValues {
  std::string id;
  std::optional<std::string> my_tag_id;
  std::optional<std::string> content_id;
  std::optional<std::int64_t> track_no;
  RowBookkeeping book;
};

// Inserts rows with prepared statements; the caller owns the transaction.
// Rows without an rb_local_usn are numbered from first_local_usn on, in the
// order written.
class LibraryWriter {
 public:
  explicit LibraryWriter(const Connection& db, std::int64_t first_local_usn = 1);

  void add(const ArtistValues& row);
  void add(const ContentValues& row);
  void add(const MyTagValues& row);
  void add(const SongMyTagValues& row);

  // Sets agentRegistry's localUpdateCount to `value` (inserting the row if
  // needed), with both time stamps `time` for a new row.
  void set_local_update_count(std::int64_t value, std::string_view time);

  // The highest number handed to a row so far (first_local_usn - 1 if none).
  std::int64_t last_local_usn() const noexcept { return next_local_usn_ - 1; }

 private:
  // Binds the nine bookkeeping columns from `first` on.
  void bind_bookkeeping(Statement& statement, int first, const RowBookkeeping& book);

  const Connection& db_;
  std::int64_t next_local_usn_;
  Statement insert_artist_;
  Statement insert_content_;
  Statement insert_my_tag_;
  Statement insert_song_my_tag_;
};

}  // namespace dblib
