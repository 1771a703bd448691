/*
 * Checks the typed track list reader against a second reading of the same bytes.
 * expected_from_document applies the input rules to a parsed JSON document, view_of flattens the
 * typed result into the same ListView shape, and expect_same_reading compares the two. A change to
 * the input rules or their messages must therefore be made in expected_from_document as well as in
 * the typed reader.
 */
#include "support/track_list_reading.h"

#include <gtest/gtest.h>

#include <ostream>
#include <utility>

namespace test_support {

using json_text::Json;
using track_list_input::Entry;
using track_list_input::InputFailure;
using track_list_input::TrackList;

std::ostream& operator<<(std::ostream& out, const EntryView& view) {
  // The value kinds print as their enum numbers.
  out << "{file_path " << static_cast<int>(view.file_path) << " '" << view.path << "', tags "
      << static_cast<int>(view.tags) << " [";
  for (const std::string& name : view.names) out << "'" << name << "' ";
  return out << "]}";
}

// What the typed reader must give, worked out from the document that the
// document reader gives for the same bytes.
std::variant<ListView, InputFailure> expected_from_document(const std::string& bytes) {
  const json_text::ReadResult read = json_text::read_json(bytes);
  if (!read.ok()) {
    const auto& failure = read.failure();
    // Text that is not JSON and input that cannot be read, such as bytes that are not UTF-8, carry
    // different code words.
    if (failure.kind == json_text::ReadFailureKind::parse) {
      return InputFailure{"INVALID_JSON", "Failed to parse JSON input: " + failure.reason};
    }
    return InputFailure{"INPUT_ERROR", "Failed to read input: " + failure.reason};
  }
  const Json& input = read.value();
  // The order decides the message: for [] this check answers first, not the one for 'tracks'.
  if (!input.is_object()) return InputFailure{"INVALID_INPUT", "Input must be a JSON object"};
  if (!input.contains("tracks") || !input["tracks"].is_array()) {
    return InputFailure{"INVALID_INPUT", "Input must contain 'tracks' array"};
  }
  ListView list;
  // A missing dry_run reads as false, but one sent as null stays null.
  list.dry_run = input.contains("dry_run") ? input["dry_run"] : Json(false);
  for (const Json& entry : input["tracks"]) {
    EntryView view;
    // An entry that is not an object still takes its place in both lists, with its values absent,
    // so that positions match the input.
    TrackList::Shown shown{entry.is_object(), {}, {}};
    if (entry.is_object() && entry.contains("file_path")) {
      const Json& path = entry["file_path"];
      shown.file_path = path;
      view.file_path = path.is_string() ? Entry::Value::text : Entry::Value::not_text;
      if (path.is_string()) view.path = path.get<std::string>();
    }
    if (entry.is_object() && entry.contains("tags")) {
      const Json& tags = entry["tags"];
      shown.tags = tags;
      view.tags = tags.is_array() ? Entry::Value::texts : Entry::Value::not_array;
      if (tags.is_array()) {
        for (const Json& name : tags) {
          if (name.is_string()) {
            view.names.push_back(name.get<std::string>());
          } else {
            // One such name marks the whole array, yet the text names around it are still
            // collected: ["a", 1, "b"] gives a and b with non_text_name.
            view.tags = Entry::Value::non_text_name;
          }
        }
      }
    }
    // Just the first k_entries_shown entries are kept in this form, while every entry gets a view.
    // Both moves come last, after shown and view are filled.
    if (list.shown.size() < TrackList::k_entries_shown) list.shown.push_back(std::move(shown));
    list.entries.push_back(std::move(view));
  }
  return list;
}

ListView view_of(const TrackList& list) {
  ListView view;
  view.dry_run = list.dry_run;
  view.shown = list.shown;
  for (const Entry& entry : list.entries) {
    EntryView e;
    e.file_path = entry.file_path;
    // The path is asked for just when the entry has a text one; otherwise the view keeps its empty
    // default, as on the expected side.
    if (entry.file_path == Entry::Value::text) e.path = std::string(list.path(entry));
    e.tags = entry.tags;
    // The typed list holds tag names as numbers, which tag_names turns back into text.
    for (const std::uint32_t name : list.tags(entry)) e.names.push_back(list.tag_names.text(name));
    view.entries.push_back(std::move(e));
  }
  return view;
}

// A value as its text and the kind of each number in it, so that NaN
// equals NaN and 1 differs from 1.0 and from an unsigned 1.
std::string same_value(const std::optional<Json>& value) {
  // An absent value must differ from a JSON null, which has a text of its own.
  if (!value) return "(none)";
  std::string kinds;
  // An explicit stack instead of recursion, so deep nesting does not use up the call stack.
  // Children are visited last to first, which does no harm because both sides are walked the same
  // way.
  std::vector<const Json*> open{&*value};
  while (!open.empty()) {
    const Json* next = open.back();
    open.pop_back();
    kinds += std::to_string(static_cast<int>(next->type()));
    if (next->is_structured()) {
      for (const Json& element : *next) open.push_back(&element);
    }
  }
  // The text tells values and structure apart, the kinds tell number types apart; neither would do
  // alone.
  return json_text::dump_compact(*value) + " " + kinds;
}

// Same failure (code word and message), or the same entries, dry-run value
// (and its kind) and shown entries.
void expect_same_reading(const std::string& bytes, const std::string& label) {
  SCOPED_TRACE(label);
  const auto expected = expected_from_document(bytes);
  const auto typed = track_list_input::parse_track_list(bytes);
  // Stops here on a mismatch, since std::get below would throw for the other alternative.
  ASSERT_EQ(expected.index(), typed.index());
  if (const auto* failure = std::get_if<InputFailure>(&expected)) {
    const auto& typed_failure = std::get<InputFailure>(typed);
    EXPECT_EQ(typed_failure.code, failure->code);
    EXPECT_EQ(typed_failure.message, failure->message);
    return;
  }
  const ListView& want = std::get<ListView>(expected);
  const TrackList& list = std::get<TrackList>(typed);
  const ListView got = view_of(list);
  EXPECT_EQ(got.entries, want.entries);
  EXPECT_EQ(same_value(got.dry_run), same_value(want.dry_run));
  // The sizes must agree before the loop indexes both lists.
  ASSERT_EQ(got.shown.size(), want.shown.size());
  for (std::size_t i = 0; i < got.shown.size(); ++i) {
    EXPECT_EQ(got.shown[i].is_object, want.shown[i].is_object) << i;
    EXPECT_EQ(same_value(got.shown[i].file_path), same_value(want.shown[i].file_path)) << i;
    EXPECT_EQ(same_value(got.shown[i].tags), same_value(want.shown[i].tags)) << i;
  }
}

}  // namespace test_support
