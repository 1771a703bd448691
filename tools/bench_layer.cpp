// Benchmark of the data layer's whole-table loads: the three tables of a
// library read through Rekordbox6Database (encrypted, through the codec)
// next to plain SQLite reading the same columns into the same records from a
// plaintext copy, plus one key derivation. Prints figures; never fails on
// them.
//
//   bench_layer [--library master.db] [--tracks 100000] [--associations-per-track 3] [--runs 5]
//
// Every measurement runs in a child process of its own, so that its peak
// resident memory (ru_maxrss) is its own and its first load is a first load.

#include "dblib/codec/codec_vfs.h"
#include "testlib/library_builder.h"
#include "dblib/codec/library_key.h"
#include "dblib/codec/page_cipher.h"
#include "dblib/rekordbox/rekordbox6_database.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds or takes a library, makes a plaintext copy of it, and then times a key derivation, plain
// loads and loads through the layer in turn. Each step runs in a forked child, whose Figures come
// back to the parent as raw bytes through a pipe. Over the rounds keep_best merges these into one
// Figures per measurement, from which main prints the table and the comparison with the goal. The
// library has to exist before the copy is made, and the copy before the first plain load.
struct Figures {
  double first_ms = 0;  // the first run in a fresh process
  // Stays 0 in a measurement that has no later runs, such as the key derivation.
  double best_ms = 0;   // the best of the later runs
  // Filled in by in_child, not by the measured body; print_line leaves its column blank for a
  // value of 0.
  long peak_kb = 0;
  std::size_t rows = 0;
};

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs `body` in a child process and brings back what it measured.
Figures in_child(const std::function<Figures()>& body) {
  // channel[0] is the end to read from, channel[1] the end to write to.
  int channel[2];
  if (pipe(channel) != 0) throw std::runtime_error("pipe failed");
  // The child starts with a copy of the parent's memory, so `body` can use what it captured by
  // reference. Nothing it changes there reaches the parent; only the Figures do.
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    close(channel[0]);
    Figures figures;
    bool ok = true;
    try {
      figures = body();
      // Read after the body has returned, so that the peak covers all of its work, including
      // memory it has already freed.
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      figures.peak_kb = usage.ru_maxrss;
    } catch (const std::exception& e) {
      fmt::print(stderr, "bench_layer: {}\n", e.what());
      ok = false;
    }
    // Raw bytes will do because Figures holds only plain numbers; a string or vector member would
    // send pointers that mean nothing in the parent. The record is far smaller than a pipe's
    // buffer, so the write does not wait for the parent to read.
    const auto written = write(channel[1], &figures, sizeof figures);
    // _exit skips the exit handlers and the flushing of stdio buffers. With exit, output that the
    // parent had buffered before the fork could be printed a second time.
    _exit(ok && written == static_cast<ssize_t>(sizeof figures) ? 0 : 1);
  }
  // Must come before the read: while the parent itself holds a write end open, a child that died
  // without writing would leave the read waiting for ever.
  close(channel[1]);
  Figures figures;
  // Blocks until the child has written its record, or returns 0 when the child ends without one.
  const auto got = read(channel[0], &figures, sizeof figures);
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // A body that threw still sends a record, with zeros in it, so the size alone proves nothing;
  // the exit status must be 0 as well.
  if (got != static_cast<ssize_t>(sizeof figures) || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    throw std::runtime_error("a measurement failed");
  }
  return figures;
}

// Opens the database anew on each call, so the time of a load includes opening and closing it and
// freeing the records, as in load_plain.
std::size_t load_through_layer(const std::string& path) {
  dblib::Rekordbox6Database db(path, {.read_only = true, .tidy_wal_files = true});
  const auto content = db.get_content();
  const auto my_tag = db.get_my_tag();
  const auto songs = db.get_my_tag_songs();
  return content.size() + my_tag.size() + songs.size();
}

