// Hostile input end to end: names and paths of 10 MB, created and matched
// whole, and a user name spelt by every byte of a path.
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
using test_support::expect_peak_within;
using test_support::ExpectedIds;
using test_support::json_text_form_fault;
using test_support::k_long_text;
using test_support::k_mib;
using test_support::Pair;
using test_support::parsed;
using test_support::ProcessResult;
using test_support::repeated;
using test_support::sql_repeated;
using test_support::Track;
using namespace std::chrono_literals;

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
  ByteSandbox ws;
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
      ws.db(), "SELECT ID, length(CAST(Name AS BLOB)) AS bytes, Name = " + sql_repeated(name_unit, name_units) +
                 " AS same, ParentID, Seq, Attribute FROM djmdMyTag WHERE length(Name) > 1000");
  ASSERT_EQ(stored.size(), 1u) << stored;
  const std::string name_id = test_support::id_text(stored[0]["ID"]).value_or("");
  EXPECT_EQ(name_id, expected_id);
  EXPECT_EQ(stored[0]["bytes"], name_units * name_unit.size());
  EXPECT_EQ(stored[0]["same"], 1);
  EXPECT_EQ(test_support::id_text(stored[0]["ParentID"]), "1");
  EXPECT_EQ(stored[0]["Attribute"], 0);

  const std::vector<Track> tracks = ws.tracks();
  test_support::oracle_exec(ws.db(), "UPDATE djmdContent SET FolderPath = '" + prefix + "' || " +
                                       sql_repeated(dir_unit, dir_units) + " || 'x.mp3' WHERE ID = '" + tracks[1].id +
                                       "'");
  EXPECT_EQ(test_support::oracle_query(ws.db(),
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
  EXPECT_EQ(test_support::oracle_check(ws.db())["integrity"], "ok");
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

  const ByteSandbox ws;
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

}  // namespace
