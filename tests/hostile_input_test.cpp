// Hostile and oversized input end to end: the real binary on small builder
// libraries, fed a million track entries, names and paths of 10 MB, nesting
// at and past the reader's limit, NUL bytes and bytes that are not UTF-8, and
// names that JSON, SQL or Unicode treat specially. What the tool writes is
// read back through the independent SQLCipher implementation as hex, so that
// every byte is compared.

#include "support/library_fixtures.h"
#include "support/oracles.h"
#include "support/run_process.h"
#include "support/stand_in_pgrep.h"
#include "support/temp_dir.h"
#include "support/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ProcessResult;
using test_support::ScopedTempDir;
using test_support::hex;
using test_support::sql_text;
using test_support::unhex;
using namespace std::chrono_literals;

constexpr std::size_t k_kib = 1024;
constexpr std::size_t k_mib = 1024 * 1024;

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's shadow memory and quarantine make resident-set figures
// meaningless, and a sanitized run of a million entries takes minutes. The
// sanitized build runs the same code paths on a tenth of the sizes and gives
// no memory figures; the answers are checked as fully.
constexpr bool k_memory_is_measured = false;
constexpr std::size_t k_size_divisor = 10;
#else
constexpr bool k_memory_is_measured = true;
constexpr std::size_t k_size_divisor = 1;
#endif

// A million track entries; names and paths of 10 MB.
constexpr std::size_t k_entries = 1'000'000 / k_size_divisor;
constexpr std::size_t k_long_text = 10 * k_mib / k_size_divisor;

// ---- bytes ----------------------------------------------------------------------

std::string repeated(std::string_view unit, std::size_t times) {
  std::string text;
  text.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) text.append(unit);
  return text;
}

// An SQL expression equal to repeated(unit, times), built by the database
// itself: a statement cannot carry 10 MB through the oracle's command line.
std::string sql_repeated(std::string_view unit, std::size_t times) {
  return fmt::format("replace(hex(zeroblob({})), '00', {})", times, sql_text(unit));
}

// The first candidate ID of a new tag: the first four bytes of the MD5
// digest of the name's bytes, big-endian.
std::uint32_t md5_prefix(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr) != 1 || length < 4) {
    throw std::runtime_error("MD5 failed");
  }
  return (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) | (std::uint32_t{digest[2]} << 8) |
         std::uint32_t{digest[3]};
}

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

// ---- what the tool writes ----------------------------------------------------------

// The first place where `text` breaks the tool's JSON text form for strings:
// only ASCII; the short escapes for the quote, the backslash, \b \f \n \r \t;
// \u with four lower-case hex digits for every other control character,
// U+007F and everything above; surrogates in pairs; the slash unescaped.
// With `byte_escapes`, lone U+DC80..U+DCFF stand for bytes that are not
// UTF-8. Empty when the text keeps to the form.
std::string json_text_form_fault(std::string_view text, bool byte_escapes = false) {
  const auto at = [&](std::size_t i, std::string_view what) {
    return fmt::format("{} at byte {}: ...{}...", what, i, text.substr(i < 20 ? 0 : i - 20, 60));
  };
  const auto hex4 = [&](std::size_t i) -> long {
    if (i + 4 > text.size()) return -1;
    long value = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
      const char c = text[k];
      if (c >= '0' && c <= '9') {
        value = value * 16 + (c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value = value * 16 + (c - 'a' + 10);
      } else {
        return -1;
      }
    }
    return value;
  };
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) return at(i, "a byte that is not ASCII");
    if (!in_string) {
      if (byte == '"') in_string = true;
      continue;
    }
    if (byte == '"') {
      in_string = false;
      continue;
    }
    if (byte < 0x20) return at(i, "a raw control character in a string");
    if (byte != '\\') continue;
    const char escape = i + 1 < text.size() ? text[i + 1] : '\0';
    if (std::string_view("\"\\bfnrt").find(escape) != std::string_view::npos) {
      ++i;
      continue;
    }
    if (escape != 'u') return at(i, "an escape outside the form");
    const long unit = hex4(i + 2);
    if (unit < 0) return at(i, "\\u without four lower-case hex digits");
    if ((unit >= 0x20 && unit < 0x7f) || unit == 0x08 || unit == 0x09 || unit == 0x0a || unit == 0x0c || unit == 0x0d) {
      return at(i, "\\u for a character with a shorter form");
    }
    if (unit >= 0xd800 && unit <= 0xdbff) {
      const long low = text.substr(i + 6, 2) == "\\u" ? hex4(i + 8) : -1;
      if (low < 0xdc00 || low > 0xdfff) return at(i, "a high surrogate without its low half");
      i += 11;
      continue;
    }
    if (unit >= 0xdc00 && unit <= 0xdfff && !(byte_escapes && unit >= 0xdc80 && unit <= 0xdcff)) {
      return at(i, "a lone low surrogate");
    }
    i += 5;
  }
  return in_string ? std::string("an unterminated string") : std::string();
}

// A run's outcome for failure messages, without megabytes of output.
std::string brief(const ProcessResult& result) {
  constexpr std::size_t k_shown = 3000;
  return fmt::format(
      "exit status {}, signal {}, timed out {}, peak {} KiB\n--- stderr ({} bytes):\n{}\n--- stdout ({} bytes):\n{}",
      result.exit_status, result.signal, result.timed_out, result.peak_rss_kib, result.err.size(),
      result.err.substr(0, k_shown), result.out.size(), result.out.substr(0, k_shown));
}

// Empty when equal, else where the texts part, with some of each.
std::string first_difference(std::string_view actual, std::string_view expected) {
  if (actual == expected) return {};
  std::size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
  const std::size_t from = i < 200 ? 0 : i - 200;
  return fmt::format("texts of {} and {} bytes differ at byte {}\n--- actual:\n{}\n--- expected:\n{}", actual.size(),
                     expected.size(), i, actual.substr(from, 400), expected.substr(from, 400));
}

json parsed(const ProcessResult& result) {
  try {
    return json::parse(result.out);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not JSON: " << e.what() << "\n" << brief(result);
    return json::object();
  }
}

std::size_t count_lines_starting(const std::string& text, std::string_view prefix) {
  std::size_t count = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(start, end - start).substr(0, prefix.size()) == prefix) ++count;
    start = end + 1;
  }
  return count;
}

// The run's peak resident set stays within `bound_bytes`; the figure is
// recorded in the test's XML output either way.
void expect_peak_within(const ProcessResult& result, std::size_t bound_bytes, const std::string& label) {
  ::testing::Test::RecordProperty(label + "_peak_rss_kib", std::to_string(result.peak_rss_kib));
  std::cout << label << ": peak resident set " << result.peak_rss_kib / 1024 << " MiB (bound " << bound_bytes / k_mib
            << " MiB" << (k_memory_is_measured ? "" : ", not checked under sanitizers") << ")\n";
  if (!k_memory_is_measured) return;
  EXPECT_GT(result.peak_rss_kib, 0) << label;
  EXPECT_LE(static_cast<std::size_t>(result.peak_rss_kib) * k_kib, bound_bytes) << label;
}

// The checker above is what the escaping tests rest on: each way of leaving
// the form is caught.
TEST(HostileInputSupport, TheTextFormCheckCatchesEveryBreak) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"a": "Caf\u00e9 \ud83c\udfb5 \t\n\"\\ \u0001 \u007f /"})", true},
      {"{\"a\": \"Caf\xc3\xa9\"}", false},  // raw UTF-8
      {R"(["\u00E9"])", false},             // upper-case hex
      {R"(["\/"])", false},                 // escaped slash
      {R"(["\u0009"])", false},             // \t has a short form
      {R"(["\u0041"])", false},             // printable ASCII escaped
      {R"(["\ud83c"])", false},             // high surrogate alone
      {R"(["\ud83c\u0041"])", false},       // ... followed by no low one
      {R"(["\udfb5"])", false},             // low surrogate alone
      {R"(["\udcff"])", false},             // a byte escape where none may be
      {"[\"tab\there\"]", false},           // raw control character
      {R"(["open)", false},
  };
  for (const auto& [text, keeps_to_form] : cases) {
    EXPECT_EQ(json_text_form_fault(text).empty(), keeps_to_form) << text;
  }
  EXPECT_EQ(json_text_form_fault(R"(["Bad\udcff\udcfe"])", true), "");
  EXPECT_NE(json_text_form_fault(R"(["\udc7f"])", true), "");
}

