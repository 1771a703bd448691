// The sync preview end to end: the real binary on builder libraries, with
// rows added in-process where a case needs a particular shape.

#include "dblib/rekordbox/bookkeeping.h"
#include "testlib/library_schema.h"
#include "dblib/rekordbox/rekordbox6_database.h"
#include "json_text.h"

#include "support/background_process.h"
#include "support/library_fixtures.h"
#include "support/library_rows.h"
#include "support/oracles.h"
#include "support/run_process.h"
#include "support/sandbox.h"
#include "support/stand_in_pgrep.h"
#include "support/temp_dir.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using json_text::Json;
using test_support::PgrepAnswer;
using test_support::ProcessResult;
using test_support::ScopedTempDir;
using test_support::lines_of;

// Compared as a whole line by summary_block and inside the exact standard error text below, so its
// length has to match the binary's output character for character.
constexpr const char* k_rule = "============================================================";

// ---- libraries -----------------------------------------------------------------

using test_support::ExtraRows;
using test_support::LibraryView;
using test_support::add_rows;
using test_support::association;
using test_support::association_rows;
using test_support::tag_row;
using test_support::view_of;

// ---- inputs and outputs ----------------------------------------------------------

Json entry(const std::string& path, const std::vector<std::string>& tags) {
  Json e = Json::object();
  e["file_path"] = path;
  e["tags"] = tags;
  return e;
}

// An empty list still gives a "tracks" member holding an empty array, which the binary accepts.
// Leaving the member out is an input failure instead.
Json input_of(const std::vector<Json>& entries) {
  Json input = Json::object();
  input["tracks"] = entries;
  return input;
}

// The lines of the summary block from its first rule on.
std::vector<std::string> summary_block(const std::string& err) {
  // The returned block starts at the empty line before the first rule, so index 0 is empty, 1 and
  // 3 are rules, 2 is the title, and 4 to 6 are the three count lines. Anything optional starts at
  // index 7, which the table test below relies on.
  const std::vector<std::string> lines = lines_of(err);
  // Writing the bound as i + 1 < size keeps the look at the next line in range and avoids the
  // unsigned wrap that size() - 1 would have on empty output.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].empty() && lines[i + 1] == k_rule) return {lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end()};
  }
  return {};
}

// Returns -1 when the line is absent, a value no real count can have, so a comparison with an
// expected count fails visibly. The pattern needs a newline on both sides, so only a complete line
// matches.
std::int64_t loaded_associations(const std::string& err) {
  static const std::regex pattern("\n    Loaded ([0-9]+) existing tag associations\n");
  std::smatch match;
  if (!std::regex_search(err, match, pattern)) return -1;
  return std::stoll(match[1].str());
}

// The preview error form: one compact line on standard error.
std::string preview_error(const std::string& message) {
  // The member order matters: the result is compared as text, with "success" ahead of "error" and
  // a newline at the end.
  Json object = Json::object();
  object["success"] = false;
  object["error"] = message;
  return json_text::dump_compact(object) + "\n";
}

// ---- the fixture ----------------------------------------------------------------------

// Each test has its own folder with the library under Pioneer/, HOME set to
// the home folder of the builder's paths, and a stand-in pgrep that would
// report rekordbox as running: the preview never asks.
class Verify : public ::testing::Test {
 protected:
  // Must stay declared before sync_bin_, whose initialiser asks this sandbox for a folder; members
  // are initialised in declaration order.
  test_support::Sandbox sandbox_{PgrepAnswer::running, "Pioneer"};
  fs::path sync_bin_ = sandbox_.root().make_dir("sync-bin");  // sync must see rekordbox closed

  void SetUp() override {
    // The tests rewrite library paths to the "~/" form, and those only resolve to the builder's
    // "/Users/dj/..." rows with this HOME.
    sandbox_.environment().set("HOME", "/Users/dj");
    test_support::write_stand_in_pgrep(sync_bin_, PgrepAnswer::not_running);
  }

  // For "sync" the extra folder goes to the front of the search path, so its pgrep, which reports
  // rekordbox as closed, is found before the sandbox's own. Any other command word, in any
  // spelling, keeps the pgrep that reports it as running.
  test_support::Invocation invocation(const std::string& command, const std::string& input) const {
    test_support::Invocation call = sandbox_.invocation({command}, input);
    if (command == "sync") call.environment.prepend_path(sync_bin_);
    return call;
  }

  ProcessResult verify(const std::string& input) const { return run_process(invocation("verify", input)); }
  ProcessResult verify(const Json& input) const { return verify(input.dump()); }

  // Uses EXPECT_EQ because a fatal ASSERT_ can't be used in a function that returns a value. On
  // failure the test is already marked as failed, and the empty object stands in for an analysis
  // that can't be read.
  Json verify_analysis(const Json& input) const {
    const ProcessResult r = verify(input);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    if (r.exit_status != 0) return Json::object();
    return Json::parse(r.out).at("analysis");
  }

  // Returns the whole result object, not one member, since callers read "stats" after a dry run
  // and "new_associations_count" after a real one.
  Json sync(const Json& input) const {
    const ProcessResult r = run_process(invocation("sync", input.dump()));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.exit_status == 0 ? Json::parse(r.out) : Json::object();
  }

  void make_db(std::vector<std::string> options) const { test_support::make_library(sandbox_.db(), options); }
};

// ---- the analysis, member by member --------------------------------------------------