// The layer's statements and records, through the plain sqlite3 API and the
// default VFS.
std::size_t load_plain(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open the plaintext copy");
  }
  const auto text = [](sqlite3_stmt* s, int column) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    return p == nullptr ? std::string()
                        : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
  };
  const auto optional_text = [&](sqlite3_stmt* s, int column) -> std::optional<std::string> {
    if (sqlite3_column_type(s, column) == SQLITE_NULL) return std::nullopt;
    return text(s, column);
  };
  const auto optional_int = [](sqlite3_stmt* s, int column) -> std::optional<std::int64_t> {
    if (sqlite3_column_type(s, column) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(s, column);
  };
  const auto for_each_row = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
    while (sqlite3_step(s) == SQLITE_ROW) row(s);
    sqlite3_finalize(s);
  };
  // A table's rows in the order given by `select`, into a vector sized once
  // by the table's largest rowid, as the layer sizes its own.
  const auto load = [&](auto& rows, const std::string& table, const char* select, const auto& make_row) {
    std::size_t capacity = 0;
    for_each_row(("SELECT max(rowid) FROM " + table).c_str(), [&](sqlite3_stmt* s) {
      capacity = static_cast<std::size_t>(std::max<std::int64_t>(0, sqlite3_column_int64(s, 0)));
    });
    rows.reserve(capacity);
    for_each_row(select, [&](sqlite3_stmt* s) { rows.push_back(make_row(s)); });
  };

  std::vector<dblib::ContentRow> content;
  load(content, "djmdContent",
       "SELECT c.ID, c.FolderPath, c.Title, a.Name, c.rb_local_deleted "
       "FROM djmdContent AS c LEFT JOIN djmdArtist AS a ON a.ID = c.ArtistID ORDER BY c.rowid",
       [&](sqlite3_stmt* s) {
         return dblib::ContentRow{text(s, 0), text(s, 1), optional_text(s, 2), optional_text(s, 3),
                                  sqlite3_column_int64(s, 4) != 0};
       });
  std::vector<dblib::DjmdMyTag> my_tag;
  load(my_tag, "djmdMyTag",
       "SELECT ID, Name, ParentID, Seq, Attribute, rb_local_deleted FROM djmdMyTag ORDER BY rowid",
       [&](sqlite3_stmt* s) {
         return dblib::DjmdMyTag{text(s, 0),
                                 optional_text(s, 1),
                                 optional_text(s, 2),
                                 sqlite3_column_int64(s, 3),
                                 optional_int(s, 4),
                                 sqlite3_column_int64(s, 5) != 0};
       });
  std::vector<dblib::DjmdSongMyTag> songs;
  load(songs, "djmdSongMyTag", "SELECT ID, ContentID, MyTagID, rb_local_deleted FROM djmdSongMyTag ORDER BY rowid",
       [&](sqlite3_stmt* s) {
         return dblib::DjmdSongMyTag{text(s, 0), text(s, 1), optional_text(s, 2), sqlite3_column_int64(s, 3) != 0};
       });
  sqlite3_close(db);
  return content.size() + my_tag.size() + songs.size();
}

