#include "dblib/rekordbox/rekordbox6_database.h"

#include "dblib/rekordbox/bookkeeping.h"
#include "dblib/base/interruption.h"
#include "dblib/rekordbox/staged_rows.h"
#include "dblib/sql/statement.h"
#include "dblib/sql/transaction.h"
#include "dblib/base/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <numeric>
#include <type_traits>
#include <utility>
#include <variant>

namespace dblib {
namespace {

namespace fs = std::filesystem;

// Loads read only the columns the records carry, in rowid order, which for a
// rowid table is the order of a plain table scan (no sorting step).
constexpr std::string_view k_select_content =
    "SELECT c.ID, c.FolderPath, c.Title, a.Name, c.rb_local_deleted "
    "FROM djmdContent AS c LEFT JOIN djmdArtist AS a ON a.ID = c.ArtistID "
    "ORDER BY c.rowid";
constexpr std::string_view k_select_content_range =
    "SELECT c.ID, c.FolderPath, c.Title, a.Name, c.rb_local_deleted "
    "FROM djmdContent AS c LEFT JOIN djmdArtist AS a ON a.ID = c.ArtistID "
    "WHERE c.rowid BETWEEN ?1 AND ?2 ORDER BY c.rowid";
constexpr std::string_view k_select_my_tag =
    "SELECT ID, Name, ParentID, Seq, Attribute, rb_local_deleted FROM djmdMyTag ORDER BY rowid";
constexpr std::string_view k_select_song_my_tag =
    "SELECT ID, ContentID, MyTagID, rb_local_deleted FROM djmdSongMyTag ORDER BY rowid";
constexpr std::string_view k_select_song_my_tag_range =
    "SELECT ID, ContentID, MyTagID, rb_local_deleted FROM djmdSongMyTag "
    "WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid";

// New local rows as rekordbox writes them: status flags 0, usn NULL, the next
// local sequence number, both time stamps set to the commit's time.
constexpr std::string_view k_insert_my_tag =
    "INSERT INTO djmdMyTag (ID, Seq, Name, Attribute, ParentID, UUID, rb_data_status, "
    "rb_local_data_status, rb_local_deleted, rb_local_synced, usn, rb_local_usn, created_at, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, 0, 0, 0, NULL, ?7, ?8, ?8)";
constexpr std::string_view k_insert_song_my_tag =
    "INSERT INTO djmdSongMyTag (ID, MyTagID, ContentID, TrackNo, UUID, rb_data_status, "
    "rb_local_data_status, rb_local_deleted, rb_local_synced, usn, rb_local_usn, created_at, "
    "updated_at) VALUES (?1, ?2, ?3, NULL, ?4, 0, 0, 0, 0, NULL, ?5, ?6, ?6)";
// The same for a run of rows at once, read from staged_song_rows(?1). OR
// FAIL: a conflict ends the statement where it is, without undoing its rows
// one by one, so SQLite keeps no statement journal (a temporary file that
// would hold the old content of every page the rows change, unencrypted);
// any failure rolls back the whole transaction anyway.
constexpr std::string_view k_insert_song_my_tag_rows =
    "INSERT OR FAIL INTO djmdSongMyTag (ID, MyTagID, ContentID, TrackNo, UUID, rb_data_status, "
    "rb_local_data_status, rb_local_deleted, rb_local_synced, usn, rb_local_usn, created_at, "
    "updated_at) SELECT id, my_tag_id, content_id, NULL, uuid, 0, 0, 0, 0, NULL, usn, ?2, ?2 "
    "FROM staged_song_rows(?1)";
// A trigger on the table would need that statement journal again: the rows
// then go one statement each, as SQLite needs none for a single row.
constexpr std::string_view k_song_my_tag_triggers =
    "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger' AND tbl_name LIKE 'djmdSongMyTag'";
constexpr std::string_view k_rename_my_tag =
    "UPDATE djmdMyTag SET Name = ?1, updated_at = ?2, rb_local_usn = ?3 WHERE ID = ?4";

struct StagedRename {
  std::string id;
  std::string name;
};

// A staged association row: its ID, ContentID and MyTagID one after the
// other in the staging's text blocks. A sync stages millions of these; as
// three strings each in a slot sized for a My Tag row they took some 200
// bytes a row, most of a large sync's peak memory.
struct StagedSong {
  const char* text;
  std::uint32_t id_length;
  std::uint32_t content_length;
  std::uint32_t tag_length;
  bool has_tag;

