/*
 * Supports tests that compare the tool's input, output and database byte for byte. Free functions
 * build inputs and expected lines, check the escaping of JSON text and describe differences in
 * short excerpts. ByteSandbox holds a library, either copied or generated, runs commands on it and
 * reads its tables through the oracle queries. Names and paths are fetched as hex and decoded
 * here, so their exact bytes reach the test.
 */
#include "support/byte_sandbox.h"

#include "support/library_fixtures.h"
#include "support/oracles.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <stdexcept>

namespace test_support {

namespace fs = std::filesystem;
using nlohmann::json;

std::string repeated(std::string_view unit, std::size_t times) {
  std::string text;
  text.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) text.append(unit);
  return text;
}

std::string sql_repeated(std::string_view unit, std::size_t times) {
  // Each zero byte becomes the pair 00 in hex, and each pair is replaced by the unit: 3 bytes give
  // 000000 and so three units. The statement stays short however long the text gets.
  return fmt::format("replace(hex(zeroblob({})), '00', {})", times, sql_text(unit));
}

std::uint32_t md5_prefix(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr) != 1 || length < 4) {
    throw std::runtime_error("MD5 failed");
  }
  // The first digest byte is the most significant: 01 02 03 04 gives 0x01020304.
  return (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) | (std::uint32_t{digest[2]} << 8) |
         std::uint32_t{digest[3]};
}

// Returns an empty string when the text keeps the form, else the first fault. It looks at bytes
// and string escapes only; brackets, commas and numbers are not checked, so a test that needs
// valid JSON must parse the text as well.
std::string json_text_form_fault(std::string_view text, bool byte_escapes) {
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
    // A backslash at the very end yields NUL, which is not in the list below and so is reported as
    // an escape outside the form.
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

std::string brief(const ProcessResult& result) {
  constexpr std::size_t k_shown = 3000;
  return fmt::format(
      "exit status {}, signal {}, timed out {}, peak {} KiB\n--- stderr ({} bytes):\n{}\n--- stdout ({} bytes):\n{}",
      result.exit_status, result.signal, result.timed_out, result.peak_rss_kib, result.err.size(),
      result.err.substr(0, k_shown), result.out.size(), result.out.substr(0, k_shown));
}

std::string first_difference(std::string_view actual, std::string_view expected) {
  if (actual == expected) return {};
  std::size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
  // i is at most the length of the shorter text, also when one text is the start of the other, so
  // neither substr below can start past its end.
  const std::size_t from = i < 200 ? 0 : i - 200;
  return fmt::format("texts of {} and {} bytes differ at byte {}\n--- actual:\n{}\n--- expected:\n{}", actual.size(),
                     expected.size(), i, actual.substr(from, 400), expected.substr(from, 400));
}

json parsed(const ProcessResult& result) {
  try {
    return json::parse(result.out);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not JSON: " << e.what() << "\n" << brief(result);
    // The failure does not stop the test; it goes on with an empty object, in which any key it
    // looks up is absent.
    return json::object();
  }
}

std::size_t count_lines_starting(const std::string& text, std::string_view prefix) {
  std::size_t count = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline still counts, while a final newline adds no empty line after
    // it: both "a\na" and "a\na\n" hold two lines starting with a.
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(start, end - start).substr(0, prefix.size()) == prefix) ++count;
    start = end + 1;
  }
  return count;
}

void expect_peak_within(const ProcessResult& result, std::size_t bound_bytes, const std::string& label) {
  ::testing::Test::RecordProperty(label + "_peak_rss_kib", std::to_string(result.peak_rss_kib));
  std::cout << label << ": peak resident set " << result.peak_rss_kib / 1024 << " MiB (bound " << bound_bytes / k_mib
            << " MiB" << (k_memory_is_measured ? "" : ", not checked under sanitizers") << ")\n";
  if (!k_memory_is_measured) return;
  // A peak of zero would meet any bound, so it fails here as a missing measurement.
  EXPECT_GT(result.peak_rss_kib, 0) << label;
  EXPECT_LE(static_cast<std::size_t>(result.peak_rss_kib) * k_kib, bound_bytes) << label;
}

const fs::path& fresh_tree_library() {
  static const ScopedTempDir dir;
  static const fs::path db = [] {
    const fs::path path = dir / "master.db";
    make_library(path, {"--tracks", "12", "--seed", "5"});
    return path;
  }();
  return db;
}

std::string entry_text(std::string_view path, const std::vector<std::string>& tags) {
  // dump throws on text that is not valid UTF-8, so paths with other bytes need an entry written
  // by hand.
  return json{{"file_path", std::string(path)}, {"tags", tags}}.dump();
}

