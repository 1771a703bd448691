/*
 * Holds the library's schema as SQL text and writes rows into the tables it makes. Four of the
 * tables end in the same nine bookkeeping columns, so an insert is built from a table's own
 * columns plus that shared tail. Each add() binds its own columns first, takes from
 * bind_own_columns() the index where the tail starts, lets bind_bookkeeping() fill the rest and
 * then runs the statement. The writer's running rb_local_usn counter is shared by all four kinds
 * of row, so the order of the add() calls decides the numbers. The tables must exist before a
 * LibraryWriter is made.
 */
#include "testlib/library_schema.h"

#include "dblib/rekordbox/bookkeeping.h"

#include <string>

namespace dblib {
namespace {

// A macro and not a constant, because it is pasted between string literals that the compiler joins
// into one. The two time stamps are NOT NULL without a default, so an insert that leaves them out
// fails.
#define RBCLI_BOOKKEEPING_COLUMNS                                                  \
  "UUID VARCHAR(255) DEFAULT NULL, "                                               \
  "rb_data_status INTEGER DEFAULT 0, "                                             \
  "rb_local_data_status INTEGER DEFAULT 0, "                                       \
  "rb_local_deleted TINYINT(1) DEFAULT 0, "                                        \
  "rb_local_synced TINYINT(1) DEFAULT 0, "                                         \
  "usn BIGINT DEFAULT NULL, "                                                      \
  "rb_local_usn BIGINT DEFAULT NULL, "                                             \
  "created_at DATETIME NOT NULL, "                                                 \
  "updated_at DATETIME NOT NULL"

// ID is a text primary key, so a second row with the same ID in a table is refused. No foreign
// keys are declared: rows may name artists, tags or tracks that are not there yet, and tables can
// be filled in any order. agentRegistry has only the two time stamps in place of the full
// bookkeeping columns.
constexpr std::string_view k_tables =
    "CREATE TABLE djmdContent ("
    "ID VARCHAR(255) PRIMARY KEY, "
    "FolderPath VARCHAR(255) DEFAULT NULL, "
    "FileNameL VARCHAR(255) DEFAULT NULL, "
    "FileNameS VARCHAR(255) DEFAULT NULL, "
    "Title VARCHAR(255) DEFAULT NULL, "
    "ArtistID VARCHAR(255) DEFAULT NULL, "
    "AlbumID VARCHAR(255) DEFAULT NULL, "
    "GenreID VARCHAR(255) DEFAULT NULL, "
    "BPM INTEGER DEFAULT NULL, "
    "Length INTEGER DEFAULT NULL, "
    "TrackNo INTEGER DEFAULT NULL, "
    "BitRate INTEGER DEFAULT NULL, "
    "BitDepth INTEGER DEFAULT NULL, "
    "Commnt TEXT DEFAULT NULL, "
    "FileType INTEGER DEFAULT NULL, "
    "Rating INTEGER DEFAULT NULL, "
    "ReleaseYear INTEGER DEFAULT NULL, "
    "RemixerID VARCHAR(255) DEFAULT NULL, "
    "LabelID VARCHAR(255) DEFAULT NULL, "
    "OrgArtistID VARCHAR(255) DEFAULT NULL, "
    "KeyID VARCHAR(255) DEFAULT NULL, "
    "StockDate VARCHAR(255) DEFAULT NULL, "
    "ColorID VARCHAR(255) DEFAULT NULL, "
    "DJPlayCount INTEGER DEFAULT NULL, "
    "ImagePath VARCHAR(255) DEFAULT NULL, "
    "MasterDBID VARCHAR(255) DEFAULT NULL, "
    "MasterSongID VARCHAR(255) DEFAULT NULL, "
    "AnalysisDataPath VARCHAR(255) DEFAULT NULL, "
    "SearchStr VARCHAR(255) DEFAULT NULL, "
    "FileSize INTEGER DEFAULT NULL, "
    "DiscNo INTEGER DEFAULT NULL, "
    "ComposerID VARCHAR(255) DEFAULT NULL, "
    "Subtitle VARCHAR(255) DEFAULT NULL, "
    "SampleRate INTEGER DEFAULT NULL, "
    "DisableQuantize INTEGER DEFAULT NULL, "
    "Analysed INTEGER DEFAULT NULL, "
    "ReleaseDate VARCHAR(255) DEFAULT NULL, "
    "DateCreated VARCHAR(255) DEFAULT NULL, "
    "ContentLink INTEGER DEFAULT NULL, "
    "Tag VARCHAR(255) DEFAULT NULL, "
    "ModifiedByRBM VARCHAR(255) DEFAULT NULL, "
    "HotCueAutoLoad VARCHAR(255) DEFAULT NULL, "
    "DeliveryControl VARCHAR(255) DEFAULT NULL, "
    "DeliveryComment VARCHAR(255) DEFAULT NULL, "
    "CueUpdated VARCHAR(255) DEFAULT NULL, "
    "AnalysisUpdated VARCHAR(255) DEFAULT NULL, "
    "TrackInfoUpdated VARCHAR(255) DEFAULT NULL, "
    "Lyricist VARCHAR(255) DEFAULT NULL, "
    "ISRC VARCHAR(255) DEFAULT NULL, "
    "SamplerTrackInfo INTEGER DEFAULT NULL, "
    "SamplerPlayOffset INTEGER DEFAULT NULL, "
    "SamplerGain FLOAT DEFAULT NULL, "
    "VideoAssociate VARCHAR(255) DEFAULT NULL, "
    "LyricStatus INTEGER DEFAULT NULL, "
    "ServiceID INTEGER DEFAULT NULL, "
    "OrgFolderPath VARCHAR(255) DEFAULT NULL, "
    "Reserved1 TEXT DEFAULT NULL, "
    "Reserved2 TEXT DEFAULT NULL, "
    "Reserved3 TEXT DEFAULT NULL, "
    "Reserved4 TEXT DEFAULT NULL, "
    "Reserved5 TEXT DEFAULT NULL, "
    "Reserved6 TEXT DEFAULT NULL, "
    "ExtInfo TEXT DEFAULT NULL, "
    "rb_file_id VARCHAR(255) DEFAULT NULL, "
    "DeviceID VARCHAR(255) DEFAULT NULL, "
    "rb_LocalFolderPath VARCHAR(255) DEFAULT NULL, "
    "SrcID VARCHAR(255) DEFAULT NULL, "
    "SrcTitle VARCHAR(255) DEFAULT NULL, "
    "SrcArtistName VARCHAR(255) DEFAULT NULL, "
    "SrcAlbumName VARCHAR(255) DEFAULT NULL, "
    "SrcLength INTEGER DEFAULT NULL, "
    RBCLI_BOOKKEEPING_COLUMNS ");\n"

