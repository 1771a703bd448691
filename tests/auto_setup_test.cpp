// The 'auto_setup' command end to end: the real binary on encrypted libraries
// made by the library builder, read back through the independent SQLCipher
// implementation.

#include "support/folder_contents.h"
#include "support/library_fixtures.h"
#include "support/oracles.h"
#include "support/run_process.h"
#include "support/sandbox.h"
#include "support/sqlcipher4.h"
#include "support/stand_in_pgrep.h"
#include "support/temp_dir.h"
#include "support/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ProcessResult;
using test_support::ScopedTempDir;
using test_support::lines_of;

// rekordbox's fresh tree is the builder's default; these are the others.
const std::string k_set_up_tree = R"([
  {"name": "Genre", "id": "1", "tags": ["Techno", "House"]},
  {"name": "Region", "id": "2", "tags": ["Detroit"]},
  {"name": "Era", "id": "3", "tags": []}
])";
// A tree of no categories has to be spelled as JSON, because make_library takes an empty string to
// mean the builder's default tree.
const std::string k_empty_tree = "[]";

// Valid input that asks for no tags. Such a run can still have work to do, since a category with
// the wrong name is renamed all the same.
const std::string k_empty_input = R"({"genres": [], "regions": [], "eras": []})";

// A My Tag row as the tests compare it.
json tag_row(const std::string& id, const json& name, const std::string& parent, std::int64_t seq,
             std::int64_t attribute, int deleted = 0) {
  // The keys match the column names and the "deleted" alias selected by rows(), so a query result
  // can be compared whole with an array of these. A column added in one place has to be added in
  // the other.
  return {{"ID", id}, {"Name", name}, {"ParentID", parent}, {"Seq", seq}, {"Attribute", attribute},
          {"deleted", deleted}};
}

// One library in a folder of its own, the real binary pointed at it, and a
// stand-in pgrep that finds nothing.
class AutoSetup : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so tests share no library. Loops inside one test do
  // share this sandbox and must restore the library themselves.
  test_support::Sandbox sandbox_{test_support::PgrepAnswer::not_running, "library"};

  // Builds the library in an emptied library folder; `tree` is the My Tag
  // tree as JSON, empty for rekordbox's fresh one. `sql` then changes it
  // through the oracle.
  void make_library(int tagged_tracks, const std::string& tree = "", const std::string& sql = "") {
    // Everything in the folder goes, not only the database: the looping tests expect exactly one
    // backup after each rebuild, so backups of an earlier pass must not survive.
    fs::remove_all(sandbox_.library_folder());
    fs::create_directories(sandbox_.library_folder());
    // With N above 0 there are N tracks with one tag each, so the tagged count is N: 10 gives
    // "--tracks 10 --associations-per-track 1". With 0 there are still 3 tracks, but none has a
    // tag.
    std::vector<std::string> options = {"--tracks", std::to_string(tagged_tracks > 0 ? tagged_tracks : 3),
                                        "--associations-per-track", tagged_tracks > 0 ? "1" : "0"};
    // Leaving the option out is what selects the fresh tree. Otherwise the JSON reaches the
    // builder through a file in the sandbox root.
    if (!tree.empty()) {
      options.push_back("--my-tag-tree");
      options.push_back(sandbox_.root().write_file("tree.json", tree).string());
    }
    test_support::make_library(sandbox_.db(), options);
    // Runs last, on the finished library, so it can make rows the tree JSON is not used for, such
    // as deleted or nameless ones. It may hold several statements separated by semicolons.
    if (!sql.empty()) test_support::oracle_exec(sandbox_.db(), sql);
  }

  // Each call is a new process with `input` on its standard input. A second call sees the library
  // as the first one left it.
  ProcessResult run(const std::string& input) const { return sandbox_.run({"auto_setup"}, input); }

  // `where` is pasted in as it stands and must bring its own WHERE keyword. Rows come in rowid
  // order, which puts the rows a run inserted after the older ones.
  json rows(const std::string& where = "") const {
    return test_support::oracle_query(
        sandbox_.db(), "SELECT ID, Name, ParentID, Seq, Attribute, rb_local_deleted AS deleted FROM djmdMyTag " + where +
                 " ORDER BY rowid");
  }

  // Taken before a run, this divides old rows from new ones: "rowid > last" selects what the run
  // inserted. The table must have a row, as max() over none is NULL and no number can be read from
  // it.
  std::int64_t last_rowid() const {
    return test_support::oracle_value(sandbox_.db(), "SELECT max(rowid) FROM djmdMyTag").get<std::int64_t>();
  }

  // Backup files (sidecars not counted); -1 when the folder does not exist.
  int backups() const {
    const fs::path dir = sandbox_.db().parent_path() / "backups";
    // A missing folder is kept apart from an empty one, so that a test can tell that the gate
    // never started.
    if (!fs::exists(dir)) return -1;
    int count = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      // rfind with position 0 is a starts-with test. extension() is only the part from the last
      // dot, so "master.db.backup.X.json" is left out while "master.db.backup.X" counts.
      if (name.rfind("master.db.backup.", 0) == 0 && entry.path().extension() != ".json") ++count;
    }
    return count;
  }
};