// ---- libraries and runs -----------------------------------------------------------------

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
const fs::path& fresh_tree_library() {
  static const ScopedTempDir dir;
  static const fs::path db = [] {
    const fs::path path = dir / "master.db";
    test_support::make_library(path, {"--tracks", "12", "--seed", "5"});
    return path;
  }();
  return db;
}

// A library in a folder of its own, an empty home folder and a stand-in
// pgrep that finds nothing.
class Workspace {
 public:
  // A copy of `library`.
  explicit Workspace(const fs::path& library = fresh_tree_library()) {
    db = test_support::copy_library(library, library_dir);
    test_support::write_stand_in_pgrep(bin, test_support::PgrepAnswer::not_running);
  }
  // A library of its own, made by the builder with `options`; `tree` is a My
  // Tag tree in the builder's JSON form, empty for rekordbox's fresh one.
  Workspace(const std::vector<std::string>& options, const std::string& tree) {
    std::vector<std::string> all = options;
    if (!tree.empty()) {
      all.push_back("--my-tag-tree");
      all.push_back(root.write_file("tree.json", tree).string());
    }
    db = library_dir / "master.db";
    test_support::make_library(db, all);
    test_support::write_stand_in_pgrep(bin, test_support::PgrepAnswer::not_running);
  }

  ProcessResult run(const std::string& command, const std::string& input,
                    std::chrono::milliseconds timeout = 120s) const {
    test_support::Invocation invocation;
    invocation.arguments = {command};
    invocation.input = input;
    invocation.environment.set("HOME", home.string()).set("REKORDBOX_DB_PATH", db.string()).prepend_path(bin);
    invocation.working_directory = root.path();
    invocation.timeout = timeout;
    return test_support::run_process(invocation);
  }

  std::vector<Track> tracks() const {
    std::vector<Track> tracks;
    for (const json& row : test_support::oracle_query(
             db, "SELECT ID, hex(FolderPath) AS path FROM djmdContent WHERE rb_local_deleted = 0 ORDER BY rowid")) {
      tracks.push_back({test_support::id_text(row.at("ID")).value_or(""), unhex(row.at("path").get<std::string>())});
    }
    return tracks;
  }

  std::vector<TagRow> my_tag_rows() const {
    std::vector<TagRow> rows;
    for (const json& row : test_support::oracle_query(
             db, "SELECT ID, hex(Name) AS name, ParentID, Seq, Attribute FROM djmdMyTag ORDER BY rowid")) {
      rows.push_back({test_support::id_text(row.at("ID")).value_or(""), unhex(row.at("name").get<std::string>()),
                      test_support::id_text(row.at("ParentID")).value_or(""), row.at("Seq").get<std::int64_t>(),
                      row.at("Attribute").get<std::int64_t>()});
    }
    return rows;
  }

  std::set<std::string> my_tag_ids() const {
    std::set<std::string> ids;
    for (const TagRow& row : my_tag_rows()) ids.insert(row.id);
    return ids;
  }

  // The ID of the one tag row with these name bytes.
  std::string tag_id(std::string_view name) const {
    std::string id;
    for (const TagRow& row : my_tag_rows()) {
      if (row.attribute != 0 || row.name != name) continue;
      EXPECT_TRUE(id.empty()) << "two tag rows named hex " << hex(name);
      id = row.id;
    }
    EXPECT_FALSE(id.empty()) << "no tag row named hex " << hex(name);
    return id;
  }

  std::set<Pair> associations() const {
    std::set<Pair> pairs;
    for (const json& row : test_support::oracle_query(db, "SELECT ContentID, MyTagID FROM djmdSongMyTag")) {
      pairs.emplace(test_support::id_text(row.at("ContentID")).value_or(""),
                    test_support::id_text(row.at("MyTagID")).value_or(""));
    }
    return pairs;
  }

  void set_paths(const std::vector<std::pair<std::string, std::string>>& id_and_path) const {
    std::string sql;
    for (const auto& [id, path] : id_and_path) {
      sql += "UPDATE djmdContent SET FolderPath = " + sql_text(path) + " WHERE ID = '" + id + "';\n";
    }
    test_support::oracle_exec(db, sql);
  }

  // The gate makes the backup folder on every run it lets through, a dry run
  // included: no folder means that the run stopped before the gate.
  bool has_backup_folder() const { return fs::exists(library_dir / "backups"); }
  std::size_t backup_files() const {
    if (!has_backup_folder()) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(library_dir / "backups"), {}));
  }

  ScopedTempDir root;
  fs::path bin = root.make_dir("bin");
  fs::path home = root.make_dir("home");
  fs::path library_dir = root.make_dir("library");
  fs::path db;
};

// A track entry as JSON text, in the form a JSON writer of the tagging app
// might give (raw UTF-8, control characters escaped).
std::string entry_text(std::string_view path, const std::vector<std::string>& tags) {
  return json{{"file_path", std::string(path)}, {"tags", tags}}.dump();
}

std::string track_list(const std::vector<std::string>& entries) {
  std::string text = "{\"tracks\": [";
  for (std::size_t i = 0; i < entries.size(); ++i) text += (i > 0 ? ", " : "") + entries[i];
  return text + "]}";
}

std::string error_exit_line(std::string_view code, std::string_view message) {
  return fmt::format("{{\"error\": \"{}\", \"message\": \"{}\"}}\n", code, message);
}

std::string preview_error_line(std::string_view message) {
  return fmt::format("{{\"success\": false, \"error\": \"{}\"}}\n", message);
}

// ---------------------------------------------------------------------------------------
// A million track entries against twelve tracks

constexpr std::size_t k_found_every = k_entries / 12;  // entries 0, 83333, ... name the library's tracks
constexpr std::size_t k_unusable_at = k_entries / 2;   // an entry without "tags"
static_assert(k_unusable_at % k_found_every != 0);

std::string missing_path(std::size_t i) { return fmt::format("/Users/dj/Missing/{:07}.mp3", i); }

bool names_a_track(std::size_t i, const std::vector<Track>& tracks) {
  return i % k_found_every == 0 && i / k_found_every < tracks.size();
}

// About 68 MB for a million entries: every library track once with
// "Techno" (a tag) and "Nope" (none), one unusable entry, and the rest paths
// the library lacks.
std::string huge_track_list(const std::vector<Track>& tracks) {
  std::string text = "{\"tracks\": [";
  text.reserve(70 * k_entries);
  for (std::size_t i = 0; i < k_entries; ++i) {
    if (i > 0) text += ", ";
    if (names_a_track(i, tracks)) {
      text += entry_text(tracks[i / k_found_every].path, {"Techno", "Nope"});
    } else if (i == k_unusable_at) {
      text += "{\"file_path\": \"" + missing_path(i) + "\"}";
    } else {
      fmt::format_to(std::back_inserter(text), R"({{"file_path": "{}", "tags": ["Techno"]}})", missing_path(i));
    }
  }
  text += "], \"dry_run\": false}";
  return text;
}

struct HugeRun {
  Workspace ws;
  std::vector<Track> tracks = ws.tracks();
  std::string input = huge_track_list(tracks);
  std::size_t found = 0;
  std::size_t not_found = 0;

  HugeRun() {
    EXPECT_EQ(tracks.size(), 12u);
    for (std::size_t i = 0; i < k_entries; ++i) {
      if (names_a_track(i, tracks)) {
        ++found;
      } else if (i != k_unusable_at) {
        ++not_found;
      }
    }
  }
};

