// The path-matching rule: its functions in-process, then sync (real and dry
// run) and verify end to end on one builder library whose rows hold names
// in one Unicode form while the input gives them in the other.

#include "path_match.h"

#include "json_text.h"
#include "text_map.h"

#include "support/library_fixtures.h"
#include "support/oracles.h"
#include "support/run_process.h"
#include "support/sandbox.h"
#include "support/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using json_text::Json;
using path_match::composed_form;
using test_support::ProcessResult;
using test_support::hex;
using test_support::lines_of;
using test_support::sql_text;

// UTF-8 text from a u8 literal; bytes that are not UTF-8 are appended as
// plain char escapes.
std::string u8(const char8_t* text) { return reinterpret_cast<const char*>(text); }

// ---- the functions ------------------------------------------------------------------

TEST(PathMatch, ComposedFormComposesWhatIsNotInNfcAndNothingElse) {
  // When `composed` is empty, `composed_form` is expected to return nothing, which covers two
  // situations: the path is already in NFC, or it is not valid UTF-8. The label is printed with a
  // failure to tell the rows apart.
  struct Case {
    const char* label;
    std::string path;
    std::optional<std::string> composed;
  };
  // Each row with invalid UTF-8 also holds e + U+0301, which would compose on its own, so an empty
  // result proves the whole path is left alone and not composed up to the bad byte. The row with a
  // NUL passes explicit lengths (8 bytes in, 7 out, as e + CC 81 becomes C3 A9), since a plain C
  // string would end at the NUL. In the stacked marks, the dot below has to be sorted before the
  // circumflex before both can join into U+1EC7.
  const std::vector<Case> cases = {
      {"ASCII", "/Users/dj/Music/a.mp3", std::nullopt},
      {"composed Latin", u8(u8"/M/Beyonc\u00e9.mp3"), std::nullopt},
      {"decomposed Latin", u8(u8"/M/Beyonce\u0301.mp3"), u8(u8"/M/Beyonc\u00e9.mp3")},
      {"decomposed Nordic", u8(u8"/M/Sigur Ro\u0301s"), u8(u8"/M/Sigur R\u00f3s")},
      {"decomposed German", u8(u8"/M/Moto\u0308rhead"), u8(u8"/M/Mot\u00f6rhead")},
      {"decomposed French", u8(u8"/M/Franc\u0327oise"), u8(u8"/M/Fran\u00e7oise")},
      {"conjoining jamo", u8(u8"/M/\u110b\u1161\u110b\u1175\u110b\u1172"), u8(u8"/M/\uc544\uc774\uc720")},
      {"Hangul syllables", u8(u8"/M/\uc544\uc774\uc720"), std::nullopt},
      {"stacked marks out of order", u8(u8"/M/Vie\u0302\u0323t"), u8(u8"/M/Vi\u1ec7t")},
      {"ANGSTROM SIGN", u8(u8"/M/\u212bngstr\u00f6m"), u8(u8"/M/\u00c5ngstr\u00f6m")},
      {"ligature", u8(u8"/M/\ufb01le"), std::nullopt},
      {"full-width letters", u8(u8"/M/\uff24\uff2a"), std::nullopt},
      {"NUL inside", std::string("/M/e\xcc\x81\0x", 8), std::string("/M/\xc3\xa9\0x", 7)},
      {"a stray byte", u8(u8"/M/Cafe\u0301") + "\xff", std::nullopt},
      {"a cut sequence", u8(u8"/M/Cafe\u0301") + "\xcc", std::nullopt},
      {"an overlong slash", u8(u8"/M/Cafe\u0301") + "\xc0\xaf", std::nullopt},
      {"an encoded surrogate", u8(u8"/M/Cafe\u0301") + "\xed\xa0\x80", std::nullopt},
      {"beyond U+10FFFF", u8(u8"/M/Cafe\u0301") + "\xf4\x90\x80\x80", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> composed = composed_form(c.path);
    EXPECT_EQ(composed.has_value(), c.composed.has_value()) << c.label;
    // EXPECT does not stop the test, so both sides are checked before either is dereferenced. The
    // comparison is in hex because the two forms of a name look the same in a failure message.
    if (composed && c.composed) {
      EXPECT_EQ(hex(*composed), hex(*c.composed)) << c.label;
    }
    // What comes out is in NFC.
    if (composed) {
      // Composing is idempotent: a second pass over its own result has nothing left to change.
      EXPECT_EQ(composed_form(*composed), std::nullopt) << c.label;
    }
  }
}

// A library in-process: each row's path in library order, the map of exact
// paths (later rows replace earlier ones) and the equivalents, built as sync
// and verify build them.
struct Rows {
  // The rows go in by position, and both containers are fed in the same order. That order matters,
  // because the later of two equivalent rows is the one a third spelling must find.
  explicit Rows(const std::vector<std::string>& paths) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // Each row is added, also one whose composed form is empty because it is already in NFC or
      // is not UTF-8.
      equivalents.add_row(paths[i], composed_form(paths[i]));
      // Overwriting keeps the last position of a repeated path: {v_nfc, v_nfd, v_nfc} leaves v_nfc
      // at 2 and v_nfd at 1.
      exact.insert_or_assign(paths[i], i);
    }
  }
  // The value is the row's position in the list given to the constructor, which is what the cases
  // compare against.
  text_map::TextMap<std::size_t> exact;
  path_match::EquivalentPaths equivalents;
};

