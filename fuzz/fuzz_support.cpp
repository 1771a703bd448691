/*
 * Puts fuzz inputs where the code under test reads them, runs that code, and turns the outcome
 * into text that can be compared. base_library builds a valid library and keeps its bytes in
 * memory; a codec target changes a copy, write_and_read_library puts it on disk, and
 * damaged_library_answers describes what a reader finds there. same_both_ways compares two such
 * descriptions, and fail() ends the process on a mismatch. The scratch folder, the built libraries
 * and the shortcut switch are shared by the whole process.
 */
#include "fuzz_support.h"

#include "dblib/sql/connection.h"
#include "testlib/library_builder.h"
#include "dblib/codec/library_key.h"
#include "dblib/checks/page_check.h"
#include "dblib/checks/preopen_checks.h"
#include "dblib/rekordbox/rekordbox6_database.h"
#include "dblib/base/shortcuts.h"
#include "dblib/sql/statement.h"
#include "support/codec_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <streambuf>
#include <system_error>

namespace fuzz_support {
namespace {

namespace fs = std::filesystem;

class NullBuffer : public std::streambuf {
 protected:
  // not_eof turns even an end-of-file argument into another value, so the stream never sees a
  // failed write and its error bits stay clear.
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// A file that cannot be opened gives the same empty vector as an empty file; base_library treats
// both as a failed build.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `bytes` to `path`, replacing it.
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The flush comes before the test because a write error may show only once the buffered bytes
  // reach the file.
  if (!out.flush()) fail("cannot write " + path);
}

void remove_side_files(const std::string& path) {
  // With an error_code, remove does not throw; a side file that is absent is the usual case.
  std::error_code ignored;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(path + suffix, ignored);
}

}  // namespace

void feed_stdin(const std::uint8_t* data, std::size_t size) {
#ifdef __linux__
  const int fd = ::memfd_create("fuzz-stdin", 0);
  if (fd < 0) fail("memfd_create failed");
#else
  // No memory files on macOS: a file in the scratch folder, removed at once,
  // is as seekable and goes with its last descriptor.
  std::string name = scratch_dir() + "/stdin.XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) fail("cannot make a file for the input in " + scratch_dir());
  ::unlink(name.c_str());
#endif
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. An empty
  // input skips it and leaves standard input at its end.
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) fail("cannot write the input to the memory file");
    done += static_cast<std::size_t>(n);
  }
  // Writing left the offset at the end, and dup2 shares that offset, so without the rewind a
  // reader would find nothing. dup2 also closes the previous input's descriptor.
  if (::lseek(fd, 0, SEEK_SET) != 0 || ::dup2(fd, STDIN_FILENO) < 0) fail("cannot make the input stdin");
  ::close(fd);
}

void silence_tool_output() {
  // Static because both streams keep the pointer after this function returns.
  static NullBuffer null_buffer;
  std::cout.rdbuf(&null_buffer);
  std::cerr.rdbuf(&null_buffer);
}

const std::string& scratch_dir() {
  // Never destroyed: the clean-up at exit runs after static destructors.
  static const std::string* dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the six X characters in place, so the string holds the real folder name
    // afterwards. An empty TMPDIR counts as unset.
    auto* path = new std::string(std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/rbcli-fuzz-XXXXXX");
    if (::mkdtemp(path->data()) == nullptr) fail("mkdtemp failed");
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(scratch_dir(), ignored);
    });
    return path;
  }();
  return *dir;
}

void fail(std::string_view reason) {
  // A string_view need not end in a null character, so the precision passes its length. abort
  // skips the atexit handlers, so the scratch folder stays behind after a failure.
  std::fprintf(stderr, "\n*** fuzz target check failed: %.*s\n", static_cast<int>(reason.size()), reason.data());
  std::fflush(stderr);
  std::abort();
}

