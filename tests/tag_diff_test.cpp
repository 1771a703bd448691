// The typed reading of the track list input against the document reader it
// replaces, and the one classifier of sync and its preview on a real
// library, for both orders of checks.

#include "tag_diff.h"
#include "track_list_input.h"

#include "dblib/rekordbox/bookkeeping.h"
#include "dblib/sql/connection.h"
#include "testlib/library_schema.h"
#include "support/library_fixtures.h"
#include "support/temp_dir.h"
#include "support/track_list_reading.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace fs = std::filesystem;
using json_text::Json;
using track_list_input::Entry;
using track_list_input::InputFailure;
using track_list_input::TrackList;

// ---- the typed reader against the document -----------------------------------------------

using test_support::expect_same_reading;

// Binary mode keeps the bytes as stored, so line ends and broken UTF-8 in a corpus file reach the
// comparison unconverted.
std::string file_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(TypedTrackList, ReadsTheFuzzCorporaAsTheDocumentReaderDoes) {
  std::size_t files = 0;
  for (const char* corpus : {"track_list_input", "json_reader"}) {
    // Only the files directly in the corpus folder are taken, and a folder that does not exist
    // makes the iterator throw, which fails the test. The file name becomes the label of its
    // comparison.
    for (const auto& file : fs::directory_iterator(fs::path(RBCLI_SOURCE_DIR) / "fuzz" / "corpus" / corpus)) {
      expect_same_reading(file_text(file.path()), file.path().filename().string());
      ++files;
    }
  }
  // A floor over both folders together: with empty corpora the loop would compare nothing and the
  // test would still pass.
  EXPECT_GE(files, 20U);
}

TEST(TypedTrackList, ReadsTrickyInputsAsTheDocumentReaderDoes) {
  // The entry already sits three levels down: the outer object, the "tracks" array and the entry's
  // own object. 996 brackets more make 999 levels here; the next text, with 997, makes 1000.
  const std::string deep_inside_entry =
      R"({"tracks": [{"file_path": "/a", "tags": [], "x": )" + std::string(996, '[') + std::string(996, ']') + "}]}";
  const std::string too_deep_inside_entry =
      R"({"tracks": [{"file_path": "/a", "tags": [], "x": )" + std::string(997, '[') + std::string(997, ']') + "}]}";
  // The table holds no expected results, because what the document reader makes of the bytes is
  // the expectation. A new case needs just a label and its input. The escapes in raw strings are
  // left for the JSON reader to decode, while the \x bytes in ordinary literals are put in by the
  // compiler. The NUL case appends its last byte to a std::string, since one built from a plain
  // literal would end before it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"white space", " \n"},
      {"truncated", R"({"tracks": [{"file_path": "/a", "tags": ["x")"},
      {"two values", R"({"tracks": []} {})"},
      {"not UTF-8", "{\"tracks\": [{\"file_path\": \"/\xc3\", \"tags\": []}]}"},
      {"byte order mark", "\xef\xbb\xbf{\"tracks\": []}"},
      {"NUL after the value", std::string(R"({"tracks": []})") + '\0'},
      {"lone surrogate in a name", R"({"tracks": [{"file_path": "/a", "tags": ["\ud800"]}]})"},
      {"lone surrogate in a key", R"({"tracks": [{"file_\udc00path": "/a", "tags": []}]})"},
      {"cut literal", R"({"tracks": [{"file_path": nul, "tags": []}]})"},
      {"-Inf is no number", R"({"tracks": [], "dry_run": -Inf})"},
      {"too deep inside an entry", too_deep_inside_entry},
      {"deep inside an entry", deep_inside_entry},
      {"array", R"([{"tracks": []}])"},
      {"null", "null"},
      {"no tracks", R"({"dry_run": true})"},
      {"tracks an object", R"({"tracks": {"file_path": "/a", "tags": []}})"},
      {"later tracks not an array", R"({"tracks": [{"file_path": "/a", "tags": []}], "tracks": 1})"},
      {"later tracks counts", R"({"tracks": [{"file_path": "/a", "tags": ["x"]}], "tracks": [{"file_path": "/b", "tags": ["y"]}]})"},
      {"tracks nested deeper are no tracks", R"({"x": {"tracks": [1]}, "tracks": []})"},
      {"dry_run values",
       R"({"dry_run": 1e400, "tracks": [], "dry_run": [0, {"a": null}], "more": {"dry_run": true}})"},
      {"big numbers anywhere",
       R"({"tracks": [{"file_path": "/a", "tags": ["n"], "n": -1e999}, 123456789012345678901234567890], "dry_run": 0e999})"},
      {"exact integers", R"({"tracks": [], "dry_run": 18446744073709551615})"},
      {"entries of every kind",
       R"({"tracks": [1, "a", null, [], [{"file_path": "/x", "tags": []}], {}, {"file_path": "/a"}, {"tags": []},
                     {"file_path": null, "tags": null}, {"file_path": {"p": "/a"}, "tags": "x"},
                     {"file_path": "/b", "tags": ["a", 1, ["b"], {"c": "d"}, "e"]},
                     {"file_path": "/c", "tags": ["a", "a", "b", ""]}]})"},
      {"repeated keys in an entry",
       R"({"tracks": [{"file_path": "/a", "tags": ["x", 1], "file_path": 5, "tags": ["y", "z"]},
                     {"file_path": 5, "tags": "t", "file_path": "/b", "tags": ["w"]},
                     {"tags": ["u"], "file_path": "/c", "tags": ["v"], "file_path": "/d"}]})"},
      {"keys nested in an entry are not its keys",
       R"({"tracks": [{"x": {"file_path": "/a", "tags": []}}, {"file_path": "/b", "y": [{"tags": []}]}]})"},
      {"escapes", R"({"tracks": [{"file_path": "/a\"b\\c\u00e9\ud83c\udfb5\n", "tags": ["\u0000", "Dr\u00fcm"]}]})"},
      {"more than five entries shown as five",
       R"({"tracks": [{"file_path": "/1", "tags": [1]}, 2, {"tags": {}}, {"file_path": [3]}, {}, {"file_path": "/6", "tags": []},
                     {"file_path": "/7", "tags": ["x"]}]})"},
  };
  for (const auto& [label, bytes] : cases) expect_same_reading(bytes, label);
}