TEST_F(Verify, EveryMemberOfTheAnalysisAndEveryLine) {
  // Positions 1 and 3 (and every odd one) have no path: NULL, then "".
  make_db({"--tracks", "12", "--seed", "7", "--associations-per-track", "0", "--missing-path-every", "2"});
  // t0 to t6 below are references into this view, so it has to outlive them and its content list
  // must not change. A missing path shows up here as an empty string.
  LibraryView view = view_of(sandbox_.db());
  const auto& t0 = view.content[0];
  const auto& t2 = view.content[2];
  const auto& t4 = view.content[4];
  const auto& t6 = view.content[6];
  ASSERT_EQ(view.content[1].FolderPath, "");
  ASSERT_EQ(view.content[3].FolderPath, "");
  // The replace and substr calls below cut fixed prefix lengths from these paths, so a builder
  // that used another folder would give nonsense spellings rather than a clear failure.
  ASSERT_EQ(t4.FolderPath.rfind("/Users/dj/Music/", 0), 0U);
  auto id = [&](const char* name) { return view.tag_ids.at(name); };
  // Techno is linked to t0 twice. The loader reports 6 associations read, but the pair still
  // counts as one when tags are checked. Orphan points at a parent that isn't there, so it is a
  // known tag without a category.
  add_rows(sandbox_.db(), {.content = {},
                 .tags = {tag_row("900001", "Orphan", "424242")},
                 .associations = {association(t0.ID, id("Techno")), association(t0.ID, id("Vocal")),
                                  association(t2.ID, id("Deep House")), association(t2.ID, id("Peak Time")),
                                  association(t4.ID, id("Disco")), association(t0.ID, id("Techno"))}});

  // A doubled slash and a "." step give another spelling of the same path. The entry only finds
  // its row if both sides are normalised before they are compared.
  std::string t2_spelled = t2.FolderPath;
  t2_spelled.replace(0, std::string("/Users/dj/Music/").size(), "/Users//dj/./Music/");
  const std::string t4_from_home = "~/" + t4.FolderPath.substr(std::string("/Users/dj/").size());
  const std::string nowhere = "/Users/dj/Music/Nowhere/track.mp3";
  Json no_path = Json::object();
  no_path["tags"] = {"Vocal"};
  Json no_tags = Json::object();
  no_tags["file_path"] = "/x";
  const Json input = input_of({
      entry(t0.FolderPath, {"Techno", "Piano", "Nope A"}),   // 1 present, 1 to add, 1 unknown: ready
      no_path,                                               // unusable
      entry(t2_spelled, {"Deep House", "Peak Time"}),        // all present: already synced
      entry(nowhere, {"Techno", "Ghost"}),                   // not found
      entry(t4_from_home, {"Nope B"}),                       // all unknown: neither
      entry(t6.FolderPath, {}),                              // nothing: neither
      entry(t0.FolderPath, {"Piano", "Piano", "Orphan"}),    // 3 to add: ready
      no_tags,                                               // unusable
      entry(t4.FolderPath, {"Disco", "Nope A"}),             // present and unknown: neither
  });

  // Only the first five of the nine entries get a debug line, so entries 5 to 8 show up in the
  // counts but not in the expected standard error.
  const ProcessResult r = verify(input);
  ASSERT_EQ(r.exit_status, 0) << r.err;

  Json summary = Json::object();
  summary["total_quilm_tracks"] = 9;
  // Entries 0, 2, 4, 5, 6 and 8 are found. Together with 1 not found and 2 unusable they make up
  // the 9. Counting is per entry, so t0 and t4, each named twice, count twice.
  summary["tracks_in_rekordbox"] = 6;
  summary["tracks_not_in_rekordbox"] = 1;
  // The sum of tags to add and tags already present, 4 + 4. Unknown names and the tags of tracks
  // that weren't found are no part of it.
  summary["total_tag_operations"] = 8;
  // One Piano from entry 0, then Piano, Piano and Orphan from entry 6. The repeated Piano counts
  // each time it is named.
  summary["tags_to_add"] = 4;
  // Techno from entry 0, Deep House and Peak Time from entry 2, and Disco from the last entry.
  summary["tags_already_present"] = 4;
  // Distinct names over the usable entries: Techno, Piano, Nope A, Deep House, Peak Time, Ghost,
  // Nope B, Orphan and Disco. Ghost counts although its track wasn't found; Vocal doesn't, as its
  // entry has no path.
  summary["unique_tags_referenced"] = 9;
  // Occurrences, not names: Nope A twice and Nope B once. Ghost is not among them because tags are
  // only looked up once the track is found.
  summary["unknown_tags"] = 3;
  Json unusable_1 = Json::object();
  unusable_1["track_index"] = 1;
  unusable_1["problem"] = "Missing file_path or tags";
  unusable_1["severity"] = "error";
  Json not_found = Json::object();
  not_found["file"] = nowhere;
  not_found["problem"] = "Track not found in Rekordbox library";
  not_found["severity"] = "warning";
  not_found["tags"] = {"Techno", "Ghost"};
  Json unusable_7 = unusable_1;
  unusable_7["track_index"] = 7;
  Json breakdown = Json::object();
  // Ready means at least one tag to add, even beside an unknown name, as in entry 0. Already
  // synced means every tag is present, which is why an entry with no tags, or with one unknown
  // name among present ones, falls in neither group.
  breakdown["ready_to_sync_count"] = 2;
  breakdown["already_synced_count"] = 1;
  // Issues follow the order of the input and mix both kinds. Unusable entries are identified by
  // their zero-based index, tracks not found by the path as it was given.
  breakdown["issues"] = {unusable_1, not_found, unusable_7};
  Json by_category = Json::object();
  by_category["Genre"] = 3;  // Techno, Deep House, Disco
  by_category["Components"] = 1;  // Piano, named three times
  by_category["Situation"] = 1;  // Peak Time
  Json statistics = Json::object();
  statistics["tags_in_rekordbox"] = 12;
  statistics["tags_referenced_by_quilm"] = 9;
  // The 9 referenced names less the 2 that need creation, so Ghost is included here.
  statistics["tags_ready_to_use"] = 7;
  statistics["tags_need_creation"] = 2;
  // The categories add up to 5 rather than 7: Orphan has no parent to take a category from, and
  // Ghost has no tag row at all.
  statistics["tags_by_category"] = by_category;
  Json analysis = Json::object();
  analysis["summary"] = summary;
  analysis["breakdown"] = breakdown;
  analysis["tag_statistics"] = statistics;
  analysis["warnings"] = {"2 tag(s) don't exist in Rekordbox: Nope A, Nope B",
                          "1 track(s) not found in Rekordbox library and will be skipped"};
  analysis["recommendations"] = {"Run 'rekordbox_setup_tags' to create 2 missing tag(s)",
                                 "Import missing tracks into Rekordbox before syncing"};
  analysis["unknown_tags"] = {"Nope A", "Nope B"};
  Json result = Json::object();
  result["success"] = true;
  result["analysis"] = analysis;
  // Comparing the text rather than parsed values pins the member order and the indentation as well
  // as the contents.
  EXPECT_EQ(r.out, json_text::dump_indented(result) + "\n");

  // One path fills both places because the builder's paths are already in normal form.
  auto track_line = [](int p, const std::string& path) {
    return "    [DEBUG] Track " + std::to_string(p) + ": FolderPath='" + path + "', Normalized='" + path + "'\n";
  };
  // Rows 0, 2 and 4 are printed but row 6 is not, though it has a path too: the limit goes by row
  // position, and the rows without a path use it up without printing anything.
  const std::string expected_err =
      "Loading Rekordbox data (read-only)...\n"
      "  Loading tracks...\n" +
      track_line(0, t0.FolderPath) + track_line(2, t2.FolderPath) + track_line(4, t4.FolderPath) +
      "    Loaded 6 tracks\n"
      "  Loading tags...\n"
      "    Loaded 12 tags\n"
      "  Loading tag associations...\n"
      "    Loaded 6 existing tag associations\n"
      "Analyzing sync operation...\n"
      "Analyzing tracks...\n"
      "  [DEBUG] Quilm track 0: path='" + t0.FolderPath + "', tags=['Techno', 'Piano', 'Nope A']\n"
      "  [DEBUG] Quilm track 1: path='N/A', tags=['Vocal']\n"
      "  [DEBUG] Quilm track 2: path='" + t2_spelled + "', tags=['Deep House', 'Peak Time']\n"
      "  [DEBUG] Quilm track 3: path='" + nowhere + "', tags=['Techno', 'Ghost']\n"
      "  [DEBUG] Quilm track 4: path='" + t4_from_home + "', tags=['Nope B']\n"
      "\n" + k_rule + "\n"
      "VERIFICATION COMPLETE\n" + k_rule + "\n"
      "Tracks to sync: 2\n"
      "Tags to add: 4\n"
      "Tags already present: 4\n"
      "\n"
      "Warnings: 2\n"
      "Recommendations: 2\n" + k_rule + "\n"
      "\n";
  EXPECT_EQ(r.err, expected_err);
}