  std::string_view id() const { return {text, id_length}; }
  std::string_view content_id() const { return {text + id_length, content_length}; }
  std::string_view my_tag_id() const { return {text + id_length + content_length, tag_length}; }
};

using StagedWork = std::variant<StagedSong, std::unique_ptr<DjmdMyTag>, std::unique_ptr<StagedRename>>;

// Stable storage for the staged rows' texts, in blocks that never move.
class StagedText {
 public:
  // Copies `parts` one after the other; returns where the first begins.
  const char* store(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (const std::string_view part : parts) size += part.size();
    if (blocks_.empty() || size > free_) {
      const std::size_t capacity = std::max(size, k_block);
      // Not value-initialised: the bytes are written before they are read.
      blocks_.emplace_back(new char[capacity]);
      next_ = blocks_.back().get();
      free_ = capacity;
    }
    char* const start = next_;
    for (const std::string_view part : parts) {
      if (part.empty()) continue;
      std::memcpy(next_, part.data(), part.size());
      next_ += part.size();
    }
    free_ -= size;
    return start;
  }

  void clear() noexcept {
    blocks_.clear();
    next_ = nullptr;
    free_ = 0;
  }

 private:
  static constexpr std::size_t k_block = std::size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t free_ = 0;
};

std::optional<std::string> optional_text(const Statement& row, int column) {
  if (row.is_null(column)) return std::nullopt;
  return std::string(row.column_text(column));
}

std::optional<std::string_view> optional_view(const Statement& row, int column) {
  if (row.is_null(column)) return std::nullopt;
  return row.column_text(column);
}

std::optional<std::string> to_string(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::optional<std::int64_t> optional_int(const Statement& row, int column) {
  if (row.is_null(column)) return std::nullopt;
  return row.column_int64(column);
}

// An upper bound of a table's row count that costs one B-tree descent; used
// only to size vectors. Capped so that a stray huge rowid cannot make us
// reserve absurd amounts.
std::size_t expected_rows(const Connection& db, std::string_view table_query) {
  constexpr std::int64_t k_cap = std::int64_t{1} << 22;
  Statement statement(db, table_query);
  if (!statement.step() || statement.is_null(0)) return 0;
  const std::int64_t max_rowid = statement.column_int64(0);
  return static_cast<std::size_t>(std::clamp<std::int64_t>(max_rowid, 0, k_cap));
}

bool file_exists(const std::string& path) {
  std::error_code error;
  return fs::exists(path, error);
}

}  // namespace

namespace detail {

struct DatabaseState {
  DatabaseState(const std::string& db_path, Rekordbox6Database::OpenOptions open_options)
      : path(db_path),
        options(open_options),
        wal_existed(file_exists(db_path + "-wal")) {}

  Connection& connection() {
    if (!db) throw DbError(SQLITE_MISUSE, "the library " + path + " is closed");
    return *db;
  }

  // Lets SQLite remove the -wal and -shm files that this read-only open
  // created, as it removes them when the last connection to a WAL-mode
  // library closes: a read-write connection's close deletes them only under
  // the exclusive lock of the library, which it gets only when no other
  // connection, in this process or another, has the library open. A process
  // that opened the library meanwhile keeps using those files, and would
  // commit into a WAL that nobody else sees if they were removed under it.
  // Files that were there before the open, a -wal that holds anything and a
  // library with a rollback journal beside it are left alone.
  void tidy_wal_files() noexcept {
    if (!options.tidy_wal_files || wal_existed) return;
    std::error_code error;
    const auto wal_size = fs::file_size(path + "-wal", error);
    if (error || wal_size != 0 || fs::exists(path + "-journal", error) || error) return;
    try {
      Connection last(path, OpenMode::read_write);
      last.close();
    } catch (const std::exception&) {
      // Not ours to remove, or not removable: the files stay, as any
      // reader's open leaves them.
    }
  }