// ---- the classifier ------------------------------------------------------------------

void add_rows(const fs::path& db, const std::vector<dblib::MyTagValues>& tags,
              const std::vector<dblib::SongMyTagValues>& associations) {
  dblib::Connection connection(db.string(), dblib::OpenMode::read_write);
  // Takes the write lock at the start, so the added rows become visible to other connections
  // together, at COMMIT.
  connection.exec("BEGIN IMMEDIATE");
  {
    // The inner block ends the writer's life before COMMIT, so anything its destructor still does
    // falls inside the transaction.
    dblib::LibraryWriter writer(connection, 100000);
    // Tag rows go in ahead of the associations that name them.
    for (const auto& row : tags) writer.add(row);
    for (const auto& row : associations) writer.add(row);
  }
  connection.exec("COMMIT");
}

// Links one track with one tag. Every call draws a new row id, so linking the same pair twice
// gives two rows. A deleted link is still written, with its flag set.
dblib::SongMyTagValues association(const std::string& content_id, const std::string& tag_id, bool deleted = false) {
  // The row takes the tag id before the content id, the reverse of this function's parameters.
  // Both are strings, so a swap would compile and link the wrong things.
  dblib::SongMyTagValues row{dblib::random_uuid(), tag_id, content_id, std::nullopt, {}};
  row.book.rb_local_deleted = deleted;
  return row;
}

// The caller picks the id, because the associations have to name the same one. As with links, a
// deleted tag is a row with its flag set, not a row left out.
dblib::MyTagValues tag_row(const std::string& id, const std::string& name, const std::string& parent_id,
                           bool deleted = false) {
  dblib::MyTagValues row{id, name, parent_id, 1, 0, {}};
  row.book.rb_local_deleted = deleted;
  return row;
}

using EntryKind = tag_diff::EntryDecision::Kind;
using TagKind = tag_diff::TagDecision::Kind;