bool strictly_equal(const json_text::Json& a, const json_text::Json& b) {
  using Json = json_text::Json;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      // Comparing bits tells 0.0 from -0.0, which == would call equal. NaNs are settled above
      // because their bits may differ.
      return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!strictly_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Both iterators advance together, so the size check above keeps y from running past its
      // end.
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x.key() != y.key() || !strictly_equal(x.value(), y.value())) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

const BaseLibrary& base_library(int wal_rows) {
  // A std::map does not move its elements on insertion, so references handed out earlier stay
  // valid when another row count is built.
  static std::map<int, BaseLibrary> made;
  auto found = made.find(wal_rows);
  if (found != made.end()) return found->second;
  const std::string path = scratch_dir() + "/base-" + std::to_string(wal_rows) + ".db";
  dblib::LibrarySpec spec;
  spec.tracks = 12;
  spec.associations_per_track = 2;
  spec.deleted_every = 5;
  spec.missing_path_every = 7;
  spec.leave_wal_rows = wal_rows;
  dblib::build_library(path, spec);
  BaseLibrary library;
  library.db = read_file(path);
  if (wal_rows > 0) library.wal = read_file(path + "-wal");
  if (library.db.empty() || (wal_rows > 0 && library.wal.empty())) fail("the library builder left no files");
  // From here on only the bytes in memory are needed; targets write their copies to library.path,
  // a different file.
  fs::remove(path);
  remove_side_files(path);
  dblib::Salt salt{};
  // The salt is the start of page 1, and the cipher has to be derived from it to match the pages
  // just built.
  std::copy_n(library.db.begin(), dblib::k_salt_size, salt.begin());
  library.cipher = dblib::shared_cipher(dblib::CipherProfile::sqlcipher4, dblib::library_passphrase(), salt);
  library.page = library.cipher->params().page_size;
  library.path = scratch_dir() + "/input-" + std::to_string(wal_rows) + ".db";
  return made.emplace(wal_rows, std::move(library)).first->second;
}

int initialize_with_base_library(int wal_rows) {
  silence_tool_output();
  base_library(wal_rows);
  return 0;
}

void write_and_read_library(const std::string& path, const std::vector<std::uint8_t>& db,
                            const std::vector<std::uint8_t>* wal) {
  // SQLite could take a leftover -wal or -journal as belonging to the new file and mix the last
  // input's pages into this one.
  remove_side_files(path);
  write_file(path, db);
  if (wal != nullptr) write_file(path + "-wal", *wal);
  read_library(path);
}

void read_library(const std::string& path) {
  // Each stage has its own try block, so an error in one does not keep the later ones from running
  // on the same damaged file.
  try {
    dblib::check_wal_integrity(path);
  } catch (const dblib::DbError&) {
  }
  try {
    dblib::authenticate_pages(path);
  } catch (const dblib::DbError&) {
  }
  try {
    dblib::Rekordbox6Database db(path, {.read_only = true, .tidy_wal_files = true});
    db.get_content();
    db.get_my_tag();
    db.get_my_tag_songs();
    db.session().execute("SELECT COUNT(DISTINCT ContentID) FROM djmdSongMyTag");
    db.close();
  } catch (const dblib::DbError&) {
  }
  try {
    dblib::Connection connection(path, dblib::OpenMode::read_only);
    dblib::Statement check(connection, "PRAGMA integrity_check");
    while (check.step()) {
    }
  } catch (const dblib::DbError&) {
  }
}

std::string rows_of(const std::string& path) {
  dblib::Connection connection(path, dblib::OpenMode::read_only);
  std::string text;
  for (const std::string table : {"djmdContent", "djmdMyTag", "djmdSongMyTag"}) {
    dblib::Statement select(connection, "SELECT * FROM " + table + " ORDER BY rowid");
    const int columns = sqlite3_column_count(select.get());
    while (select.step()) {
      for (int i = 0; i < columns; ++i) {
        // A null becomes \x1e, so it differs from empty text: the row 1, NULL, '' gives 1 \x1f
        // \x1e \x1f \x1f and a newline.
        text += select.is_null(i) ? std::string_view("\x1e") : select.column_text(i);
        text += '\x1f';
      }
      text += '\n';
    }
  }
  return text;
}

