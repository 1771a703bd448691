#pragma once

// rekordbox's library database (master.db) as the tool sees it: whole-table
// reads of tracks, My Tag rows and track-to-tag associations, and staged
// writes that are committed in one transaction with the bookkeeping rekordbox
// itself writes.

#include "dblib/sql/connection.h"
#include "dblib/sql/statement.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dblib {

// Field names follow rekordbox's column names. IDs are text: a number stored
// in an ID column reads back as its decimal text. `deleted` is
// rb_local_deleted: rekordbox keeps such rows for its cloud sync but treats
// them as gone; readers get them and decide.

// A track of djmdContent. FolderPath is the full path of the file; a NULL
// path reads as "". ArtistName is the Name of the djmdArtist row that
// ArtistID names, null when there is none. A ContentRow owns its text; a
// ContentView is the row as read, without copies.
template <typename Text>
struct BasicContentRow {
  Text ID;
  Text FolderPath;
  std::optional<Text> Title;
  std::optional<Text> ArtistName;
  bool deleted = false;
};
using ContentRow = BasicContentRow<std::string>;
using ContentView = BasicContentRow<std::string_view>;

// A row of the My Tag tree: a category (ParentID "root", Attribute 1) or a
// tag (Attribute 0, ParentID the category's ID). A NULL Seq reads as 0.
struct DjmdMyTag {
  std::string ID;
  std::optional<std::string> Name;
  std::optional<std::string> ParentID;
  std::int64_t Seq = 0;
  std::optional<std::int64_t> Attribute;
  bool deleted = false;
};

// A track carrying a tag: a DjmdSongMyTag owns its text; a SongMyTagView
// is the row as read, without copies.
template <typename Text>
struct BasicSongMyTag {
  Text ID;
  Text ContentID;
  std::optional<Text> MyTagID;
  bool deleted = false;
};
using DjmdSongMyTag = BasicSongMyTag<std::string>;
using SongMyTagView = BasicSongMyTag<std::string_view>;

// The first column of the first row of a raw query, as an integer; null when
// the value is NULL or there is no row.
class ScalarResult {
 public:
  explicit ScalarResult(std::optional<std::int64_t> value) : value_(value) {}
  std::optional<std::int64_t> scalar() const noexcept { return value_; }

 private:
  std::optional<std::int64_t> value_;
};

namespace detail {
struct DatabaseState;
}

// The staging area of one database handle. Nothing reaches the file before
// the handle's commit(); rollback(), close() and the handle's destructor
// discard what is staged.
class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Stages a new row. The bookkeeping columns are filled at commit as
  // rekordbox does for a new local row; `deleted` is not used (new rows are
  // never deleted). DjmdSongMyTag.TrackNo is left NULL.
  void add(DjmdMyTag row);
  void add(DjmdSongMyTag row);
  // The same from views: the texts are copied as they are staged.
  void add(const SongMyTagView& row);
  // Makes room for `more` staged rows beyond those staged now.
  void reserve(std::size_t more);

  // Stages a rename of a My Tag row, keyed by its ID. At commit the row gets
  // the name, a new updated_at and a new rb_local_usn; a row that no longer
  // exists then fails the commit.
  void set_name(const DjmdMyTag& row, std::string new_name);

  // Runs one fixed SQL statement at once, outside the staged work, which it
  // does not see. Meant for reads such as
  // "SELECT COUNT(DISTINCT ContentID) FROM djmdSongMyTag".
  ScalarResult execute(std::string_view sql);

 private:
  friend struct detail::DatabaseState;
  explicit Session(detail::DatabaseState& state) : state_(&state) {}
  detail::DatabaseState* state_;
};

// An open master.db. Every failure, also a file that is not a sound library,
// is thrown as DbError. Not for use from several threads at once.
class Rekordbox6Database {
 public:
  struct OpenOptions {
    // Opens with OpenMode::read_only: never writes, checkpoints or changes
    // the journal mode; a commit of staged work fails.
    bool read_only = false;
    // A read-only open of a WAL-mode file creates <path>-wal and -shm. When
    // the handle closes and the -wal was not there before the open and is
    // still empty, SQLite removes both, as at the close of the last
    // connection: only when no other connection has the library open.
    // Keeps a backup folder, a dry run or a check free of them.
    bool tidy_wal_files = false;
    // Opens with OpenMode::immutable (read_only must be set too): a file
    // that holds all of its state, read without anything made beside it.
    bool immutable = false;
    // Every connection of the handle notes there each page of the main
    // file that SQLite reads through it (see pages_read.h).
    PagesRead* record = nullptr;
  };

  explicit Rekordbox6Database(const std::string& path);
  Rekordbox6Database(const std::string& path, OpenOptions options);
  Rekordbox6Database(Rekordbox6Database&& other) noexcept;
  Rekordbox6Database& operator=(Rekordbox6Database&& other) noexcept;
  Rekordbox6Database(const Rekordbox6Database&) = delete;
  Rekordbox6Database& operator=(const Rekordbox6Database&) = delete;
  // Discards staged work and closes; never throws.
  ~Rekordbox6Database();

  // Every row of each table, in rowid order, deleted rows included. Each call
  // reads the file afresh and sees what this handle has committed.
  std::vector<ContentRow> get_content();
  std::vector<DjmdMyTag> get_my_tag();
  std::vector<DjmdSongMyTag> get_my_tag_songs();

  // The same rows handed to `visit` one at a time as they are read, for
  // callers that keep only part of each row: the views are valid during the
  // call only. The table stays read-locked until the last row.
  void for_each_content(const std::function<void(const ContentView&)>& visit);
  void for_each_my_tag_song(const std::function<void(const SongMyTagView&)>& visit);

  // for_each_content read as `parts` runs of rowids at the same time: part 0
  // on this handle's connection and the calling thread, every other part on
  // a read-only connection and a thread of its own. visit(part, row) thus
  // runs for several parts at once; within a part the rows come in rowid
  // order, and every rowid of part k is below those of part k + 1, so the
  // parts taken in order are the rows of for_each_content. A failure (of
  // SQLite or of a visit) stops every part and is thrown once all have
  // stopped. Fewer parts are used when the table is small.
  void for_each_content_in_parts(std::size_t parts,
                                 const std::function<void(std::size_t, const ContentView&)>& visit);
  // The same for for_each_my_tag_song.
  void for_each_my_tag_song_in_parts(std::size_t parts,
                                     const std::function<void(std::size_t, const SongMyTagView&)>& visit);

  Session& session();

  // Writes all staged work in one transaction, in staging order, or nothing.
  // On failure the transaction is rolled back, the staged work is discarded
  // and the failure is thrown with SQLite's text. Nothing staged: no write.
  void commit();
  // Discards the staged work.
  void rollback();
  // Discards the staged work and closes; a failure to close is thrown. Later
  // calls other than close() throw.
  void close();
  // Connection::keep_wal_on_close; nothing once closed or moved from.
  void keep_wal_on_close() noexcept;

  const std::string& path() const;

 private:
  detail::DatabaseState& state() const;
  void read_in_parts(std::string_view table, std::string_view select_range, std::size_t parts,
                     const std::function<void(std::size_t, const Statement&)>& visit);

  std::unique_ptr<detail::DatabaseState> state_;
};

}  // namespace dblib