// What one order of checks gives for an entry: the failure's text, or the
// entry's kind with the decision for each of its names.
struct Outcome {
  // Empty means that no check failed.
  std::string failure;
  // Keeps this default when the entry check throws, which is why the expected failures further
  // down carry the kind unusable too.
  EntryKind kind = EntryKind::unusable;
  // One decision for each name in the entry's order, repeats included; stays empty unless the
  // entry is found.
  std::vector<TagKind> tags;

  bool operator==(const Outcome&) const = default;
};

// Lets gtest print a readable outcome when a comparison fails. Kinds appear as the numbers of
// their enumerators, and a failure hides the rest.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  if (!outcome.failure.empty()) return out << "failure '" << outcome.failure << "'";
  out << "kind " << static_cast<int>(outcome.kind) << ", tags";
  for (const TagKind tag : outcome.tags) out << " " << static_cast<int>(tag);
  return out;
}

// Runs the classifier as a command would: the entry first, then its names one by one, but only if
// the track was found. The input must be the one the classifier was built on, since both the index
// and the name numbers refer to it.
Outcome decide(const tag_diff::Classifier& classifier, const TrackList& input, std::size_t index,
               tag_diff::CheckOrder order) {
  Outcome outcome;
  try {
    const tag_diff::EntryDecision entry = classifier.entry(index, order);
    outcome.kind = entry.kind;
    if (entry.kind == EntryKind::found) {
      for (const std::uint32_t name : input.tags(input.entries[index])) {
        outcome.tags.push_back(classifier.tag(entry.content, name).kind);
      }
    }
  } catch (const std::runtime_error& e) {
    // Only runtime_error counts as an orderly refusal; an exception of another kind leaves this
    // function and fails the test.
    outcome.failure = e.what();
  }
  return outcome;
}