// The gate's two lines come first; returns the lines after them.
std::vector<std::string> lines_after_gate(const ProcessResult& result) {
  std::vector<std::string> lines = lines_of(result.err);
  // EXPECT and an early return, since gtest's ASSERT macros work only in functions returning void.
  // Without the return the lines below would index past the end.
  EXPECT_GE(lines.size(), 2u) << result.err;
  if (lines.size() < 2) return lines;
  EXPECT_EQ(lines[0], "Creating database backup...");
  // Only the start is compared because the rest of the name differs from run to run. A run that
  // reuses a backup prints another text here, so this helper fits only runs that create one.
  EXPECT_EQ(lines[1].rfind("\xe2\x9c\x93 Backup created: master.db.backup.", 0), 0u) << lines[1];
  return {lines.begin() + 2, lines.end()};
}

// ---------------------------------------------------------------------------
// Setting up

TEST_F(AutoSetup, FreshTreeKeepsItsTagsAndGetsRenamedAndFilled) {
  make_library(10);
  const std::int64_t before_last = last_rowid();
  // Every column of every row except 2 and 3, the two categories this run renames. Comparing whole
  // rows also catches a changed timestamp or update number.
  const json untouched_before =
      test_support::oracle_query(sandbox_.db(), "SELECT * FROM djmdMyTag WHERE ID NOT IN ('2', '3') ORDER BY rowid");
  const std::int64_t usn_before = test_support::local_update_count(sandbox_.db()).value_or(-1);

  // Genre has 5 tags, so its input names are numbered 6 to 10: "Deep House" (6) and "Techno" (7)
  // exist and are skipped, "Minimal" gets 8, "Café" 9 and the empty name 10. Region and Era have 3
  // tags each, so "Detroit" and the first "90s" get 4. The unknown key "extra" is ignored.
  const ProcessResult result =
      run(R"({"genres": ["Deep House", "Techno", "Minimal", "Caf\u00e9", ""], "regions": ["Detroit"],)"
          R"( "eras": ["90s", "90s"], "extra": 1})");

  ASSERT_EQ(result.exit_status, 0) << result.err;
  // Compared as text, which also fixes key order, indentation and the final line break.
  // "preserved" counts the tags that were in the slot before the run, not the input names found
  // there, so Region has 3 although "Detroit" matches none of them.
  EXPECT_EQ(result.out, R"({
  "success": true,
  "status": "ready",
  "tagged_tracks": 10,
  "action_taken": "created_categories",
  "existing_tags_preserved": {
    "Genre": [
      "Acid House",
      "Deep House",
      "Techno",
      "Disco",
      "Drum & Bass"
    ],
    "Region": [
      "Vocal",
      "Instrumental",
      "Piano"
    ],
    "Era": [
      "Warm Up",
      "Peak Time",
      "After Hours"
    ]
  },
  "categories": {
    "Genre": {
      "slot": 1,
      "created": 3,
      "preserved": 5,
      "preserved_tags": [
        "Acid House",
        "Deep House",
        "Techno",
        "Disco",
        "Drum & Bass"
      ]
    },
    "Region": {
      "slot": 2,
      "created": 1,
      "preserved": 3,
      "preserved_tags": [
        "Vocal",
        "Instrumental",
        "Piano"
      ]
    },
    "Era": {
      "slot": 3,
      "created": 1,
      "preserved": 3,
      "preserved_tags": [
        "Warm Up",
        "Peak Time",
        "After Hours"
      ]
    }
  }
}
)");
  // Slot 1 is already named Genre and is used as it is; the fresh tree's other two categories get
  // new names. Empty strings are the blank lines of the output.
  EXPECT_EQ(lines_after_gate(result),
            (std::vector<std::string>{"Found 10 tracks with tags", "", "=== Setting up categories ===",
                                      "  Using existing category 'Genre' in slot 1",
                                      "  Renaming category 'Components' \xe2\x86\x92 'Region' in slot 2",
                                      "  Renaming category 'Situation' \xe2\x86\x92 'Era' in slot 3", "",
                                      "=== Setup complete ==="}));

  // IDs from the first four bytes of each name's MD5 digest; Seq counts on
  // from the slot's tags over every input name, skipped ones included.
  EXPECT_EQ(rows("WHERE rowid > " + std::to_string(before_last)),
            json::array({tag_row("821849019", "Minimal", "1", 8, 0), tag_row("1180024084", "Caf\u00e9", "1", 9, 0),
                         tag_row("3558706393", "", "1", 10, 0), tag_row("302432715", "Detroit", "2", 4, 0),
                         tag_row("918226025", "90s", "3", 4, 0)}));
  // A rename keeps the row's ID, Seq and Attribute, so the tags below it stay attached.
  EXPECT_EQ(rows("WHERE ID IN ('2', '3')"),
            json::array({tag_row("2", "Region", "root", 2, 1), tag_row("3", "Era", "root", 3, 1)}));
  EXPECT_EQ(test_support::oracle_query(sandbox_.db(), "SELECT * FROM djmdMyTag WHERE ID NOT IN ('2', '3') AND rowid <= " +
                                                std::to_string(before_last) + " ORDER BY rowid"),
            untouched_before);

  // Five new rows and two renames, each with the next local update number.
  const json changed = test_support::oracle_query(
      sandbox_.db(), "SELECT UUID, rb_local_usn, created_at, updated_at FROM djmdMyTag WHERE rowid > " +
               std::to_string(before_last) + " OR ID IN ('2', '3') ORDER BY rb_local_usn");
  // Five inserts (three genres, one region, one era) plus two renames. An ASSERT, because the loop
  // below would pass without checking anything if the result were empty.
  ASSERT_EQ(changed.size(), 7u);
  for (std::size_t i = 0; i < changed.size(); ++i) {
    EXPECT_TRUE(test_support::is_uuid_v4(changed[i]["UUID"].get<std::string>())) << changed[i];
    EXPECT_TRUE(test_support::is_timestamp(changed[i]["updated_at"].get<std::string>())) << changed[i];
    // The rows are sorted by update number, so position i must hold usn_before + 1 + i: no number
    // is shared by two rows or left out.
    EXPECT_EQ(changed[i]["rb_local_usn"].get<std::int64_t>(), usn_before + 1 + static_cast<std::int64_t>(i));
  }
  // The library's own counter ends at the last number handed out, seven above the start.
  EXPECT_EQ(test_support::local_update_count(sandbox_.db()), usn_before + 7);
  EXPECT_EQ(test_support::oracle_check(sandbox_.db())["integrity"], "ok");
  EXPECT_TRUE(test_support::sound_in_sqlcipher4(sandbox_.db()));
  EXPECT_EQ(backups(), 1);
}