// A run holds the input's text and the document read from it, 10 to 12
// bytes per input byte here; a bound of 24 leaves room for that and still
// shows a second copy of the document or a leak of some hundred bytes per
// entry.
TEST(HostileInput, HugeTrackListSyncFindsTheFewInBoundedMemory) {
  HugeRun m;
  const std::string techno = m.ws.tag_id("Techno");
  const ProcessResult result = m.ws.run("sync", m.input, 600s);
  ASSERT_EQ(result.exit_status, 0) << brief(result);

  std::string sample;
  for (std::size_t i = 1, listed = 0; listed < 10; ++i) {
    if (names_a_track(i, m.tracks) || i == k_unusable_at) continue;
    sample += fmt::format("{}      \"{}\"", listed++ > 0 ? ",\n" : "", missing_path(i));
  }
  const std::string expected =
      fmt::format(R"({{
  "success": true,
  "dry_run": false,
  "stats": {{
    "tracks_processed": {},
    "tracks_found": {},
    "tracks_not_found": {},
    "tags_added": {},
    "tags_already_existed": 0,
    "tags_unknown": {},
    "errors": [
      {{
        "track_index": {},
        "error": "Missing file_path or tags"
      }}
    ]
  }},
  "new_associations_count": {},
  "warnings": {{
    "unknown_tags": [
      "Nope"
    ],
    "not_found_tracks_sample": [
{}
    ],
    "not_found_tracks_total": {}
  }}
}}
)",
                  k_entries, m.found, m.not_found, m.found, m.found, k_unusable_at, m.found, sample, m.not_found);
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(count_lines_starting(result.err, "  Processed "), k_entries / 100 - 1);
  EXPECT_NE(result.err.find(fmt::format("\n  Processed {}/{} tracks...\n", k_entries - 100, k_entries)),
            std::string::npos)
      << brief(result);

  std::set<Pair> expected_pairs;
  for (const Track& track : m.tracks) expected_pairs.emplace(track.id, techno);
  EXPECT_EQ(m.ws.associations(), expected_pairs);
  EXPECT_EQ(test_support::oracle_check(m.ws.db)["integrity"], "ok");
  expect_peak_within(result, 24 * m.input.size(), fmt::format("sync of {} entries", k_entries));
}

// The preview answers with an issue for every entry it cannot use or find,
// about 220 MB of text, and holds that answer and its analysis beside the
// input: 23 to 27 bytes per input byte here, against a bound of 40.
TEST(HostileInput, HugeTrackListVerifyReportsEveryIssueInBoundedMemory) {
  HugeRun m;
  const json before = test_support::writable_tables_dump(m.ws.db);
  const std::string category =
      test_support::oracle_query(m.ws.db,
                                 "SELECT c.Name AS name FROM djmdMyTag t JOIN djmdMyTag c ON c.ID = t.ParentID "
                                 "WHERE t.Name = 'Techno' AND t.Attribute = 0")
          .at(0)
          .at("name")
          .get<std::string>();
  const auto tags_in_library =
      test_support::oracle_query(m.ws.db,
                                 "SELECT count(DISTINCT Name) AS n FROM djmdMyTag WHERE Attribute = 0 "
                                 "AND rb_local_deleted = 0")
          .at(0)
          .at("n")
          .get<std::int64_t>();

  const ProcessResult result = m.ws.run("verify", m.input, 600s);
  ASSERT_EQ(result.exit_status, 0) << brief(result);

  std::string expected = fmt::format(R"({{
  "success": true,
  "analysis": {{
    "summary": {{
      "total_quilm_tracks": {},
      "tracks_in_rekordbox": {},
      "tracks_not_in_rekordbox": {},
      "total_tag_operations": {},
      "tags_to_add": {},
      "tags_already_present": 0,
      "unique_tags_referenced": 2,
      "unknown_tags": {}
    }},
    "breakdown": {{
      "ready_to_sync_count": {},
      "already_synced_count": 0,
      "issues": [
)",
                                     k_entries, m.found, m.not_found, m.found, m.found, m.found, m.found);
  expected.reserve(230 * k_mib / k_size_divisor);
  bool first = true;
  for (std::size_t i = 0; i < k_entries; ++i) {
    if (names_a_track(i, m.tracks)) continue;
    expected += first ? "" : ",\n";
    first = false;
    if (i == k_unusable_at) {
      fmt::format_to(std::back_inserter(expected), R"(        {{
          "track_index": {},
          "problem": "Missing file_path or tags",
          "severity": "error"
        }})",
                     i);
    } else {
      fmt::format_to(std::back_inserter(expected), R"(        {{
          "file": "{}",
          "problem": "Track not found in Rekordbox library",
          "severity": "warning",
          "tags": [
            "Techno"
          ]
        }})",
                     missing_path(i));
    }
  }
  fmt::format_to(std::back_inserter(expected), R"~(
      ]
    }},
    "tag_statistics": {{
      "tags_in_rekordbox": {},
      "tags_referenced_by_quilm": 2,
      "tags_ready_to_use": 1,
      "tags_need_creation": 1,
      "tags_by_category": {{
        "{}": 1
      }}
    }},
    "warnings": [
      "1 tag(s) don't exist in Rekordbox: Nope",
      "{} track(s) not found in Rekordbox library and will be skipped"
    ],
    "recommendations": [
      "Run 'rekordbox_setup_tags' to create 1 missing tag(s)",
      "Import missing tracks into Rekordbox before syncing"
    ],
    "unknown_tags": [
      "Nope"
    ]
  }}
}}
)~",
                 tags_in_library, category, m.not_found);
  EXPECT_EQ(first_difference(result.out, expected), "");
  EXPECT_EQ(count_lines_starting(result.err, "  Analyzed "), k_entries / 100 - 1);
  EXPECT_EQ(test_support::writable_tables_dump(m.ws.db), before);
  expect_peak_within(result, 40 * m.input.size(), fmt::format("verify of {} entries", k_entries));
}

// One object with a million members is read as a million entries are: once,
// in memory that grows with its size. The later of a repeated key counts.
// The timeout only guards against a reader that never ends; such a read
// takes a second or two.
TEST(HostileInput, AnObjectWithAMillionMembersIsRead) {
  const Workspace ws;
  const std::vector<Track> tracks = ws.tracks();
  std::string input = "{\"tracks\": [" + entry_text(tracks[0].path, {"Techno"}) + "], \"dry_run\": false";
  input.reserve(16 * k_entries);
  for (std::size_t i = 0; i < k_entries; ++i) fmt::format_to(std::back_inserter(input), ", \"k{}\": {}", i, i);
  input += ", \"dry_run\": \"yes\"}";

  const ProcessResult result = ws.run("sync", input, 120s);
  EXPECT_FALSE(result.timed_out);
  ASSERT_EQ(result.exit_status, 0) << brief(result);
  json answer = parsed(result);
  EXPECT_EQ(answer["dry_run"], "yes");
  EXPECT_EQ(answer["stats"]["tracks_found"], 1);
  EXPECT_EQ(answer["stats"]["tags_added"], 1);
  EXPECT_EQ(ws.associations(), std::set<Pair>{});
  expect_peak_within(result, 24 * input.size() + 64 * k_mib,
                     fmt::format("sync of an object with {} members", k_entries));
}

// ---------------------------------------------------------------------------------------
// Names and paths of 10 MB

// Every occurrence of each text replaced by its mark, longer texts first.
std::string with_marks(std::string text, const std::vector<std::pair<std::string, std::string>>& marks) {
  for (const auto& [from, mark] : marks) {
    std::string out;
    std::size_t done = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, done)) {
      out.append(text, done, at - done).append(mark);
      done = at + from.size();
    }
    text = out.append(text, done);
  }
  return text;
}

