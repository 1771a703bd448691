// The 'sync' command end to end: the real binary on encrypted libraries from
// the library builder, read back through the oracle.

#include "dblib/rekordbox/rekordbox6_database.h"
#include "json_text.h"

#include "support/library_fixtures.h"
#include "support/oracles.h"
#include "support/run_process.h"
#include "support/sandbox.h"
#include "support/sqlcipher4.h"
#include "support/stand_in_pgrep.h"
#include "support/sync_sandbox.h"
#include "support/temp_dir.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using json_text::Json;
using test_support::PgrepAnswer;
using test_support::ProcessResult;
using test_support::ScopedTempDir;
using test_support::lines_of;

using test_support::sync_sandbox::ends_with;
using test_support::sync_sandbox::entry;
using test_support::sync_sandbox::error_line;
using test_support::sync_sandbox::expect_counters_add_up;
using test_support::sync_sandbox::k_dry_run_mode;
using test_support::sync_sandbox::library;
using test_support::sync_sandbox::LibraryFacts;
using test_support::sync_sandbox::listing;
using test_support::sync_sandbox::opening_lines;
using test_support::sync_sandbox::Pair;
using test_support::sync_sandbox::result_of;
using test_support::sync_sandbox::running_error;
using test_support::sync_sandbox::starts_with;
using test_support::sync_sandbox::sync_input;
using test_support::sync_sandbox::SyncSandbox;
using test_support::sync_sandbox::Track;

// ---- input -------------------------------------------------------------------

// The input is judged before the running check and before the library is
// looked for: neither a running rekordbox nor a missing library changes the
// answer, and pgrep is never started.
TEST(SyncInput, BadInputIsReportedBeforeAnyDatabaseLook) {
  const auto reason = [](const std::string& bytes) { return json_text::read_json(bytes).failure().reason; };
  struct Case {
    const char* label;
    std::string input;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"empty", "", error_line("INVALID_JSON", "Failed to parse JSON input: " + reason(""))},
      {"not JSON", "tracks", error_line("INVALID_JSON", "Failed to parse JSON input: " + reason("tracks"))},
      {"not UTF-8", "{\"tracks\": [\"\xc3\x28\"]}",
       error_line("INPUT_ERROR", "Failed to read input: " + reason("{\"tracks\": [\"\xc3\x28\"]}"))},
      {"array", "[]", error_line("INVALID_INPUT", "Input must be a JSON object")},
      {"no tracks", R"({"dry_run": true})", error_line("INVALID_INPUT", "Input must contain 'tracks' array")},
      {"tracks null", R"({"tracks": null})", error_line("INVALID_INPUT", "Input must contain 'tracks' array")},
  };
  struct Situation {
    const char* label;
    PgrepAnswer pgrep;
    bool library_exists;
    int status_for_good_input;
    std::string err_for_good_input;
  };
  const std::vector<Situation> situations = {
      {"no library", PgrepAnswer::not_running, false, 3,
       error_line("DB_NOT_FOUND",
                  "Could not locate Rekordbox database. Expected at ~/Library/Pioneer/rekordbox/master.db")},
      {"rekordbox runs", PgrepAnswer::running, true, 1, running_error()},
  };
  for (const Situation& s : situations) {
    SyncSandbox ws(s.pgrep);
    if (!s.library_exists) fs::remove(ws.db());
    const auto before = listing(ws.library_folder());
    for (const Case& c : cases) {
      const ProcessResult result = ws.sync(c.input);
      EXPECT_EQ(result.exit_status, 6) << s.label << ", " << c.label;
      EXPECT_EQ(result.out, "") << s.label << ", " << c.label;
      EXPECT_EQ(result.err, c.err + "\n") << s.label << ", " << c.label;
    }
    EXPECT_EQ(test_support::stand_in_pgrep_arguments(ws.bin()), std::nullopt) << s.label;
    EXPECT_EQ(listing(ws.library_folder()), before) << s.label;

    // The situation itself stops good input.
    const ProcessResult good = ws.sync(std::string(R"({"tracks": []})"));
    EXPECT_EQ(good.exit_status, s.status_for_good_input) << s.label;
    EXPECT_EQ(good.out, "") << s.label;
    EXPECT_EQ(test_support::without_found_line(good.err), "Received 0 tracks from Quilm\n" + s.err_for_good_input + "\n")
        << s.label;
  }
}

// ---- the pass and its result ---------------------------------------------------

