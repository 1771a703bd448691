// Hostile input end to end: a million track entries against a library of
// twelve tracks, read in bounded memory and answered for every entry.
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
using test_support::count_lines_starting;
using test_support::entry_text;
using test_support::expect_peak_within;
using test_support::first_difference;
using test_support::k_entries;
using test_support::k_mib;
using test_support::k_size_divisor;
using test_support::Pair;
using test_support::parsed;
using test_support::ProcessResult;
using test_support::repeated;
using test_support::Track;
using namespace std::chrono_literals;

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
  ByteSandbox ws;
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

// A run holds the input's bytes and the typed entries read from them, about
// 230 MB here (3.4 bytes per input byte). The bound is the one that a
// million tracks must keep, 600 MB: a second copy of the input, a document
// of it or a leak of some hundred bytes per entry goes beyond it.
constexpr std::size_t k_million_entries_bound = 600'000'000;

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
  EXPECT_EQ(test_support::oracle_check(m.ws.db())["integrity"], "ok");
  expect_peak_within(result, k_million_entries_bound, fmt::format("sync of {} entries", k_entries));
}

// The preview answers with an issue for every entry it cannot use or find,
// about 220 MB of text, written as it is made: no copy of that answer is
// held, and the run stays within the bound of a million tracks (about 230
// MB here).
TEST(HostileInput, HugeTrackListVerifyReportsEveryIssueInBoundedMemory) {
  HugeRun m;
  const json before = test_support::writable_tables_dump(m.ws.db());
  const auto category = test_support::oracle_value(m.ws.db(),
                                                   "SELECT c.Name FROM djmdMyTag t JOIN djmdMyTag c ON c.ID = t.ParentID "
                                                   "WHERE t.Name = 'Techno' AND t.Attribute = 0")
                            .get<std::string>();
  const auto tags_in_library =
      test_support::oracle_value(m.ws.db(),
                                 "SELECT count(DISTINCT Name) FROM djmdMyTag WHERE Attribute = 0 AND rb_local_deleted = 0")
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
  EXPECT_EQ(test_support::writable_tables_dump(m.ws.db()), before);
  expect_peak_within(result, k_million_entries_bound, fmt::format("verify of {} entries", k_entries));
}

// One object with a million members is read as a million entries are: once,
// in memory that grows with its size. The later of a repeated key counts.
// The timeout only guards against a reader that never ends; such a read
// takes a second or two.
TEST(HostileInput, AnObjectWithAMillionMembersIsRead) {
  const ByteSandbox ws;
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

}  // namespace
