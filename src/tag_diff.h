#pragma once

// The diff that sync and its preview both make: one read of the library into
// compact lookups, and one classifier that decides for each track entry
// whether it is usable and found, and for each of its tag names whether the
// tag is unknown, already associated or to add. Each command keeps its own
// progress lines, counters and answer; the decisions live here once, the
// path rule of path_match with them.

#include "dblib/rekordbox/rekordbox6_database.h"
#include "path_match.h"
#include "rekordbox_common.h"
#include "text_map.h"
#include "track_list_input.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tag_diff {

using track_list_input::TextNumbers;

// An association pair as one key: content number, then tag number.
inline std::uint64_t pair_key(std::uint32_t content, std::uint32_t tag) {
  return (std::uint64_t{content} << 32) | tag;
}

// The rows of one part of a scan of the tracks, in rowid order: the live
// rows that have a path, their normalised path and ID stored one after the
// other in one block of text.
struct TrackPart {
  struct Row {
    std::size_t offset;  // in `text`: the normalised path, then the ID
    std::uint32_t path_length;
    std::uint32_t id_length;
  };
  // A row among the part's first k_first_rows rows (deleted rows and rows
  // without a path counted) that has a path, for the preview's debug lines.
  struct FirstRow {
    std::size_t position;  // in the part
    std::string folder_path;
    std::string normalised;
  };
  static constexpr std::size_t k_first_rows = 5;

  std::size_t rows_read = 0;  // every row the part read
  std::string text;
  std::vector<Row> rows;
  // The NFC form of each path that is not in NFC, by the row's index in
  // `rows`; only libraries with such paths hold any.
  std::vector<std::pair<std::size_t, std::string>> composed;
  std::vector<FirstRow> first_rows;

  std::string_view path(const Row& row) const { return {text.data() + row.offset, row.path_length}; }
  std::string_view id(const Row& row) const { return {text.data() + row.offset + row.path_length, row.id_length}; }
};

// Takes the content rows of a scan in parts (the visitor of
// for_each_content_in_parts) and keeps what the diff needs of them. Each
// part is written by one thread only.
class TrackCollector final : public dblib::TrackObserver {
 public:
  // Starts over with `parts` empty parts.
  void start(std::size_t parts) override;
  void add(std::size_t part, const dblib::ContentView& row) override;
  std::vector<TrackPart> take() { return std::move(parts_); }

 private:
  std::vector<TrackPart> parts_;
};

// The snapshot of the library that the diff decides on. Rows that rekordbox
// treats as deleted (rb_local_deleted) are left out: a deleted track or tag
// must not receive associations, and a deleted association does not count
// as present.
struct Library {
  // The parts' blocks of text: the views below point into them.
  std::vector<std::string> text;
  // Content IDs by number: those of the tracks first, then any that only
  // association rows name.
  std::vector<std::string_view> content_ids;
  text_map::ViewMap<std::uint32_t> content_numbers;
  std::deque<std::string> other_content_ids;  // the text of IDs only association rows name
  // Normalised path → content number of the last row with that path.
  text_map::ViewMap<std::uint32_t> track_lookup;
  path_match::EquivalentPaths equivalent_paths;  // the same rows, for paths in another Unicode form
  // Every tag row's ID numbered (deleted rows and categories included, so
  // that an association's MyTagID is found once); the live tag rows
  // (Attribute 0) by name, the later row winning.
  TextNumbers tag_ids;
  text_map::TextMap<std::uint32_t> tag_lookup;
  // Tag name → Name of the first live row whose ID is the tag row's
  // ParentID (null when that row has no name); no entry when there is none.
  text_map::TextMap<std::optional<std::string>> tag_hierarchy;
  // The live associations by content number: the distinct tag numbers of
  // content c, in ascending order, are association_tags[association_offsets[c]]
  // up to association_tags[association_offsets[c + 1]]. A track carries a
  // handful of tags: a short run found with one look-up beats a hash set
  // of every pair in time and memory.
  std::vector<std::uint32_t> association_offsets;
  std::vector<std::uint32_t> association_tags;

