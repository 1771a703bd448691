// Hostile input end to end: bytes that are not UTF-8, NUL bytes and broken
// surrogates, in the input and in the library.
// The real binary runs on small builder libraries; what it writes is read
// back through the independent SQLCipher implementation as hex, so that
// every byte is compared.

#include "support/byte_sandbox.h"
#include "support/library_fixtures.h"
#include "support/oracles.h"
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
using test_support::brief;
using test_support::ByteSandbox;
using test_support::entry_text;
using test_support::json_text_form_fault;
using test_support::Pair;
using test_support::ProcessResult;
using test_support::sql_text;
using test_support::TagRow;
using test_support::Track;
using test_support::track_list;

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
  const ByteSandbox ws;
  const std::string library_before = test_support::file_bytes(ws.db()).value_or("");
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
  EXPECT_EQ(test_support::file_bytes(ws.db()), library_before);
}

// Text in the library that is not UTF-8 (written by another program) is kept
// as it is: it never matches input, never stops a command, and the answer
// writes each such byte as the lone surrogate U+DC80 + (byte - 0x80),
// in names and in keys alike.
TEST(HostileInput, LibraryTextThatIsNotUtf8IsKeptAndWrittenAsByteEscapes) {
  ByteSandbox ws({"--tracks", "100", "--associations-per-track", "1", "--seed", "3"}, "");
  const std::vector<TagRow> rows = ws.my_tag_rows();
  const std::vector<Track> tracks = ws.tracks();
  std::string first_genre_id;
  for (const TagRow& row : rows) {
    if (row.parent == "1" && row.attribute == 0 && first_genre_id.empty()) first_genre_id = row.id;
  }
  const std::string bad_name = "Bad\xff\xfe";
  const std::string bad_category = "Sit\xc3uation";
  const std::string bad_path = "/Users/dj/Music/bad\xff.mp3";
  test_support::oracle_exec(ws.db(), "UPDATE djmdMyTag SET Name = " + sql_text(bad_name) + " WHERE ID = '" +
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

}  // namespace