// One table for both commands: sync checks "file_path", finds the track and
// only then looks at "tags"; the preview checks "tags" first. Both make the
// same decision for every name of a found entry.
TEST(TagDiffClassifier, DecidesForSyncAndThePreviewInTheirOwnOrder) {
  const test_support::ScopedTempDir dir;
  // The rows below are added to a copy, so the built library itself stays unchanged. It is built
  // without associations, which the counts at the end rely on.
  const fs::path db = test_support::copy_library(
      test_support::built_once(dblib::LibrarySpec{.tracks = 3, .seed = 7, .associations_per_track = 0}), dir.path());
  std::vector<dblib::ContentRow> content;
  {
    // Ids and paths come from the generated library, so they are read back, not written down here.
    // The block closes this library before add_rows() writes to the file.
    dblib::Rekordbox6Database library(db.string(), {.read_only = true, .tidy_wal_files = true});
    content = library.get_content();
  }
  // Stops the test before content[0] to content[2] are used.
  ASSERT_EQ(content.size(), 3U);
  const std::string t0 = content[0].ID;
  const std::string t1 = content[1].ID;
  // Category 1 is "Genre". "Twice" names two tag rows: the later counts.
  add_rows(db,
           {tag_row("9001", "Kept", "1"), tag_row("9002", "Added", "1"), tag_row("9003", "Gone", "1", true),
            tag_row("9004", "Twice", "1"), tag_row("9005", "Twice", "1"), tag_row("9006", "Unlinked", "1")},
           {association(t0, "9001"), association(t0, "9002", true), association(t0, "9003"),
            association(t0, "9004"), association(t1, "9005"), association(t1, "9001")});

  // Opened after the rows are committed, so the read below sees them.
  dblib::Rekordbox6Database library(db.string(), {.read_only = true, .tidy_wal_files = true});
  tag_diff::LibraryRead read(library);
  // The three reads are finished before library() is handed to the classifier and counted.
  read.finish_tracks();
  read.finish_tags();
  read.finish_associations();

  const std::string p0 = content[0].FolderPath;
  const std::string p1 = content[1].FolderPath;
  const std::string missing = "/Users/dj/Music/nowhere.mp3";
  // The path is quoted and escaped as JSON text, but the tags are pasted in as they are, so a case
  // can also give a text, an object or a list with a number in it.
  const auto entry = [](const std::string& path, const std::string& tags) {
    return R"({"file_path": )" + Json(path).dump() + R"(, "tags": )" + tags + "}";
  };
  const Outcome unusable{"", EntryKind::unusable, {}};
  const Outcome not_found{"", EntryKind::not_found, {}};
  const auto found = [](std::vector<TagKind> tags) { return Outcome{"", EntryKind::found, std::move(tags)}; };
  const auto failure = [](std::string text) { return Outcome{std::move(text), EntryKind::unusable, {}}; };
  struct Case {
    std::string entry;
    Outcome sync;
    Outcome preview;
  };
  // In the first case "Added" is to be added because its link is deleted, and "Gone" is unknown
  // because its tag row is, although the link is live. "Twice" means 9005, but the first track is
  // linked to 9004, so it is to be added; the second track has 9005 and gets present. "Genre" is a
  // category and "kept" differs in case, so both are unknown.
  const std::vector<Case> cases = {
      {entry(p0, R"(["Kept", "Added", "Gone", "Twice", "Genre", "kept", "Kept"])"),
       found({TagKind::present, TagKind::to_add, TagKind::unknown, TagKind::to_add, TagKind::unknown,
              TagKind::unknown, TagKind::present}),
       found({TagKind::present, TagKind::to_add, TagKind::unknown, TagKind::to_add, TagKind::unknown,
              TagKind::unknown, TagKind::present})},
      {entry(p1 + "/./", R"(["Twice", "Kept", "Unlinked"])"), found({TagKind::present, TagKind::present, TagKind::to_add}),
       found({TagKind::present, TagKind::present, TagKind::to_add})},
      {entry(content[2].FolderPath, "[]"), found({}), found({})},
      {entry(missing, R"(["Kept", "Nope"])"), not_found, not_found},
      {entry(missing, R"("Kept")"), not_found, failure("'tags' of track 4 is not an array")},
      {entry(missing, R"(["Kept", 5])"), not_found, failure("a tag name of track 5 is not text")},
      {entry(p0, R"({"Kept": 1})"), failure("'tags' of track 6 is not an array"),
       failure("'tags' of track 6 is not an array")},
      {entry(p0, R"(["Kept", null])"), failure("a tag name of track 7 is not text"),
       failure("a tag name of track 7 is not text")},
      {R"({"file_path": null, "tags": ["Kept"]})", failure("'file_path' of track 8 is not text"),
       failure("'file_path' of track 8 is not text")},
      {R"({"file_path": 1, "tags": 2})", failure("'file_path' of track 9 is not text"),
       failure("'tags' of track 9 is not an array")},
      {R"({"file_path": ")" + p0 + R"("})", unusable, unusable},
      {R"({"tags": ["Kept"]})", unusable, unusable},
      {R"("not an entry")", unusable, unusable},
  };
  std::string text = R"({"tracks": [)";
  // The cases become the entries of one document, so a case's place is its entry's index. The
  // messages count from zero as well: "track 4" is the fifth case. Inserting a case shifts the
  // numbers expected after it.
  for (std::size_t i = 0; i < cases.size(); ++i) text += (i > 0 ? ", " : "") + cases[i].entry;
  text += "]}";
  const auto parsed = track_list_input::parse_track_list(text);
  // The message is only evaluated when the assertion fails; std::get would throw on input that was
  // accepted.
  ASSERT_TRUE(std::holds_alternative<TrackList>(parsed)) << std::get<InputFailure>(parsed).message;
  const TrackList& input = std::get<TrackList>(parsed);
  const tag_diff::Classifier classifier(read.library(), input);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].entry);
    // One classifier answers for both orders, so the difference comes from the argument alone.
    EXPECT_EQ(decide(classifier, input, i, tag_diff::CheckOrder::sync), cases[i].sync);
    EXPECT_EQ(decide(classifier, input, i, tag_diff::CheckOrder::preview), cases[i].preview);
  }
  // Three tracks; of the six association rows the deleted one is left out,
  // and the one whose tag row is deleted still counts as a pair read.
  EXPECT_EQ(read.library().track_lookup.size(), 3U);
  // The five are the first track with 9001, 9003 and 9004, and the second with 9005 and 9001. The
  // link to 9002 is the deleted one.
  EXPECT_EQ(read.library().association_pairs(), 5U);
  EXPECT_EQ(read.association_rows(), 5U);
}

}  // namespace