// With no categories to find, every slot's category is created, taking the slot number as both ID
// and Seq, with "root" as parent and Attribute 1.
TEST_F(AutoSetup, EmptyTreeGetsThreeNewCategories) {
  make_library(0, k_empty_tree);
  const ProcessResult result =
      run(R"({"genres": ["Deep House", "Techno"], "regions": [], "eras": ["80s", "80s", "Acid"]})");

  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(lines_after_gate(result),
            (std::vector<std::string>{"Found 0 tracks with tags", "", "=== Setting up categories ===",
                                      "  Creating category 'Genre' in slot 1", "  Creating category 'Region' in slot 2",
                                      "  Creating category 'Era' in slot 3", "", "=== Setup complete ==="}));
  // Checked in the raw text because parsing would lose the layout: an empty object is printed as
  // {} on one line. No slot had tags, so none is listed.
  EXPECT_NE(result.out.find("\n  \"existing_tags_preserved\": {},\n"), std::string::npos) << result.out;
  const json out = json::parse(result.out);
  EXPECT_EQ(out["tagged_tracks"], 0);
  EXPECT_EQ(out["action_taken"], "created_categories");
  EXPECT_EQ(out["existing_tags_preserved"], json::object());
  const json empty = json::array();
  // "categories" lists all three slots even when nothing was created or preserved, unlike
  // "existing_tags_preserved", which leaves out slots without tags.
  EXPECT_EQ(out["categories"],
            json({{"Genre", {{"slot", 1}, {"created", 2}, {"preserved", 0}, {"preserved_tags", empty}}},
                  {"Region", {{"slot", 2}, {"created", 0}, {"preserved", 0}, {"preserved_tags", empty}}},
                  {"Era", {{"slot", 3}, {"created", 2}, {"preserved", 0}, {"preserved_tags", empty}}}}));
  // The second "80s" is skipped and its number 2 goes to no row.
  EXPECT_EQ(rows(), json::array({tag_row("1", "Genre", "root", 1, 1), tag_row("2407614209", "Deep House", "1", 1, 0),
                                 tag_row("3076697518", "Techno", "1", 2, 0), tag_row("2", "Region", "root", 2, 1),
                                 tag_row("3", "Era", "root", 3, 1), tag_row("2559056565", "80s", "3", 1, 0),
                                 tag_row("3984912424", "Acid", "3", 3, 0)}));
  EXPECT_EQ(backups(), 1);
}

// The slot holds Techno and House; skipped names keep their numbers, names
// are compared exactly, and duplicates in the input make one row.
TEST_F(AutoSetup, SeqNumbersLeaveGapsForSkippedNames) {
  make_library(5, k_set_up_tree);
  // The two tags already there, kept to show at the end that numbering the new names did not
  // renumber them.
  const json slot_before = rows("WHERE ParentID = '1'");
  const std::int64_t before_last = last_rowid();

  // Two tags exist, so numbering starts at 3: "Disco" 3, "House" 4 (exists, skipped), "Funk" 5,
  // the second "Disco" 6 (skipped), "techno" 7. The last one is new because its case differs from
  // "Techno".
  const ProcessResult result =
      run(R"({"genres": ["Disco", "House", "Funk", "Disco", "techno"], "regions": [], "eras": []})");

  ASSERT_EQ(result.exit_status, 0) << result.err;
  const json out = json::parse(result.out);
  EXPECT_EQ(out["categories"]["Genre"],
            json({{"slot", 1}, {"created", 3}, {"preserved", 2}, {"preserved_tags", {"Techno", "House"}}}));
  // Era has no tags and so has no key here.
  EXPECT_EQ(out["existing_tags_preserved"], json({{"Genre", {"Techno", "House"}}, {"Region", {"Detroit"}}}));
  EXPECT_EQ(rows("WHERE rowid > " + std::to_string(before_last)),
            json::array({tag_row("1804207901", "Disco", "1", 3, 0), tag_row("42674333", "Funk", "1", 5, 0),
                         tag_row("1165801452", "techno", "1", 7, 0)}));
  EXPECT_EQ(rows("WHERE ParentID = '1' AND rowid <= " + std::to_string(before_last)), slot_before);
}

