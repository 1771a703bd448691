#pragma once

// Tag sync: carries the tagging app's track tags into the library database,
// adding every track-to-tag association that the input asks for and the
// library lacks, in one commit.

#include "dblib/rekordbox/rekordbox6_database.h"
#include "json_text.h"
#include "tag_diff.h"
#include "track_list_input.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rekordbox_sync_tags {

using json_text::Json;

struct Input {
  Json object;
  Json dry_run;  // as it arrived; false when absent
};

// Reads and checks the track list input as a document; ends the run with
// status 6 on failure.
Input read_input();

// The same reading and checks into typed entries, with the same failures:
// what the command itself uses.
track_list_input::TrackList read_entries();

// Reads the three tables once (the tracks not at all when `tracks_read`
// holds them from a check of the unchanged library a moment ago). Rows that
// rekordbox treats as deleted (rb_local_deleted) are left out: a deleted
// track or tag must not receive associations, and a deleted association
// does not count as present. Ends the run with LOOKUP_BUILD_ERROR on
// failure.
tag_diff::Library build_rekordbox_lookups(dblib::Rekordbox6Database& db,
                                          std::optional<std::vector<tag_diff::TrackPart>> tracks_read = std::nullopt);

// The whole command.
void sync_tags();

// Entry point of the 'sync' command.
void main();

}  // namespace rekordbox_sync_tags