// A plaintext copy with the same pages: the encrypted file is attached
// through the codec to a connection on the default VFS, which VACUUM INTO
// then uses for the output. The copy keeps the 80 reserved bytes per page, so
// both loads read the same number of pages.
void make_plaintext_copy(const std::string& library, const std::string& plain) {
  // A read-only attach of a WAL-mode file creates its -wal and -shm; remove
  // those that were not there, as the layer's tidy_wal_files does.
  const bool had_wal = fs::exists(library + "-wal");
  // Both flags have to be taken before the attach, which may create the files.
  const bool had_shm = fs::exists(library + "-shm");
  sqlite3* db = nullptr;
  // SQLITE_OPEN_URI makes ATTACH read the `file:` name as a URI; without it the vfs and mode
  // parameters would be taken as part of a file name.
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr) !=
      SQLITE_OK) {
    throw std::runtime_error("cannot open an in-memory database");
  }
  const std::string sql = fmt::format(
      "ATTACH 'file:{}?vfs={}&mode=ro' AS library; VACUUM library INTO '{}';", library,
      dblib::codec_vfs_name(dblib::CipherProfile::sqlcipher4), plain);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  // Copied before sqlite3_free releases the message, which is null when there was no error.
  const std::string error = message != nullptr ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  std::error_code ignored;
  // Done after the connection is closed. If the -wal does not exist, file_size returns its error
  // value, the largest number, so the test fails and nothing is removed; a -wal with content is
  // left alone too.
  if (!had_wal && fs::file_size(library + "-wal", ignored) == 0) {
    fs::remove(library + "-wal", ignored);
    if (!had_shm) fs::remove(library + "-shm", ignored);
  }
  // Thrown only now, so that a failed copy also gets its side files tidied.
  if (rc != SQLITE_OK) throw std::runtime_error("plaintext copy failed: " + error);
}

// Calls `load` `runs` times in this process and times each call. With 5 runs the first gives
// first_ms and the smallest of the other four gives best_ms.
Figures measure_loads(const std::function<std::size_t()>& load, int runs) {
  Figures figures;
  auto start = Clock::now();
  figures.rows = load();
  figures.first_ms = elapsed_ms(start);
  figures.best_ms = figures.first_ms;
  for (int i = 1; i < runs; ++i) {
    start = Clock::now();
    load();
    // The first later run replaces the starting value instead of being compared with it, so the
    // first load does not count among the later ones.
    figures.best_ms = i == 1 ? elapsed_ms(start) : std::min(figures.best_ms, elapsed_ms(start));
  }
  return figures;
}

// The salt is filled before the clock starts, so the time is that of the PageCipher constructor
// alone.
Figures measure_derivation() {
  dblib::Salt salt{};
  dblib::random_bytes(salt.data(), salt.size());
  const auto start = Clock::now();
  const dblib::PageCipher cipher(dblib::CipherProfile::sqlcipher4, dblib::library_passphrase(),
                                 salt);
  Figures figures;
  figures.first_ms = elapsed_ms(start);
  return figures;
}

// Takes the lowest times but the highest peak: rounds of 120 ms with 40000 KB and 100 ms with
// 42000 KB merge into 100 ms with 42000 KB. The first round is copied whole, since the zeros of a
// fresh Figures would win each minimum. first_ms and best_ms may come from different processes.
void keep_best(Figures& best, const Figures& got, bool first_round) {
  if (first_round) {
    best = got;
    return;
  }
  best.first_ms = std::min(best.first_ms, got.first_ms);
  best.best_ms = std::min(best.best_ms, got.best_ms);
  best.peak_kb = std::max(best.peak_kb, got.peak_kb);
}

