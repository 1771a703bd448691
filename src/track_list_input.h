#pragma once

// The track list input that sync and its preview both read, and the path
// normalisation that makes the tagging app's file paths comparable with the
// paths rekordbox stores. Each command keeps its own entry points and its own
// way of reporting a failure; the reading and the rules live here once.

#include "command_io.h"
#include "json_text.h"
#include "text_map.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace track_list_input {

using json_text::Json;

// A failed input check: the code word that sync reports and the message that
// both commands use.
using InputFailure = command_io::InputFailure;

// Reads all of standard input and checks that it is an object with a
// "tracks" array. Returns the object, or the first check that failed.
std::variant<Json, InputFailure> read_track_list();

// The same checks on `bytes` instead of standard input.
std::variant<Json, InputFailure> read_track_list_from(std::string_view bytes);

// One track entry as the passes need it; what its values were beyond that
// is not kept (see TrackList for the few entries that are shown whole).
struct Entry {
  enum class Value : std::uint8_t {
    absent,         // the key is not there (or the entry is no object)
    text,           // "file_path" is text
    not_text,       // "file_path" is there but not text
    texts,          // "tags" is an array of texts
    not_array,      // "tags" is there but not an array
    non_text_name,  // "tags" is an array with an element that is not text
  };
  std::size_t path_offset = 0;  // "file_path" text: in TrackList::paths
  std::size_t first_tag = 0;    // tag names: in TrackList::tag_refs
  std::uint32_t path_length = 0;
  std::uint32_t tag_count = 0;  // the texts of "tags", when an array (also one with a non-text element)
  Value file_path = Value::absent;
  Value tags = Value::absent;

  // Usable: an object with both keys, whatever their values.
  bool usable() const noexcept { return file_path != Value::absent && tags != Value::absent; }
};

// Distinct texts numbered in the order first met.
class TextNumbers {
 public:
  std::uint32_t number(std::string_view text);
  std::optional<std::uint32_t> find(std::string_view text) const;
  const std::string& text(std::uint32_t number) const { return texts_[number]; }
  std::size_t size() const { return texts_.size(); }
  void reserve(std::size_t count) { numbers_.reserve(count); }

 private:
  std::deque<std::string> texts_;  // stable: the keys below point into it
  text_map::ViewMap<std::uint32_t> numbers_;
};

// The track list input read into typed entries: what sync and its preview
// decide on and what their answers repeat, in a fraction of the memory of a
// document (file paths in one block, each tag name once).
struct TrackList {
  std::vector<Entry> entries;  // in input order: the position is the track index
  std::string paths;           // every "file_path" text, one after the other
  std::vector<std::uint32_t> tag_refs;  // each entry's tag names as numbers of `tag_names`
  TextNumbers tag_names;
  json_text::Json dry_run = false;  // as it arrived; false when absent

  // The first entries (k_entries_shown of them) as they arrived, for the
  // preview's debug lines: whether each is an object, and the values of its
  // "file_path" and "tags" when it has them.
  static constexpr std::size_t k_entries_shown = 5;
  struct Shown {
    bool is_object = false;
    std::optional<json_text::Json> file_path;
    std::optional<json_text::Json> tags;
  };
  std::vector<Shown> shown;

  std::string_view path(const Entry& entry) const { return {paths.data() + entry.path_offset, entry.path_length}; }
  std::span<const std::uint32_t> tags(const Entry& entry) const {
    return {tag_refs.data() + entry.first_tag, entry.tag_count};
  }
};

// Reads `bytes` into typed entries with the checks of read_track_list, in
// the same order and with the same failures.
std::variant<TrackList, InputFailure> parse_track_list(std::string_view bytes);

// All of standard input through parse_track_list; a failed read of standard
// input is an INPUT_ERROR as for read_track_list.
std::variant<TrackList, InputFailure> read_track_entries();

// Home expansion, then an absolute path against the working directory, then
// lexical clean-up (posix rules: "//" at the start stays, "." and empty
// components go, ".." removes the component before it). Never looks at the
// file the path names.
std::string absolute_normal_path(std::string_view path);

// absolute_normal_path without a copy for a path that is normal already (nearly
// every one): returns `path` itself, or the normalised path kept in
// `storage`.
std::string_view absolute_normal_path_into(std::string_view path, std::string& storage);

// An entry is usable when it is an object with both "file_path" and "tags".
bool is_usable_entry(const Json& entry);

}  // namespace track_list_input
