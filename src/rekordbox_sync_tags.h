#pragma once

// Tag sync: carries the tagging app's track tags into the library database,
// adding every track-to-tag association that the input asks for and the
// library lacks, in one commit.

#include "dblib/rekordbox6_database.h"
#include "json_text.h"
#include "path_match.h"
#include "text_map.h"

#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rekordbox_sync_tags {

using json_text::Json;

// (content row ID, tag row ID)
using AssociationPair = std::pair<std::string, std::string>;

// Distinct IDs numbered in the order first met, so that the diff works on
// 64-bit keys rather than pairs of strings.
class IdNumbers {
 public:
  std::uint32_t number(std::string_view id);
  // The number of an ID met before. Safe to call from several threads while
  // no one calls number().
  std::optional<std::uint32_t> find(std::string_view id) const;
  const std::string& id(std::uint32_t number) const { return ids_[number]; }
  std::size_t size() const { return ids_.size(); }
  void reserve(std::size_t count);

 private:
  std::deque<std::string> ids_;  // stable: the keys below point into it
  text_map::ViewMap<std::uint32_t> numbers_;
};

// An association pair as one key: content number, then tag number.
inline std::uint64_t pair_key(std::uint32_t content, std::uint32_t tag) {
  return (std::uint64_t{content} << 32) | tag;
}

struct Lookups {
  IdNumbers content_ids;
  IdNumbers tag_ids;
  text_map::TextMap<std::uint32_t> track_lookup;  // normalised path → content number
  path_match::EquivalentPaths equivalent_paths;   // the same rows, for paths in another Unicode form
  text_map::TextMap<std::uint32_t> tag_lookup;  // tag name → tag number
  absl::flat_hash_set<std::uint64_t> existing_associations;      // pair_key of each association
};

struct Input {
  Json object;
  Json dry_run;  // as it arrived; false when absent
};

// Reads and checks the track list input; ends the run with status 6 on
// failure.
Input read_input();

std::string normalize_path(std::string_view path);

// Reads the three tables once. Rows that rekordbox treats as deleted
// (rb_local_deleted) are left out: a deleted track or tag must not receive
// associations, and a deleted association does not count as present. Ends
// the run with LOOKUP_BUILD_ERROR on failure.
Lookups build_rekordbox_lookups(dblib::Rekordbox6Database& db);

// The whole command.
void sync_tags();

// Entry point of the 'sync' command.
void main();

}  // namespace rekordbox_sync_tags