// One input with a case of everything the pass decides; the result is built
// here from what the library holds.
TEST(Sync, CountersWarningsErrorEntriesAndDuplicates) {
  const LibraryFacts& facts = library();
  const Track& a = facts.tracks[0];
  const Track& b = facts.tracks[1];
  const std::string a_has = facts.tag_names(a, true, 1)[0];
  const std::string a_new = facts.tag_names(a, false, 1)[0];
  const std::string b_new = facts.tag_names(b, false, 1)[0];
  std::string a_new_in_capitals = a_new;
  for (char& c : a_new_in_capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(a_new_in_capitals, a_new);
  ASSERT_FALSE(facts.is_tag_name(a_new_in_capitals));
  ASSERT_FALSE(facts.is_tag_name(facts.categories[0]));
  ASSERT_GT(facts.pathless, 0U);
  const std::string home_relative_prefix = "/Users/dj/";
  ASSERT_TRUE(starts_with(b.path, home_relative_prefix)) << b.path;
  const std::string missing = "/Users/dj/Music/Nowhere//missing.mp3";

  Json tracks = Json::array();
  // 0: found; one pair present, one new and named twice, three unknown names
  tracks.push_back(entry(a.path, {a_has, a_new, "No Such Tag", facts.categories[0], a_new_in_capitals, a_new}));
  // 1: no tags
  tracks.push_back(Json{{"file_path", b.path}});
  // 2: not found; its names count nowhere
  tracks.push_back(entry(missing, {"Unheard Of", a_new}));
  // 3: found through three leading slashes, nothing to add
  tracks.push_back(entry("//" + b.path, {}));
  // 4: no file_path
  tracks.push_back(Json{{"tags", Json::array({b_new})}});
  // 5: found through the home folder, with "." and repeated slashes
  tracks.push_back(entry("~//./" + b.path.substr(home_relative_prefix.size()), {b_new}));
  // 6: the same file again: the pair is already queued
  Json same_file = entry(b.path, {b_new});
  same_file["comment"] = "further keys are ignored";
  tracks.push_back(same_file);
  // 7: not an object
  tracks.push_back(42);
  // 8: the working folder, where rows without a path would land if they
  // were not left out
  tracks.push_back(entry("", {a_new}));

  SyncSandbox ws;
  ws.environment().set("HOME", "/Users/dj");
  const ProcessResult result = ws.sync(sync_input(tracks));
  Json answer = result_of(result);

  Json expected = Json::parse(R"({
    "success": true,
    "dry_run": false,
    "stats": {
      "tracks_processed": 9, "tracks_found": 4, "tracks_not_found": 2,
      "tags_added": 2, "tags_already_existed": 3, "tags_unknown": 3,
      "errors": [
        {"track_index": 1, "error": "Missing file_path or tags"},
        {"track_index": 4, "error": "Missing file_path or tags"},
        {"track_index": 7, "error": "Missing file_path or tags"}
      ]
    },
    "new_associations_count": 2,
    "warnings": {"unknown_tags": [], "not_found_tracks": []}
  })");
  expected["warnings"]["not_found_tracks"] = {missing, ""};
  // The order of unknown names is not defined.
  ASSERT_TRUE(answer.contains("warnings") && answer["warnings"].contains("unknown_tags")) << result.out;
  const auto unknown = answer["warnings"]["unknown_tags"].get<std::vector<std::string>>();
  EXPECT_EQ(std::set<std::string>(unknown.begin(), unknown.end()),
            (std::set<std::string>{"No Such Tag", facts.categories[0], a_new_in_capitals}));
  EXPECT_EQ(unknown.size(), 3U);
  answer["warnings"]["unknown_tags"] = Json::array();
  EXPECT_EQ(answer, expected);
  expect_counters_add_up(answer);
  // Members in their order, and the text form of the channel.
  EXPECT_TRUE(starts_with(result.out, "{\n  \"success\": true,\n  \"dry_run\": false,\n  \"stats\": {\n"))
      << result.out;

  // Each new pair is stored once.
  const nlohmann::json stored = test_support::oracle_query(
      ws.db(), "SELECT ContentID, MyTagID FROM djmdSongMyTag ORDER BY rowid");
  std::multiset<Pair> pairs;
  for (const auto& row : stored) pairs.emplace(*test_support::id_text(row["ContentID"]),
                                               *test_support::id_text(row["MyTagID"]));
  std::multiset<Pair> wanted(facts.associations.begin(), facts.associations.end());
  wanted.emplace(a.id, facts.tag_id(a_new));
  wanted.emplace(b.id, facts.tag_id(b_new));
  EXPECT_EQ(pairs, wanted);
}

TEST(Sync, NotFoundTracksAreListedUpToTenThenSampled) {
  const auto missing = [](std::size_t count) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < count; ++i) {
      paths.push_back("/Users/dj/Gone//Caf\xc3\xa9 " + std::to_string(i) + ".mp3");
    }
    return paths;
  };
  struct Case {
    std::size_t not_found;
    std::optional<Json> warnings;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt},
      {1, Json{{"not_found_tracks", missing(1)}}},
      {10, Json{{"not_found_tracks", missing(10)}}},
      {11, Json{{"not_found_tracks_sample", missing(10)}, {"not_found_tracks_total", 11}}},
      {25, Json{{"not_found_tracks_sample", missing(10)}, {"not_found_tracks_total", 25}}},
  };
  const LibraryFacts& facts = library();
  const SyncSandbox ws;
  for (const Case& c : cases) {
    Json tracks = Json::array({entry(facts.tracks[2].path, {})});
    for (const std::string& path : missing(c.not_found)) tracks.push_back(entry(path, {"No Such Tag"}));
    Json answer = result_of(ws.sync(sync_input(tracks, true)));
    EXPECT_EQ(answer["stats"]["tracks_not_found"], c.not_found);
    EXPECT_EQ(answer["stats"]["tags_unknown"], 0);
    expect_counters_add_up(answer);
    if (c.warnings) {
      EXPECT_EQ(answer["warnings"], *c.warnings) << c.not_found;
    } else {
      EXPECT_FALSE(answer.contains("warnings")) << answer.dump();
    }
  }
}