// ---- warnings, recommendations and the summary block ------------------------------------

TEST_F(Verify, WarningsRecommendationsAndSummaryBlock) {
  make_db({"--tracks", "4", "--seed", "3", "--associations-per-track", "0"});
  const LibraryView view = view_of(sandbox_.db());
  const std::string t0 = view.content[0].FolderPath;
  const std::string t1 = view.content[1].FolderPath;

  // Each case runs against the same unchanged library, which is possible because verify writes
  // nothing. An empty unknown_tags optional means the member must be absent, not that it is an
  // empty list.
  struct Case {
    const char* label;
    std::vector<Json> entries;
    std::vector<std::string> warnings;
    std::vector<std::string> recommendations;
    std::optional<std::vector<std::string>> unknown_tags;
    std::vector<std::string> block_tail;  // after "Tags already present: ..."
  };
  // With no warnings and no recommendations the closing rule follows the counts directly. Warnings
  // bring an empty line and their count; recommendations alone add just one line, without the
  // empty one.
  const std::vector<std::string> quiet_tail = {k_rule, ""};
  // The cases sit on the limits. 1000 tags give no advice about size and 1001 do. Five unknown
  // names are listed in full, while a sixth turns into "and 1 more". Nope on a track that isn't
  // found gives no unknown_tags. The "already synced" advice appears whenever there is nothing to
  // add, even next to warnings; in the six-name case Piano still has to be added, so it is absent.
  const std::vector<Case> cases = {
      {"no entries", {}, {}, {"All tracks are already synced! No changes needed."}, std::nullopt,
       {"Recommendations: 1", k_rule, ""}},
      {"every entry not found",
       {entry("/nowhere/a.mp3", {"Techno"}), entry("/nowhere/b.mp3", {"Nope"})},
       {"2 track(s) not found in Rekordbox library and will be skipped"},
       {"Import missing tracks into Rekordbox before syncing", "All tracks are already synced! No changes needed."},
       std::nullopt,
       {"", "Warnings: 1", "Recommendations: 2", k_rule, ""}},
      {"1000 tags to add", {entry(t0, std::vector<std::string>(1000, "Piano"))}, {}, {}, std::nullopt, quiet_tail},
      {"1001 tags to add",
       {entry(t0, std::vector<std::string>(1000, "Piano")), entry(t1, {"Piano"})},
       {},
       {"Large operation (1001 tags). Consider testing with dry-run first."},
       std::nullopt,
       {"Recommendations: 1", k_rule, ""}},
      {"five unknown names",
       {entry(t0, {"U5", "U4", "U3"}), entry(t1, {"U2", "U1", "U1"})},
       {"5 tag(s) don't exist in Rekordbox: U1, U2, U3, U4, U5"},
       {"Run 'rekordbox_setup_tags' to create 5 missing tag(s)", "All tracks are already synced! No changes needed."},
       std::vector<std::string>{"U1", "U2", "U3", "U4", "U5"},
       {"", "Warnings: 1", "Recommendations: 2", k_rule, ""}},
      // Code point order: digits, capitals, small letters, then the rest.
      {"six unknown names",
       {entry(t0, {"\xc3\xa9t\xc3\xa9", "Zouk", "apple", "Piano"}), entry(t1, {"Bass", "9", "10"})},
       {"6 tag(s) don't exist in Rekordbox: 10, 9, Bass, Zouk, apple and 1 more"},
       {"Run 'rekordbox_setup_tags' to create 6 missing tag(s)"},
       std::vector<std::string>{"10", "9", "Bass", "Zouk", "apple", "\xc3\xa9t\xc3\xa9"},
       {"", "Warnings: 1", "Recommendations: 1", k_rule, ""}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ProcessResult r = verify(input_of(c.entries));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const Json analysis = Json::parse(r.out).at("analysis");
    EXPECT_EQ(analysis.at("warnings"), Json(c.warnings));
    EXPECT_EQ(analysis.at("recommendations"), Json(c.recommendations));
    if (c.unknown_tags) {
      EXPECT_EQ(analysis.at("unknown_tags"), Json(*c.unknown_tags));
      // Json keeps members in insertion order, so back() is the member written last.
      EXPECT_EQ(analysis.back(), analysis.at("unknown_tags")) << "the last member";
    } else {
      EXPECT_FALSE(analysis.contains("unknown_tags"));
    }
    const std::vector<std::string> block = summary_block(r.err);
    // Guards the begin() + 7 below: if the block is missing, summary_block returns an empty vector
    // and the iterator would run past its end.
    ASSERT_GE(block.size(), 7U) << r.err;
    EXPECT_EQ(std::vector<std::string>(block.begin() + 7, block.end()), c.block_tail);
  }
}

// The library has tracks and associations of its own, so the zeros show that the summary counts
// only what the input names. tags_in_rekordbox still reports the builder's 11 tags, and the
// category member is an empty object rather than null.
TEST_F(Verify, EmptyTracksGiveZerosAndNoIssues) {
  make_db({"--tracks", "3", "--associations-per-track", "1"});
  const Json analysis = verify_analysis(input_of({}));
  for (const auto& [name, value] : analysis.at("summary").items()) EXPECT_EQ(value, 0) << name;
  EXPECT_EQ(analysis.at("breakdown").at("issues"), Json::array());
  EXPECT_EQ(analysis.at("tag_statistics").at("tags_in_rekordbox"), 11);
  EXPECT_EQ(analysis.at("tag_statistics").at("tags_by_category"), Json::object());
}

// Debug lines are printed before an entry is judged usable, so each shape here must give a line: a
// missing path prints as N/A, and missing tags, or an entry that is a plain number, print as an
// empty list.
TEST_F(Verify, DebugLinesForEntriesOfAnyShape) {
  make_db({"--tracks", "2"});
  Json no_keys = Json::object();
  Json quoted = Json::object();
  // These three names take the three quoting paths. A name with only single quotes is put in
  // double quotes, a backslash is doubled inside single quotes, and a name with both kinds keeps
  // single quotes and escapes the inner one.
  quoted["tags"] = {"Rock 'n' Roll", "a\\b", "say \"hi\" it's"};
  const ProcessResult r = verify(input_of({no_keys, Json(42), quoted, entry("/nowhere/é.mp3", {"Café"}),
                                           Json::object({{"file_path", "/n/a.mp3"}, {"tags", Json::array()}}),
                                           entry("/sixth/never/shown.mp3", {"x"})}));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> debug;
  for (const std::string& line : lines_of(r.err)) {
    // The prefix tells entry lines from the loader's own "[DEBUG] Track" lines, which are indented
    // further.
    if (line.rfind("  [DEBUG] Quilm", 0) == 0) debug.push_back(line);
  }
  EXPECT_EQ(debug, (std::vector<std::string>{
                       "  [DEBUG] Quilm track 0: path='N/A', tags=[]",
                       "  [DEBUG] Quilm track 1: path='N/A', tags=[]",
                       R"(  [DEBUG] Quilm track 2: path='N/A', tags=["Rock 'n' Roll", 'a\\b', 'say "hi" it\'s'])",
                       "  [DEBUG] Quilm track 3: path='/nowhere/é.mp3', tags=['Café']",
                       "  [DEBUG] Quilm track 4: path='/n/a.mp3', tags=[]",
                   }));
  const Json issues = Json::parse(r.out).at("analysis").at("breakdown").at("issues");
  // Each entry gives exactly one issue: the first three are unusable and the last three aren't in
  // the library. That is why index 1 below is the number 42.
  ASSERT_EQ(issues.size(), 6U);
  EXPECT_EQ(issues[1].at("track_index"), 1) << "an entry that is not an object is unusable";
}

// The entries name no tags and a path that isn't in the library, so only their number matters.
// With 250 entries there are lines at 100 and 200 and none at the end; with exactly 100 there is
// no line at all.
TEST_F(Verify, ProgressEveryHundredEntries) {
  make_db({"--tracks", "2"});
  for (const int n : {100, 250}) {
    SCOPED_TRACE(n);
    const ProcessResult r = verify(input_of(std::vector<Json>(static_cast<std::size_t>(n), entry("/nowhere.mp3", {}))));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> progress;
    for (const std::string& line : lines_of(r.err)) {
      if (line.rfind("  Analyzed ", 0) == 0) progress.push_back(line);
    }
    const std::vector<std::string> expected =
        n == 250 ? std::vector<std::string>{"  Analyzed 100/250 tracks...", "  Analyzed 200/250 tracks..."}
                 : std::vector<std::string>{};
    EXPECT_EQ(progress, expected);
  }
}

// ---- the loader ------------------------------------------------------------------------

// Later rows win: a content row whose path normalises like an earlier one's,
// a tag name given again in another category. Repeated association rows all
// count as read and give one member of the set.
TEST_F(Verify, LoaderCountsAndLaterRowsWin) {
  make_db({"--tracks", "5", "--seed", "5", "--associations-per-track", "0"});
  LibraryView view = view_of(sandbox_.db());
  const std::string t0 = view.content[0].FolderPath;
  std::string t0_again = t0;
  // Inserting a slash right after "/Users/dj" makes the text differ from t0 while the normalised
  // path is the same.
  t0_again.insert(std::string("/Users/dj").size(), "/");  // "/Users/dj//Music/..."
  dblib::ContentValues twin;
  twin.id = "777001";
  twin.folder_path = t0_again;
  // The associations are split on purpose: Techno goes on the twin and Piano on the earlier row,
  // so the counts below tell which of the two rows the loader kept.
  add_rows(sandbox_.db(), {.content = {twin},
                 .tags = {tag_row("900001", "Disco", "3"),      // later Disco, under Situation
                          tag_row("900002", "Vocal", "31337")},  // later Vocal, parent missing
                 .associations = {association("777001", view.tag_ids.at("Techno")),
                                  association("777001", view.tag_ids.at("Techno")),
                                  association("777001", view.tag_ids.at("Techno")),
                                  association(view.content[0].ID, view.tag_ids.at("Piano"))}});

  const ProcessResult r = verify(input_of({entry(t0, {"Techno", "Piano", "Disco", "Vocal"})}));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // Six content rows share five normalised paths, and thirteen tag rows share eleven names. Both
  // lines report distinct keys, whereas the association line reports rows read, repeats included.
  EXPECT_NE(r.err.find("\n    Loaded 5 tracks\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\n    Loaded 11 tags\n"), std::string::npos) << r.err;
  EXPECT_EQ(loaded_associations(r.err), 4);
  const Json analysis = Json::parse(r.out).at("analysis");
  // The twin (row 777001) is the track: Techno is present, Piano (on the
  // earlier row) is not.
  EXPECT_EQ(analysis.at("summary").at("tags_already_present"), 1);
  // Piano, Disco and Vocal: none of them is linked to the twin.
  EXPECT_EQ(analysis.at("summary").at("tags_to_add"), 3);
  // Disco's category comes from its later row; the later Vocal's parent is
  // missing, so the earlier Vocal's category stays.
  Json by_category = Json::object();
  by_category["Genre"] = 1;       // Techno
  by_category["Components"] = 2;  // Piano, Vocal
  by_category["Situation"] = 1;   // Disco
  EXPECT_EQ(analysis.at("tag_statistics").at("tags_by_category"), by_category);
}

// rekordbox keeps deleted rows for its cloud sync and treats them as gone:
// the preview leaves them out exactly as sync does.
TEST_F(Verify, DeletedRowsAreLeftOut) {
  // One deleted row of each kind is added: a track, a tag and an association. Each has a live
  // counterpart in the input, so a row wrongly kept would move a specific count.
  make_db({"--tracks", "6", "--seed", "9", "--associations-per-track", "0"});
  LibraryView view = view_of(sandbox_.db());
  const auto& t0 = view.content[0];
  dblib::ContentValues gone;
  gone.id = "880001";
  gone.folder_path = "/Users/dj/Music/Gone/track.mp3";
  gone.book.rb_local_deleted = true;
  dblib::MyTagValues gone_tag = tag_row("880002", "Gone Tag", "1");
  gone_tag.book.rb_local_deleted = true;
  add_rows(sandbox_.db(), {.content = {gone},
                 .tags = {gone_tag},
                 .associations = {association(t0.ID, view.tag_ids.at("Techno"), /*deleted=*/true),
                                  association(t0.ID, view.tag_ids.at("Piano"))}});

  const Json input = input_of({entry(t0.FolderPath, {"Techno", "Piano", "Gone Tag"}),
                               entry("/Users/dj/Music/Gone/track.mp3", {"Techno"})});
  const ProcessResult r = verify(input);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("\n    Loaded 6 tracks\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\n    Loaded 11 tags\n"), std::string::npos) << r.err;
  // Only the Piano link is left. The deleted Techno link must not count as present, so Techno
  // becomes the one tag to add, and Gone Tag becomes the one unknown name.
  EXPECT_EQ(loaded_associations(r.err), 1);
  const Json summary = Json::parse(r.out).at("analysis").at("summary");
  EXPECT_EQ(summary.at("tracks_in_rekordbox"), 1);
  EXPECT_EQ(summary.at("tags_to_add"), 1);
  EXPECT_EQ(summary.at("tags_already_present"), 1);
  EXPECT_EQ(summary.at("unknown_tags"), 1);

  // A dry run reports sync's own counts without inserting, so the two commands are compared on the
  // same library state.
  const Json stats = sync(Json::object({{"tracks", input.at("tracks")}, {"dry_run", true}})).at("stats");
  EXPECT_EQ(stats.at("tracks_found"), summary.at("tracks_in_rekordbox"));
  EXPECT_EQ(stats.at("tags_added"), summary.at("tags_to_add"));
  EXPECT_EQ(stats.at("tags_already_existed"), summary.at("tags_already_present"));
  EXPECT_EQ(stats.at("tags_unknown"), summary.at("unknown_tags"));
}