TEST(PathMatch, ExactMatchesFirstThenTheLastEquivalentRow) {
  const std::string nfc = u8(u8"/M/Zo\u00eb.mp3");
  const std::string nfd = u8(u8"/M/Zoe\u0308.mp3");
  // Three spellings of one name: composed, decomposed, and the ANGSTROM SIGN.
  const std::string a_nfc = u8(u8"/M/\u00c5se.mp3");
  const std::string a_nfd = u8(u8"/M/A\u030ase.mp3");
  const std::string a_sign = u8(u8"/M/\u212bse.mp3");
  // And of another: composed, decomposed, and marks given in another order.
  const std::string v_nfc = u8(u8"/M/Vi\u1ec7t.mp3");
  const std::string v_nfd = u8(u8"/M/Vie\u0323\u0302t.mp3");
  // This spelling is neither NFC nor NFD: the circumflex is already joined to the e while the dot
  // below follows as a separate mark. It still composes to the same U+1EC7 as `v_nfc`.
  const std::string v_other = u8(u8"/M/Vi\u00ea\u0323t.mp3");
  // The byte FF never occurs in UTF-8, so this name and the next have no composed form and can be
  // found only by identical bytes, though their valid parts are equivalent.
  const std::string bad_nfd = u8(u8"/M/Cafe\u0301") + "\xff";
  const std::string bad_nfc = u8(u8"/M/Caf\u00e9") + "\xff";
  // `row` is the expected position in `rows`, or empty when nothing may match. `by_equivalence`
  // must be false both for an exact match and for no match.
  struct Case {
    const char* label;
    std::vector<std::string> rows;
    std::string path;
    std::optional<std::size_t> row;
    bool by_equivalence;
  };
  // For example, `v_other` against {v_nfc, v_nfd, v_nfc} is no stored path, so its composed form
  // decides and the last of the three equivalent rows, 2, is expected. The rows with U+FFFD guard
  // against decoding that replaces a bad byte with that character, which would make two different
  // paths equal.
  const std::vector<Case> cases = {
      {"exact", {nfc}, nfc, 0, false},
      {"decomposed path, composed row", {nfc}, nfd, 0, true},
      {"composed path, decomposed row", {nfd}, nfc, 0, true},
      {"both forms stored: each finds its own, the later second", {nfc, nfd}, nfc, 0, false},
      {"both forms stored: each finds its own, the later first", {nfd, nfc}, nfd, 0, false},
      {"a third spelling: the later row, composed", {a_nfd, a_nfc}, a_sign, 1, true},
      {"a third spelling: the later row, decomposed", {a_nfc, a_nfd}, a_sign, 1, true},
      {"a third spelling: composed again after decomposed", {v_nfc, v_nfd, v_nfc}, v_other, 2, true},
      {"a third spelling: decomposed again after composed", {v_nfd, v_nfc, v_nfd}, v_other, 2, true},
      {"a repeated path: its last row", {v_nfc, v_nfd, v_nfc}, v_nfd, 1, false},
      {"only a compatibility form alike", {u8(u8"/M/file")}, u8(u8"/M/\ufb01le"), std::nullopt, false},
      {"only a compatibility form alike, the other way", {u8(u8"/M/\ufb01le")}, "/M/file", std::nullopt, false},
      {"full-width letters", {"/M/DJ"}, u8(u8"/M/\uff24\uff2a"), std::nullopt, false},
      {"case", {nfc}, u8(u8"/M/ZOE\u0308.mp3"), std::nullopt, false},
      {"not UTF-8: the same bytes", {bad_nfd}, bad_nfd, 0, false},
      {"not UTF-8 on both sides, composed alike", {bad_nfd}, bad_nfc, std::nullopt, false},
      {"not UTF-8 on both sides, the other way", {bad_nfc}, bad_nfd, std::nullopt, false},
      {"not UTF-8 in the row", {bad_nfd}, u8(u8"/M/Caf\u00e9\ufffd"), std::nullopt, false},
      {"not UTF-8 in the path", {u8(u8"/M/Caf\u00e9\ufffd")}, bad_nfd, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const Rows rows(c.rows);
    // The match holds an iterator into `rows.exact`, so `rows` has to outlive it; each case builds
    // its own.
    const auto match = path_match::find_row(rows.exact, rows.equivalents, c.path);
    // The end iterator stands for no match and must not be dereferenced, so it becomes an empty
    // optional.
    const std::optional<std::size_t> row =
        match.row == rows.exact.end() ? std::nullopt : std::optional<std::size_t>(match.row->second);
    EXPECT_EQ(row, c.row) << c.label;
    EXPECT_EQ(match.by_equivalence, c.by_equivalence) << c.label;
  }
}

// ---- end to end -------------------------------------------------------------------------

using Pair = std::pair<std::string, std::string>;  // (content ID, tag ID)

// Each test gets its own sandbox and a generated library of 30 tracks. The library is read and
// changed directly through the oracle helpers, so expectations do not depend on the commands under
// test.
class PathMatchEndToEnd : public ::testing::Test {
 protected:
  test_support::Sandbox sandbox_{test_support::PgrepAnswer::not_running, "library"};
  std::vector<std::string> ids_;  // content IDs in library order

  void SetUp() override {
    sandbox_.environment().set("HOME", "/Users/dj");
    test_support::make_library(sandbox_.db(), {"--tracks", "30", "--seed", "20"});
    // Sorting by rowid makes the index in `ids_` the row's place in the library, on which the
    // expectations about the later row rest.
    for (const auto& row : test_support::oracle_query(sandbox_.db(), "SELECT ID FROM djmdContent ORDER BY rowid")) {
      ids_.push_back(test_support::id_text(row.at("ID")).value());
    }
  }

  // Path i goes to the track `ids_[i]`. Tracks past the end of the list keep their generated
  // paths, and a list longer than the library throws from `at`.
  void set_paths(const std::vector<std::string>& paths) const {
    std::string sql;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      sql += "UPDATE djmdContent SET FolderPath = " + sql_text(paths[i]) + " WHERE ID = '" + ids_.at(i) + "';\n";
    }
    test_support::oracle_exec(sandbox_.db(), sql);
  }

  // The input is serialized as JSON, so the paths given must be valid UTF-8. Bytes that are not
  // can only be put in the library, through `set_paths`.
  ProcessResult run(const std::string& command, const Json& input) const {
    return sandbox_.run({command}, input.dump());
  }

  // Throws when no tag has this name, which ends the test before a wrong ID can reach the
  // expectations.
  std::string tag_id(const std::string& name) const {
    return test_support::id_text(
               test_support::oracle_query(sandbox_.db(), "SELECT ID FROM djmdMyTag WHERE Name = '" + name + "'").at(0).at("ID"))
        .value();
  }

  // A set makes the result independent of row order, so snapshots taken before and after a run can
  // be compared or subtracted.
  std::set<Pair> associations() const {
    std::set<Pair> pairs;
    for (const auto& row : test_support::oracle_query(sandbox_.db(), "SELECT ContentID, MyTagID FROM djmdSongMyTag")) {
      pairs.emplace(test_support::id_text(row.at("ContentID")).value(),
                    test_support::id_text(row.at("MyTagID")).value());
    }
    return pairs;
  }
};

