#pragma once

// The typed reading of a track list set beside the JSON document reader it
// replaces: what the typed reader must give is worked out from the document
// the document reader gives for the same bytes, and both are compared as
// plain views (entries, dry-run value with the kind of each number, shown
// entries) or as the same failure (code word and message).

#include "json_text.h"
#include "track_list_input.h"

#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace test_support {

// An entry as both readers can describe it.
struct EntryView {
  track_list_input::Entry::Value file_path = track_list_input::Entry::Value::absent;
  std::string path;  // when text
  track_list_input::Entry::Value tags = track_list_input::Entry::Value::absent;
  std::vector<std::string> names;  // the text names, when an array

  bool operator==(const EntryView&) const = default;
};

std::ostream& operator<<(std::ostream& out, const EntryView& view);

struct ListView {
  std::vector<EntryView> entries;
  json_text::Json dry_run;
  std::vector<track_list_input::TrackList::Shown> shown;
};

// What the typed reader must give, worked out from the document that the
// document reader gives for the same bytes.
std::variant<ListView, track_list_input::InputFailure> expected_from_document(const std::string& bytes);

// The typed reader's list as a view.
ListView view_of(const track_list_input::TrackList& list);

// A value as its text and the kind of each number in it, so that NaN
// equals NaN and 1 differs from 1.0 and from an unsigned 1.
std::string same_value(const std::optional<json_text::Json>& value);

// Same failure (code word and message), or the same entries, dry-run value
// (and its kind) and shown entries; a test failure otherwise.
void expect_same_reading(const std::string& bytes, const std::string& label);

}  // namespace test_support