// A peak resident set taken by wait4 counts the pages that the child shared
// with this process between fork and exec: the long texts are built where a
// run needs them and dropped before the next, so that each figure is the
// tool's own.
TEST(HostileInput, LongNamesAndPathsAreCreatedAndMatchedWhole) {
  Workspace ws;
  // Characters of one to four bytes, so that no byte is lost at any seam;
  // each unit also as the tool writes it in JSON. The text needs no escapes
  // in the input: it goes in as raw UTF-8.
  const std::string name_unit = "N\xc3\xa1m\xe2\x82\xac\xf0\x9f\x8e\xb5 ";  // "Nám€🎵 "
  const std::string name_unit_written = R"(N\u00e1m\u20ac\ud83c\udfb5 )";
  const std::size_t name_units = k_long_text / name_unit.size();
  const std::string dir_unit = "d\xc3\xadr/";  // "dír/": two million components
  const std::string dir_unit_written = R"(d\u00edr/)";
  const std::size_t dir_units = k_long_text / dir_unit.size();
  const std::string prefix = "/Users/dj/Music/";

  ExpectedIds ids(ws.my_tag_ids());
  std::string expected_id;
  {
    const std::string name = repeated(name_unit, name_units);
    expected_id = ids.next(name);
    const std::string input = R"({"genres": [")" + name + R"("], "regions": [], "eras": []})";
    const ProcessResult setup = ws.run("auto_setup", input, 300s);
    ASSERT_EQ(setup.exit_status, 0) << brief(setup);
    EXPECT_EQ(parsed(setup)["categories"]["Genre"]["created"], 1) << brief(setup);
    expect_peak_within(setup, 16 * input.size() + 64 * k_mib, "auto_setup of a long name");
  }
  json stored = test_support::oracle_query(
      ws.db, "SELECT ID, length(CAST(Name AS BLOB)) AS bytes, Name = " + sql_repeated(name_unit, name_units) +
                 " AS same, ParentID, Seq, Attribute FROM djmdMyTag WHERE length(Name) > 1000");
  ASSERT_EQ(stored.size(), 1u) << stored;
  const std::string name_id = test_support::id_text(stored[0]["ID"]).value_or("");
  EXPECT_EQ(name_id, expected_id);
  EXPECT_EQ(stored[0]["bytes"], name_units * name_unit.size());
  EXPECT_EQ(stored[0]["same"], 1);
  EXPECT_EQ(test_support::id_text(stored[0]["ParentID"]), "1");
  EXPECT_EQ(stored[0]["Attribute"], 0);

  const std::vector<Track> tracks = ws.tracks();
  test_support::oracle_exec(ws.db, "UPDATE djmdContent SET FolderPath = '" + prefix + "' || " +
                                       sql_repeated(dir_unit, dir_units) + " || 'x.mp3' WHERE ID = '" + tracks[1].id +
                                       "'");
  EXPECT_EQ(test_support::oracle_query(ws.db,
                                       "SELECT length(CAST(FolderPath AS BLOB)) AS bytes FROM djmdContent "
                                       "WHERE ID = '" +
                                           tracks[1].id + "'")[0]["bytes"],
            prefix.size() + dir_units * dir_unit.size() + 5);

  // The stored path given with "." and an empty component to clean up; the
  // name; the name with one more character; a path the library lacks.
  std::string input;
  {
    const std::string name = repeated(name_unit, name_units);
    const std::string dirs = repeated(dir_unit, dir_units);
    input = R"({"tracks": [{"file_path": "/Users/dj/./Music//)" + dirs + R"(x.mp3", "tags": [")" + name +
            R"(", "Techno"]}, {"file_path": )" + json(tracks[2].path).dump() + R"(, "tags": [")" + name + R"(", ")" +
            name + R"(!"]}, {"file_path": ")" + prefix + dirs + R"(y.mp3", "tags": ["Techno"]}]})";
  }
  const ProcessResult verify = ws.run("verify", input, 300s);
  const ProcessResult sync = ws.run("sync", input, 300s);
  expect_peak_within(verify, 16 * input.size() + 64 * k_mib, "verify of long names and paths");
  expect_peak_within(sync, 16 * input.size() + 64 * k_mib, "sync of long names and paths");
  input = {};
  ASSERT_EQ(verify.exit_status, 0) << brief(verify);
  ASSERT_EQ(sync.exit_status, 0) << brief(sync);

  // The answers with the long texts, exactly as the tool must write them,
  // replaced by short marks: what is left is small enough to compare whole.
  const std::vector<std::pair<std::string, std::string>> marks = {
      {repeated(name_unit_written, name_units) + "!", "<unknown name>"},
      {prefix + repeated(dir_unit_written, dir_units) + "y.mp3", "<missing path>"}};
  const auto expect_marked = [](const json& actual, const json& expected) {
    EXPECT_TRUE(actual == expected) << actual.dump().substr(0, 2000) << "\n--- expected:\n" << expected.dump();
  };

  EXPECT_EQ(json_text_form_fault(verify.out), "");
  json analysis = json::parse(with_marks(verify.out, marks))["analysis"];
  EXPECT_EQ(analysis["summary"]["tracks_in_rekordbox"], 2);
  EXPECT_EQ(analysis["summary"]["tracks_not_in_rekordbox"], 1);
  EXPECT_EQ(analysis["summary"]["tags_to_add"], 3);
  EXPECT_EQ(analysis["summary"]["unknown_tags"], 1);
  expect_marked(analysis["unknown_tags"], json::array({"<unknown name>"}));
  expect_marked(analysis["warnings"][0], "1 tag(s) don't exist in Rekordbox: <unknown name>");
  expect_marked(analysis["breakdown"]["issues"], json::array({{{"file", "<missing path>"},
                                                               {"problem", "Track not found in Rekordbox library"},
                                                               {"severity", "warning"},
                                                               {"tags", {"Techno"}}}}));

  EXPECT_EQ(json_text_form_fault(sync.out), "");
  json result = json::parse(with_marks(sync.out, marks));
  EXPECT_EQ(result["stats"]["tracks_found"], 2);
  EXPECT_EQ(result["stats"]["tracks_not_found"], 1);
  EXPECT_EQ(result["stats"]["tags_added"], 3);
  EXPECT_EQ(result["stats"]["tags_unknown"], 1);
  expect_marked(result["warnings"], {{"unknown_tags", {"<unknown name>"}}, {"not_found_tracks", {"<missing path>"}}});
  EXPECT_EQ(ws.associations(),
            (std::set<Pair>{{tracks[1].id, name_id}, {tracks[1].id, ws.tag_id("Techno")}, {tracks[2].id, name_id}}));
  EXPECT_EQ(test_support::oracle_check(ws.db)["integrity"], "ok");
}

// A path that starts with "~name" names the user by every byte up to the
// first "/". A name that the user database cannot hold, however long or
// whatever bytes it has, is no user: the path stays as it is and is then
// taken as relative. It is never cut short at a NUL, and never handed whole
// to a lookup that cannot take it.
TEST(HostileInput, HomeExpansionLooksUpTheWholeUserName) {
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  const std::string user = me->pw_name;
  std::string home = me->pw_dir;
  while (home.size() > 1 && home.back() == '/') home.pop_back();

  const Workspace ws;
  const std::vector<Track> tracks = ws.tracks();
  ws.set_paths({{tracks[0].id, home + "/Music/a.mp3"}});
  struct Case {
    const char* label;
    std::string path;  // JSON string contents
    bool found;
  };
  // The name, whole, stays within what every user database takes when it is
  // this user's; a name of 10 MB (the same in every build) is far beyond.
  const std::vector<Case> cases = {
      {"the user's own name", "~" + user + "/Music/a.mp3", true},
      {"the name, a NUL and more", "~" + user + R"(\u0000x/Music/a.mp3)", false},
      {"a name of 10 MB", "~" + std::string(10 * k_mib, 'a') + "/Music/a.mp3", false},
  };
  for (const Case& c : cases) {
    const std::string input =
        R"({"tracks": [{"file_path": ")" + c.path + R"(", "tags": ["Techno"]}], "dry_run": true})";
    for (const char* command : {"sync", "verify"}) {
      const std::string label = std::string(c.label) + ", " + command;
      const ProcessResult result = ws.run(command, input);
      EXPECT_EQ(result.signal, 0) << label << "\n" << brief(result);
      EXPECT_EQ(result.exit_status, 0) << label << "\n" << brief(result);
      if (result.exit_status != 0) continue;
      json answer = parsed(result);
      const json& found = std::string_view(command) == "sync" ? answer["stats"]["tracks_found"]
                                                              : answer["analysis"]["summary"]["tracks_in_rekordbox"];
      EXPECT_EQ(found, c.found ? 1 : 0) << label;
    }
  }
  EXPECT_EQ(ws.backup_files(), 0u);
}

// ---------------------------------------------------------------------------------------
// Nesting

// `levels` containers, alternately arrays and objects, closed or left open.
std::string nested(std::size_t levels, bool closed = true) {
  std::string text;
  text.reserve(levels * 8);
  for (std::size_t i = 0; i < levels; ++i) text += i % 2 == 0 ? "[" : "{\"k\": ";
  text += "1";
  if (!closed) return text;
  for (std::size_t i = levels; i-- > 0;) text += i % 2 == 0 ? "]" : "}";
  return text;
}

