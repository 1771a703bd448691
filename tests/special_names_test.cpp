// Hostile input end to end: names and paths with quotes, backslashes, control
// characters, NUL bytes, characters outside the BMP and both Unicode normal
// forms, round-tripped byte for byte.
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
using test_support::ExpectedIds;
using test_support::hex;
using test_support::json_text_form_fault;
using test_support::md5_prefix;
using test_support::Pair;
using test_support::parsed;
using test_support::ProcessResult;
using test_support::TagRow;
using test_support::Track;
using test_support::track_list;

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

// A library with rekordbox's fresh tree emptied, the special names as the
// Genre and Region tags auto_setup is given (three names repeat another's
// bytes), and the tag rows the setup must leave, worked out independently:
// one tag per distinct byte string, IDs from its bytes.
class SpecialNames : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> genre_inputs;
    for (const Name& name : names) genre_inputs.push_back(name.in_input);
    std::vector<std::string> region_inputs;
    for (const Name* name : region_names) region_inputs.push_back(name->in_input);
    setup_input = R"({"genres": )" + quoted_list(genre_inputs) + R"(, "regions": )" + quoted_list(region_inputs) +
                  R"(, "eras": []})";

    ExpectedIds ids(ws.my_tag_ids());
    expected_rows = ws.my_tag_rows();
    std::map<std::string, std::string> genre_id;  // name bytes → ID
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
    for (const TagRow& row : expected_rows) {
      if (row.attribute == 0) matched_id[row.name] = row.id;
    }
    ASSERT_EQ(md5_prefix("Techno"), 3076697518u);
  }

  // auto_setup with the special names; the tag rows it leaves are checked.
  void set_up_tags() const {
    const ProcessResult created = ws.run("auto_setup", setup_input);
    ASSERT_EQ(created.exit_status, 0) << brief(created);
    EXPECT_EQ(json_text_form_fault(created.out), "");
    EXPECT_EQ(parsed(created)["categories"]["Genre"]["created"], genres.size());
    EXPECT_EQ(parsed(created)["categories"]["Region"]["created"], region_names.size());
    EXPECT_EQ(ws.my_tag_rows(), expected_rows);
  }

  ByteSandbox ws{{"--tracks", "12", "--seed", "9"}, "[]"};
  const std::vector<Name>& names = special_names();
  const std::vector<const Name*> region_names = {&special("NFC as an escape"), &special("NFD as UTF-8"),
                                                 &special("emoji as surrogate escapes")};
  std::string setup_input;
  std::vector<TagRow> expected_rows;
  std::vector<const Name*> genres;                // distinct, in input order
  std::map<std::string, std::string> matched_id;  // name bytes → ID, the later row of two with one name
};

TEST_F(SpecialNames, AutoSetupCreatesEachOnceAndEchoesItOnTheNextRun) {
  set_up_tags();
  ASSERT_FALSE(HasFatalFailure());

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
}

// Paths stored with such characters, matched byte for byte or, failing that,
// in the other Unicode form.
TEST_F(SpecialNames, PathsAreMatchedPreviewedAndSyncedByteForByte) {
  set_up_tags();
  ASSERT_FALSE(HasFatalFailure());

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
  // bytes before a NUL.
  entries.push_back(R"({"file_path": )" + json(tracks[stored.size()].path).dump() +
                    R"(, "tags": ["Cafe", "caf\u00e9", "a"]})");
  ++expected_found;
  // Not found: the bytes before a NUL.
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
  EXPECT_EQ(test_support::oracle_check(ws.db())["integrity"], "ok");
}

}  // namespace