bool sound(const std::string& path) {
  dblib::Connection connection(path, dblib::OpenMode::read_only);
  dblib::Statement check(connection, "PRAGMA integrity_check");
  // integrity_check reports a sound library as the single row "ok", so a second row also means
  // false.
  return check.step() && check.column_text(0) == "ok" && !check.step();
}

std::string answer_of(const std::function<std::string()>& step) {
  try {
    return step();
  } catch (const dblib::DbError& e) {
    return std::string("error: ") + e.what();
  }
}

std::string checks_of(const std::string& path) {
  // The two checks are wrapped separately, so the page check still answers when the WAL check
  // fails.
  std::string found = answer_of([&] {
    dblib::check_wal_integrity(path);
    return std::string("WAL ok");
  });
  found += '\n' + answer_of([&] {
    const dblib::PageCheckCounts counts = dblib::authenticate_pages(path);
    return std::to_string(counts.file_pages) + " pages, " + std::to_string(counts.wal_frames) + " frames";
  });
  return found;
}

std::string pages_through_codec(const std::string& path) {
  std::string found = "pages:";
  for (const test_support::ServedPage& page : test_support::pages_through_codec(path)) {
    found += ' ' + std::to_string(page.rc);
    // std::hash is only sure to repeat within one run of the program, which is enough here because
    // both texts are made in the same process.
    if (page.rc == SQLITE_OK) found += '/' + std::to_string(std::hash<std::string>{}(page.bytes));
  }
  return found;
}

std::string damaged_library_answers(const std::string& path) {
  const std::string soundness = answer_of([&] { return std::string(sound(path) ? "sound" : "not sound"); });
  // An error text from the soundness check also differs from "sound", so the rows are skipped then
  // too.
  const std::string rows = soundness == "sound" ? answer_of([&] { return rows_of(path); }) : "rows not compared";
  return checks_of(path) + '\n' + soundness + '\n' + pages_through_codec(path) + '\n' + rows;
}

// The callback runs twice and has to set up its own files each time, since the first run may
// change them. The switch is turned back on before the comparison, ready for the next input.
void same_both_ways(const std::function<std::string()>& run) {
  dblib::set_shortcuts_on(true);
  const std::string with_shortcuts = run();
  dblib::set_shortcuts_on(false);
  const std::string plain = run();
  dblib::set_shortcuts_on(true);
  if (plain != with_shortcuts) {
    fail("the shortcuts changed an answer:\n--- with them\n" + with_shortcuts + "\n--- without\n" + plain);
  }
}

bool EditScript::next(Edit& edit) {
  constexpr std::size_t k_header = 6;
  if (rest_.size() < k_header) return false;
  edit.op = rest_[0];
  edit.x = static_cast<std::uint16_t>(rest_[1] | (rest_[2] << 8));
  edit.y = static_cast<std::uint16_t>(rest_[3] | (rest_[4] << 8));
  // With 9 bytes left and a length byte of 10, the payload is min(10, 3) = 3 bytes, and the next
  // call returns false. Fewer than 6 bytes at the end are dropped.
  const std::size_t length = std::min<std::size_t>(rest_[5], rest_.size() - k_header);
  // The payload is a view into the fuzzer's buffer, not a copy, so an Edit must not outlive the
  // input.
  edit.payload = rest_.subspan(k_header, length);
  rest_ = rest_.subspan(k_header + length);
  return true;
}

}  // namespace fuzz_support

// AddressSanitizer keeps 256 MB of freed memory from reuse by default; with
// the database layer's page-sized buffers that makes every input fault in
// fresh pages and runs the codec targets three times slower. A smaller
// quarantine still catches a use shortly after a free.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