  std::string path;
  Rekordbox6Database::OpenOptions options;
  bool wal_existed;
  std::optional<Connection> db;
  std::vector<StagedWork> staged;
  StagedText staged_text;  // what the StagedSong rows of `staged` point into
  Session session{*this};

  void clear_staged() noexcept {
    staged.clear();
    staged_text.clear();
  }
};

}  // namespace detail

// ---- Session -------------------------------------------------------------------

void Session::add(DjmdMyTag row) {
  state_->connection();
  state_->staged.emplace_back(std::make_unique<DjmdMyTag>(std::move(row)));
}

void Session::add(DjmdSongMyTag row) {
  add(SongMyTagView{row.ID, row.ContentID, row.MyTagID ? std::optional<std::string_view>(*row.MyTagID) : std::nullopt,
                    row.deleted});
}

void Session::add(const SongMyTagView& row) {
  state_->connection();
  const std::string_view tag = row.MyTagID.value_or(std::string_view());
  const char* text = state_->staged_text.store({row.ID, row.ContentID, tag});
  state_->staged.emplace_back(StagedSong{text, static_cast<std::uint32_t>(row.ID.size()),
                                         static_cast<std::uint32_t>(row.ContentID.size()),
                                         static_cast<std::uint32_t>(tag.size()), row.MyTagID.has_value()});
}

void Session::reserve(std::size_t more) {
  state_->connection();
  state_->staged.reserve(state_->staged.size() + more);
}

void Session::set_name(const DjmdMyTag& row, std::string new_name) {
  state_->connection();
  state_->staged.emplace_back(std::make_unique<StagedRename>(StagedRename{row.ID, std::move(new_name)}));
}

ScalarResult Session::execute(std::string_view sql) {
  Statement statement(state_->connection(), sql);
  std::optional<std::int64_t> value;
  if (statement.step()) value = optional_int(statement, 0);
  return ScalarResult(value);
}

// ---- Rekordbox6Database ------------------------------------------------------------

Rekordbox6Database::Rekordbox6Database(const std::string& path)
    : Rekordbox6Database(path, OpenOptions{}) {}

Rekordbox6Database::Rekordbox6Database(const std::string& path, OpenOptions options)
    : state_(std::make_unique<detail::DatabaseState>(path, options)) {
  try {
    state_->db.emplace(path, options.immutable   ? OpenMode::immutable
                             : options.read_only ? OpenMode::read_only
                                                 : OpenMode::read_write,
                     CipherProfile::sqlcipher4, options.record);
    if (!options.read_only) register_staged_rows(state_->db->get());
  } catch (...) {
    state_->tidy_wal_files();
    throw;
  }
}

Rekordbox6Database::Rekordbox6Database(Rekordbox6Database&& other) noexcept = default;

Rekordbox6Database& Rekordbox6Database::operator=(Rekordbox6Database&& other) noexcept {
  if (this != &other) {
    Rekordbox6Database discarded(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Rekordbox6Database::~Rekordbox6Database() {
  if (!state_) return;
  state_->clear_staged();
  state_->db.reset();  // Connection's destructor closes without throwing
  state_->tidy_wal_files();
}

detail::DatabaseState& Rekordbox6Database::state() const {
  if (!state_) throw DbError(SQLITE_MISUSE, "the database handle was moved away");
  return *state_;
}

const std::string& Rekordbox6Database::path() const { return state().path; }

Session& Rekordbox6Database::session() { return state().session; }

std::vector<ContentRow> Rekordbox6Database::get_content() {
  std::vector<ContentRow> rows;
  rows.reserve(expected_rows(state().connection(), "SELECT max(rowid) FROM djmdContent"));
  for_each_content([&](const ContentView& row) {
    rows.push_back(ContentRow{std::string(row.ID), std::string(row.FolderPath), to_string(row.Title),
                              to_string(row.ArtistName), row.deleted});
  });
  return rows;
}

void Rekordbox6Database::for_each_content(const std::function<void(const ContentView&)>& visit) {
  Statement select(state().connection(), k_select_content);
  while (select.step()) {
    visit(ContentView{select.column_text(0), select.column_text(1), optional_view(select, 2),
                      optional_view(select, 3), select.column_int64(4) != 0});
  }
}

void Rekordbox6Database::for_each_content_in_parts(
    std::size_t parts, const std::function<void(std::size_t, const ContentView&)>& visit) {
  read_in_parts("djmdContent", k_select_content_range, parts, [&](std::size_t part, const Statement& select) {
    visit(part, ContentView{select.column_text(0), select.column_text(1), optional_view(select, 2),
                            optional_view(select, 3), select.column_int64(4) != 0});
  });
}

void Rekordbox6Database::for_each_my_tag_song_in_parts(
    std::size_t parts, const std::function<void(std::size_t, const SongMyTagView&)>& visit) {
  read_in_parts("djmdSongMyTag", k_select_song_my_tag_range, parts, [&](std::size_t part, const Statement& select) {
    visit(part, SongMyTagView{select.column_text(0), select.column_text(1), optional_view(select, 2),
                              select.column_int64(3) != 0});
  });
}

void Rekordbox6Database::read_in_parts(std::string_view table, std::string_view select_range, std::size_t parts,
                                       const std::function<void(std::size_t, const Statement&)>& visit) {
  Connection& own = state().connection();
  std::int64_t low = 0;
  std::int64_t high = 0;
  {
    // The table name is one of ours, never outside input. Each bound in a
    // query of its own: SQLite finds a lone min() or max() of the rowid in
    // one B-tree descent, but both in one query scan the whole table (half a
    // second for three million associations).
    const std::string from = " FROM " + std::string(table);
    Statement bounds(own, "SELECT (SELECT min(rowid)" + from + "), (SELECT max(rowid)" + from + ")");
    if (!bounds.step() || bounds.is_null(0)) return;  // no rows
    low = bounds.column_int64(0);
    high = bounds.column_int64(1);
  }
  // Equal spans of rowids; in unsigned arithmetic, since high - low may not
  // fit in a signed 64-bit number. A small table is read in one part.
  const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
  parts = static_cast<std::size_t>(std::clamp<std::uint64_t>(parts, 1, span / 1024 + 1));
  const auto first_of = [&](std::size_t part) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + span / parts * part);
  };

  std::atomic<bool> stop{false};
  const std::string& path = state().path;
  const auto read_part = [&](std::size_t part) {
    try {
      std::optional<Connection> other;
      if (part > 0) {
        other.emplace(path, state().options.immutable ? OpenMode::immutable : OpenMode::read_only,
                      CipherProfile::sqlcipher4, state().options.record);
      }
      Statement select(part > 0 ? *other : own, select_range);
      select.bind(1, first_of(part));
      select.bind(2, part + 1 == parts ? high : first_of(part + 1) - 1);
      // Counted in batches, each ending at a safe point: a stop request
      // ends a read of a million rows within a few hundred of them.
      constexpr std::uint64_t k_batch = 512;
      std::uint64_t batch = 0;
      while (!stop.load(std::memory_order_relaxed) && select.step()) {
        visit(part, select);
        if (++batch == k_batch) {
          work_done(WorkUnit::rows, batch);
          batch = 0;
        }
      }
      work_done(WorkUnit::rows, batch);
    } catch (...) {
      stop = true;
      throw;
    }
  };
  std::vector<std::function<void()>> tasks;
  for (std::size_t part = 0; part < parts; ++part) tasks.emplace_back([&, part] { read_part(part); });
  run_concurrently(tasks);
}

std::vector<DjmdMyTag> Rekordbox6Database::get_my_tag() {
  const Connection& db = state().connection();
  std::vector<DjmdMyTag> rows;
  rows.reserve(expected_rows(db, "SELECT max(rowid) FROM djmdMyTag"));
  Statement select(db, k_select_my_tag);
  while (select.step()) {
    rows.push_back(DjmdMyTag{std::string(select.column_text(0)), optional_text(select, 1),
                             optional_text(select, 2), select.column_int64(3),
                             optional_int(select, 4), select.column_int64(5) != 0});
  }
  return rows;
}

std::vector<DjmdSongMyTag> Rekordbox6Database::get_my_tag_songs() {
  std::vector<DjmdSongMyTag> rows;
  rows.reserve(expected_rows(state().connection(), "SELECT max(rowid) FROM djmdSongMyTag"));
  for_each_my_tag_song([&](const SongMyTagView& row) {
    rows.push_back(DjmdSongMyTag{std::string(row.ID), std::string(row.ContentID),
                                 to_string(row.MyTagID), row.deleted});
  });
  return rows;
}

void Rekordbox6Database::for_each_my_tag_song(
    const std::function<void(const SongMyTagView&)>& visit) {
  Statement select(state().connection(), k_select_song_my_tag);
  while (select.step()) {
    visit(SongMyTagView{select.column_text(0), select.column_text(1), optional_view(select, 2),
                        select.column_int64(3) != 0});
  }
}

namespace {

// The UUID column's values, drawn a block at a time as the rows are
// written: all at once they would be as large as the staged rows.
class UuidBlocks {
 public:
  explicit UuidBlocks(std::size_t count) : left_(count) {}

  const std::string& next() {
    if (next_ == uuids_.size()) {
      uuids_ = random_uuids(std::min(left_, k_block));
      left_ -= uuids_.size();
      next_ = 0;
    }
    return uuids_[next_++];
  }

 private:
  static constexpr std::size_t k_block = 4096;
  std::vector<std::string> uuids_;
  std::size_t next_ = 0;
  std::size_t left_;
};

bool is_song(const StagedWork& item) { return std::holds_alternative<StagedSong>(item); }

// Rows are written in staging order, except that each run of association
// rows is written in ID order: a caller that hands out IDs in the order
// of the indexed columns then has every index filled front to back, and
// a large commit reads and writes each index page about once instead of
// once per row. Every row keeps the usn of its place in staging order.
std::vector<std::size_t> write_order(const std::vector<StagedWork>& work) {
  std::vector<std::size_t> order(work.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  for (std::size_t start = 0; start < order.size();) {
    std::size_t end = start;
    while (end < order.size() && is_song(work[end])) ++end;
    const auto by_id = [&](std::size_t a, std::size_t b) {
      return std::get<StagedSong>(work[a]).id() < std::get<StagedSong>(work[b]).id();
    };
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = order.begin() + static_cast<std::ptrdiff_t>(end);
    if (!std::is_sorted(first, last, by_id)) std::sort(first, last, by_id);
    start = end == start ? end + 1 : end;
  }
  return order;
}

// Whether a run of association rows may go in one statement: the table has
// no trigger of its own.
bool song_rows_at_once(Connection& db) {
  Statement triggers(db, k_song_my_tag_triggers);
  return triggers.step() && triggers.column_int64(0) == 0;
}

// Writes a commit's rows, each statement prepared at its first use.
class RowWriter {
 public:
  RowWriter(Connection& db, const std::string& now, UuidBlocks& uuids) : db_(db), now_(now), uuids_(uuids) {}

  // The run of association rows that starts at order[at], in one statement;
  // returns the place in `order` after the run.
  std::size_t song_run(const std::vector<StagedWork>& work, const std::vector<std::size_t>& order, std::size_t at,
                       std::int64_t first_usn) {
    std::size_t next = at;
    SongRowSource rows = [&](SongRowValues& row) {
      if (next == order.size() || !is_song(work[order[next]])) return false;
      const std::size_t j = order[next++];
      const auto& song = std::get<StagedSong>(work[j]);
      row = {song.id(), song.has_tag ? std::optional(song.my_tag_id()) : std::nullopt, song.content_id(),
             uuids_.next(), first_usn + static_cast<std::int64_t>(j)};
      return true;
    };
    if (!insert_songs_) insert_songs_.emplace(db_, k_insert_song_my_tag_rows);
    bind_song_rows(*insert_songs_, 1, &rows);
    insert_songs_->bind(2, now_);
    insert_songs_->run();
    return next;
  }

  void song(const StagedSong& song, std::int64_t usn) {
    if (!insert_song_) insert_song_.emplace(db_, k_insert_song_my_tag);
    insert_song_->bind(1, song.id());
    if (song.has_tag) {
      insert_song_->bind(2, song.my_tag_id());
    } else {
      insert_song_->bind_null(2);
    }
    insert_song_->bind(3, song.content_id()).bind(4, uuids_.next()).bind(5, usn).bind(6, now_);
    insert_song_->run();
  }

  void tag(const DjmdMyTag& tag, std::int64_t usn) {
    if (!insert_tag_) insert_tag_.emplace(db_, k_insert_my_tag);
    insert_tag_->bind(1, tag.ID).bind(2, tag.Seq).bind_optional(3, tag.Name);
    insert_tag_->bind_optional(4, tag.Attribute).bind_optional(5, tag.ParentID);
    insert_tag_->bind(6, uuids_.next()).bind(7, usn).bind(8, now_);
    insert_tag_->run();
  }

  void rename(const StagedRename& change, std::int64_t usn) {
    if (!rename_) rename_.emplace(db_, k_rename_my_tag);
    rename_->bind(1, change.name).bind(2, now_).bind(3, usn).bind(4, change.id);
    rename_->run();
    if (sqlite3_changes(db_.get()) != 1) {
      throw DbError(SQLITE_NOTFOUND, "no My Tag row with ID " + change.id + " to rename");
    }
  }

 private:
  Connection& db_;
  const std::string& now_;
  UuidBlocks& uuids_;
  std::optional<Statement> insert_tag_;
  std::optional<Statement> insert_song_;
  std::optional<Statement> insert_songs_;
  std::optional<Statement> rename_;
};

}  // namespace

void Rekordbox6Database::commit() {
  detail::DatabaseState& current = state();
  Connection& db = current.connection();
  if (current.staged.empty()) return;
  // Whatever happens below, the staged work is used up.
  const std::vector<StagedWork> work = std::exchange(current.staged, {});
  const StagedText texts = std::exchange(current.staged_text, {});  // what `work` points into

  Transaction transaction(db, Transaction::Lock::immediate);
  const std::string now = timestamp_now();
  const std::int64_t first_usn = reserve_local_usns(db, static_cast<std::int64_t>(work.size()), now);
  UuidBlocks uuids(work.size());
  const std::vector<std::size_t> order = write_order(work);
  const bool rows_at_once = song_rows_at_once(db);
  RowWriter write(db, now, uuids);
  for (std::size_t at = 0; at < order.size(); ++at) {
    const std::size_t k = order[at];
    const StagedWork& item = work[k];
    const std::int64_t usn = first_usn + static_cast<std::int64_t>(k);
    if (rows_at_once && is_song(item)) {
      at = write.song_run(work, order, at, first_usn) - 1;  // the loop goes on after the run
    } else if (const auto* song = std::get_if<StagedSong>(&item)) {
      write.song(*song, usn);
    } else if (const auto* staged_tag = std::get_if<std::unique_ptr<DjmdMyTag>>(&item)) {
      write.tag(**staged_tag, usn);
    } else {
      write.rename(*std::get<std::unique_ptr<StagedRename>>(item), usn);
    }
  }
  transaction.commit();
}

void Rekordbox6Database::rollback() { state().clear_staged(); }

void Rekordbox6Database::keep_wal_on_close() noexcept {
  if (state_ && state_->db) state_->db->keep_wal_on_close();
}

void Rekordbox6Database::close() {
  if (!state_ || !state_->db) return;
  state_->clear_staged();
  try {
    state_->db->close();
  } catch (...) {
    state_->db.reset();
    state_->tidy_wal_files();
    throw;
  }
  state_->db.reset();
  state_->tidy_wal_files();
}

}  // namespace dblib