    "CREATE TABLE djmdArtist ("
    "ID VARCHAR(255) PRIMARY KEY, "
    "Name VARCHAR(255) DEFAULT NULL, "
    "SearchStr VARCHAR(255) DEFAULT NULL, "
    RBCLI_BOOKKEEPING_COLUMNS ");\n"

    "CREATE TABLE djmdMyTag ("
    "ID VARCHAR(255) PRIMARY KEY, "
    "Seq INTEGER DEFAULT NULL, "
    "Name VARCHAR(255) DEFAULT NULL, "
    "Attribute INTEGER DEFAULT NULL, "
    "ParentID VARCHAR(255) DEFAULT NULL, "
    RBCLI_BOOKKEEPING_COLUMNS ");\n"

    "CREATE TABLE djmdSongMyTag ("
    "ID VARCHAR(255) PRIMARY KEY, "
    "MyTagID VARCHAR(255) DEFAULT NULL, "
    "ContentID VARCHAR(255) DEFAULT NULL, "
    "TrackNo INTEGER DEFAULT NULL, "
    RBCLI_BOOKKEEPING_COLUMNS ");\n"

    "CREATE TABLE agentRegistry ("
    "registry_id VARCHAR(255) PRIMARY KEY, "
    "id_1 VARCHAR(255) DEFAULT NULL, "
    "id_2 VARCHAR(255) DEFAULT NULL, "
    "int_1 BIGINT DEFAULT NULL, "
    "int_2 BIGINT DEFAULT NULL, "
    "str_1 VARCHAR(255) DEFAULT NULL, "
    "str_2 VARCHAR(255) DEFAULT NULL, "
    "date_1 DATETIME DEFAULT NULL, "
    "date_2 DATETIME DEFAULT NULL, "
    "text_1 TEXT DEFAULT NULL, "
    "text_2 TEXT DEFAULT NULL, "
    "created_at DATETIME NOT NULL, "
    "updated_at DATETIME NOT NULL);\n";

// Can run only after k_tables, whose tables it names. The primary keys need no entry here, since
// SQLite indexes them by itself.
constexpr std::string_view k_indexes =
    "CREATE INDEX djmd_content_artist_id ON djmdContent (ArtistID);\n"
    "CREATE INDEX djmd_content_album_id ON djmdContent (AlbumID);\n"
    "CREATE INDEX djmd_content_uuid ON djmdContent (UUID);\n"
    "CREATE INDEX djmd_content_rb_local_usn_id ON djmdContent (rb_local_usn, ID);\n"
    "CREATE INDEX djmd_artist_name ON djmdArtist (Name);\n"
    "CREATE INDEX djmd_artist_uuid ON djmdArtist (UUID);\n"
    "CREATE INDEX djmd_artist_rb_local_usn_id ON djmdArtist (rb_local_usn, ID);\n"
    "CREATE INDEX djmd_my_tag_parent_id ON djmdMyTag (ParentID);\n"
    "CREATE INDEX djmd_my_tag_seq ON djmdMyTag (Seq);\n"
    "CREATE INDEX djmd_my_tag_uuid ON djmdMyTag (UUID);\n"
    "CREATE INDEX djmd_my_tag_rb_local_usn_id ON djmdMyTag (rb_local_usn, ID);\n"
    "CREATE INDEX djmd_song_my_tag_my_tag_id ON djmdSongMyTag (MyTagID, rb_local_deleted, ID);\n"
    "CREATE INDEX djmd_song_my_tag_content_id ON djmdSongMyTag (ContentID, rb_local_deleted);\n";

#undef RBCLI_BOOKKEEPING_COLUMNS

// The order is the one in which bind_bookkeeping() binds the values, and the count is the 9 that
// insert_sql() adds. A column added here has to be added in both places and in the macro above.
constexpr std::string_view k_bookkeeping_names =
    "UUID, rb_data_status, rb_local_data_status, rb_local_deleted, rb_local_synced, usn, "
    "rb_local_usn, created_at, updated_at";

// "?a, ?a+1, ..., ?b" for a VALUES list.
std::string placeholders(int first, int last) {
  // With first 1 and last 3 this gives "?1, ?2, ?3"; with last below first the text stays empty.
  std::string text;
  for (int i = first; i <= last; ++i) {
    if (i > first) text += ", ";
    text += "?" + std::to_string(i);
  }
  return text;
}

// own_count must equal the number of names in own_columns, or the VALUES list does not match the
// column list and SQLite rejects the statement. For djmdArtist it is 3, so the placeholders run
// from ?1 to ?12, with ?4 to ?12 for the bookkeeping. The names go into the SQL unquoted, so they
// have to be fixed text from the code.
std::string insert_sql(std::string_view table, std::string_view own_columns, int own_count) {
  std::string sql = "INSERT INTO ";
  sql.append(table).append(" (").append(own_columns).append(", ").append(k_bookkeeping_names);
  sql.append(") VALUES (").append(placeholders(1, own_count + 9)).append(")");
  return sql;
}

// Takes the plain strings, such as the row IDs; optional columns go to the template below. The two
// overloads let bind_own_columns() treat both kinds alike.
void bind_value(Statement& statement, int index, std::string_view value) {
  statement.bind(index, value);
}

template <typename T>
void bind_value(Statement& statement, int index, const std::optional<T>& value) {
  statement.bind_optional(index, value);
}

// Binds a row's own columns to ?1, ?2, ... in the order given, as insert_sql()
// lists them; returns the index of the first bookkeeping column.
template <typename... Values>
int bind_own_columns(Statement& statement, const Values&... values) {
  // The fold over the comma operator runs from left to right, so the first value gets ?1, the
  // second ?2 and so on. After three values index is 3 and the result is 4.
  int index = 0;
  (bind_value(statement, ++index, values), ...);
  return index + 1;
}

}  // namespace

std::string_view library_tables_sql() { return k_tables; }

std::string_view library_indexes_sql() { return k_indexes; }

// The joined text is built on the first call and kept until the program ends, so the returned view
// stays valid. Tables come before the indexes that refer to them.
std::string_view library_schema_sql() {
  static const std::string schema = std::string(k_tables) + std::string(k_indexes);
  return schema;
}

// Meant for a database without these tables: the statements have no IF NOT EXISTS, so a second run
// fails at the first CREATE TABLE.
void create_library_schema(const Connection& db) { run_script(db, library_schema_sql()); }

// Opens no transaction of its own. SQLite stops at the first statement that fails, and the ones
// before it stay in effect unless the caller's transaction is rolled back.
void run_script(const Connection& db, std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db.get(), text.c_str(), nullptr, nullptr, &message);
  // Freed before the result is looked at, so that it is released on the failing path too. The text
  // is not used, and freeing a null pointer does nothing.
  sqlite3_free(message);
  if (rc != SQLITE_OK) db.fail(rc);
}

