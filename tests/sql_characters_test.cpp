// Hostile input end to end: text that means something to SQL, LIKE or GLOB
// is matched literally.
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
using test_support::ExpectedIds;
using test_support::Pair;
using test_support::parsed;
using test_support::ProcessResult;
using test_support::TagRow;
using test_support::Track;
using test_support::track_list;

// Names and paths full of SQL, LIKE and GLOB characters go into a small library, and every lookup
// must then treat them as plain text. The names become Genre tags through auto_setup, four tracks
// get hostile paths, and the state is recorded. One input then runs through verify and afterwards
// sync, so the preview's counts can be held against what sync writes. It mixes exact matches with
// near misses that only a pattern or prefix match would accept. At the end the new associations
// must be the only difference in the tags, tracks, associations and schema compared.
TEST(HostileInput, SqlAndPatternCharactersAreMatchedLiterally) {
  ByteSandbox ws({"--tracks", "12", "--seed", "4"}, "");
  const std::vector<std::string> names = {"'; DROP TABLE djmdMyTag; --",
                                          "Robert'); DELETE FROM djmdSongMyTag; --",
                                          "\" OR \"\"=\"",
                                          "%",
                                          "_",
                                          "*",
                                          "?",
                                          "[a-z]",
                                          "\\%"};
  // Expected IDs are worked out in the order the names are given to auto_setup, since an ID
  // already taken pushes a later name to another one. The category IDs 1 to 3 are taken first.
  ExpectedIds ids(ws.my_tag_ids());
  ids.take("1");
  ids.take("2");
  ids.take("3");
  std::map<std::string, std::string> expected_id;
  for (const std::string& name : names) expected_id[name] = ids.next(name);

  std::vector<std::string> name_texts;
  // Dumping each name as JSON adds the quotes and escapes it needs: the two characters \% become
  // "\\%". Pasted in raw, the name made of quotes would end its string early.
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
  // Only tracks 0 to 3 are renamed. Track 4 keeps its path, so tracks[4].path, read earlier, is
  // still valid below; for the others only the IDs are used from that list.
  ws.set_paths({{tracks[0].id, percent_path},
                {tracks[1].id, underscore_path},
                {tracks[2].id, drop_path},
                {tracks[3].id, class_path}});

  // Recorded after setup and renaming, so that any later difference comes from verify or sync. The
  // fixed order makes the two schema results comparable.
  const std::string schema_sql = "SELECT type, name, sql FROM sqlite_master ORDER BY name";
  const json schema_before = test_support::oracle_query(ws.db(), schema_sql);
  const std::vector<TagRow> tags_before = ws.my_tag_rows();
  const std::vector<Track> tracks_before = ws.tracks();
  const std::set<Pair> pairs_before = ws.associations();

  // Five paths are stored and three are not. As a GLOB, *.mp3 would find tracks, as would % under
  // LIKE, and _.mp is a stored path short of its last character. Likewise T_chno, Techn% and
  // Techno* would each match a tag called Techno if read as patterns.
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
  // Starting from the existing pairs means the final comparison also catches an association that
  // was lost.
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
  // 1 + 1 + 2 + 3 + 2 pairs. A smaller number would mean that one was already in the library, and
  // the tags_to_add and tags_added checks would no longer count every match.
  ASSERT_EQ(new_pairs, 9u);

  const ProcessResult preview = ws.run("verify", input);
  ASSERT_EQ(preview.exit_status, 0) << brief(preview);
  json analysis = parsed(preview)["analysis"];
  EXPECT_EQ(analysis["summary"]["tracks_in_rekordbox"], 5);
  EXPECT_EQ(analysis["summary"]["tracks_not_in_rekordbox"], 3);
  EXPECT_EQ(analysis["summary"]["tags_to_add"], new_pairs);
  // Compared as an array, so order counts too.
  EXPECT_EQ(analysis["unknown_tags"], json::array({"%%", "T_chno", "Techn%", "Techno*"}));

  const ProcessResult sync = ws.run("sync", input);
  ASSERT_EQ(sync.exit_status, 0) << brief(sync);
  json sync_result = parsed(sync);
  json& stats = sync_result["stats"];
  EXPECT_EQ(stats["tracks_found"], 5);
  EXPECT_EQ(stats["tracks_not_found"], 3);
  EXPECT_EQ(stats["tags_added"], new_pairs);
  EXPECT_EQ(stats["tags_unknown"], 4);
  // These come in input order; sorted by bytes, the % path would precede the * path.
  EXPECT_EQ(sync_result["warnings"]["not_found_tracks"],
            json::array({"/Users/dj/Music/*.mp3", "/Users/dj/Music/%", "/Users/dj/Music/_.mp"}));

  EXPECT_EQ(ws.associations(), expected_pairs);
  EXPECT_EQ(ws.my_tag_rows(), tags_before);
  const std::vector<Track> tracks_after = ws.tracks();
  // Must hold before the loop, which indexes both lists by the same position.
  ASSERT_EQ(tracks_after.size(), tracks_before.size());
  for (std::size_t i = 0; i < tracks_after.size(); ++i) {
    EXPECT_EQ(tracks_after[i].id, tracks_before[i].id);
    EXPECT_EQ(tracks_after[i].path, tracks_before[i].path);
  }
  EXPECT_EQ(test_support::oracle_query(ws.db(), schema_sql), schema_before);
  EXPECT_EQ(test_support::oracle_check(ws.db())["integrity"], "ok");
}

}  // namespace