std::string track_list(const std::vector<std::string>& entries) {
  std::string text = "{\"tracks\": [";
  // Entries are joined as they are, without parsing, so a test decides every byte of them.
  for (std::size_t i = 0; i < entries.size(); ++i) text += (i > 0 ? ", " : "") + entries[i];
  return text + "]}";
}

std::string error_exit_line(std::string_view code, std::string_view message) {
  // Nothing is escaped here: the message must be given as it would stand inside a JSON string.
  return fmt::format("{{\"error\": \"{}\", \"message\": \"{}\"}}\n", code, message);
}

std::string preview_error_line(std::string_view message) {
  return fmt::format("{{\"success\": false, \"error\": \"{}\"}}\n", message);
}

ByteSandbox::ByteSandbox(const fs::path& library) { copy_library(library, sandbox_.library_folder()); }

ByteSandbox::ByteSandbox(const std::vector<std::string>& options, const std::string& tree) {
  std::vector<std::string> all = options;
  // An empty tree means that no tree file is written and the option is left out.
  if (!tree.empty()) {
    all.push_back("--my-tag-tree");
    all.push_back(sandbox_.root().write_file("tree.json", tree).string());
  }
  make_library(db(), all);
}

ProcessResult ByteSandbox::run(const std::string& command, const std::string& input,
                               std::chrono::milliseconds timeout) const {
  Invocation invocation = sandbox_.invocation({command}, input);
  invocation.timeout = timeout;
  return run_process(invocation);
}

std::vector<Track> ByteSandbox::tracks() const {
  std::vector<Track> tracks;
  for (const json& row : oracle_query(
           db(), "SELECT ID, hex(FolderPath) AS path FROM djmdContent WHERE rb_local_deleted = 0 ORDER BY rowid")) {
    tracks.push_back({id_text(row.at("ID")).value_or(""), unhex(row.at("path").get<std::string>())});
  }
  return tracks;
}

std::vector<TagRow> ByteSandbox::my_tag_rows() const {
  std::vector<TagRow> rows;
  for (const json& row :
       oracle_query(db(), "SELECT ID, hex(Name) AS name, ParentID, Seq, Attribute FROM djmdMyTag ORDER BY rowid")) {
    rows.push_back({id_text(row.at("ID")).value_or(""), unhex(row.at("name").get<std::string>()),
                    id_text(row.at("ParentID")).value_or(""), row.at("Seq").get<std::int64_t>(),
                    row.at("Attribute").get<std::int64_t>()});
  }
  return rows;
}

std::set<std::string> ByteSandbox::my_tag_ids() const {
  std::set<std::string> ids;
  for (const TagRow& row : my_tag_rows()) ids.insert(row.id);
  return ids;
}

std::string ByteSandbox::tag_id(std::string_view name) const {
  std::string id;
  for (const TagRow& row : my_tag_rows()) {
    // Rows with another attribute are passed over even when the name matches. Neither expectation
    // ends the test: with no match the result is empty, and with several it is the last one's ID.
    if (row.attribute != 0 || row.name != name) continue;
    EXPECT_TRUE(id.empty()) << "two tag rows named hex " << hex(name);
    id = row.id;
  }
  EXPECT_FALSE(id.empty()) << "no tag row named hex " << hex(name);
  return id;
}

std::set<Pair> ByteSandbox::associations() const {
  std::set<Pair> pairs;
  for (const json& row : oracle_query(db(), "SELECT ContentID, MyTagID FROM djmdSongMyTag")) {
    // The set folds repeated rows into one pair, so its size can be smaller than the table's row
    // count.
    pairs.emplace(id_text(row.at("ContentID")).value_or(""), id_text(row.at("MyTagID")).value_or(""));
  }
  return pairs;
}

void ByteSandbox::set_paths(const std::vector<std::pair<std::string, std::string>>& id_and_path) const {
  std::string sql;
  for (const auto& [id, path] : id_and_path) {
    // The path is quoted by sql_text but the ID goes in as it is, so it must hold no single quote.
    sql += "UPDATE djmdContent SET FolderPath = " + sql_text(path) + " WHERE ID = '" + id + "';\n";
  }
  oracle_exec(db(), sql);
}

bool ByteSandbox::has_backup_folder() const { return fs::exists(sandbox_.backups()); }

std::size_t ByteSandbox::backup_files() const {
  // Iterating a missing folder would throw. The count below takes in every entry, sidecars
  // included, not just the backups themselves.
  if (!has_backup_folder()) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(sandbox_.backups()), {}));
}

}  // namespace test_support