// Taken IDs: a tag of the same name in another slot, any other row, a
// deleted row, a row under the slot that is not a tag, a row staged earlier
// in the same call; and the probe wraps from 4294967295 to 0.
TEST_F(AutoSetup, TagIdProbeSkipsEveryTakenId) {
  // The name "Techno" leads to ID 3076697518, so this tree and the SQL below it occupy that number
  // and the next three, each with a different kind of row. "Other" lies outside slots 1 to 3 and
  // only holds IDs.
  make_library(5, R"([
    {"name": "Genre", "id": "1", "tags": [{"name": "Techno", "id": "3076697521"}]},
    {"name": "Region", "id": "2", "tags": [{"name": "Techno", "id": "3076697518"}]},
    {"name": "Era", "id": "3"},
    {"name": "Other", "id": "4", "tags": [{"name": "X", "id": "3076697519"}, {"name": "Gone", "id": "3076697520"},
      {"name": "W1", "id": "4294967293"}, {"name": "W2", "id": "4294967294"}, {"name": "W3", "id": "4294967295"}]}
  ])",
               "UPDATE djmdMyTag SET rb_local_deleted = 1 WHERE ID = '3076697520';"
               "UPDATE djmdMyTag SET Attribute = 1 WHERE ID = '3076697521';");
  const std::int64_t before_last = last_rowid();
  // The full table, including the deleted row and the row that is not a tag, to show that the
  // probe steps past them without changing them.
  const json before = rows();

  // "Twin 48535" and "Twin 56943" share their first four digest bytes
  // (3473925521); "Wrap 65181691" begins at 4294967293.
  const ProcessResult result = run(
      R"({"genres": ["Techno", "Twin 48535", "Twin 56943", "Wrap 65181691"], "regions": ["Techno"], "eras": []})");

  ASSERT_EQ(result.exit_status, 0) << result.err;
  const json out = json::parse(result.out);
  // The "Techno" under slot 1 has Attribute 1 and is not counted as a tag. The slot therefore
  // counts as empty, the name is created again and Seq starts at 1.
  EXPECT_EQ(out["categories"]["Genre"],
            json({{"slot", 1}, {"created", 4}, {"preserved", 0}, {"preserved_tags", json::array()}}));
  // Existing names are looked for within the slot: Region keeps its own "Techno" although Genre
  // has just been given one.
  EXPECT_EQ(out["categories"]["Region"],
            json({{"slot", 2}, {"created", 0}, {"preserved", 1}, {"preserved_tags", {"Techno"}}}));
  // "Techno" starts at 3076697518 and finds that and the numbers up to 3076697521 taken, so it
  // gets 3076697522. The second twin finds 3473925521 used by the first and moves up by one. "Wrap
  // 65181691" finds 4294967293 to 4294967295 taken and goes on to 0.
  EXPECT_EQ(rows("WHERE rowid > " + std::to_string(before_last)),
            json::array({tag_row("3076697522", "Techno", "1", 1, 0), tag_row("3473925521", "Twin 48535", "1", 2, 0),
                         tag_row("3473925522", "Twin 56943", "1", 3, 0),
                         tag_row("0", "Wrap 65181691", "1", 4, 0)}));
  EXPECT_EQ(rows("WHERE rowid <= " + std::to_string(before_last)), before);
}