// The reader takes 1000 levels, counting the input object, and refuses any
// deeper document before it is built: iteratively, so 100,000 levels, closed
// or not, are no danger to the stack.
TEST(HostileInput, NestingBeyondOneThousandLevelsIsRefusedAsInputError) {
  struct Command {
    const char* word;
    std::string input_head;  // the input object up to the nested member's value
  };
  const std::vector<Command> commands = {
      {"sync", R"({"tracks": [], "deep": )"},
      {"verify", R"({"tracks": [], "deep": )"},
      {"auto_setup", R"({"genres": [], "regions": [], "eras": [], "deep": )"},
  };
  struct Depth {
    std::size_t levels;  // the input object included
    bool closed;
    bool accepted;
  };
  const std::vector<Depth> depths = {
      {1000, true, true}, {1001, true, false}, {100'000, true, false}, {100'000, false, false}};
  const std::string refusal = "Failed to read input: nesting too deep";
  for (const Command& command : commands) {
    for (const Depth& depth : depths) {
      const std::string label =
          fmt::format("{} at {} levels{}", command.word, depth.levels, depth.closed ? "" : ", never closed");
      const Workspace ws;
      const std::string input = command.input_head + nested(depth.levels - 1, depth.closed) + (depth.closed ? "}" : "");
      const ProcessResult result = ws.run(command.word, input);
      EXPECT_EQ(result.signal, 0) << label;
      if (depth.accepted) {
        EXPECT_EQ(result.exit_status, 0) << label << "\n" << brief(result);
        EXPECT_EQ(parsed(result)["success"], true) << label;
        continue;
      }
      const bool preview = std::string_view(command.word) == "verify";
      EXPECT_EQ(result.exit_status, preview ? 1 : 6) << label;
      EXPECT_EQ(result.err, preview ? preview_error_line(refusal) : error_exit_line("INPUT_ERROR", refusal)) << label;
      EXPECT_EQ(result.out, "") << label;
      EXPECT_FALSE(ws.has_backup_folder()) << label;
    }
  }
}

// Deep values inside the input: sync echoes "dry_run" as it arrived, however
// deep, and never looks at the tags of an entry it cannot find; tags that are
// no names end the pass of a found entry with the command's general failure,
// and the preview's, which reads the names of every usable entry, with the
// dispatcher's generic error object.
TEST(HostileInput, DeepValuesInTheInputAreEchoedOrRefusedAsNoNames) {
  const Workspace ws;
  const std::vector<Track> tracks = ws.tracks();
  // With the input object (and "tracks" and the entry): 1000 levels each.
  const std::string deep_flag = nested(999);
  const std::string deep_tags = nested(997);
  const auto input_with = [&](const std::string& path) {
    return R"({"tracks": [{"file_path": )" + json(path).dump() + R"(, "tags": )" + deep_tags + R"(}], "dry_run": )" +
           deep_flag + "}";
  };
  const std::string missing = "/Users/dj/Missing/deep.mp3";

  const ProcessResult echoed = ws.run("sync", input_with(missing));
  ASSERT_EQ(echoed.exit_status, 0) << brief(echoed);
  EXPECT_EQ(json_text_form_fault(echoed.out), "");
  json result = parsed(echoed);
  EXPECT_EQ(result["dry_run"], json::parse(deep_flag));
  EXPECT_EQ(result["warnings"]["not_found_tracks"], json::array({missing}));
  EXPECT_EQ(ws.backup_files(), 0u);

  struct Case {
    const char* command;
    std::string path;
    int status;
    std::string err_head;
    std::string err_tail;
  };
  const std::vector<Case> cases = {
      {"sync", tracks[0].path, 8, R"({"error": "SYNC_ERROR", "message": "Failed to sync tags: )", "\"}\n"},
      {"verify", tracks[0].path, 1, R"({"success": false, "error": ")", "\", \"command\": \"verify\"}\n"},
      {"verify", missing, 1, R"({"success": false, "error": ")", "\", \"command\": \"verify\"}\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult refused = ws.run(c.command, input_with(c.path));
    const std::string label = std::string(c.command) + " " + c.path;
    EXPECT_EQ(refused.exit_status, c.status) << label << "\n" << brief(refused);
    EXPECT_EQ(refused.out, "") << label;
    const std::string last_line = refused.err.substr(refused.err.rfind('\n', refused.err.size() - 2) + 1);
    EXPECT_EQ(last_line.substr(0, c.err_head.size()), c.err_head) << label << ": " << last_line;
    EXPECT_TRUE(last_line.size() > c.err_tail.size() &&
                last_line.compare(last_line.size() - c.err_tail.size(), c.err_tail.size(), c.err_tail) == 0)
        << label << ": " << last_line;
  }
  EXPECT_EQ(ws.associations(), std::set<Pair>{});
}

// ---------------------------------------------------------------------------------------
// Bytes that are not UTF-8, NUL bytes, broken surrogates

// Input that is not UTF-8, or not JSON, is refused before the library is
// looked at: no backup, no byte of the library changed.
TEST(HostileInput, TextThatIsNotUtf8OrBreaksJsonIsRefusedBeforeTheLibrary) {
  struct Case {
    const char* label;
    std::string name;  // JSON string contents for a tag name
    std::string path;  // ... and for a path
    const char* code;
    std::string message;  // the message up to the reader's position text
  };
  const std::vector<Case> cases = {
      {"a byte 0xff", "Caf\xff", "/Users/dj/Music/a.mp3", "INPUT_ERROR",
       "Failed to read input: invalid UTF-8: byte 0xff at position "},
      {"a cut sequence", "Techno", "/Users/dj/Music/\xc3(.mp3", "INPUT_ERROR",
       "Failed to read input: invalid UTF-8: byte 0xc3 at position "},
      {"an overlong slash", "Techno",
       "/Users/dj/Music\xc0\xaf"
       "a.mp3",
       "INPUT_ERROR", "Failed to read input: invalid UTF-8: byte 0xc0 at position "},
      {"an encoded surrogate", "\xed\xa0\xbd\xed\xba\xb5", "/Users/dj/Music/a.mp3", "INPUT_ERROR",
       "Failed to read input: invalid UTF-8: byte 0xed at position "},
      {"a lone high surrogate escape", "\\ud83c Beats", "/Users/dj/Music/a.mp3", "INVALID_JSON",
       "Failed to parse JSON input: Invalid \\\\uXXXX escape: "},
      {"a lone low surrogate escape", "Techno", "/Users/dj/Music/\\udfb5.mp3", "INVALID_JSON",
       "Failed to parse JSON input: Invalid \\\\uXXXX escape: "},
      {"a raw NUL byte", std::string("a\0b", 3), "/Users/dj/Music/a.mp3", "INVALID_JSON",
       "Failed to parse JSON input: Invalid control character: "},
      {"a raw tab", "Techno", "/Users/dj/Music/\t.mp3", "INVALID_JSON",
       "Failed to parse JSON input: Invalid control character: "},
  };
  const Workspace ws;
  const std::string library_before = test_support::file_bytes(ws.db).value_or("");
  for (const Case& c : cases) {
    const std::string track_input =
        R"({"tracks": [{"file_path": ")" + c.path + R"(", "tags": [")" + c.name + R"("]}]})";
    const std::string setup_input = R"({"genres": [")" + c.name + R"("], "regions": [], "eras": []})";
    const bool in_name = c.name != "Techno";
    struct Run {
      const char* command;
      const std::string& input;
    };
    for (const Run& run : {Run{"sync", track_input}, Run{"verify", track_input}, Run{"auto_setup", setup_input}}) {
      if (!in_name && std::string_view(run.command) == "auto_setup") continue;
      const std::string label = std::string(c.label) + ", " + run.command;
      const ProcessResult result = ws.run(run.command, run.input);
      const bool preview = std::string_view(run.command) == "verify";
      EXPECT_EQ(result.signal, 0) << label;
      EXPECT_EQ(result.exit_status, preview ? 1 : 6) << label << "\n" << brief(result);
      EXPECT_EQ(result.out, "") << label;
      const std::string head = preview ? R"({"success": false, "error": ")" + c.message
                                       : R"({"error": ")" + std::string(c.code) + R"(", "message": ")" + c.message;
      EXPECT_EQ(result.err.substr(0, head.size()), head) << label;
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << label << ": " << result.err;
      if (std::string_view(c.code) == "INPUT_ERROR") {
        // The position is that of the offending byte in the whole input.
        const std::size_t bad = run.input.find_first_of(std::string("\xff\xc3\xc0\xed"));
        EXPECT_EQ(result.err.substr(head.size()), std::to_string(bad) + "\"}\n") << label;
      }
    }
  }
  EXPECT_FALSE(ws.has_backup_folder());
  EXPECT_EQ(test_support::file_bytes(ws.db), library_before);
}