// Decimal megabytes, for file sizes: 5000000 bytes give "5.0 MB". The peak memory in print_line is
// divided by 1024 instead.
std::string megabytes(std::uintmax_t bytes) {
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

void print_line(const std::string& what, double ms, long peak_kb) {
  fmt::print("{:<46} {:>8.1f} ms {:>10}\n", what, ms,
             peak_kb > 0 ? fmt::format("{:.1f} MB", static_cast<double>(peak_kb) / 1024.0) : "");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Times whole-table loads through the data layer against plain SQLite."};
  std::string library;
  dblib::LibrarySpec spec;
  spec.tracks = 100000;
  spec.associations_per_track = 3;
  spec.extra_tags = 100;
  spec.seed = 42;
  int runs = 5;
  int rounds = 3;
  app.add_option("--library", library, "An existing library to read (default: build one)");
  app.add_option("--tracks", spec.tracks, "Tracks of the built library")->capture_default_str();
  app.add_option("--associations-per-track", spec.associations_per_track,
                 "Associations per track of the built library")
      ->capture_default_str();
  // At least two, because the figures for later loads need a load after the first.
  app.add_option("--runs", runs, "Loads per process")
      ->capture_default_str()
      ->check(CLI::Range(2, 1000));
  app.add_option("--rounds", rounds, "Processes per measurement; the best counts")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
  char pattern[] = "/tmp/bench_layer.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    fmt::print(stderr, "bench_layer: cannot make a temporary folder\n");
    return 1;
  }
  const fs::path work = pattern;
  // Failures set this instead of returning, so that the temporary folder is removed on either way
  // out.
  int status = 0;
  try {
    if (library.empty()) {
      library = (work / "master.db").string();
      // Built in a child so that the builder's memory does not stay in the parent, from which the
      // measuring children are forked. The path is set before the fork and so is known to both.
      const Figures built = in_child([&] {
        const auto start = Clock::now();
        dblib::build_library(library, spec);
        Figures f;
        f.first_ms = elapsed_ms(start);
        return f;
      });
      fmt::print("built {} tracks with {} associations each in {:.0f} ms\n", spec.tracks,
                 spec.associations_per_track, built.first_ms);
    }
    const std::string plain = (work / "plain.db").string();
    // Also in a child: the parent opens no database itself, and so no SQLite connection is carried
    // across a fork.
    in_child([&] {
      make_plaintext_copy(library, plain);
      return Figures{};
    });

    // Rounds alternate between the measurements and keep the best of each,
    // so that other work on the machine weighs on all of them alike.
    Figures derivation;
    Figures plain_loads;
    Figures layer_loads;
    for (int round = 0; round < rounds; ++round) {
      keep_best(derivation, in_child(measure_derivation), round == 0);
      keep_best(plain_loads,
                in_child([&] { return measure_loads([&] { return load_plain(plain); }, runs); }),
                round == 0);
      keep_best(layer_loads, in_child([&] {
                  return measure_loads([&] { return load_through_layer(library); }, runs);
                }),
                round == 0);
    }

    // Set when there is no -wal file, which is then printed as "none".
    std::error_code no_wal;
    const auto wal_size = fs::file_size(library + "-wal", no_wal);
    fmt::print("library {}: {} (WAL: {}), {} rows in the three tables\n", library,
               megabytes(fs::file_size(library)), no_wal ? std::string("none") : megabytes(wal_size),
               layer_loads.rows);
    fmt::print("plaintext copy: {} (same pages, reserved bytes kept)\n",
               megabytes(fs::file_size(plain)));
    fmt::print("best of {} processes; each makes a first load and {} more\n\n", rounds, runs - 1);
    fmt::print("{:<46} {:>11} {:>10}\n", "measurement", "time", "peak RSS");
    print_line("key derivation (PBKDF2-HMAC-SHA512)", derivation.first_ms, 0);
    print_line("plain SQLite: first load in a process", plain_loads.first_ms, plain_loads.peak_kb);
    print_line("plain SQLite: later loads", plain_loads.best_ms, 0);
    print_line("layer: first load in a process (derives key)", layer_loads.first_ms,
               layer_loads.peak_kb);
    print_line("layer: later loads (key cached)", layer_loads.best_ms, 0);
    // With a plain first load of 200 ms and a derivation of 60 ms, the goal is 1.5 x 200 + 60 =
    // 360 ms.
    const double goal = 1.5 * plain_loads.first_ms + derivation.first_ms;
    fmt::print("\nlayer / plain, later loads: {:.2f}\n", layer_loads.best_ms / plain_loads.best_ms);
    fmt::print("goal for first loads, layer <= 1.5 x plain + one derivation = {:.1f} ms: {}\n",
               goal, layer_loads.first_ms <= goal ? "met" : "not met");
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_layer: {}\n", e.what());
    status = 1;
  }
  // The error_code form does not throw, so a failed removal leaves the exit status as it is.
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return status;
}
