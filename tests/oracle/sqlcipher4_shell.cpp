// A line-driven shell over SQLCipher 4.5.5 itself (its own amalgamation,
// built with OpenSSL): the reference engine that the tests hold our files up
// against, and a second process that keeps a library open beside the tool,
// as rekordbox does.
//
// Usage: sqlcipher4_shell [--readonly] [<db>]
//
// Reads standard input one line at a time. A line that starts with '"' is a
// JSON string holding SQL (several statements allowed); any other line that
// does not start with '.' is SQL as it stands. Each SQL line is answered with
// one line on standard output: {"rows": [...]} with the rows of all its
// statements (objects by column name, in the statement's order; blobs as
// {"blob": hex}), or
// {"error": text, "code": extended result code}. Directives:
//   .quit      closes the connection (as a clean exit does) and exits 0
//   .abandon   exits 0 without closing, as a process that dies: a WAL and
//              its index stay as they are
//   .pid       answers {"pid": N}
//   .open [--readonly] <path>
//              closes the connection and opens the file at <path> (the
//              rest of the line) instead; answers {"rows": []}, or an error
//              after which no file is open. One process can so read many
//              libraries in turn, each on a connection of its own.
// At the end of the input the connection is closed, as by .quit.
//
// Nothing here sets a key: the caller's first line after each open is its
// PRAGMA key.

#include <sqlite3.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

// Rows keep the statement's column order.
using json = nlohmann::ordered_json;

std::string hex_of(const void* data, int size) {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string text;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (int i = 0; i < size; ++i) {
    text.push_back(k_digits[bytes[i] >> 4]);
    text.push_back(k_digits[bytes[i] & 15]);
  }
  return text;
}

json column_value(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(stmt, column);
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, column);
    case SQLITE_TEXT:
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
    case SQLITE_BLOB:
      return json{{"blob", hex_of(sqlite3_column_blob(stmt, column), sqlite3_column_bytes(stmt, column))}};
    default: return nullptr;
  }
}

json run_sql(sqlite3* db, const std::string& sql) {
  json rows = json::array();
  const char* rest = sql.c_str();
  while (*rest != '\0') {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, rest, -1, &stmt, &tail);
    if (rc != SQLITE_OK) return json{{"error", sqlite3_errmsg(db)}, {"code", sqlite3_extended_errcode(db)}};
    rest = tail;
    if (stmt == nullptr) continue;  // only white space or a comment
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      json row = json::object();
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) row[sqlite3_column_name(stmt, c)] = column_value(stmt, c);
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
      json error = {{"error", sqlite3_errmsg(db)}, {"code", sqlite3_extended_errcode(db)}};
      sqlite3_finalize(stmt);
      return error;
    }
    sqlite3_finalize(stmt);
  }
  return json{{"rows", std::move(rows)}};
}

void answer(const json& value) {
  std::cout << value.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
}

json error_of(const std::string& text, int code) { return json{{"error", text}, {"code", code}}; }

// Opens `path` into *db; the error answer, or null when it is open.
json open_database(const std::string& path, bool read_only, sqlite3** db) {
  const int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(path.c_str(), db, flags, nullptr);
  if (rc != SQLITE_OK) {
    json error = error_of("cannot open " + path + ": " + sqlite3_errmsg(*db), rc);
    sqlite3_close(*db);
    *db = nullptr;
    return error;
  }
  sqlite3_extended_result_codes(*db, 1);
  sqlite3_busy_timeout(*db, 5000);
  return nullptr;
}

// Closes *db, if open; the error text, or "" when it closed.
std::string close_database(sqlite3** db) {
  const int rc = sqlite3_close(*db);
  if (rc != SQLITE_OK) return std::string("close failed: ") + sqlite3_errstr(rc);
  *db = nullptr;
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  bool read_only = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--readonly") {
      read_only = true;
    } else if (path == nullptr) {
      path = argv[i];
    } else {
      std::fprintf(stderr, "usage: sqlcipher4_shell [--readonly] [<db>]\n");
      return 2;
    }
  }
  sqlite3* db = nullptr;
  if (path != nullptr) {
    const json failed = open_database(path, read_only, &db);
    if (!failed.is_null()) {
      std::fprintf(stderr, "%s\n", failed["error"].get<std::string>().c_str());
      return 1;
    }
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == ".quit") break;
    if (line == ".abandon") {
      std::fflush(stdout);
      ::_exit(0);
    }
    if (line == ".pid") {
      answer(json{{"pid", ::getpid()}});
      continue;
    }
    if (line.starts_with(".open ")) {
      std::string target = line.substr(6);
      const bool target_read_only = target.starts_with("--readonly ");
      if (target_read_only) target = target.substr(11);
      if (const std::string failed = close_database(&db); !failed.empty()) {
        answer(error_of(failed, SQLITE_BUSY));
        continue;
      }
      const json failed = open_database(target, target_read_only, &db);
      answer(failed.is_null() ? json{{"rows", json::array()}} : failed);
      continue;
    }
    if (!line.empty() && line[0] == '.') {
      answer(error_of("unknown directive " + line, SQLITE_ERROR));
      continue;
    }
    if (db == nullptr) {
      answer(error_of("no database is open", SQLITE_MISUSE));
      continue;
    }
    std::string sql = line;
    if (!line.empty() && line[0] == '"') {
      try {
        sql = json::parse(line).get<std::string>();
      } catch (const std::exception& e) {
        answer(error_of(std::string("not a JSON string: ") + e.what(), SQLITE_ERROR));
        continue;
      }
    }
    answer(run_sql(db, sql));
  }
  if (const std::string failed = close_database(&db); !failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.c_str());
    return 1;
  }
  return 0;
}