// The category step of each kind, on the Genre/Region/Era tree changed row by
// row. Only a category's name ever changes.
TEST_F(AutoSetup, CategoryStepFindsRenamesOrCreates) {
  struct Case {
    const char* label;
    std::string sql;
    // The three category lines expected on standard error, in slot order.
    std::vector<std::string> lines;
    json categories;  // rows with ParentID 'root' afterwards
  };
  const std::string arrow = " \xe2\x86\x92 ";
  // A slot's category is the root row whose ID is the slot number; its name only decides between
  // using and renaming, and is compared with case. A missing name is shown as ''. In the last case
  // the recreated row 2 comes after row 3, because rows are read in rowid order and it was
  // inserted last.
  const std::vector<Case> cases = {
      {"a category without a name, and one named in lower case",
       "UPDATE djmdMyTag SET Name = NULL WHERE ID = '1'; UPDATE djmdMyTag SET Name = 'era' WHERE ID = '3';",
       {"  Renaming category ''" + arrow + "'Genre' in slot 1", "  Using existing category 'Region' in slot 2",
        "  Renaming category 'era'" + arrow + "'Era' in slot 3"},
       json::array({tag_row("1", "Genre", "root", 1, 1), tag_row("2", "Region", "root", 2, 1),
                    tag_row("3", "Era", "root", 3, 1)})},
      {"Attribute plays no part in finding a category, and Seq is kept",
       "UPDATE djmdMyTag SET Attribute = 0, Seq = 9 WHERE ID = '2'; UPDATE djmdMyTag SET Attribute = NULL, "
       "Name = 'Decade' WHERE ID = '3';",
       {"  Using existing category 'Genre' in slot 1", "  Using existing category 'Region' in slot 2",
        "  Renaming category 'Decade'" + arrow + "'Era' in slot 3"},
       json::array({tag_row("1", "Genre", "root", 1, 1), tag_row("2", "Region", "root", 9, 0),
                    {{"ID", "3"}, {"Name", "Era"}, {"ParentID", "root"}, {"Seq", 3}, {"Attribute", nullptr},
                     {"deleted", 0}}})},
      {"a slot without a category row keeps its tags",
       "DELETE FROM djmdMyTag WHERE ID = '2';",
       {"  Using existing category 'Genre' in slot 1", "  Creating category 'Region' in slot 2",
        "  Using existing category 'Era' in slot 3"},
       json::array({tag_row("1", "Genre", "root", 1, 1), tag_row("3", "Era", "root", 3, 1),
                    tag_row("2", "Region", "root", 2, 1)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    make_library(5, k_set_up_tree, c.sql);
    // "Techno" is already in slot 1, so no tag is created and what changes is due to the category
    // step.
    const ProcessResult result = run(R"({"genres": ["Techno"], "regions": [], "eras": []})");
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const std::vector<std::string> lines = lines_after_gate(result);
    ASSERT_EQ(lines.size(), 8u) << result.err;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 6), c.lines);
    EXPECT_EQ(rows("WHERE ParentID = 'root'"), c.categories);
    // Holds in every case, also where row 2 was deleted: tags are found by their ParentID '2',
    // whether or not the category row exists.
    EXPECT_EQ(json::parse(result.out)["categories"]["Region"]["preserved_tags"], json({"Detroit"}));
  }
}

// ---------------------------------------------------------------------------
// Already set up, the threshold and "confirm"

TEST_F(AutoSetup, AlreadySetUpWhateverTheCountAndConfirm) {
  // The answer needs both the right category names and empty arrays; with names to add, the same
  // tree is set up as usual. None of the "confirm" values changes it.
  const std::vector<std::string> inputs = {
      k_empty_input,
      R"({"genres": [], "regions": [], "eras": [], "confirm": true})",
      R"({"genres": [], "regions": [], "eras": [], "confirm": 0})",
  };
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i]);
    // 150 is above the confirmation threshold, so this shows that the check for a finished setup
    // is made before the question is asked.
    make_library(150, k_set_up_tree);
    const json before = test_support::writable_tables_dump(sandbox_.db());
    const ProcessResult result = run(inputs[i]);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, R"({
  "success": true,
  "status": "already_setup",
  "tagged_tracks": 150,
  "message": "Categories are already set up correctly",
  "categories_exist": {
    "Genre": true,
    "Region": true,
    "Era": true
  }
}
)");
    // Neither the heading nor a category line appears: the run ends right after counting.
    EXPECT_EQ(lines_after_gate(result), std::vector<std::string>{"Found 150 tracks with tags"});
    EXPECT_EQ(test_support::writable_tables_dump(sandbox_.db()), before);
    // The gate takes its backup before the command knows whether it has anything to write, so
    // there is one here too.
    EXPECT_EQ(backups(), 1);
  }
}

// The boundary is inclusive: 99 tagged tracks go straight through and 100 are asked about.
// "confirm" lets 150 through.
TEST_F(AutoSetup, ConfirmationIsAskedFromOneHundredTaggedTracks) {
  struct Case {
    int tagged_tracks;
    std::string input;
    std::string status;
  };
  // Slot 2 named in lower case: not set up, so empty arrays still count.
  const std::vector<Case> cases = {
      {99, k_empty_input, "ready"},
      {100, k_empty_input, "needs_confirmation"},
      {150, R"({"genres": ["Techno"], "regions": [], "eras": []})", "needs_confirmation"},
      {150, R"({"genres": [], "regions": [], "eras": [], "confirm": true})", "ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tagged_tracks) + " " + c.input);
    // The lower case name makes slot 2 need a rename. With the tree unchanged, the cases with
    // empty arrays would answer "already_setup" and never reach the threshold.
    make_library(c.tagged_tracks, k_set_up_tree, "UPDATE djmdMyTag SET Name = 'region' WHERE ID = '2';");
    // Checks the builder rather than the command. The cases stand on either side of a boundary, so
    // one track more or less would test the wrong side.
    ASSERT_EQ(test_support::oracle_value(sandbox_.db(), "SELECT COUNT(DISTINCT ContentID) FROM djmdSongMyTag"),
              c.tagged_tracks);
    const json before = test_support::writable_tables_dump(sandbox_.db());

    const ProcessResult result = run(c.input);

    ASSERT_EQ(result.exit_status, 0) << result.err;
    const json out = json::parse(result.out);
    EXPECT_EQ(out["status"], c.status);
    EXPECT_EQ(out["tagged_tracks"], c.tagged_tracks);
    EXPECT_EQ(backups(), 1);
    if (c.status == "ready") {
      // The rename is the only work here; the empty "regions" array creates no tag.
      EXPECT_EQ(rows("WHERE ID = '2'"), json::array({tag_row("2", "Region", "root", 2, 1)}));
      EXPECT_EQ(out["categories"]["Region"]["created"], 0);
    } else {
      EXPECT_EQ(lines_after_gate(result),
                std::vector<std::string>{"Found " + std::to_string(c.tagged_tracks) + " tracks with tags"});
      // Asked again, with nothing written in between: the same answer, and
      // the backup taken the first time serves again.
      const std::string backup_name = lines_of(result.err).at(1).substr(std::string("✓ Backup created: ").size());
      // Asking writes nothing to the library, so the gate finds its earlier backup still current
      // and makes no second one.
      const ProcessResult again = run(c.input);
      ASSERT_EQ(again.exit_status, 0) << again.err;
      EXPECT_EQ(json::parse(again.out), out);
      std::vector<std::string> expected_lines = lines_of(result.err);
      // Only the gate's second line may differ between the two runs; it names the backup created
      // by the first.
      expected_lines[1] = "✓ Backup up to date: " + backup_name;
      EXPECT_EQ(lines_of(again.err), expected_lines);
      EXPECT_EQ(backups(), 1);
      EXPECT_EQ(test_support::writable_tables_dump(sandbox_.db()), before);
      // The label shows the name the category has now, "region", while the message uses the names
      // to come. Era has no tags and is not listed. The raw strings with the delimiter j are
      // needed because the text contains )" itself, which would end a plain raw string.
      EXPECT_EQ(out, json::parse(R"({"success": true, "status": "needs_confirmation", "tagged_tracks": )" +
                                 std::to_string(c.tagged_tracks) +
                                 R"(, "message": "You have )" + std::to_string(c.tagged_tracks) +
                                 R"( tagged tracks. We'll create Genre, Region, and Era in slots 1-3 and preserve )"
                                 R"j(your existing tags.", "existing_tags": {"Slot 1 (Genre)": ["Techno", "House"], )j"
                                 R"j("Slot 2 (region)": ["Detroit"]}})j"));
    }
  }
}