// ---- the preview predicts the sync -----------------------------------------------------

TEST_F(Verify, TagsToAddIsWhatTheFollowingSyncInserts) {
  make_db({"--tracks", "300", "--seed", "11", "--associations-per-track", "3", "--missing-path-every", "13",
           "--deleted-every", "7", "--leave-wal-rows", "5"});
  const LibraryView view = view_of(sandbox_.db());
  const std::vector<std::string> names = {"Acid House", "Deep House", "Techno", "Disco", "Drum & Bass", "Vocal",
                                          "Instrumental", "Piano", "Warm Up", "Peak Time", "After Hours"};
  std::vector<Json> entries;
  for (std::size_t k = 0; k < view.content.size(); ++k) {
    const std::string& path = view.content[k].FolderPath;
    std::vector<std::string> tags;
    // The offsets 0, 3, 6 and 9 stay distinct modulo 11, so no entry names a tag twice. For k = 2
    // the indexes are 10, 2, 5 and 8: After Hours, Techno, Vocal and Warm Up. This matters because
    // the preview counts a repeated pair each time while sync inserts it once, which would break
    // the equalities below.
    for (std::size_t j = 0; j < 4; ++j) tags.push_back(names[(k * 5 + j * 3) % names.size()]);
    if (k % 10 == 0) tags.push_back("Unknown " + std::to_string(k % 3));
    if (path.empty()) {
      // Rows without a path can't be named in the input, so a made-up path takes their place and
      // supplies the tracks that aren't found.
      entries.push_back(entry("/Users/dj/Music/not-in-library-" + std::to_string(k) + ".mp3", tags));
    } else if (k % 4 == 1) {
      entries.push_back(entry("~/" + path.substr(std::string("/Users/dj/").size()), tags));
    } else {
      entries.push_back(entry(path, tags));
    }
    // An extra entry without tags goes in after every fiftieth row, so both commands also have to
    // pass over unusable entries in the same way.
    if (k % 50 == 0) entries.push_back(Json::object({{"file_path", path}}));
  }
  const Json input = input_of(entries);

  const Json before = verify_analysis(input).at("summary");
  // These floors keep the comparisons meaningful: two commands that both reported zero would agree
  // as well.
  ASSERT_GT(before.at("tags_to_add").get<std::int64_t>(), 100);
  ASSERT_GT(before.at("tags_already_present").get<std::int64_t>(), 10);
  ASSERT_GT(before.at("unknown_tags").get<std::int64_t>(), 0);

  // Runs before the real sync and must leave the library alone. Had it inserted anything, the real
  // run would find fewer tags to add than the preview counted.
  const Json dry = sync(Json::object({{"tracks", input.at("tracks")}, {"dry_run", true}})).at("stats");
  EXPECT_EQ(dry.at("tracks_found"), before.at("tracks_in_rekordbox"));
  EXPECT_EQ(dry.at("tracks_not_found"), before.at("tracks_not_in_rekordbox"));
  EXPECT_EQ(dry.at("tags_added"), before.at("tags_to_add"));
  EXPECT_EQ(dry.at("tags_already_existed"), before.at("tags_already_present"));
  EXPECT_EQ(dry.at("tags_unknown"), before.at("unknown_tags"));

  // Counting the rows in the database checks the number sync reports against what it stored.
  const std::int64_t rows_before = association_rows(sandbox_.db());
  const Json real = sync(input);
  EXPECT_EQ(real.at("new_associations_count"), before.at("tags_to_add"));
  EXPECT_EQ(association_rows(sandbox_.db()) - rows_before, before.at("tags_to_add").get<std::int64_t>());

  const Json after = verify_analysis(input).at("summary");
  EXPECT_EQ(after.at("tags_to_add"), 0);
  // Every tag that was to be added has moved to the present side, while unknown names and missing
  // tracks stay where they were.
  EXPECT_EQ(after.at("tags_already_present").get<std::int64_t>(),
            before.at("tags_to_add").get<std::int64_t>() + before.at("tags_already_present").get<std::int64_t>());
}

