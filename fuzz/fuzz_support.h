#pragma once

// What the libFuzzer targets share: feeding an input to code that reads
// standard input, keeping the tool's progress lines out of the fuzzer's
// output, a scratch folder per process, a strict comparison of JSON values,
// and a small library made once per process for the codec targets.
//
// A target reports a fault by crashing: an exception other than the tool's
// orderly exit escapes LLVMFuzzerTestOneInput (std::terminate), or fail()
// aborts with its reason.

#include "dblib/codec/page_cipher.h"
#include "dblib/codec/sqlite_format.h"
#include "json_text.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz_support {

// Makes `bytes` the whole of standard input (a memory file at offset 0; on
// macOS a removed file of the scratch folder).
void feed_stdin(const std::uint8_t* data, std::size_t size);

// Sends everything the tool writes through std::cout and std::cerr nowhere.
// The fuzzer's own reports and the sanitizers' use the C stream and file
// descriptor 2, which stay as they are.
void silence_tool_output();

// A fresh folder below TMPDIR (or /tmp) for this process, removed at exit.
const std::string& scratch_dir();

// Prints the reason and the input's size, then aborts: the fuzzer saves the
// input as a crash.
[[noreturn]] void fail(std::string_view reason);

// Same kinds (int64, uint64 and double are different kinds here), same
// members in the same order, doubles bit for bit (any NaN equals any NaN).
bool strictly_equal(const json_text::Json& a, const json_text::Json& b);

// A small library in SQLCipher 4's layout, built once per process with
// `wal_rows` associations left in its -wal file: its bytes, the cipher of
// its pages and their size, and a path in the scratch folder for the copies
// a target writes.
struct BaseLibrary {
  std::vector<std::uint8_t> db;
  std::vector<std::uint8_t> wal;  // empty when wal_rows is 0
  std::shared_ptr<dblib::PageCipher> cipher;
  std::size_t page = 0;
  std::string path;
};
const BaseLibrary& base_library(int wal_rows);

// LLVMFuzzerInitialize of a target that changes base_library(wal_rows): the
// tool's output silenced and the library built before the first input.
int initialize_with_base_library(int wal_rows);

// Writes `db` at `path`, and `*wal` beside it as its -wal file when given,
// with no side file of the previous input left (-wal, -shm, -journal), then
// reads it with read_library().
void write_and_read_library(const std::string& path, const std::vector<std::uint8_t>& db,
                            const std::vector<std::uint8_t>* wal = nullptr);

// Reads the library at `path` as the tool does before it trusts one: the WAL
// check, the check of every page, a read-only open with the three table
// reads, a count through the
// session, then a separate read-only connection that runs PRAGMA
// integrity_check to the end. A DbError is an orderly outcome; anything
// else escapes.
void read_library(const std::string& path);

// Every row of the three tables as text, read through a read-only
// connection. Throws DbError.
std::string rows_of(const std::string& path);

// Whether SQLite finds every b-tree of the library sound. Throws DbError.
bool sound(const std::string& path);

// The step's answer, or "error: " and the text of the DbError it ended in.
std::string answer_of(const std::function<std::string()>& step);

// What the checks made before a library is trusted answer: the WAL check's
// and the page check's answers.
std::string checks_of(const std::string& path);

// Every page of the main file as the codec hands it to SQLite, read in
// file order through the codec's VFS (so that the read-ahead serves them),
// each as its read's status and, when read, a digest of its bytes.
std::string pages_through_codec(const std::string& path);

// What a reader of a damaged library can tell, as text for same_both_ways:
// the checks' answers, whether SQLite finds it sound, the pages the codec
// serves and, for a sound library, every row of the three tables or the
// error that ended their read. The rows of an unsound one are left out: a
// b-tree page that authenticates but whose content does not hold together
// can make SQLite read past the page's image into its page cache's own
// bookkeeping, which differs from one open to the next, so its rows are not
// a function of the file.
std::string damaged_library_answers(const std::string& path);

// Runs `run` with every shortcut on, then with every shortcut off
// (dblib/base/shortcuts.h), and fails when the two answers differ.
void same_both_ways(const std::function<std::string()>& run);

// SQLite's WAL checksum (the codec keeps it over the stored bytes), for
// targets that repair the chain after they changed a WAL, and the format's
// 32-bit words.
using dblib::get_be32;
using dblib::put_be32;
using dblib::wal_checksum;

// The codec targets read their input as a list of edits to a valid file:
// op (1 byte), x and y (2 bytes each, little-endian), a payload length
// (1 byte) and the payload; a short last payload is taken as it is.
struct Edit {
  std::uint8_t op = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::span<const std::uint8_t> payload;
};

class EditScript {
 public:
  EditScript(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}
  // The next edit; false when the input is used up.
  bool next(Edit& edit);

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace fuzz_support
