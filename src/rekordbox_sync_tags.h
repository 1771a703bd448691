#pragma once

// Tag sync: carries the tagging app's track tags into the library database,
// adding every track-to-tag association that the input asks for and the
// library lacks, in one commit.

#include "dblib/rekordbox6_database.h"
#include "json_text.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace rekordbox_sync_tags {

using json_text::Json;

// (content row ID, tag row ID)
using AssociationPair = std::pair<std::string, std::string>;

struct PairHash {
  std::size_t operator()(const AssociationPair& pair) const noexcept {
    const std::size_t a = std::hash<std::string>{}(pair.first);
    return a ^ (std::hash<std::string>{}(pair.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

struct Lookups {
  std::unordered_map<std::string, std::string> track_lookup;  // normalised path → content ID
  std::unordered_map<std::string, std::string> tag_lookup;    // tag name → tag ID
  std::unordered_set<AssociationPair, PairHash> existing_associations;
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