// The one place where the two differ: a pair named more than once in one
// input counts once per occurrence here, and sync inserts it once.
TEST_F(Verify, RepeatedPairsCountPerOccurrenceWhileSyncInsertsOnce) {
  make_db({"--tracks", "3", "--seed", "4", "--associations-per-track", "0"});
  const LibraryView view = view_of(sandbox_.db());
  const std::string t0 = view.content[0].FolderPath;
  // The trailing "/." normalises to t0, so both entries mean one track. Piano is named three times
  // and Vocal once: 4 occurrences, but only 2 distinct pairs for sync to insert. The later preview
  // again counts 4, now as present.
  const Json input = input_of({entry(t0, {"Piano", "Piano"}), entry(t0 + "/.", {"Piano", "Vocal"})});

  EXPECT_EQ(verify_analysis(input).at("summary").at("tags_to_add"), 4);
  const std::int64_t rows_before = association_rows(sandbox_.db());
  EXPECT_EQ(sync(input).at("new_associations_count"), 2);
  EXPECT_EQ(association_rows(sandbox_.db()) - rows_before, 2);
  const Json after = verify_analysis(input).at("summary");
  EXPECT_EQ(after.at("tags_to_add"), 0);
  EXPECT_EQ(after.at("tags_already_present"), 4);
}