TEST(Sync, ProgressLinesEveryHundredEntries) {
  struct Case {
    std::size_t entries;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {99, {}},
      {100, {}},
      {101, {"  Processed 100/101 tracks..."}},
      {250, {"  Processed 100/250 tracks...", "  Processed 200/250 tracks..."}},
  };
  const SyncSandbox ws;
  for (const Case& c : cases) {
    Json tracks = Json::array();
    for (std::size_t i = 0; i < c.entries; ++i) {
      tracks.push_back(i % 7 == 3 ? Json::object() : entry("/nowhere/" + std::to_string(i), {}));
    }
    const ProcessResult result = ws.sync(sync_input(tracks, true));
    EXPECT_EQ(result_of(result)["stats"]["tracks_processed"], c.entries);
    std::vector<std::string> progress;
    for (const std::string& line : lines_of(result.err)) {
      if (starts_with(line, "  Processed")) progress.push_back(line);
    }
    EXPECT_EQ(progress, c.lines) << c.entries;
  }
}

// ---- dry runs -------------------------------------------------------------------

// The value of "dry_run" decides by its truth value and comes back as sent.
// A dry run writes nothing at all: no backup, no -wal or -shm, the library
// byte for byte as it was. Both kinds of run decide alike.
TEST(Sync, DryRunValues) {
  const LibraryFacts& facts = library();
  const Track& a = facts.tracks[3];
  std::vector<std::string> names = facts.tag_names(a, false, 2);
  names.push_back(facts.tag_names(a, true, 1)[0]);
  const Json tracks = Json::array({entry(a.path, names)});
  struct Case {
    std::optional<Json> value;  // nullopt: no "dry_run" member
    bool dry;
  };
  const std::vector<Case> cases = {
      {true, true},         {1, true},      {"yes", true},     {"false", true},
      {std::nullopt, false}, {false, false}, {nullptr, false}, {0, false}, {"", false},
  };
  std::optional<Json> first_stats;
  for (const Case& c : cases) {
    const std::string label = c.value ? c.value->dump() : "absent";
    const SyncSandbox ws;
    const auto before = listing(ws.library_folder());
    const ProcessResult result = ws.sync(c.value ? sync_input(tracks, *c.value) : sync_input(tracks));
    Json answer = result_of(result);
    const Json sent = c.value.value_or(Json(false));
    EXPECT_EQ(answer["dry_run"], sent) << label;
    EXPECT_NE(result.out.find("\n  \"dry_run\": " + json_text::dump_compact(sent) + ",\n"), std::string::npos)
        << label << result.out;
    EXPECT_EQ(answer["new_associations_count"], 2) << label;
    expect_counters_add_up(answer);
    if (!first_stats) first_stats = answer["stats"];
    EXPECT_EQ(answer["stats"], *first_stats) << label;

    const std::vector<std::string> lines = lines_of(result.err);
    ASSERT_FALSE(lines.empty()) << label;
    if (c.dry) {
      EXPECT_EQ(lines.front(), k_dry_run_mode) << label;
      EXPECT_EQ(lines.back(), "\xf0\x9f\x94\x8d DRY RUN: Would add 2 tag associations") << label;
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "Creating database backup..."), 0) << label;
      // The gate makes the backup folder for every open; nothing else may
      // appear, and it stays empty.
      auto after = listing(ws.library_folder());
      EXPECT_EQ(after.erase("backups"), 1U) << label;
      EXPECT_EQ(after, before) << label;
      EXPECT_EQ(ws.backup_files(), std::vector<std::string>()) << label;
    } else {
      EXPECT_EQ(lines.front(), "Received 1 tracks from Quilm") << label;
      EXPECT_EQ(lines.back(), "\xe2\x9c\x93 Database integrity verified") << label;
      EXPECT_EQ(ws.backup_files().size(), 2U) << label;  // the backup and its sidecar
    }
  }
}

// An integer outside the 64-bit ranges is no double: it comes back digit for
// digit, and as a flag it is true.
TEST(Sync, AnIntegerBeyondSixtyFourBitsComesBackExactly) {
  const LibraryFacts& facts = library();
  const Json tracks = Json::array({entry(facts.tracks[3].path, facts.tag_names(facts.tracks[3], false, 1))});
  for (const std::string digits : {"12345678901234567890123", "-18446744073709551616"}) {
    const SyncSandbox ws;
    const std::string input = R"({"tracks": )" + tracks.dump() + R"(, "dry_run": )" + digits + "}";
    const ProcessResult result = ws.sync(input);
    EXPECT_EQ(result.exit_status, 0) << testing::PrintToString(result);
    EXPECT_NE(result.out.find("\n  \"dry_run\": " + digits + ",\n"), std::string::npos) << result.out;
    EXPECT_EQ(lines_of(result.err).front(), k_dry_run_mode) << digits;
    EXPECT_EQ(ws.backup_files(), std::vector<std::string>()) << digits;
  }
}