// False, null, zero and empty text, arrays or objects count as no; everything else tried counts as
// yes. The content of a non-empty value is not looked at, so the texts "no" and "false" mean yes,
// and so does [0].
TEST_F(AutoSetup, ConfirmCountsByItsTruthValue) {
  struct Case {
    const char* confirm;  // JSON text; empty: absent
    bool yes;
  };
  const std::vector<Case> cases = {
      {"", false},      {"false", false}, {"null", false},   {"0", false},       {"0.0", false},
      {"\"\"", false},  {"[]", false},    {"{}", false},     {"true", true},     {"1", true},
      {"-1", true},     {"0.5", true},    {"\"no\"", true},  {"\"false\"", true}, {"[0]", true},
      {"{\"a\": false}", true},
  };
  // Built once and copied for each case, with exactly the number of tagged tracks from which the
  // question is asked. Only "confirm" then decides the outcome.
  make_library(100);
  // Kept in a folder beside the library's, so that clearing the library folder in the loop leaves
  // it alone.
  const fs::path original = test_support::copy_library(sandbox_.db(), sandbox_.root().make_dir("original"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.confirm);
    // A confirmed run adds "Minimal", and a later case starting from that library would count the
    // row wrongly.
    fs::remove_all(sandbox_.library_folder());
    test_support::copy_library(original, sandbox_.root().make_dir("library"));
    std::string input = R"({"genres": ["Minimal"], "regions": [], "eras": [])";
    // An empty string stands for input without the key, which is a different case from the JSON
    // empty text, written here as two quotes.
    if (*c.confirm != '\0') input += std::string(R"(, "confirm": )") + c.confirm;
    input += "}";
    const ProcessResult result = run(input);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const json out = json::parse(result.out);
    EXPECT_EQ(out["status"], c.yes ? "ready" : "needs_confirmation");
    EXPECT_EQ(out["tagged_tracks"], 100);
    // The fresh tree has no "Minimal", so its presence tells whether the run wrote anything.
    EXPECT_EQ(rows("WHERE Name = 'Minimal'").size(), c.yes ? 1u : 0u);
  }
}

