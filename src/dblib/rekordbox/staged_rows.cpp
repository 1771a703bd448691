/*
 * Feeds rows from memory to a SQL statement through a read-only SQLite virtual table whose single
 * hidden argument is a pointer to a row source. The module is registered on a connection first; a
 * statement naming the table then gets its source bound before it runs. SQLite plans the scan in
 * x_best_index, x_filter takes the pointer and fetches the first row, and x_next fetches each
 * later one. The cursor holds just the current row, which x_column reads until x_eof reports the
 * end.
 */
#include "dblib/rekordbox/staged_rows.h"

#include "dblib/base/db_error.h"

#include <exception>
#include <new>
#include <string>

namespace dblib {
namespace {

// SQLite's virtual-table interface, the one way to feed a statement rows
// from memory; its C callbacks are written out here because no library
// wraps them.
constexpr const char* k_pointer_type = "dblib.SongRowSource";
// The order must match the column list declared in x_connect, because SQLite passes columns by
// position: id is 0 and the hidden source is 5.
enum Column { id, my_tag_id, content_id, uuid, usn, source };

struct Cursor {
  // Must stay the first member: SQLite holds a pointer to it, and cursor_of casts that pointer
  // back to the whole Cursor.
  sqlite3_vtab_cursor base{};
  SongRowSource* rows = nullptr;
  SongRowValues row;
  sqlite3_int64 rowid = 0;
  bool at_end = true;
};

Cursor* cursor_of(sqlite3_vtab_cursor* base) { return reinterpret_cast<Cursor*>(base); }

// A failure of the source ends the statement with its message.
int advance(Cursor* c) {
  try {
    c->at_end = !(*c->rows)(c->row);
    // x_filter resets this to 0, so the first row gets rowid 1, the second 2.
    ++c->rowid;
    return SQLITE_OK;
  } catch (const std::exception& e) {
    // SQLite frees zErrMsg with its own allocator, so the old text is released here and the new
    // one comes from sqlite3_mprintf.
    sqlite3_free(c->base.pVtab->zErrMsg);
    c->base.pVtab->zErrMsg = sqlite3_mprintf("%s", e.what());
    return SQLITE_ERROR;
  }
}

int x_connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  const int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(id, my_tag_id, content_id, uuid, usn, source HIDDEN)");
  if (rc != SQLITE_OK) return rc;
  auto* table = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (table == nullptr) return SQLITE_NOMEM;
  *table = sqlite3_vtab{};
  *out = table;
  return SQLITE_OK;
}

int x_disconnect(sqlite3_vtab* table) {
  sqlite3_free(table);
  return SQLITE_OK;
}

// Usable only with its source given: staged_song_rows(?).
int x_best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& constraint = info->aConstraint[i];
    if (constraint.iColumn == source && constraint.op == SQLITE_INDEX_CONSTRAINT_EQ && constraint.usable) {
      // Passes the source as argv[0] of x_filter.
      info->aConstraintUsage[i].argvIndex = 1;
      // SQLite must not recheck source = ? itself: x_column yields NULL for that column, so the
      // comparison would drop every row.
      info->aConstraintUsage[i].omit = 1;
      info->estimatedCost = 1;
      return SQLITE_OK;
    }
  }
  // Tells the planner that this plan cannot be used, rather than letting it scan without a source.
  return SQLITE_CONSTRAINT;
}

int x_open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* c = new (std::nothrow) Cursor();
  if (c == nullptr) return SQLITE_NOMEM;
  *out = &c->base;
  return SQLITE_OK;
}

int x_close(sqlite3_vtab_cursor* base) {
  delete cursor_of(base);
  return SQLITE_OK;
}

int x_filter(sqlite3_vtab_cursor* base, int, const char*, int argc, sqlite3_value** argv) {
  Cursor* c = cursor_of(base);
  c->rows = argc == 1 ? static_cast<SongRowSource*>(sqlite3_value_pointer(argv[0], k_pointer_type)) : nullptr;
  c->rowid = 0;
  c->at_end = true;
  if (c->rows == nullptr) return SQLITE_OK;  // no source bound: no rows
  return advance(c);
}

int x_next(sqlite3_vtab_cursor* base) { return advance(cursor_of(base)); }

int x_eof(sqlite3_vtab_cursor* base) { return cursor_of(base)->at_end ? 1 : 0; }

void result_text(sqlite3_context* context, std::string_view text) {
  // SQLITE_STATIC makes SQLite use the text in place, which relies on the source keeping it valid
  // until advance asks for the next row.
  sqlite3_result_text(context, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

int x_column(sqlite3_vtab_cursor* base, sqlite3_context* context, int column) {
  const SongRowValues& row = cursor_of(base)->row;
  switch (column) {
    case id: result_text(context, row.id); break;
    case my_tag_id:
      if (row.my_tag_id) {
        result_text(context, *row.my_tag_id);
      } else {
        sqlite3_result_null(context);
      }
      break;
    case content_id: result_text(context, row.content_id); break;
    case uuid: result_text(context, row.uuid); break;
    case usn: sqlite3_result_int64(context, row.usn); break;
    default: sqlite3_result_null(context); break;
  }
  return SQLITE_OK;
}

int x_rowid(sqlite3_vtab_cursor* base, sqlite3_int64* rowid) {
  *rowid = cursor_of(base)->rowid;
  return SQLITE_OK;
}

// An eponymous-only table (no xCreate): it cannot be created in a file.
const sqlite3_module k_module = [] {
  sqlite3_module m{};
  m.iVersion = 0;
  m.xConnect = x_connect;
  m.xBestIndex = x_best_index;
  m.xDisconnect = x_disconnect;
  m.xOpen = x_open;
  m.xClose = x_close;
  m.xFilter = x_filter;
  m.xNext = x_next;
  m.xEof = x_eof;
  m.xColumn = x_column;
  m.xRowid = x_rowid;
  return m;
}();

}  // namespace

void register_staged_rows(sqlite3* db) {
  const std::string name(k_staged_song_rows);
  // SQLite keeps the pointer to k_module, which therefore has static storage.
  const int rc = sqlite3_create_module_v2(db, name.c_str(), &k_module, nullptr, nullptr);
  if (rc != SQLITE_OK) throw DbError(rc, std::string("cannot register ") + name + ": " + sqlite3_errmsg(db));
}

void bind_song_rows(Statement& statement, int index, SongRowSource* source) {
  // The type string must equal the one x_filter asks for, or the pointer reads as null and the
  // query yields no rows. With no destructor given, the caller keeps ownership of the source.
  const int rc = sqlite3_bind_pointer(statement.get(), index, source, k_pointer_type, nullptr);
  if (rc != SQLITE_OK) throw DbError(rc, "cannot bind the staged rows");
}

}  // namespace dblib