TEST(Sync, AnEmptyTrackList) {
  for (const bool dry : {false, true}) {
    const SyncSandbox ws;
    const ProcessResult result = ws.sync(sync_input(Json::array(), dry));
    Json answer = result_of(result);
    Json expected = Json::parse(R"({"success": true, "dry_run": false, "stats": {"tracks_processed": 0,
      "tracks_found": 0, "tracks_not_found": 0, "tags_added": 0, "tags_already_existed": 0, "tags_unknown": 0,
      "errors": []}, "new_associations_count": 0})");
    expected["dry_run"] = dry;
    EXPECT_EQ(answer, expected) << dry;
    EXPECT_NE(result.out.find("\n    \"errors\": []\n"), std::string::npos) << result.out;

    const std::vector<std::string> names = ws.backup_files();
    std::vector<std::string> lines;
    if (dry) lines.push_back(k_dry_run_mode);
    const auto opening = opening_lines(0, dry ? std::nullopt : std::optional<std::string>(names.at(0)));
    lines.insert(lines.end(), opening.begin(), opening.end());
    lines.push_back("Found 0 new tag associations to create");
    if (dry) lines.push_back("\xf0\x9f\x94\x8d DRY RUN: Would add 0 tag associations");
    EXPECT_EQ(lines_of(result.err), lines) << dry;
    EXPECT_EQ(names.size(), dry ? 0U : 2U) << dry;
  }
}

// ---- writing ------------------------------------------------------------------

// The rows carry rekordbox's bookkeeping, and the backup taken before holds
// the library as it was.
TEST(Sync, RealSyncStoresRowsWithBookkeepingAndKeepsTheBackup) {
  const LibraryFacts& facts = library();
  const Track& a = facts.tracks[5];
  const Track& b = facts.tracks[6];
  const std::vector<std::string> a_new = facts.tag_names(a, false, 2);
  const std::string b_new = facts.tag_names(b, false, 1)[0];
  const SyncSandbox ws;
  const nlohmann::json before = test_support::writable_tables_dump(ws.db());
  const std::int64_t count_before = test_support::local_update_count(ws.db()).value();

  const ProcessResult result = ws.sync(sync_input(Json::array({entry(a.path, a_new), entry(b.path, {b_new})})));
  Json answer = result_of(result);
  EXPECT_EQ(answer["stats"]["tags_added"], 3);

  const fs::path backup = ws.only_backup();
  std::vector<std::string> lines = opening_lines(2, backup.filename().string());
  lines.insert(lines.end(), {"Found 3 new tag associations to create", "Inserting new tag associations...",
                             "Committing changes...", "\xe2\x9c\x93 Changes committed successfully",
                             "Verifying database integrity...", "\xe2\x9c\x93 Database integrity verified"});
  EXPECT_EQ(lines_of(result.err), lines);

  const nlohmann::json after = test_support::writable_tables_dump(ws.db());
  EXPECT_EQ(after["my_tag"], before["my_tag"]);
  EXPECT_EQ(after["content_count"], before["content_count"]);
  const std::size_t old_rows = before["song_my_tag"].size();
  ASSERT_EQ(after["song_my_tag"].size(), old_rows + 3);
  for (std::size_t i = 0; i < old_rows; ++i) EXPECT_EQ(after["song_my_tag"][i], before["song_my_tag"][i]);

  const nlohmann::json rows = test_support::oracle_query(
      ws.db(), "SELECT * FROM djmdSongMyTag ORDER BY rowid LIMIT -1 OFFSET " + std::to_string(old_rows));
  ASSERT_EQ(rows.size(), 3U);
  std::set<Pair> pairs;
  std::set<std::string> ids;
  std::set<std::int64_t> usns;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dump());
    pairs.emplace(*test_support::id_text(row["ContentID"]), *test_support::id_text(row["MyTagID"]));
    const std::string id = row["ID"].get<std::string>();
    const std::string uuid = row["UUID"].get<std::string>();
    EXPECT_TRUE(test_support::is_uuid_v4(id));
    EXPECT_TRUE(test_support::is_uuid_v4(uuid));
    ids.insert(id);
    ids.insert(uuid);
    usns.insert(row["rb_local_usn"].get<std::int64_t>());
    EXPECT_EQ(row["rb_local_deleted"], 0);
    EXPECT_TRUE(row["TrackNo"].is_null());
    EXPECT_TRUE(test_support::is_timestamp(row["created_at"].get<std::string>()));
  }
  EXPECT_EQ(pairs, (std::set<Pair>{{a.id, facts.tag_id(a_new[0])}, {a.id, facts.tag_id(a_new[1])},
                                   {b.id, facts.tag_id(b_new)}}));
  EXPECT_EQ(ids.size(), 6U);  // every ID and UUID its own
  EXPECT_EQ(usns, (std::set<std::int64_t>{count_before + 1, count_before + 2, count_before + 3}));
  EXPECT_EQ(test_support::local_update_count(ws.db()), count_before + 3);
  EXPECT_EQ(test_support::oracle_check(ws.db())["integrity"], "ok");

  EXPECT_EQ(test_support::writable_tables_dump(backup), before);
}