// Each track gets the same single tag, so the number of tags to add equals the number of tracks
// found. A null `dry_run` leaves the key out altogether, as the verify runs do.
Json input_of(const std::vector<std::string>& paths, const Json& dry_run = nullptr) {
  Json input = Json::object();
  input["tracks"] = Json::array();
  for (const std::string& path : paths) input["tracks"].push_back(Json{{"file_path", path}, {"tags", {"Techno"}}});
  if (!dry_run.is_null()) input["dry_run"] = dry_run;
  return input;
}

// Names as real collections hold them, each stored in one form and given
// in another, and names that only look alike. Sync, its dry run and verify
// agree on every one; one progress line counts the entries matched only
// through the equivalence.
TEST_F(PathMatchEndToEnd, SyncAndVerifyMatchPathsInEitherUnicodeForm) {
  const std::string m = "/Users/dj/Music/";
  struct Case {
    const char* label;
    std::string stored;
    std::string given;
    bool found;
  };
  // Ten of these 16 entries must match and six must not. For the jamo, U+1107 U+1161 U+11BC has
  // lead 7, vowel 0 and tail 21, giving AC00 + (7 * 21 + 0) * 28 + 21 = U+BC29. The two stored
  // paths with a raw FF are asked for with U+FFFD in its place, which must not match.
  const std::vector<Case> cases = {
      {"Latin, composed stored", m + u8(u8"Beyonc\u00e9/Halo.mp3"), m + u8(u8"Beyonce\u0301/Halo.mp3"), true},
      {"Nordic, decomposed stored", m + u8(u8"Sigur Ro\u0301s/Hoppipolla.mp3"),
       m + u8(u8"Sigur R\u00f3s/Hoppipolla.mp3"), true},
      {"German, composed stored", m + u8(u8"Mot\u00f6rhead/Ace.mp3"), m + u8(u8"Moto\u0308rhead/Ace.mp3"), true},
      {"French, decomposed stored", m + u8(u8"Franc\u0327oise Hardy/Tous.mp3"),
       m + u8(u8"Fran\u00e7oise Hardy/Tous.mp3"), true},
      {"Hangul syllables stored, jamo given", m + u8(u8"\uc544\uc774\uc720/01.mp3"),
       m + u8(u8"\u110b\u1161\u110b\u1175\u110b\u1172/01.mp3"), true},
      {"Hangul jamo stored, syllables given", m + u8(u8"\u1107\u1161\u11bc\u1110\u1161\u11ab/02.mp3"),
       m + u8(u8"\ubc29\ud0c4/02.mp3"), true},
      {"Vietnamese, composed stored, marks given in another order", m + u8(u8"Vi\u1ec7t Nam/03.mp3"),
       m + u8(u8"Vie\u0302\u0323t Nam/03.mp3"), true},
      {"Vietnamese, decomposed stored", m + u8(u8"Ho\u0302\u0300 Ngo\u0323c Ha\u0300/04.mp3"),
       m + u8(u8"H\u1ed3 Ng\u1ecdc H\u00e0/04.mp3"), true},
      {"ANGSTROM SIGN given", m + u8(u8"\u00c5ngstr\u00f6m/05.mp3"), m + u8(u8"\u212bngstr\u00f6m/05.mp3"), true},
      {"ANGSTROM SIGN stored", m + u8(u8"\u212bkesson/06.mp3"), m + u8(u8"\u00c5kesson/06.mp3"), true},
      {"ligature stored", m + u8(u8"\ufb01ve/07.mp3"), m + "five/07.mp3", false},
      {"ligature given", m + "Fifth/08.mp3", m + u8(u8"\ufb01fth/08.mp3"), false},
      {"full-width letters given", m + "DJ Shadow/09.mp3", m + u8(u8"\uff24\uff2a Shadow/09.mp3"), false},
      {"case", m + u8(u8"Bj\u00f6rk/10.mp3"), m + u8(u8"BJO\u0308RK/10.mp3"), false},
      {"not UTF-8 stored, decomposed", m + u8(u8"Cafe\u0301") + "\xff/11.mp3", m + u8(u8"Caf\u00e9\ufffd/11.mp3"),
       false},
      {"not UTF-8 stored, composed", m + u8(u8"Caf\u00e9") + "\xff/12.mp3", m + u8(u8"Cafe\u0301\ufffd/12.mp3"),
       false},
  };
  // Rows in both forms: an entry in one form finds the row in that form,
  // whichever comes later; one in a third spelling finds the later row.
  const std::string zoe_nfc = m + u8(u8"Zo\u00eb/13.mp3");
  const std::string zoe_nfd = m + u8(u8"Zoe\u0308/13.mp3");
  const std::string ryu_nfd = m + u8(u8"Ryu\u0304/14.mp3");
  const std::string ryu_nfc = m + u8(u8"Ry\u016b/14.mp3");
  const std::string ase_nfc = m + u8(u8"\u00c5se/15.mp3");
  const std::string ase_nfd = m + u8(u8"A\u030ase/15.mp3");
  const std::string ase_sign = m + u8(u8"\u212bse/15.mp3");
  const std::string asa_nfd = m + u8(u8"A\u030asa/16.mp3");
  const std::string asa_nfc = m + u8(u8"\u00c5sa/16.mp3");
  const std::string asa_sign = m + u8(u8"\u212bsa/16.mp3");

  std::vector<std::string> stored;
  std::vector<std::string> given;
  std::vector<std::string> not_found;
  std::set<Pair> expected;
  const std::string techno = tag_id("Techno");
  // Case i is stored in library row i, so `ids_[i]` is the track its entry has to tag.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    stored.push_back(cases[i].stored);
    given.push_back(cases[i].given);
    if (cases[i].found) {
      expected.emplace(ids_[i], techno);
    } else {
      not_found.push_back(cases[i].given);
    }
  }
  // With 16 cases before them, the pairs take rows 16 to 23.
  const std::size_t first_pair = stored.size();
  // The order within each pair is the point: Zoë and Åse are stored composed first, the other two
  // decomposed first.
  stored.insert(stored.end(), {zoe_nfc, zoe_nfd, ryu_nfd, ryu_nfc, ase_nfc, ase_nfd, asa_nfd, asa_nfc});
  set_paths(stored);
  // The first three entries match exactly, and `ryu_nfd` takes row 18 even though its composed
  // twin comes later in row 19. The ANGSTROM SIGN entries have no exact row and take the later of
  // each pair, 21 and 23.
  const std::vector<std::pair<std::string, std::size_t>> pair_entries = {
      {zoe_nfc, first_pair}, {zoe_nfd, first_pair + 1}, {ryu_nfd, first_pair + 2},
      {ase_sign, first_pair + 5}, {asa_sign, first_pair + 7}};
  for (const auto& [path, row] : pair_entries) {
    given.push_back(path);
    expected.emplace(ids_[row], techno);
  }
  // The entries found all lead to different rows, so the set loses none: 10 cases and 5 pair
  // entries make 15.
  const std::size_t found = expected.size();
  // The cases found, and the two entries in a third spelling.
  const auto equivalent = std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.found; }) + 2;
  // The count here is 10 + 2 = 12, not 15, because the three entries that match byte for byte are
  // left out of it.
  const std::string line =
      fmt::format("  Matched {} track(s) whose path differs only in Unicode form (composed/decomposed)", equivalent);
  const std::set<Pair> before = associations();

  // verify: the counts, the entries not found, the line just before the
  // summary block.
  const ProcessResult preview = run("verify", input_of(given));
  ASSERT_EQ(preview.exit_status, 0) << preview.err;
  const Json analysis = Json::parse(preview.out)["analysis"];
  EXPECT_EQ(analysis["summary"]["tracks_in_rekordbox"], found);
  EXPECT_EQ(analysis["summary"]["tracks_not_in_rekordbox"], not_found.size());
  EXPECT_EQ(analysis["summary"]["tags_to_add"], found);
  std::vector<std::string> issues;
  for (const Json& issue : analysis["breakdown"]["issues"]) issues.push_back(issue["file"].get<std::string>());
  // Compared as a list, so the issues must also come in the order of the input.
  EXPECT_EQ(issues, not_found);
  std::vector<std::string> lines = lines_of(preview.err);
  // This has to be an ASSERT, since the iterator found next is dereferenced together with its
  // neighbours.
  ASSERT_EQ(std::count(lines.begin(), lines.end(), line), 1) << preview.err;
  const auto at = std::find(lines.begin(), lines.end(), line);
  ASSERT_GE(lines.end() - at, 3);
  // The track number is the zero-based index in the input. Though 21 entries are given, the last
  // debug line before the count is that of the fifth.
  EXPECT_EQ(*(at - 1), "  [DEBUG] Quilm track 4: path='" + given[4] + "', tags=['Techno']");
  EXPECT_EQ(*(at + 1), "");
  EXPECT_EQ(*(at + 2), std::string(60, '='));

  // The dry run: the same decisions, and the line between the pass and its
  // count; nothing else on standard error changes.
  const ProcessResult dry = run("sync", input_of(given, true));
  ASSERT_EQ(dry.exit_status, 0) << dry.err;
  const Json dry_result = Json::parse(dry.out);
  EXPECT_EQ(dry_result["stats"]["tracks_found"], found);
  EXPECT_EQ(dry_result["stats"]["tracks_not_found"], not_found.size());
  EXPECT_EQ(dry_result["stats"]["tags_added"], found);
  EXPECT_EQ(dry_result["warnings"]["not_found_tracks"], Json(not_found));
  const std::string n = std::to_string(given.size());
  const std::string k = std::to_string(found);
  // The whole of standard error is compared in order, so an extra, missing or moved line fails.
  // Here 21 tracks are received and 15 associations are found.
  EXPECT_EQ(lines_of(dry.err),
            (std::vector<std::string>{"\xf0\x9f\x94\x8d DRY RUN MODE - No changes will be made",
                                      "Received " + n + " tracks from Quilm", "Loading Rekordbox tracks...",
                                      "  Loaded 30 tracks", "Loading Rekordbox tags...", "  Loaded 11 tags",
                                      "Loading existing tag associations...", "  Loaded 0 existing associations",
                                      "Processing tracks...", line, "Found " + k + " new tag associations to create",
                                      "\xf0\x9f\x94\x8d DRY RUN: Would add " + k + " tag associations"}));
  EXPECT_EQ(associations(), before);

  // The real sync adds what both predicted, to the rows predicted.
  const ProcessResult real = run("sync", input_of(given, false));
  ASSERT_EQ(real.exit_status, 0) << real.err;
  // The dry run reports what it would add under the same keys, so the two results can be compared
  // whole.
  EXPECT_EQ(Json::parse(real.out)["stats"], dry_result["stats"]);
  EXPECT_EQ(Json::parse(real.out)["warnings"], dry_result["warnings"]);
  lines = lines_of(real.err);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << real.err;
  std::set<Pair> added;
  for (const Pair& pair : associations()) {
    if (before.count(pair) == 0) added.insert(pair);
  }
  // Comparing pairs and not just counts catches a tag put on the wrong one of two equivalent rows,
  // such as 20 in place of 21.
  EXPECT_EQ(added, expected);
  EXPECT_EQ(added.size(), found);

  // Afterwards verify sees every pair in place.
  const ProcessResult after = run("verify", input_of(given));
  ASSERT_EQ(after.exit_status, 0) << after.err;
  EXPECT_EQ(Json::parse(after.out)["analysis"]["summary"]["tags_already_present"], found);
  EXPECT_EQ(Json::parse(after.out)["analysis"]["summary"]["tags_to_add"], 0);

  // The stored forms, given as stored (all but the bytes no JSON text
  // carries), match byte for byte: no line then.
  std::vector<std::string> exact;
  // Two of the 24 stored paths hold the byte FF, so 22 remain.
  for (const std::string& path : stored) {
    if (path.find('\xff') == std::string::npos) exact.push_back(path);
  }
  // The sync here is a dry run, so neither command changes the library.
  for (const auto& [command, input] : {std::pair{"verify", input_of(exact)}, std::pair{"sync", input_of(exact, true)}}) {
    const ProcessResult plain = run(command, input);
    ASSERT_EQ(plain.exit_status, 0) << command << ": " << plain.err;
    EXPECT_EQ(plain.err.find("Unicode form"), std::string::npos) << command << ": " << plain.err;
    const Json result = Json::parse(plain.out);
    // `command` is a plain C string, so it is compared through `std::string`; `==` between two
    // pointers would compare addresses.
    EXPECT_EQ(command == std::string("verify") ? result["analysis"]["summary"]["tracks_in_rekordbox"]
                                               : result["stats"]["tracks_found"],
              exact.size())
        << command;
  }
}

}  // namespace