// Text in the library that is not UTF-8 (written by another program) is kept
// as it is: it never matches input, never stops a command, and the answer
// writes each such byte as the lone surrogate U+DC80 + (byte - 0x80),
// in names and in keys alike.
TEST(HostileInput, LibraryTextThatIsNotUtf8IsKeptAndWrittenAsByteEscapes) {
  Workspace ws({"--tracks", "100", "--associations-per-track", "1", "--seed", "3"}, "");
  const std::vector<TagRow> rows = ws.my_tag_rows();
  const std::vector<Track> tracks = ws.tracks();
  std::string first_genre_id;
  for (const TagRow& row : rows) {
    if (row.parent == "1" && row.attribute == 0 && first_genre_id.empty()) first_genre_id = row.id;
  }
  const std::string bad_name = "Bad\xff\xfe";
  const std::string bad_category = "Sit\xc3uation";
  const std::string bad_path = "/Users/dj/Music/bad\xff.mp3";
  test_support::oracle_exec(ws.db, "UPDATE djmdMyTag SET Name = " + sql_text(bad_name) + " WHERE ID = '" +
                                       first_genre_id + "';\nUPDATE djmdMyTag SET Name = " + sql_text(bad_category) +
                                       " WHERE ID = '3';\nUPDATE djmdContent SET FolderPath = " + sql_text(bad_path) +
                                       " WHERE ID = '" + tracks[0].id + "'");

  const std::string input = R"({"genres": ["Bad"], "regions": [], "eras": []})";
  const ProcessResult asked = ws.run("auto_setup", input);
  ASSERT_EQ(asked.exit_status, 0) << brief(asked);
  EXPECT_EQ(json_text_form_fault(asked.out, true), "");
  EXPECT_NE(asked.out.find("\n  \"status\": \"needs_confirmation\",\n"), std::string::npos) << asked.out;
  EXPECT_NE(asked.out.find("\n    \"Slot 1 (Genre)\": [\n      \"Bad\\udcff\\udcfe\",\n"), std::string::npos)
      << asked.out;
  EXPECT_NE(asked.out.find("\n    \"Slot 3 (Sit\\udcc3uation)\": [\n"), std::string::npos) << asked.out;

  const ProcessResult ready =
      ws.run("auto_setup", R"({"genres": ["Bad"], "regions": [], "eras": [], "confirm": true})");
  ASSERT_EQ(ready.exit_status, 0) << brief(ready);
  EXPECT_EQ(json_text_form_fault(ready.out, true), "");
  EXPECT_NE(ready.out.find("\n      \"preserved_tags\": [\n        \"Bad\\udcff\\udcfe\",\n"), std::string::npos)
      << ready.out;
  EXPECT_NE(ready.err.find("  Renaming category 'Sit\xc3uation' \xe2\x86\x92 'Era' in slot 3\n"), std::string::npos)
      << ready.err;
  // The old row is untouched; "Bad" is a tag of its own.
  const std::vector<TagRow> after = ws.my_tag_rows();
  std::size_t bad_rows = 0;
  std::size_t plain_rows = 0;
  for (const TagRow& row : after) {
    if (row.name == bad_name && row.id == first_genre_id) ++bad_rows;
    if (row.name == "Bad" && row.parent == "1") ++plain_rows;
  }
  EXPECT_EQ(bad_rows, 1u);
  EXPECT_EQ(plain_rows, 1u);

  const std::string sync_input =
      track_list({entry_text(tracks[1].path, {"Bad"}), entry_text("/Users/dj/Music/bad", {"Bad"})});
  for (const char* command : {"verify", "sync"}) {
    const ProcessResult result = ws.run(command, sync_input);
    ASSERT_EQ(result.exit_status, 0) << command << "\n" << brief(result);
    EXPECT_EQ(json_text_form_fault(result.out), "") << command;
  }
  const std::set<Pair> pairs = ws.associations();
  EXPECT_EQ(pairs.count({tracks[1].id, ws.tag_id("Bad")}), 1u);
  EXPECT_EQ(ws.tracks()[0].path, bad_path);
}

// ---------------------------------------------------------------------------------------
// Names and paths with quotes, backslashes, control characters, NUL bytes,
// characters outside the BMP and both Unicode normal forms

struct Name {
  const char* what;
  std::string bytes;
  std::string in_input;   // JSON string contents as the input gives it
  std::string in_output;  // JSON string contents as the tool must write it
};

const std::vector<Name>& special_names() {
  static const std::vector<Name> names = {
      {"quotes", R"(He said "hi")", R"(He said \"hi\")", R"(He said \"hi\")"},
      {"backslashes", R"(C:\Music\Set)", R"(C:\\Music\\Set)", R"(C:\\Music\\Set)"},
      {"tab, newline, return", "tab\there\nnew\rline", R"(tab\there\nnew\rline)", R"(tab\there\nnew\rline)"},
      {"other controls", "\x01\x07\x1f\b\f", R"(\u0001\u0007\u001F\u0008\u000C)", R"(\u0001\u0007\u001f\b\f)"},
      {"DEL", "del\x7f", "del\x7f", R"(del\u007f)"},
      {"slash", "A/B", R"(A\/B)", "A/B"},
      {"NUL", std::string("a\0b", 3), R"(a\u0000b)", R"(a\u0000b)"},
      {"NUL, other tail", std::string("a\0c", 3), R"(a\u0000c)", R"(a\u0000c)"},
      {"emoji as UTF-8", "\xf0\x9f\x8e\xb5 Beats", "\xf0\x9f\x8e\xb5 Beats", R"(\ud83c\udfb5 Beats)"},
      {"emoji as surrogate escapes", "\xf0\x9f\x8e\xb5 Beats", R"(\ud83c\udfb5 Beats)", R"(\ud83c\udfb5 Beats)"},
      {"NFC as UTF-8", "Caf\xc3\xa9", "Caf\xc3\xa9", R"(Caf\u00e9)"},
      {"NFD as an escape", "Cafe\xcc\x81", R"(Cafe\u0301)", R"(Cafe\u0301)"},
      {"NFC as an escape", "Caf\xc3\xa9", R"(Caf\u00E9)", R"(Caf\u00e9)"},
      {"NFD as UTF-8", "Cafe\xcc\x81", "Cafe\xcc\x81", R"(Cafe\u0301)"},
      {"the last code point", "\xf4\x8f\xbf\xbf", R"(\uDBFF\uDFFF)", R"(\udbff\udfff)"},
      {"BOM and line separator inside", "x\xef\xbb\xbf\xe2\x80\xa8y", "x\xef\xbb\xbf\xe2\x80\xa8y",
       R"(x\ufeff\u2028y)"},
      {"JSON inside", R"({"k": [1]})", R"({\"k\": [1]})", R"({\"k\": [1]})"},
  };
  return names;
}

const Name& special(std::string_view what) {
  for (const Name& name : special_names()) {
    if (name.what == what) return name;
  }
  throw std::logic_error("no name " + std::string(what));
}

std::string quoted_list(const std::vector<std::string>& contents) {
  std::string text = "[";
  for (std::size_t i = 0; i < contents.size(); ++i) text += (i > 0 ? ", \"" : "\"") + contents[i] + "\"";
  return text + "]";
}