// Every missing pair of the library at once: progress every 100 staged rows,
// one commit, and a usn of its own for each row.
TEST(Sync, ManyRowsGoInOneCommit) {
  const LibraryFacts& facts = library();
  Json tracks = Json::array();
  std::size_t missing = 0;
  for (const Track& track : facts.tracks) {
    std::vector<std::string> names;
    for (const auto& [name, id] : facts.tags) {
      if (facts.associations.count({track.id, id}) == 0) names.push_back(name);
    }
    missing += names.size();
    tracks.push_back(entry(track.path, names));
  }
  ASSERT_GT(missing, 300U);
  const SyncSandbox ws;
  const std::int64_t count_before = test_support::local_update_count(ws.db()).value();

  const ProcessResult result = ws.sync(sync_input(tracks));
  Json answer = result_of(result);
  EXPECT_EQ(answer["new_associations_count"], missing);
  EXPECT_EQ(answer["stats"]["tags_already_existed"], 0);
  expect_counters_add_up(answer);
  std::vector<std::string> inserted;
  for (const std::string& line : lines_of(result.err)) {
    if (starts_with(line, "  Inserted")) inserted.push_back(line);
  }
  const std::string m = std::to_string(missing);
  EXPECT_EQ(inserted, (std::vector<std::string>{"  Inserted 100/" + m + " associations...",
                                                "  Inserted 200/" + m + " associations...",
                                                "  Inserted 300/" + m + " associations..."}));

  const nlohmann::json usns = test_support::oracle_query(
      ws.db(), "SELECT count(*) AS rows, count(DISTINCT rb_local_usn) AS distinct_usns, min(rb_local_usn) AS low, "
             "max(rb_local_usn) AS high FROM djmdSongMyTag WHERE rb_local_usn > " + std::to_string(count_before));
  const auto m_rows = static_cast<std::int64_t>(missing);
  EXPECT_EQ(usns, nlohmann::json::parse("[{\"rows\": " + m + ", \"distinct_usns\": " + m + ", \"low\": " +
                                        std::to_string(count_before + 1) + ", \"high\": " +
                                        std::to_string(count_before + m_rows) + "}]"));
  EXPECT_EQ(test_support::local_update_count(ws.db()), count_before + m_rows);
  // The new rows' IDs ascend with the text of their ContentID, so that a
  // large commit fills the indexes front to back.
  std::vector<std::string> content_ids;
  for (const auto& row : test_support::oracle_query(ws.db(), "SELECT ContentID FROM djmdSongMyTag WHERE rb_local_usn > " +
                                                                 std::to_string(count_before) + " ORDER BY ID")) {
    content_ids.push_back(row["ContentID"].get<std::string>());
  }
  EXPECT_EQ(content_ids.size(), missing);
  EXPECT_TRUE(std::is_sorted(content_ids.begin(), content_ids.end()));
  EXPECT_GT(std::set<std::string>(content_ids.begin(), content_ids.end()).size(), 10U);
}

// rekordbox (SQLCipher 4 itself) left its last commits in the WAL, never
// checkpointed: a new track and an association. The preview and the sync
// both see them: the new track is matched, the association counts as
// present and is not added again; the backup holds them, and SQLCipher 4
// reads everything back from a sound library.
TEST(Sync, CommitsThatSqlcipher4LeftInTheWalAreSeenAndKept) {
  const LibraryFacts& facts = library();
  const Track& a = facts.tracks[12];
  const std::vector<std::string> lacking = facts.tag_names(a, false, 2);
  const SyncSandbox ws;
  const std::string t = "'2024-05-01 10:00:00.000 +00:00'";
  const std::string new_path = "/Users/dj/Music/Left in the WAL.mp3";
  test_support::sqlcipher4_exec(
      ws.db(),
      "INSERT INTO djmdContent (ID, FolderPath, Title, rb_local_deleted, created_at, updated_at) VALUES "
      "('900000002', '" + new_path + "', 'New', 0, " + t + ", " + t + ");"
      "INSERT INTO djmdSongMyTag (ID, MyTagID, ContentID, rb_local_deleted, created_at, updated_at) VALUES "
      "('left-in-the-wal', '" + facts.tag_id(lacking[0]) + "', '" + a.id + "', 0, " + t + ", " + t + ");",
      /*leave_wal=*/true);
  ASSERT_GT(fs::file_size(test_support::wal_of(ws.db())), 0U);
  const nlohmann::json before = test_support::writable_tables_dump(ws.db());
  ASSERT_EQ(before["song_my_tag"].size(), facts.associations.size() + 1);
  const Json tracks = Json::array({entry(new_path, {lacking[0]}), entry(a.path, lacking)});

  test_support::Invocation preview;
  preview.arguments = {"verify"};
  preview.input = sync_input(tracks).dump();
  preview.environment = ws.environment();
  const ProcessResult previewed = test_support::run_process(preview);
  const Json summary = result_of(previewed)["analysis"]["summary"];
  EXPECT_EQ(summary["tracks_in_rekordbox"], 2) << previewed.out;
  EXPECT_EQ(summary["tags_to_add"], 2) << previewed.out;
  EXPECT_EQ(summary["tags_already_present"], 1) << previewed.out;

  const Json answer = result_of(ws.sync(sync_input(tracks, false)));
  EXPECT_EQ(answer["stats"]["tracks_found"], 2);
  EXPECT_EQ(answer["stats"]["tags_added"], 2);
  EXPECT_EQ(answer["stats"]["tags_already_existed"], 1);
  const nlohmann::json after = test_support::writable_tables_dump(ws.db());
  ASSERT_EQ(after["song_my_tag"].size(), before["song_my_tag"].size() + 2);
  for (std::size_t i = 0; i < before["song_my_tag"].size(); ++i) {
    EXPECT_EQ(after["song_my_tag"][i], before["song_my_tag"][i]);
  }
  EXPECT_EQ(after["content_count"], before["content_count"]);
  EXPECT_EQ(test_support::writable_tables_dump(ws.only_backup()), before);
}