// Keeps a reference to the connection, which must outlive the writer. The number after each column
// list is its length, and the matching add() binds its values in just that order; a change to one
// list means changing all three.
LibraryWriter::LibraryWriter(const Connection& db, std::int64_t first_local_usn)
    : db_(db),
      next_local_usn_(first_local_usn),
      insert_artist_(db, insert_sql("djmdArtist", "ID, Name, SearchStr", 3)),
      insert_content_(db, insert_sql("djmdContent",
                                     "ID, FolderPath, FileNameL, Title, ArtistID, BPM, Length, "
                                     "TrackNo, BitRate, BitDepth, SampleRate, FileSize, FileType, "
                                     "Rating, ReleaseYear, DateCreated, StockDate",
                                     17)),
      insert_my_tag_(db, insert_sql("djmdMyTag", "ID, Seq, Name, Attribute, ParentID", 5)),
      insert_song_my_tag_(db,
                          insert_sql("djmdSongMyTag", "ID, MyTagID, ContentID, TrackNo", 4)) {}

// Fills nine parameters in the order of k_bookkeeping_names. For an artist first is 4, so UUID is
// ?4 and updated_at is ?12.
void LibraryWriter::bind_bookkeeping(Statement& statement, int first,
                                     const RowBookkeeping& book) {
  // Worked out once, so that a row with neither time given gets the same value in both columns.
  const std::string created = book.created_at.empty() ? timestamp_now() : book.created_at;
  statement.bind(first, book.uuid.empty() ? random_uuid() : book.uuid);
  statement.bind(first + 1, book.rb_data_status);
  statement.bind(first + 2, book.rb_local_data_status);
  statement.bind(first + 3, std::int64_t{book.rb_local_deleted ? 1 : 0});
  statement.bind(first + 4, std::int64_t{book.rb_local_synced ? 1 : 0});
  bind_value(statement, first + 5, book.usn);
  // The counter moves only when the row brings no number of its own. A given number does not raise
  // it: after a row numbered 1 by the writer and one given 50, the next row gets 2. Callers that
  // mix both kinds must keep the ranges apart themselves.
  statement.bind(first + 6, book.rb_local_usn ? *book.rb_local_usn : next_local_usn_++);
  statement.bind(first + 7, created);
  statement.bind(first + 8, book.updated_at.empty() ? created : book.updated_at);
}