TEST(HostileInput, SpecialNamesAndPathsRoundTripByteForByte) {
  Workspace ws({"--tracks", "12", "--seed", "9"}, "[]");
  const std::vector<Name>& names = special_names();
  const std::vector<const Name*> region_names = {&special("NFC as an escape"), &special("NFD as UTF-8"),
                                                 &special("emoji as surrogate escapes")};

  // ---- auto_setup: one tag per distinct byte string, IDs from its bytes.
  std::vector<std::string> genre_inputs;
  for (const Name& name : names) genre_inputs.push_back(name.in_input);
  std::vector<std::string> region_inputs;
  for (const Name* name : region_names) region_inputs.push_back(name->in_input);
  const std::string setup_input = R"({"genres": )" + quoted_list(genre_inputs) + R"(, "regions": )" +
                                  quoted_list(region_inputs) + R"(, "eras": []})";

  ExpectedIds ids(ws.my_tag_ids());
  std::vector<TagRow> expected_rows = ws.my_tag_rows();
  std::map<std::string, std::string> genre_id;  // name bytes → ID
  std::vector<const Name*> genres;              // distinct, in input order
  ids.take("1");
  expected_rows.push_back({"1", "Genre", "root", 1, 1});
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (genre_id.count(names[i].bytes) != 0) continue;
    genre_id[names[i].bytes] = ids.next(names[i].bytes);
    genres.push_back(&names[i]);
    expected_rows.push_back({genre_id[names[i].bytes], names[i].bytes, "1", static_cast<std::int64_t>(i + 1), 0});
  }
  ids.take("2");
  expected_rows.push_back({"2", "Region", "root", 2, 1});
  for (std::size_t i = 0; i < region_names.size(); ++i) {
    // The same bytes as a Genre tag: the same first candidate, so the next ID.
    const std::string id = ids.next(region_names[i]->bytes);
    EXPECT_NE(id, genre_id[region_names[i]->bytes]);
    expected_rows.push_back({id, region_names[i]->bytes, "2", static_cast<std::int64_t>(i + 1), 0});
  }
  expected_rows.push_back({"3", "Era", "root", 3, 1});
  ASSERT_EQ(genres.size(), names.size() - 3);  // three names repeat another's bytes
  // Of two tag rows with the same name the later one is matched: here the
  // Region tag for the names given to both slots.
  std::map<std::string, std::string> matched_id;  // name bytes → ID
  for (const TagRow& row : expected_rows) {
    if (row.attribute == 0) matched_id[row.name] = row.id;
  }
  ASSERT_EQ(md5_prefix("Techno"), 3076697518u);

  const ProcessResult created = ws.run("auto_setup", setup_input);
  ASSERT_EQ(created.exit_status, 0) << brief(created);
  EXPECT_EQ(json_text_form_fault(created.out), "");
  EXPECT_EQ(parsed(created)["categories"]["Genre"]["created"], genres.size());
  EXPECT_EQ(parsed(created)["categories"]["Region"]["created"], region_names.size());
  EXPECT_EQ(ws.my_tag_rows(), expected_rows);

  // Run again: nothing new, and every name comes back in the answer exactly
  // as the tool writes text.
  const ProcessResult again = ws.run("auto_setup", setup_input);
  ASSERT_EQ(again.exit_status, 0) << brief(again);
  EXPECT_EQ(json_text_form_fault(again.out), "");
  std::string preserved = "\n  \"existing_tags_preserved\": {\n    \"Genre\": [\n";
  for (std::size_t i = 0; i < genres.size(); ++i) {
    preserved += "      \"" + genres[i]->in_output + (i + 1 < genres.size() ? "\",\n" : "\"\n");
  }
  preserved += "    ],\n    \"Region\": [\n";
  for (std::size_t i = 0; i < region_names.size(); ++i) {
    preserved += "      \"" + region_names[i]->in_output + (i + 1 < region_names.size() ? "\",\n" : "\"\n");
  }
  preserved += "    ]\n  },\n";
  EXPECT_NE(again.out.find(preserved), std::string::npos) << again.out << "\n--- expected within:\n" << preserved;
  json again_result = parsed(again);
  for (const char* slot : {"Genre", "Region", "Era"}) EXPECT_EQ(again_result["categories"][slot]["created"], 0);
  for (std::size_t i = 0; i < genres.size(); ++i) {
    EXPECT_EQ(again_result["existing_tags_preserved"]["Genre"][i], genres[i]->bytes) << genres[i]->what;
  }
  EXPECT_EQ(ws.my_tag_rows(), expected_rows);

  // ---- sync and verify: paths stored with such characters, matched byte for
  // byte or, failing that, in the other Unicode form.
  struct PathCase {
    std::string bytes;     // stored FolderPath
    std::string in_input;  // as the entry gives it
    std::vector<const Name*> tags;
  };
  const std::vector<PathCase> stored = {
      {R"(/Users/dj/Music/He said "hi"/01.mp3)", R"(/Users/dj/Music/He said \"hi\"/01.mp3)", {&special("quotes")}},
      {R"(/Users/dj/Music/C:\Set\02.mp3)", R"(/Users/dj/Music/C:\\Set\\02.mp3)", {&special("backslashes")}},
      {"/Users/dj/Music/tab\tnew\nline\x01/03.mp3",
       R"(/Users/dj/Music/tab\tnew\nline\u0001/03.mp3)",
       {&special("tab, newline, return"), &special("other controls")}},
      {"/Users/dj/Music/Caf\xc3\xa9/04.mp3", "/Users/dj/Music/Caf\xc3\xa9/04.mp3", {&special("NFC as UTF-8")}},
      {"/Users/dj/Music/Cafe\xcc\x81/04.mp3", R"(/Users/dj/Music/Cafe\u0301/04.mp3)", {&special("NFD as an escape")}},
      {"/Users/dj/Music/\xf0\x9f\x8e\xb5/05.mp3",
       R"(/Users/dj/Music/\ud83c\udfb5/05.mp3)",
       {&special("emoji as UTF-8")}},
      {std::string("/Users/dj/Music/a\0b/06.mp3", 26), R"(/Users/dj/Music/a\u0000b/06.mp3)", {&special("NUL")}},
      {"/Users/dj/Music/del\x7f/07.mp3",
       "/Users/dj/Music/del\x7f/07.mp3",
       {&special("DEL"), &special("slash"), &special("the last code point")}},
      // Stored composed, given decomposed: the same name.
      {"/Users/dj/Music/\xc3\x91u/08.mp3", R"(/Users/dj/Music/N\u0303u/08.mp3)", {&special("NFC as an escape")}},
  };
  const std::vector<Track> tracks = ws.tracks();
  std::vector<std::pair<std::string, std::string>> new_paths;
  for (std::size_t i = 0; i < stored.size(); ++i) new_paths.emplace_back(tracks[i].id, stored[i].bytes);
  ws.set_paths(new_paths);

  std::vector<std::string> entries;
  std::set<Pair> expected_pairs;
  std::size_t expected_found = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i].in_input.empty()) continue;
    std::vector<std::string> tags;
    for (const Name* name : stored[i].tags) {
      tags.push_back(name->in_input);
      expected_pairs.emplace(tracks[i].id, matched_id.at(name->bytes));
    }
    entries.push_back(R"({"file_path": ")" + stored[i].in_input + R"(", "tags": )" + quoted_list(tags) + "}");
    ++expected_found;
  }
  // Found, but no tag row carries these bytes: no accent, lower case, the
  // part before a NUL.
  entries.push_back(R"({"file_path": )" + json(tracks[stored.size()].path).dump() +
                    R"(, "tags": ["Cafe", "caf\u00e9", "a"]})");
  ++expected_found;
  // Not found: the part before a NUL.
  const std::vector<std::string> not_found_output = {"/Users/dj/Music/a"};
  entries.push_back(R"({"file_path": "/Users/dj/Music/a", "tags": [""]})");
  const std::string input = track_list(entries);

  const ProcessResult preview = ws.run("verify", input);
  ASSERT_EQ(preview.exit_status, 0) << brief(preview);
  EXPECT_EQ(json_text_form_fault(preview.out), "");
  EXPECT_NE(preview.out.find("\n    \"unknown_tags\": [\n      \"Cafe\",\n      \"a\",\n      \"caf\\u00e9\"\n    ]\n"),
            std::string::npos)
      << preview.out;
  for (const std::string& file : not_found_output) {
    EXPECT_NE(preview.out.find("\n          \"file\": \"" + file + "\",\n"), std::string::npos) << file;
  }
  json summary = parsed(preview)["analysis"]["summary"];
  EXPECT_EQ(summary["tracks_in_rekordbox"], expected_found);
  EXPECT_EQ(summary["tracks_not_in_rekordbox"], not_found_output.size());
  EXPECT_EQ(summary["tags_to_add"], expected_pairs.size());
  EXPECT_EQ(summary["tags_already_present"], 0);
  EXPECT_EQ(summary["unknown_tags"], 3);

  const ProcessResult sync = ws.run("sync", input);
  ASSERT_EQ(sync.exit_status, 0) << brief(sync);
  EXPECT_EQ(json_text_form_fault(sync.out), "");
  EXPECT_NE(sync.out.find("\n    \"not_found_tracks\": [\n      \"" + not_found_output[0] + "\"\n    ]\n"),
            std::string::npos)
      << sync.out;
  json sync_result = parsed(sync);
  json& stats = sync_result["stats"];
  EXPECT_EQ(stats["tracks_found"], expected_found);
  EXPECT_EQ(stats["tracks_not_found"], not_found_output.size());
  EXPECT_EQ(stats["tags_added"], expected_pairs.size());
  EXPECT_EQ(stats["tags_unknown"], 3);
  const json& unknown = sync_result["warnings"]["unknown_tags"];
  EXPECT_EQ(std::set<json>(unknown.begin(), unknown.end()), (std::set<json>{"Cafe", "caf\xc3\xa9", "a"}));
  EXPECT_EQ(ws.associations(), expected_pairs);

  // The preview now sees every pair in place: the same matches.
  const ProcessResult after = ws.run("verify", input);
  ASSERT_EQ(after.exit_status, 0) << brief(after);
  json after_summary = parsed(after)["analysis"]["summary"];
  EXPECT_EQ(after_summary["tracks_in_rekordbox"], expected_found);
  EXPECT_EQ(after_summary["tags_to_add"], 0);
  EXPECT_EQ(after_summary["tags_already_present"], expected_pairs.size());
  EXPECT_EQ(parsed(after)["analysis"]["breakdown"]["already_synced_count"], expected_found - 1);

  // Nothing but the associations changed: names and paths keep every byte.
  EXPECT_EQ(ws.my_tag_rows(), expected_rows);
  const std::vector<Track> tracks_after = ws.tracks();
  for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(hex(tracks_after[i].path), hex(stored[i].bytes)) << i;
  EXPECT_EQ(test_support::oracle_check(ws.db)["integrity"], "ok");
}