// Two tracks whose paths normalise alike: the later one in the library
// receives the association.
TEST(Sync, OfTwoTracksWithOnePathTheLaterOneIsMatched) {
  const LibraryFacts& facts = library();
  const Track& a = facts.tracks[10];
  const std::string tag = facts.tag_names(a, false, 1)[0];
  const SyncSandbox ws;
  const std::string t = "'2024-05-01 10:00:00.000 +00:00'";
  std::string same_file = "//" + a.path;
  same_file.insert(same_file.rfind('/'), "/.");
  std::string quoted;
  for (const char c : same_file) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  test_support::oracle_exec(ws.db(), "INSERT INTO djmdContent (ID, FolderPath, Title, rb_local_deleted, created_at, "
                                   "updated_at) VALUES ('900000001', '" + quoted + "', 'Copy', 0, " + t + ", " + t +
                                       ");");

  const ProcessResult result = ws.sync(sync_input(Json::array({entry(a.path, {tag})})));
  EXPECT_EQ(result_of(result)["stats"]["tags_added"], 1);
  EXPECT_NE(result.err.find("\n  Loaded " + std::to_string(facts.tracks.size()) + " tracks\n"), std::string::npos)
      << result.err;
  EXPECT_EQ(test_support::oracle_query(ws.db(), "SELECT ContentID FROM djmdSongMyTag WHERE MyTagID = '" +
                                                  facts.tag_id(tag) + "' AND ContentID IN ('" + a.id +
                                                  "', '900000001')"),
            nlohmann::json::parse(R"([{"ContentID": "900000001"}])"));
}

// A second run of the same input finds everything present: it still takes
// its backup (the library changed since the first run's), but stages
// nothing and commits nothing.
TEST(Sync, ARepeatedRunAddsNothingAndMakesNoCommit) {
  const LibraryFacts& facts = library();
  const Track& a = facts.tracks[7];
  const Json input = sync_input(
      Json::array({entry(a.path, facts.tag_names(a, false, 2)), entry(a.path, facts.tag_names(a, true, 1))}));
  const SyncSandbox ws;
  Json first = result_of(ws.sync(input));
  ASSERT_EQ(first["stats"]["tags_added"], 2);
  const nlohmann::json dump = test_support::writable_tables_dump(ws.db());
  const std::optional<std::int64_t> count = test_support::local_update_count(ws.db());

  const std::vector<std::string> first_backups = ws.backup_files();
  const ProcessResult second = ws.sync(input);
  Json answer = result_of(second);
  EXPECT_EQ(answer["stats"]["tags_added"], 0);
  EXPECT_EQ(answer["stats"]["tags_already_existed"], 3);
  EXPECT_EQ(answer["new_associations_count"], 0);
  EXPECT_FALSE(answer.contains("warnings"));

  // Its own backup, taken although nothing is written.
  std::vector<std::string> new_backups;
  for (const std::string& name : ws.backup_files()) {
    if (std::count(first_backups.begin(), first_backups.end(), name) == 0 && !ends_with(name, ".json")) {
      new_backups.push_back(name);
    }
  }
  ASSERT_EQ(new_backups.size(), 1U);
  std::vector<std::string> lines = opening_lines(2, new_backups[0], 2);
  lines.push_back("Found 0 new tag associations to create");
  EXPECT_EQ(lines_of(second.err), lines);
  EXPECT_EQ(test_support::writable_tables_dump(ws.db()), dump);
  EXPECT_EQ(test_support::local_update_count(ws.db()), count);

  // The runs after it find the library as that backup holds it: they name
  // that backup and leave the backup folder as it was.
  const auto folder = listing(ws.backups());
  for (int run = 3; run <= 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const ProcessResult again = ws.sync(input);
    EXPECT_EQ(result_of(again), answer);
    std::vector<std::string> up_to_date = opening_lines(2, new_backups[0], 2, /*up_to_date=*/true);
    up_to_date.push_back("Found 0 new tag associations to create");
    EXPECT_EQ(lines_of(again.err), up_to_date);
    EXPECT_EQ(listing(ws.backups()), folder);
  }
  EXPECT_EQ(test_support::writable_tables_dump(ws.db()), dump);
}

// ---- failures -------------------------------------------------------------------

TEST(Sync, RekordboxRunningStopsEvenADryRun) {
  const LibraryFacts& facts = library();
  for (const bool dry : {true, false}) {
    const SyncSandbox ws(PgrepAnswer::running);
    const auto before = listing(ws.library_folder());
    const ProcessResult result = ws.sync(sync_input(Json::array({entry(facts.tracks[0].path, {"x"})}), dry));
    EXPECT_EQ(result.exit_status, 1) << dry;
    EXPECT_EQ(result.out, "") << dry;
    EXPECT_EQ(test_support::without_found_line(result.err),
              (dry ? k_dry_run_mode + "\n" : std::string()) + "Received 1 tracks from Quilm\n" + running_error() + "\n")
        << dry;
    EXPECT_EQ(listing(ws.library_folder()), before) << dry;
  }
}