void LibraryWriter::add(const ArtistValues& row) {
  Statement& s = insert_artist_;
  // The name is also the SearchStr.
  bind_bookkeeping(s, bind_own_columns(s, row.id, row.name, row.name), row.book);
  s.run();
}

void LibraryWriter::add(const ContentValues& row) {
  Statement& s = insert_content_;
  // DateCreated is also the StockDate.
  const int first_bookkeeping = bind_own_columns(
      s, row.id, row.folder_path, row.file_name, row.title, row.artist_id, row.bpm, row.length,
      row.track_no, row.bit_rate, row.bit_depth, row.sample_rate, row.file_size, row.file_type,
      row.rating, row.release_year, row.date_created, row.date_created);
  // Seventeen own columns are bound above, so the bookkeeping takes ?18 to ?26.
  bind_bookkeeping(s, first_bookkeeping, row.book);
  s.run();
}

void LibraryWriter::add(const MyTagValues& row) {
  Statement& s = insert_my_tag_;
  // The values follow the column list of the INSERT, where Seq comes before Name, and not the
  // order of the fields in MyTagValues.
  bind_bookkeeping(
      s, bind_own_columns(s, row.id, row.seq, row.name, row.attribute, row.parent_id), row.book);
  s.run();
}

void LibraryWriter::add(const SongMyTagValues& row) {
  Statement& s = insert_song_my_tag_;
  // The tag and track IDs are stored as given; nothing checks that such rows exist.
  bind_bookkeeping(s, bind_own_columns(s, row.id, row.my_tag_id, row.content_id, row.track_no),
                   row.book);
  s.run();
}

void LibraryWriter::set_local_update_count(std::int64_t value, std::string_view time) {
  // The conflict clause rests on registry_id being the primary key. An existing row keeps its
  // created_at and gets only the new count and updated_at. The count is the caller's to pass,
  // after the rows are written, since add() does not touch this table.
  Statement upsert(db_,
                   "INSERT INTO agentRegistry (registry_id, int_1, created_at, updated_at) "
                   "VALUES (?1, ?2, ?3, ?3) ON CONFLICT (registry_id) DO UPDATE SET "
                   "int_1 = excluded.int_1, updated_at = excluded.updated_at");
  upsert.bind(1, std::string_view("localUpdateCount")).bind(2, value).bind(3, time);
  upsert.run();
}

}  // namespace dblib