// ---------------------------------------------------------------------------------------
// Text that means something to SQL, LIKE or GLOB

TEST(HostileInput, SqlAndPatternCharactersAreMatchedLiterally) {
  Workspace ws({"--tracks", "12", "--seed", "4"}, "");
  const std::vector<std::string> names = {"'; DROP TABLE djmdMyTag; --",
                                          "Robert'); DELETE FROM djmdSongMyTag; --",
                                          "\" OR \"\"=\"",
                                          "%",
                                          "_",
                                          "*",
                                          "?",
                                          "[a-z]",
                                          "\\%"};
  ExpectedIds ids(ws.my_tag_ids());
  ids.take("1");
  ids.take("2");
  ids.take("3");
  std::map<std::string, std::string> expected_id;
  for (const std::string& name : names) expected_id[name] = ids.next(name);

  std::vector<std::string> name_texts;
  for (const std::string& name : names) name_texts.push_back(json(name).dump());
  std::string genres = "[";
  for (std::size_t i = 0; i < name_texts.size(); ++i) genres += (i > 0 ? ", " : "") + name_texts[i];
  genres += "]";
  const ProcessResult setup = ws.run("auto_setup", R"({"genres": )" + genres + R"(, "regions": [], "eras": []})");
  ASSERT_EQ(setup.exit_status, 0) << brief(setup);
  EXPECT_EQ(parsed(setup)["categories"]["Genre"]["created"], names.size());
  for (const std::string& name : names) EXPECT_EQ(ws.tag_id(name), expected_id[name]) << name;

  const std::vector<Track> tracks = ws.tracks();
  const std::string percent_path = "/Users/dj/Music/%.mp3";
  const std::string underscore_path = "/Users/dj/Music/_.mp3";
  const std::string drop_path = "/Users/dj/Music/'; DROP TABLE djmdContent; --.mp3";
  const std::string class_path = "/Users/dj/Music/[a-z]*.mp3";
  ws.set_paths({{tracks[0].id, percent_path},
                {tracks[1].id, underscore_path},
                {tracks[2].id, drop_path},
                {tracks[3].id, class_path}});

  const std::string schema_sql = "SELECT type, name, sql FROM sqlite_master ORDER BY name";
  const json schema_before = test_support::oracle_query(ws.db, schema_sql);
  const std::vector<TagRow> tags_before = ws.my_tag_rows();
  const std::vector<Track> tracks_before = ws.tracks();
  const std::set<Pair> pairs_before = ws.associations();

  const std::string input = track_list({
      entry_text(percent_path, {"%"}),
      entry_text(underscore_path, {"_"}),
      entry_text(drop_path, {names[0], names[1]}),
      entry_text(class_path, {"[a-z]", "?", "*"}),
      entry_text("/Users/dj/Music/*.mp3", {"*"}),
      entry_text("/Users/dj/Music/%", {"%"}),
      entry_text("/Users/dj/Music/_.mp", {"_"}),
      entry_text(tracks[4].path, {"%%", "T_chno", "Techn%", "Techno*", names[2], "\\%"}),
  });
  std::set<Pair> expected_pairs = pairs_before;
  for (const auto& [track, name] : std::vector<std::pair<std::size_t, std::string>>{{0, "%"},
                                                                                    {1, "_"},
                                                                                    {2, names[0]},
                                                                                    {2, names[1]},
                                                                                    {3, "[a-z]"},
                                                                                    {3, "?"},
                                                                                    {3, "*"},
                                                                                    {4, names[2]},
                                                                                    {4, "\\%"}}) {
    expected_pairs.emplace(tracks[track].id, expected_id[name]);
  }
  const std::size_t new_pairs = expected_pairs.size() - pairs_before.size();
  ASSERT_EQ(new_pairs, 9u);

  const ProcessResult preview = ws.run("verify", input);
  ASSERT_EQ(preview.exit_status, 0) << brief(preview);
  json analysis = parsed(preview)["analysis"];
  EXPECT_EQ(analysis["summary"]["tracks_in_rekordbox"], 5);
  EXPECT_EQ(analysis["summary"]["tracks_not_in_rekordbox"], 3);
  EXPECT_EQ(analysis["summary"]["tags_to_add"], new_pairs);
  EXPECT_EQ(analysis["unknown_tags"], json::array({"%%", "T_chno", "Techn%", "Techno*"}));

  const ProcessResult sync = ws.run("sync", input);
  ASSERT_EQ(sync.exit_status, 0) << brief(sync);
  json sync_result = parsed(sync);
  json& stats = sync_result["stats"];
  EXPECT_EQ(stats["tracks_found"], 5);
  EXPECT_EQ(stats["tracks_not_found"], 3);
  EXPECT_EQ(stats["tags_added"], new_pairs);
  EXPECT_EQ(stats["tags_unknown"], 4);
  EXPECT_EQ(sync_result["warnings"]["not_found_tracks"],
            json::array({"/Users/dj/Music/*.mp3", "/Users/dj/Music/%", "/Users/dj/Music/_.mp"}));

  EXPECT_EQ(ws.associations(), expected_pairs);
  EXPECT_EQ(ws.my_tag_rows(), tags_before);
  const std::vector<Track> tracks_after = ws.tracks();
  ASSERT_EQ(tracks_after.size(), tracks_before.size());
  for (std::size_t i = 0; i < tracks_after.size(); ++i) {
    EXPECT_EQ(tracks_after[i].id, tracks_before[i].id);
    EXPECT_EQ(tracks_after[i].path, tracks_before[i].path);
  }
  EXPECT_EQ(test_support::oracle_query(ws.db, schema_sql), schema_before);
  EXPECT_EQ(test_support::oracle_check(ws.db)["integrity"], "ok");
}

}  // namespace
