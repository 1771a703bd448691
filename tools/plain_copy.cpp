// Writes an unencrypted copy of a library, page for page, for benchmarks
// that compare the tool with plain SQLite reading the same data.
//
//   plain_copy LIBRARY OUT

#include "dblib/sql/connection.h"

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: plain_copy LIBRARY OUT\n");
    return 2;
  }
  try {
    dblib::Connection source(argv[1], dblib::OpenMode::read_only);
    std::filesystem::remove(argv[2]);
    sqlite3* target = nullptr;
    if (sqlite3_open(argv[2], &target) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(target));
    // The pages keep their reserved bytes; plain SQLite simply leaves them be.
    sqlite3_backup* backup = sqlite3_backup_init(target, "main", source.get(), "main");
    if (backup == nullptr) throw std::runtime_error(sqlite3_errmsg(target));
    sqlite3_backup_step(backup, -1);
    const int rc = sqlite3_backup_finish(backup);
    if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(target));
    sqlite3_exec(target, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
    sqlite3_close(target);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plain_copy: %s\n", e.what());
    return 1;
  }
  return 0;
}