// ---- failures ---------------------------------------------------------------------------

// Input is checked before anything else, so these come with no library at
// all; each is one line of the preview error form.
TEST_F(Verify, InputFailuresUseThePreviewErrorForm) {
  struct Case {
    const char* label;
    std::string input;
    std::string error;  // exact, or the start when `prefix`
    bool prefix;
  };
  // Malformed text and invalid UTF-8 fail at different stages and so have different openings. A
  // "tracks" member that is null, an object or a string gives the same message as one that is
  // absent.
  const std::vector<Case> cases = {
      {"empty input", "", "Failed to parse JSON input: ", true},
      {"not JSON", "{\"tracks\": [", "Failed to parse JSON input: ", true},
      {"not UTF-8", "{\"tracks\": [\"\xff\"]}", "Failed to read input: ", true},
      {"an array", "[]", "Input must be a JSON object", false},
      {"no tracks", "{}", "Input must contain 'tracks' array", false},
      {"tracks null", R"({"tracks": null})", "Input must contain 'tracks' array", false},
      {"tracks an object", R"({"tracks": {}})", "Input must contain 'tracks' array", false},
      {"tracks a text", R"({"tracks": "a.mp3"})", "Input must contain 'tracks' array", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto call = invocation("verify", c.input);
    // Leaves the binary with no library to find by either route. If the library were looked up
    // before the input was checked, each case would report that failure instead.
    call.environment.set("HOME", sandbox_.root().make_dir("empty-home").string()).unset("REKORDBOX_DB_PATH");
    const ProcessResult r = run_process(call);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(lines_of(r.err).size(), 1U) << r.err;
    const Json object = Json::parse(r.err);
    ASSERT_EQ(object.size(), 2U) << r.err;
    EXPECT_EQ(object.begin().key(), "success");
    EXPECT_EQ(object.at("success"), false);
    const std::string error = object.at("error").get<std::string>();
    if (c.prefix) {
      EXPECT_EQ(error.rfind(c.error, 0), 0U) << error;
      EXPECT_GT(error.size(), c.error.size()) << "the reader's reason follows";
      // The reader's reason isn't pinned, so the expected line is rebuilt from the parsed message.
      // This still checks the exact form of the whole line.
      EXPECT_EQ(r.err, preview_error(error));
    } else {
      EXPECT_EQ(r.err, preview_error(c.error));
    }
  }
}

TEST_F(Verify, NoLibraryFound) {
  auto call = invocation("verify", R"({"tracks": []})");
  // The variable names a file that doesn't exist and HOME has no library under it, so neither
  // route leads anywhere. The input itself is valid, which gets the run past the input checks.
  call.environment.set("REKORDBOX_DB_PATH", (sandbox_.root() / "missing.db").string())
      .set("HOME", sandbox_.root().make_dir("empty-home").string());
  const ProcessResult r = run_process(call);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, preview_error("Could not locate Rekordbox database"));
}

