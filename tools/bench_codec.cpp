// Benchmark: reading every page of a library through the codec, next to the
// same data read unencrypted by plain SQLite, and the cost of one key
// derivation. Prints figures; never fails on them.
//
//   bench_codec [--megabytes N] [--runs R] [--dir DIR]

#include "dblib/sql/connection.h"
#include "dblib/codec/library_key.h"
#include "dblib/codec/page_cipher.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median_of(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(seconds_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

constexpr const char* k_fill =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < {}) "
    "INSERT INTO t SELECT i, printf('%0900d', i) FROM n;";

// Reads every page of the table through a fresh connection.
constexpr const char* k_scan = "SELECT sum(length(b)) FROM t";

void plain_exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = error != nullptr ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Codec read speed against plain SQLite"};
  int megabytes = 100;
  int runs = 5;
  std::string dir = fs::temp_directory_path().string();
  app.add_option("--megabytes", megabytes, "Size of the library");
  app.add_option("--runs", runs, "Runs per measurement (the median is shown)");
  app.add_option("--dir", dir, "Where to put the files");
  CLI11_PARSE(app, argc, argv);

  const int rows = megabytes * 1024 * 1024 / 1000;
  const fs::path plain_path = fs::path(dir) / "bench-plain.db";
  const fs::path encrypted_path = fs::path(dir) / "bench-encrypted.db";
  fs::remove(plain_path);
  fs::remove(encrypted_path);

  const std::string fill = fmt::format(fmt::runtime(k_fill), rows);
  {
    sqlite3* db = nullptr;
    sqlite3_open(plain_path.c_str(), &db);
    plain_exec(db, "PRAGMA page_size=4096; PRAGMA journal_mode=WAL;");
    plain_exec(db, fill);
    sqlite3_close(db);
  }
  {
    dblib::Connection db(encrypted_path.string(), dblib::OpenMode::create);
    db.exec("PRAGMA journal_mode=WAL");
    db.exec(fill.c_str());
  }

  const double derive = median_of(3, [] {
    dblib::Salt salt{};
    dblib::random_bytes(salt.data(), salt.size());
    dblib::PageCipher cipher(dblib::CipherProfile::sqlcipher4, dblib::library_passphrase(), salt);
  });
  const double plain = median_of(runs, [&] {
    sqlite3* db = nullptr;
    sqlite3_open_v2(plain_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    plain_exec(db, k_scan);
    sqlite3_close(db);
  });
  // The key of this file is derived once per process, as in the tool.
  const double encrypted = median_of(runs, [&] {
    dblib::Connection db(encrypted_path.string(), dblib::OpenMode::read_only);
    db.exec(k_scan);
  });

  const double plain_mb = static_cast<double>(fs::file_size(plain_path)) / 1048576.0;
  std::printf("library: %.1f MB, %d rows, median of %d runs\n", plain_mb, rows, runs);
  std::printf("%-34s %10s\n", "measure", "seconds");
  std::printf("%-34s %10.3f\n", "key derivation (PBKDF2, once)", derive);
  std::printf("%-34s %10.3f\n", "plain SQLite, every page", plain);
  std::printf("%-34s %10.3f\n", "codec, every page", encrypted);
  // The goal: one derivation plus at most 1.5 times the plain read.
  std::printf("%-34s %10.2f  (goal: at most 1.5)\n", "codec / plain (derivation apart)",
              encrypted / plain);
  fs::remove(plain_path);
  fs::remove(encrypted_path);
  return 0;
}