TEST(Sync, ACorruptLibraryIsRefusedWithoutABackup) {
  const SyncSandbox ws;
  fs::resize_file(ws.db(), fs::file_size(ws.db()) / 2);
  const std::optional<std::string> bytes = test_support::file_bytes(ws.db());
  const ProcessResult result = ws.sync(sync_input(Json::array({entry(library().tracks[0].path, {})})));
  EXPECT_EQ(result.exit_status, 10);
  EXPECT_EQ(result.out, "");
  const std::vector<std::string> lines = lines_of(result.err);
  ASSERT_EQ(lines.size(), 2U) << result.err;
  EXPECT_EQ(lines[0], "Received 1 tracks from Quilm");
  EXPECT_TRUE(starts_with(lines[1], R"({"error": "DATABASE_CORRUPTED", "message": "Rekordbox database is corrupted: )"))
      << lines[1];
  EXPECT_TRUE(fs::is_directory(ws.library_folder() / "backups"));
  EXPECT_EQ(ws.backup_files(), std::vector<std::string>());
  EXPECT_EQ(test_support::file_bytes(ws.db()), bytes);
}

// The library itself refuses the rows; the staged work is rolled back and
// none of it is stored.
TEST(Sync, AFailingInsertIsRolledBack) {
  const LibraryFacts& facts = library();
  const Track& a = facts.tracks[8];
  const SyncSandbox ws;
  test_support::oracle_exec(ws.db(),
                            "CREATE TRIGGER refuse BEFORE INSERT ON djmdSongMyTag "
                            "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const nlohmann::json before = test_support::writable_tables_dump(ws.db());

  const ProcessResult result = ws.sync(sync_input(Json::array({entry(a.path, facts.tag_names(a, false, 2))})));
  EXPECT_EQ(result.exit_status, 9);
  EXPECT_EQ(result.out, "");
  std::vector<std::string> lines = lines_of(result.err);
  ASSERT_FALSE(lines.empty());
  const std::string error = lines.back();
  lines.pop_back();
  std::vector<std::string> expected = opening_lines(1, ws.only_backup().filename().string());
  expected.insert(expected.end(), {"Found 2 new tag associations to create", "Inserting new tag associations...",
                                   "Committing changes...", "\xe2\x9d\x8c Error during insert, rolling back...",
                                   "\xe2\x9c\x93 Rollback successful"});
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(starts_with(error, R"({"error": "INSERT_ERROR", "message": "Failed to insert tag associations: )"))
      << error;
  EXPECT_NE(error.find("refused"), std::string::npos) << error;
  EXPECT_EQ(test_support::writable_tables_dump(ws.db()), before);
}

// A usable entry whose path is not text stops the pass; by then the backup
// of a real run is taken, and nothing is written.
TEST(Sync, AFilePathThatIsNotTextIsASyncError) {
  const LibraryFacts& facts = library();
  const Track& a = facts.tracks[9];
  for (const Json& path : {Json(nullptr), Json(42)}) {
    const SyncSandbox ws;
    const nlohmann::json before = test_support::writable_tables_dump(ws.db());
    Json bad = Json::object();
    bad["file_path"] = path;
    bad["tags"] = Json::array();
    const ProcessResult result =
        ws.sync(sync_input(Json::array({entry(a.path, facts.tag_names(a, false, 1)), bad})));
    EXPECT_EQ(result.exit_status, 8) << path;
    EXPECT_EQ(result.out, "") << path;
    const std::vector<std::string> lines = lines_of(result.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(starts_with(lines.back(), R"({"error": "SYNC_ERROR", "message": "Failed to sync tags: )"))
        << lines.back();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Committing changes..."), 0) << path;
    EXPECT_EQ(ws.backup_files().size(), 2U) << path;
    EXPECT_EQ(test_support::writable_tables_dump(ws.db()), before) << path;
  }
}

// The tracks and associations are read in parts at once; the answers must be
// those of one plain read, down to which of two rows with one path wins (the
// later one, here in the last part) and which of two rows with one name in
// two Unicode forms, in the first part and the last, each spelling matches.
TEST(Sync, ReadingTheLibraryInPartsChangesNoAnswer) {
  const ScopedTempDir dir;
  const fs::path template_db = dir / "template" / "master.db";
  fs::create_directories(template_db.parent_path());
  test_support::make_library(template_db, {"--tracks", "5000", "--seed", "21", "--associations-per-track", "2",
                                           "--missing-path-every", "9", "--deleted-every", "11"});
  test_support::oracle_exec(template_db,
                            "UPDATE djmdContent SET FolderPath = (SELECT FolderPath FROM djmdContent WHERE rowid = 3) "
                            "WHERE rowid = 4990;"
                            "UPDATE djmdContent SET FolderPath = '/Users/dj/Music/\xc3\x85se/x.mp3' WHERE rowid = 6;"
                            "UPDATE djmdContent SET FolderPath = '/Users/dj/Music/A\xcc\x8ase/x.mp3' WHERE rowid = 4993;");
  Json tracks = Json::array();
  std::vector<std::string> names;
  {
    const fs::path probe = test_support::copy_library(template_db, dir.make_dir("probe"));
    dblib::Rekordbox6Database db(probe.string(), {.read_only = true, .tidy_wal_files = true});
    for (const auto& row : db.get_my_tag()) {
      if (row.Attribute == 0 && row.Name) names.push_back(*row.Name);
    }
    const std::vector<dblib::ContentRow> content = db.get_content();
    std::size_t k = 0;
    for (const auto& row : content) {
      if (row.FolderPath.empty() || k++ % 2 != 0) continue;
      tracks.push_back(entry(row.FolderPath, {names[k % names.size()], names[(k * 7) % names.size()], "No Such Tag"}));
    }
    tracks.push_back(entry(content.at(2).FolderPath, {names[1], names[2]}));
    tracks.push_back(entry("/nowhere/at/all.mp3", {names[0]}));
    // Composed, decomposed and with the ANGSTROM SIGN.
    for (const char* name : {"\xc3\x85se", "A\xcc\x8ase", "\xe2\x84\xabse"}) {
      tracks.push_back(entry(std::string("/Users/dj/Music/") + name + "/x.mp3", {names[3], names[4]}));
    }
  }
  ASSERT_GT(tracks.size(), 2000U);

  // Stage timings, backup names and the progress ticks of the JSON mode
  // differ from run to run; the rest may not.
  const auto comparable = [](const std::string& err) {
    std::string kept;
    for (const std::string& line : lines_of(err)) {
      if (starts_with(line, "\xe2\x9c\x93 Backup created: ") ||
          starts_with(line, R"({"type": "message", "text": "\u2713 Backup created: )") ||
          starts_with(line, R"({"type": "progress", )")) {
        continue;
      }
      // The pages after the commit depend on how its random IDs split the
      // B-trees.
      const std::string final_check = R"({"type": "stage", "stage": "final_check", )";
      kept += (starts_with(line, final_check) ? final_check : line) + "\n";
    }
    return kept;
  };
  // Each way of running: the tracks read in one part or in four, and the
  // plain path, whose sync takes its backup before it opens the library,
  // where the others take it beside their reads. Each way syncs twice, on
  // copies of one library: with the text progress and with the JSON one.
  struct Way {
    const char* label;
    const char* parts;
    bool plain;
  };
  std::map<std::string, std::vector<std::string>> answers;  // way → out, err, rows after
  std::vector<fs::path> backups;
  for (const Way& way : {Way{"1", "1", false}, Way{"4", "4", false}, Way{"plain", "4", true}}) {
    const char* parts = way.parts;
    ScopedTempDir run_dir;
    const fs::path bin = run_dir.make_dir("bin");
    test_support::write_stand_in_pgrep(bin, PgrepAnswer::not_running);
    const fs::path db = test_support::copy_library(template_db, run_dir.make_dir("library"));
    const fs::path json_db = test_support::copy_library(template_db, run_dir.make_dir("library-json"));
    test_support::Environment environment = test_support::Environment::clean();
    environment.set("HOME", run_dir.make_dir("home").string())
        .set("REKORDBOX_DB_PATH", db.string())
        .set("REKORDBOX_CLI_SCAN_PARTS", parts)
        .prepend_path(bin);
    if (way.plain) environment.set("REKORDBOX_CLI_SHORTCUTS", "off");
    test_support::Environment json_environment = environment;
    json_environment.set("REKORDBOX_DB_PATH", json_db.string()).set("REKORDBOX_CLI_PROGRESS", "json");
    std::vector<std::string>& answer = answers[way.label];
    struct Run {
      const char* command;
      Json input;
      const test_support::Environment& environment;
    };
    for (const Run& run : {Run{"verify", sync_input(tracks), environment},
                           Run{"sync", sync_input(tracks, true), environment},
                           Run{"sync", sync_input(tracks, false), environment},
                           Run{"sync", sync_input(tracks, false), json_environment}}) {
      test_support::Invocation invocation;
      invocation.arguments = {run.command};
      invocation.input = run.input.dump();
      invocation.environment = run.environment;
      const ProcessResult result = test_support::run_process(invocation);
      EXPECT_EQ(result.exit_status, 0) << run.command << " " << way.label << ": " << result.err;
      answer.push_back(result.out);
      answer.push_back(comparable(result.err));
    }
    for (const fs::path& library : {db, json_db}) {
      const nlohmann::json rows = test_support::oracle_query(
          library,
          "SELECT ContentID, MyTagID, rb_local_deleted FROM djmdSongMyTag ORDER BY ContentID, MyTagID, rb_local_deleted");
      answer.push_back(rows.dump());
      // The one backup, which the sync took.
      std::vector<std::string> taken;
      for (const auto& file : fs::directory_iterator(library.parent_path() / "backups")) {
        if (!ends_with(file.path().string(), ".json")) taken.push_back(file.path().string());
      }
      ASSERT_EQ(taken.size(), 1U) << way.label;
      const fs::path kept = dir / (std::string(way.label) + "-" + library.parent_path().filename().string() + ".db");
      fs::copy_file(taken[0], kept);
      backups.push_back(kept);
    }
  }
  // Every backup holds the library as it was before the sync, read by
  // SQLCipher 4.5.5's own shell.
  const std::vector<test_support::LibrarySurvey> surveys = test_support::survey_libraries(backups);
  ASSERT_EQ(surveys.size(), backups.size());
  const nlohmann::json before = test_support::writable_tables_dump(template_db);
  for (std::size_t i = 0; i < surveys.size(); ++i) {
    EXPECT_EQ(surveys[i].error, "") << backups[i];
    EXPECT_EQ(surveys[i].integrity, "ok") << backups[i];
    EXPECT_EQ(surveys[i].dump, before) << backups[i];
  }
  EXPECT_EQ(answers["1"], answers["4"]);
  EXPECT_EQ(answers["plain"], answers["4"]);
  // The sync did add rows, for the later of the two rows with one path too.
  const Json result = Json::parse(answers["4"][4]);
  EXPECT_GT(result["new_associations_count"].get<std::int64_t>(), 1000);
}

}  // namespace