// A category with a name gives "Slot 1 (Mood)"; an empty name or a missing row gives the bare
// "Slot 2" or "Slot 3", and the tags are listed either way. A live tag without a name appears as
// null.
TEST_F(AutoSetup, NeedsConfirmationLabelsSlotsByTheirCategoryNow) {
  struct Case {
    const char* label;
    std::string tree;
    std::string sql;
    // The ordered type, because plain nlohmann::json sorts its keys and would hide the order in
    // which the slots are printed.
    nlohmann::ordered_json existing_tags;
  };
  const std::vector<Case> cases = {
      {"renamed, nameless and missing categories; deleted rows and non-tags left out", "",
       "UPDATE djmdMyTag SET Name = 'Mood' WHERE ID = '1';"
       "UPDATE djmdMyTag SET Name = '' WHERE ID = '2';"
       "DELETE FROM djmdMyTag WHERE ID = '3';"
       "UPDATE djmdMyTag SET rb_local_deleted = 1 WHERE Name = 'Disco';"
       "UPDATE djmdMyTag SET Attribute = 1 WHERE Name = 'Piano';"
       "INSERT INTO djmdMyTag (ID, Seq, Name, Attribute, ParentID, created_at, updated_at) VALUES "
       "('77', 9, NULL, 0, '1', '2024-01-01 00:00:00.000 +00:00', '2024-01-01 00:00:00.000 +00:00');",
       nlohmann::ordered_json({{"Slot 1 (Mood)", {"Acid House", "Deep House", "Techno", "Drum & Bass", nullptr}},
             {"Slot 2", {"Vocal", "Instrumental"}},
             {"Slot 3", {"Warm Up", "Peak Time", "After Hours"}}})},
      {"no slot holds a tag", R"([{"name": "Other", "id": "4", "tags": ["A", "B"]}])", "",
       nlohmann::ordered_json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // 100 tracks, so that the question is asked. In the second case their tags are under category
    // 4, which shows that the count covers tags outside the three slots.
    make_library(100, c.tree, c.sql);
    const ProcessResult result = run(R"({"genres": ["Minimal"], "regions": [], "eras": []})");
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const auto out = nlohmann::ordered_json::parse(result.out);
    EXPECT_EQ(out["status"], "needs_confirmation");
    // Comparing the dumped text makes the order of slots and tags part of the check.
    EXPECT_EQ(out["existing_tags"].dump(), c.existing_tags.dump());
  }
}

// A failed count is taken as 0, which is below the threshold. The 150 tagged tracks would
// otherwise have led to a question, so the status "ready" shows that the run went on with 0.
TEST_F(AutoSetup, FailingCountWarnsAndSetsUpWithoutAsking) {
  make_library(150, k_set_up_tree, "DROP TABLE djmdSongMyTag;");
  const ProcessResult result = run(R"({"genres": ["Minimal"], "regions": [], "eras": []})");
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const std::vector<std::string> lines = lines_after_gate(result);
  // Two lines are read by index below, so a shorter output has to end the test here.
  ASSERT_GE(lines.size(), 2u);
  // Only the fixed start is compared, as the database's own error text follows; the next check
  // looks for the missing table's name in it.
  EXPECT_EQ(lines[0].rfind("Warning: Could not count tagged tracks: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("djmdSongMyTag"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "Found 0 tracks with tags");
  const json out = json::parse(result.out);
  EXPECT_EQ(out["status"], "ready");
  EXPECT_EQ(out["tagged_tracks"], 0);
  EXPECT_EQ(rows("WHERE Name = 'Minimal'").size(), 1u);
}

// ---------------------------------------------------------------------------
// Failures

// Slot 1 complete, slot 2's category step stored and its tags discarded,
// slot 3 untouched.
TEST_F(AutoSetup, FailureInSlotTwoTagStepKeepsWhatWasCommitted) {
  make_library(10);
  // The category row and its tags together, so that neither a rename nor a new tag in slot 3 can
  // go unnoticed.
  const json slot_three_before = rows("WHERE ID = '3' OR ParentID = '3'");
  const std::int64_t before_last = last_rowid();

  // The number 5 is the bad element. "Detroit" stands before it and is valid, which shows that a
  // slot's tags are stored all together or not at all.
  const ProcessResult result = run(R"({"genres": ["Minimal"], "regions": ["Detroit", 5], "eras": ["90s"]})");

  EXPECT_EQ(result.exit_status, 9);
  // No partial result is printed; the error is a JSON line on standard error after the progress
  // lines already written.
  EXPECT_EQ(result.out, "");
  const std::vector<std::string> lines = lines_after_gate(result);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Found 10 tracks with tags", "", "=== Setting up categories ===",
                       "  Using existing category 'Genre' in slot 1",
                       "  Renaming category 'Components' \xe2\x86\x92 'Region' in slot 2",
                       R"({"error": "AUTO_SETUP_ERROR", )"
                       R"("message": "Auto setup failed: tag name 5 for slot 2 is not text"})"}));
  // Slot 1 was committed before the failure: "Minimal" follows 5 tags and gets Seq 6. "Detroit" is
  // missing from the new rows.
  EXPECT_EQ(rows("WHERE rowid > " + std::to_string(before_last)),
            json::array({tag_row("821849019", "Minimal", "1", 6, 0)}));
  // The rename survives because the category step is committed apart from the tag step that
  // failed.
  EXPECT_EQ(rows("WHERE ID = '2'"), json::array({tag_row("2", "Region", "root", 2, 1)}));
  EXPECT_EQ(rows("WHERE ID = '3' OR ParentID = '3'"), slot_three_before);
  EXPECT_EQ(test_support::oracle_check(sandbox_.db())["integrity"], "ok");
  EXPECT_TRUE(test_support::sound_in_sqlcipher4(sandbox_.db()));
  EXPECT_EQ(backups(), 1);
}