TEST_F(Verify, ALibraryThatCannotBeReadFailsTheLoad) {
  struct Case {
    const char* label;
    std::function<void()> make;
    std::optional<std::string> key;
    std::string reason_part;  // of the data layer's own words
    std::vector<std::string> progress;
  };
  const std::vector<std::string> opening = {"Loading Rekordbox data (read-only)..."};
  // The first three cases fail while the library is being opened, so only the opening line is
  // printed. SQLite takes an empty file as a database without tables, so that case gets one step
  // further and fails on the first query, after "Loading tracks...".
  const std::vector<Case> cases = {
      {"a text file", [&] { sandbox_.root().write_file("Pioneer/master.db", "not a database\n"); }, std::nullopt,
       "page 1 is truncated", opening},
      {"a folder", [&] { fs::create_directories(sandbox_.db()); }, std::nullopt, "cannot open " + sandbox_.db().string(), opening},
      {"the wrong passphrase", [&] { make_db({"--tracks", "2"}); }, "not the passphrase", "did not authenticate",
       opening},
      {"an empty file: no tables", [&] { sandbox_.root().write_file("Pioneer/master.db", ""); }, std::nullopt,
       "no such table: djmdContent", {opening[0], "  Loading tracks..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears what the previous case left before make() runs. A leftover -wal or -shm file could
    // otherwise be matched with the next database file, and remove_all also copes with the case
    // where the database path is a folder.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove_all(sandbox_.db().string() + suffix);
    c.make();
    auto call = invocation("verify", R"({"tracks": []})");
    if (c.key) call.environment.set("REKORDBOX_DB_KEY", *c.key);
    const ProcessResult r = run_process(call);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    // The error object is the last line and the lines before it are progress, so it is parsed and
    // removed before the rest is compared.
    const Json object = Json::parse(lines.back());
    lines.pop_back();
    EXPECT_EQ(lines, c.progress);
    const std::string error = object.at("error").get<std::string>();
    EXPECT_EQ(error.rfind("Failed to load Rekordbox data: ", 0), 0U) << error;
    EXPECT_NE(error.find(c.reason_part), std::string::npos) << error;
    EXPECT_TRUE(r.err.ends_with(preview_error(error))) << r.err;
  }
}

// A usable entry that cannot be analysed fails after loading: no result, and
// the dispatcher's generic error object with the command word.
TEST_F(Verify, FailuresAfterLoadingGiveTheGenericErrorObject) {
  make_db({"--tracks", "2"});
  const std::string t0 = view_of(sandbox_.db()).content[0].FolderPath;
  struct Case {
    const char* label;
    Json entry;
    std::string error;
  };
  // A "file_path" that is present but null stops the run, whereas an absent one is only listed as
  // an issue. The last case uses a path that isn't in the library, so tag names are checked even
  // when the track isn't found.
  const std::vector<Case> cases = {
      {"file_path null", Json::object({{"file_path", nullptr}, {"tags", Json::array()}}),
       "'file_path' of track 1 is not text"},
      {"file_path a number", Json::object({{"file_path", 5}, {"tags", Json::array()}}),
       "'file_path' of track 1 is not text"},
      {"tags a text", Json::object({{"file_path", t0}, {"tags", "Techno"}}), "'tags' of track 1 is not an array"},
      {"a tag name that is not text", Json::object({{"file_path", "/nowhere"}, {"tags", Json::array({"a", 1})}}),
       "a tag name of track 1 is not text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The valid first entry puts the bad one at index 1, the number in the messages. The command
    // word is given in mixed case and must come back in lower case in the error object.
    const ProcessResult r =
        run_process(invocation("VeRiFy", input_of({entry(t0, {"Techno"}), c.entry}).dump()));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    // Compared as text, so the spaces after the colons and commas and the order of the three
    // members are fixed too.
    EXPECT_EQ(lines.back(), R"({"success": false, "error": ")" + c.error + R"(", "command": "verify"})");
    EXPECT_EQ(r.err.find("VERIFICATION COMPLETE"), std::string::npos);
  }
}

// ---- read-only, beside a running rekordbox ---------------------------------------------

TEST_F(Verify, ChangesNothingAndNeverAsksWhetherRekordboxRuns) {
  make_db({"--tracks", "40", "--seed", "2", "--associations-per-track", "2", "--leave-wal-rows", "6"});
  const Json input = input_of({entry(view_of(sandbox_.db()).content[0].FolderPath, {"Techno"})});
  // The snapshots are taken after view_of has read the library, so only what verify does can show
  // up as a difference.
  const auto db_before = test_support::file_bytes(sandbox_.db());
  const auto wal_before = test_support::file_bytes(test_support::wal_of(sandbox_.db()));
  // Without rows waiting in the WAL, the checks that it is read and left in place would prove
  // nothing.
  ASSERT_TRUE(wal_before && !wal_before->empty());
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(sandbox_.db().parent_path())) names.push_back(item.path().filename());
    // directory_iterator gives no fixed order, so the names are sorted before two listings are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto files_before = listing();

  const ProcessResult r = verify(input);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // 40 tracks with 2 associations each; a reader that skipped the WAL would report fewer.
  EXPECT_EQ(loaded_associations(r.err), 80) << "the rows in the WAL are read too";

  EXPECT_EQ(test_support::file_bytes(sandbox_.db()), db_before) << "no checkpoint, no write";
  EXPECT_EQ(test_support::file_bytes(test_support::wal_of(sandbox_.db())), wal_before);
  EXPECT_EQ(listing(), files_before) << "no journal, no backups folder";
  EXPECT_EQ(test_support::stand_in_pgrep_arguments(sandbox_.bin()), std::nullopt) << "the running check never ran";
  // Comes after the byte and listing comparisons, so opening the library here can't affect them.
  const Json check = test_support::oracle_check(sandbox_.db());
  EXPECT_EQ(check.at("journal_mode"), "wal");
  EXPECT_EQ(check.at("integrity"), "ok");
}

TEST_F(Verify, RunsWhileAnotherProcessHoldsTheLibraryAndWrites) {
  make_db({"--tracks", "30", "--seed", "8", "--associations-per-track", "2"});
  const LibraryView view = view_of(sandbox_.db());
  const std::int64_t base = association_rows(sandbox_.db());
  const std::string t = "'2024-01-01 00:00:00.000 +00:00'";
  // Each execution makes a fresh random ID, so the same statement can run again and again. All the
  // rows link one tag to one track, but the loader reports rows read, so its count still rises
  // with each insert.
  const std::string insert =
      "INSERT INTO djmdSongMyTag (ID, MyTagID, ContentID, created_at, updated_at) VALUES "
      "(lower(hex(randomblob(16))), '" + view.tag_ids.at("Techno") + "', '" + view.content[0].ID + "', " + t + ", " +
      t + ")";
  test_support::BackgroundProcess holder(
      "/usr/bin/env", {"node", std::string(RBCLI_SOURCE_DIR) + "/tests/oracle/oracle.js", "hold", sandbox_.db().string(), insert});
  // Waiting for this line means the first preview starts with the writer already holding the
  // library; the check on loaded.front() below depends on it.
  ASSERT_EQ(holder.read_line(), "ready");

  std::vector<std::int64_t> loaded;
  const auto start = std::chrono::steady_clock::now();
  // Goes on until there are at least three runs and a full second has passed, so the writer has
  // time to commit between them. The limit of 100 inside ends the test if runs come back
  // unexpectedly fast.
  while (loaded.size() < 3 || std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
    const ProcessResult r = verify(input_of({entry(view.content[0].FolderPath, {"Techno", "Piano"})}));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    loaded.push_back(loaded_associations(r.err));
    ASSERT_LT(loaded.size(), 100U);
  }
  std::string rest;
  ASSERT_EQ(holder.finish(rest), 0) << "the writer's every write went through";
  // What the writer prints last is its number of writes, and the final row count is checked
  // against it.
  const std::int64_t writes = std::stoll(rest);

  EXPECT_GE(loaded.front(), base + 1) << "the writer's first commit was seen";
  // The writer only inserts, so a later run that saw fewer rows would have read an older or
  // incomplete state.
  EXPECT_TRUE(std::is_sorted(loaded.begin(), loaded.end()));
  EXPECT_GT(loaded.back(), loaded.front()) << "writes went on, and later runs saw them";
  // The last preview may end before the writer's last insert, so its count is only bounded here.
  // The exact total is checked on the database once the writer has finished.
  EXPECT_LE(loaded.back(), base + writes);
  EXPECT_EQ(association_rows(sandbox_.db()), base + writes) << "no write was lost";
  const Json check = test_support::oracle_check(sandbox_.db());
  EXPECT_EQ(check.at("journal_mode"), "wal");
  EXPECT_EQ(check.at("integrity"), "ok");
}

}  // namespace
