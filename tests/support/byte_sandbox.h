#pragma once

// What the tests of hostile and oversized input share: sizes scaled to the
// build, bytes and the IDs auto_setup gives them, a check of the tool's JSON
// text form, and a sandbox whose library is read back byte for byte through
// the independent SQLCipher implementation (as hex).

#include "support/build_kind.h"
#include "support/run_process.h"
#include "support/sandbox.h"
#include "support/text.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

inline constexpr std::size_t k_kib = 1024;
inline constexpr std::size_t k_mib = 1024 * 1024;

// AddressSanitizer's shadow memory and quarantine make resident-set figures
// meaningless, and a sanitized run of a million entries takes minutes. The
// sanitized build runs the same code paths on a tenth of the sizes and gives
// no memory figures; the answers are checked as fully.
inline constexpr bool k_memory_is_measured = !k_sanitized;
inline constexpr std::size_t k_size_divisor = k_sanitized ? 10 : 1;

// A million track entries; names and paths of 10 MB.
inline constexpr std::size_t k_entries = 1'000'000 / k_size_divisor;
inline constexpr std::size_t k_long_text = 10 * k_mib / k_size_divisor;

// ---- bytes ----------------------------------------------------------------------

std::string repeated(std::string_view unit, std::size_t times);

// An SQL expression equal to repeated(unit, times), built by the database
// itself: a statement cannot carry 10 MB through the oracle's command line.
std::string sql_repeated(std::string_view unit, std::size_t times);

// The first candidate ID of a new tag: the first four bytes of the MD5
// digest of the name's bytes, big-endian.
std::uint32_t md5_prefix(std::string_view bytes);

// The IDs auto_setup hands out, worked out independently: the name's first
// candidate, then the next number that no row holds.
class ExpectedIds {
 public:
  explicit ExpectedIds(std::set<std::string> taken) : taken_(std::move(taken)) {}
  void take(const std::string& id) { taken_.insert(id); }
  std::string next(std::string_view name) {
    std::uint32_t candidate = md5_prefix(name);
    while (taken_.count(std::to_string(candidate)) != 0) ++candidate;
    std::string id = std::to_string(candidate);
    taken_.insert(id);
    return id;
  }

 private:
  std::set<std::string> taken_;
};

// ---- what the tool writes -------------------------------------------------------

// The first place where `text` breaks the tool's JSON text form for strings:
// only ASCII; the short escapes for the quote, the backslash, \b \f \n \r \t;
// \u with four lower-case hex digits for every other control character,
// U+007F and everything above; surrogates in pairs; the slash unescaped.
// With `byte_escapes`, lone U+DC80..U+DCFF stand for bytes that are not
// UTF-8. Empty when the text keeps to the form.
std::string json_text_form_fault(std::string_view text, bool byte_escapes = false);

// A run's outcome for failure messages, without megabytes of output.
std::string brief(const ProcessResult& result);

// Empty when equal, else where the texts part, with some of each.
std::string first_difference(std::string_view actual, std::string_view expected);

nlohmann::json parsed(const ProcessResult& result);

std::size_t count_lines_starting(const std::string& text, std::string_view prefix);

// The run's peak resident set stays within `bound_bytes`; the figure is
// recorded in the test's XML output either way.
void expect_peak_within(const ProcessResult& result, std::size_t bound_bytes, const std::string& label);

// ---- libraries and runs ---------------------------------------------------------

struct Track {
  std::string id;
  std::string path;  // FolderPath's bytes
};

struct TagRow {
  std::string id;
  std::string name;  // bytes
  std::string parent;
  std::int64_t seq = 0;
  std::int64_t attribute = 0;

  bool operator==(const TagRow& other) const = default;
  friend std::ostream& operator<<(std::ostream& os, const TagRow& row) {
    return os << "{" << row.id << ", hex " << hex(row.name) << ", parent " << row.parent << ", seq " << row.seq
              << ", attribute " << row.attribute << "}";
  }
};

using Pair = std::pair<std::string, std::string>;  // (ContentID, MyTagID)

// A builder library with rekordbox's fresh My Tag tree and twelve tracks,
// made once per test process; runs work on copies.
const std::filesystem::path& fresh_tree_library();

// A track entry as JSON text, in the form a JSON writer of the tagging app
// might give (raw UTF-8, control characters escaped).
std::string entry_text(std::string_view path, const std::vector<std::string>& tags);

std::string track_list(const std::vector<std::string>& entries);

std::string error_exit_line(std::string_view code, std::string_view message);

std::string preview_error_line(std::string_view message);

// A sandbox (library folder "library", stand-in pgrep that finds nothing)
// whose library the tests read back byte for byte.
class ByteSandbox {
 public:
  // A copy of `library`.
  explicit ByteSandbox(const std::filesystem::path& library = fresh_tree_library());
  // A library of its own, made by the builder with `options`; `tree` is a My
  // Tag tree in the builder's JSON form, empty for rekordbox's fresh one.
  ByteSandbox(const std::vector<std::string>& options, const std::string& tree);

  const std::filesystem::path& db() const noexcept { return sandbox_.db(); }

  ProcessResult run(const std::string& command, const std::string& input,
                    std::chrono::milliseconds timeout = std::chrono::seconds(120)) const;

  std::vector<Track> tracks() const;
  std::vector<TagRow> my_tag_rows() const;
  std::set<std::string> my_tag_ids() const;
  // The ID of the one tag row with these name bytes.
  std::string tag_id(std::string_view name) const;
  std::set<Pair> associations() const;
  void set_paths(const std::vector<std::pair<std::string, std::string>>& id_and_path) const;

  // The gate makes the backup folder on every run it lets through, a dry run
  // included: no folder means that the run stopped before the gate.
  bool has_backup_folder() const;
  std::size_t backup_files() const;

 private:
  Sandbox sandbox_{PgrepAnswer::not_running, "library"};
};

}  // namespace test_support