// A slot without a category row whose number is already another row's ID:
// a live row that is not a root row, or a deleted row (deleted rows belong to
// no slot but keep their ID). Every slot's conflict is found before the first
// commit: the run is refused with the library as it was, also when the
// conflict is in slot 3 and slots 1 and 2 had work to do.
TEST_F(AutoSetup, RowHoldingASlotNumberStopsTheRunBeforeAnyCommit) {
  // The message names the row in the way by ID, name and parent, since it may be a tag in a
  // category that has nothing to do with the slots.
  const std::string slot_two_taken = "cannot create the category of slot 2: its ID is taken by My Tag row 2 'Two' "
                                     "(ParentID '7')";
  const std::string slot_three_taken = "cannot create the category of slot 3: its ID is taken by My Tag row 3 "
                                       "'Three' (ParentID '7')";
  struct Case {
    const char* label;
    std::string tree;
    std::string sql;
    std::string message;
  };
  // Where two slots are blocked, both conflicts are reported in one message, joined by "; " in
  // slot order, instead of stopping at the first.
  const std::vector<Case> cases = {
      {"a tag row in slot 2",
       R"([{"name": "Genre", "id": "1"}, {"name": "Era", "id": "3"},
           {"name": "Other", "id": "7", "tags": [{"name": "Two", "id": "2"}]}])",
       "", slot_two_taken},
      {"a deleted category row in slot 2", k_set_up_tree, "UPDATE djmdMyTag SET rb_local_deleted = 1 WHERE ID = '2';",
       "cannot create the category of slot 2: its ID is taken by deleted My Tag row 2 'Region' (ParentID 'root')"},
      {"a tag row in slot 3, slots 1 and 2 to be renamed",
       R"([{"name": "Mood", "id": "1"}, {"name": "Place", "id": "2"},
           {"name": "Other", "id": "7", "tags": [{"name": "Three", "id": "3"}]}])",
       "", slot_three_taken},
      {"tag rows in slots 2 and 3",
       R"([{"name": "Genre", "id": "1"},
           {"name": "Other", "id": "7", "tags": [{"name": "Two", "id": "2"}, {"name": "Three", "id": "3"}]}])",
       "", slot_two_taken + "; " + slot_three_taken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    make_library(10, c.tree, c.sql);
    const std::string rows_sql = "SELECT * FROM djmdMyTag ORDER BY rowid";
    // All columns, also of the deleted row, read before the run for comparison afterwards.
    const json before = test_support::sqlcipher4_query(sandbox_.db(), rows_sql);
    const test_support::FolderContents folder_before = test_support::folder_contents(sandbox_.db().parent_path());

    const ProcessResult result = run(R"({"genres": ["Minimal"], "regions": ["Berlin"], "eras": ["80s"]})");

    EXPECT_EQ(result.exit_status, 9);
    EXPECT_EQ(result.out, "");
    const std::vector<std::string> lines = lines_after_gate(result);
    // The count is the only progress line. The setup heading is missing because the conflicts are
    // found before any category step starts.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Found 10 tracks with tags",
                         R"({"error": "AUTO_SETUP_ERROR", "message": "Auto setup failed: )" + c.message + "\"}"}));
    EXPECT_EQ(test_support::sqlcipher4_query(sandbox_.db(), rows_sql), before);
    EXPECT_TRUE(test_support::sqlcipher4_check(sandbox_.db()).sound());
    // The library's files as they were; the gate's backup is the one thing new.
    test_support::FolderContents folder_after = test_support::folder_contents(sandbox_.db().parent_path());
    // Drops the backups folder and what is in it. The slash in the second test keeps a neighbour
    // whose name merely starts with "backups" in the comparison.
    std::erase_if(folder_after, [](const auto& entry) {
      return entry.first == "backups" || entry.first.starts_with("backups/");
    });
    // An empty text means no difference; otherwise the failure message shows what changed.
    EXPECT_EQ(test_support::differences(folder_before, folder_after), "");
    EXPECT_EQ(backups(), 1);
  }
}

// Nothing is looked at before the input passes: no backup folder, no change.
TEST_F(AutoSetup, InvalidInputEndsBeforeTheGate) {
  struct Case {
    std::string input;
    std::string code;
    std::string message;  // a message ending in ": " is a prefix
  };
  // The arrays are checked in the order genres, regions, eras and the first failure is reported,
  // so the input with "genres" as text gets no word about the other two. A second value after the
  // object is a parse error. The byte 0xff is not valid UTF-8 and fails as INPUT_ERROR; it stands
  // in an ordinary literal because raw strings do not read escapes.
  const std::vector<Case> cases = {
      {"genres", "INVALID_JSON", "Failed to parse JSON input: "},
      {"", "INVALID_JSON", "Failed to parse JSON input: "},
      {k_empty_input + " {}", "INVALID_JSON", "Failed to parse JSON input: "},
      {R"({"genres": ["Caf)" "\xff" R"("], "regions": [], "eras": []})", "INPUT_ERROR", "Failed to read input: "},
      {"[]", "INVALID_INPUT", "Input must be a JSON object"},
      {"null", "INVALID_INPUT", "Input must be a JSON object"},
      {R"({"genres": "Techno"})", "INVALID_INPUT", "Input must contain 'genres' array"},
      {R"({"regions": [], "eras": []})", "INVALID_INPUT", "Input must contain 'genres' array"},
      {R"({"genres": [], "eras": []})", "INVALID_INPUT", "Input must contain 'regions' array"},
      {R"({"genres": [], "regions": {}, "eras": []})", "INVALID_INPUT", "Input must contain 'regions' array"},
      {R"({"genres": [], "regions": [], "eras": null})", "INVALID_INPUT", "Input must contain 'eras' array"},
  };
  // Built once for all cases, since none of them may change it.
  make_library(10);
  const auto bytes_before = test_support::file_bytes(sandbox_.db());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const ProcessResult result = run(c.input);
    // Rejected input ends with 6, where a failure during the setup ends with 9.
    EXPECT_EQ(result.exit_status, 6);
    EXPECT_EQ(result.out, "");
    // The error is all there is on standard error. The gate's lines are absent, so
    // lines_after_gate cannot be used here.
    ASSERT_EQ(lines_of(result.err).size(), 1u) << result.err;
    const json error = json::parse(result.err);
    EXPECT_EQ(error["error"], c.code);
    const std::string message = error["message"].get<std::string>();
    // The size test comes first because size() - 2 would wrap round on a shorter message.
    if (c.message.size() >= 2 && c.message.compare(c.message.size() - 2, 2, ": ") == 0) {
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
      // The parser's or reader's own detail must follow the fixed start, so a message that ends
      // after the colon fails.
      EXPECT_GT(message.size(), c.message.size()) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    // -1 means that the folder was never made, which is stricter than finding no backup in it.
    EXPECT_EQ(backups(), -1);
  }
  // Compared after the last case, so a write by any of the runs shows up here.
  EXPECT_EQ(test_support::file_bytes(sandbox_.db()), bytes_before);
}

}  // namespace