  std::uint32_t content_number(std::string_view id);
  bool associated(std::uint32_t content, std::uint32_t tag) const;
  // The number of distinct (content, tag) pairs.
  std::size_t association_pairs() const { return association_tags.size(); }
};

// Reads the three tables at once: the tracks on `db` (unless they were read
// already), the tags and then the associations on a second read-only
// handle. The failures are kept, so that each command reports them after
// the progress lines of the steps before, as a read in order would; each
// finish_ step rethrows its own.
class LibraryRead {
 public:
  // `tracks_read`: the parts of a scan of the same, unchanged library, taken
  // a moment ago; the tracks are then not read again.
  LibraryRead(dblib::Rekordbox6Database& db, std::optional<std::vector<TrackPart>> tracks_read = std::nullopt);

  // The rows among the first five of the table, with their paths, as read
  // (also when reading the tracks failed).
  std::vector<TrackPart::FirstRow> first_rows() const;

  void finish_tracks();
  void finish_tags();
  void finish_associations();

  Library& library() { return library_; }
  Library take() { return std::move(library_); }
  // The live association rows read, repeats and rows without a MyTagID
  // included.
  std::size_t association_rows() const { return association_rows_; }

 private:
  struct AssociationPart {
    // Content IDs numbered by the part, renumbered once the tracks are in;
    // when the tracks were in before the read, the library's own numbers.
    TextNumbers contents;
    std::vector<std::uint64_t> pairs;
    std::size_t rows = 0;
    bool renumber = true;
  };
  // finish_tracks in two steps: the contents' numbers, which the
  // associations need, then the table of paths.
  void number_contents();
  void build_track_lookup();

  Library library_;
  std::vector<TrackPart> track_parts_;
  std::vector<std::vector<std::uint32_t>> row_numbers_;  // content number of each row, by part
  std::vector<dblib::DjmdMyTag> tag_rows_;
  std::vector<AssociationPart> association_parts_;
  // Marks a content number that a part gave an ID of no track.
  static constexpr std::uint32_t k_part_number = 0x80000000U;
  rekordbox_common::ReadFailures failed_;
  std::size_t association_rows_ = 0;
  bool tracks_finished_ = false;
};

// The order in which an entry's values are checked: sync looks at "tags"
// only for a track it found; the preview checks "tags" before the path.
enum class CheckOrder { sync, preview };

struct EntryDecision {
  enum class Kind { unusable, not_found, found };
  Kind kind = Kind::unusable;
  std::uint32_t content = 0;    // when found
  bool by_equivalence = false;  // found only in another Unicode form
};

struct TagDecision {
  enum class Kind { unknown, present, to_add };
  Kind kind = Kind::unknown;
  std::uint32_t tag = 0;  // the tag's number, when known
};

// The decisions over one library for the entries of one input.
class Classifier {
 public:
  // Looks each distinct tag name of the input up once.
  Classifier(const Library& library, const track_list_input::TrackList& input);

  // Entry `index` of the input. A usable entry whose "file_path" is not
  // text, whose "tags" is not an array or holds a name that is not text,
  // is thrown as std::runtime_error when `order` reaches that check.
  EntryDecision entry(std::size_t index, CheckOrder order) const;

  // Tag name `name` (a number of the input's names) for the found content.
  TagDecision tag(std::uint32_t content, std::uint32_t name) const;

  // The library's tag number for the input's name, when rekordbox has it.
  std::optional<std::uint32_t> library_tag(std::uint32_t name) const;

 private:
  static constexpr std::uint32_t k_no_tag = ~std::uint32_t{0};
  static constexpr std::size_t k_prefetch_distance = 8;
  // Starts loading the part of the path table that entry `index` will look at.
  void prefetch(std::size_t index) const;

  const Library* library_;
  const track_list_input::TrackList* input_;
  std::vector<std::uint32_t> tag_of_name_;  // input name number → tag number or k_no_tag
};

}  // namespace tag_diff
