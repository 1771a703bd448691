#pragma once

// Sync preview: a read-only report of what a sync of the same track list
// would find, add and skip. It opens the library read-only and takes no lock
// of its own, so it runs while rekordbox holds the library open and writes.

#include "json_text.h"
#include "path_match.h"
#include "text_map.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rekordbox_verify {

using json_text::Json;

struct TrackRecord {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::string path;  // FolderPath as stored, not normalised
};

using text_map::TextMap;

// normalised path → the last content row with that path
using TrackMap = TextMap<TrackRecord>;
// tag name → ID of the last tag row with that name
using TagMap = TextMap<std::string>;
// content ID → the distinct tag IDs associated with it. A track carries a
// handful of tags, so a short vector beats a hash set in time and memory.
using TagIds = std::vector<std::string>;
using AssociationMap = TextMap<TagIds>;
// tag name → Name of the row its ParentID points to (null when that row has
// no name); no entry when the parent is not found
using TagHierarchy = TextMap<std::optional<std::string>>;

struct RekordboxData {
  TrackMap rb_tracks;
  path_match::EquivalentPaths equivalent_paths;  // the rows of rb_tracks, for paths in another Unicode form
  TagMap rb_tags;
  AssociationMap rb_associations;
  TagHierarchy tag_hierarchy;
};

// Writes {"success": false, "error": message} in the compact form on
// standard error and ends the run with status 1: the preview's own way of
// failing, with no code word.
[[noreturn]] void preview_error(std::string_view message);

// The "tracks" array of the track list input. Ends the run with the preview
// error form when the input fails its checks.
Json read_input();

// The same normalisation as sync's, so that both match the same tracks.
std::string normalize_path(std::string_view path);

// The locator's rule: REKORDBOX_DB_PATH, then the default locations.
std::optional<std::string> find_rekordbox_db();

// Opens the located library read-only and reads the three tables once.
// Rows that rekordbox treats as deleted (rb_local_deleted) are left out, as
// sync leaves them out, so that the preview predicts what sync does. Ends the
// run with the preview error form on failure.
RekordboxData load_rekordbox_data();

// The analysis object for the "tracks" array. Writes progress lines. A usable
// entry whose "file_path" is not text, or whose "tags" is not an array of
// texts, is thrown as std::runtime_error.
Json analyze_sync(const Json& quilm_tracks, const TrackMap& rb_tracks,
                  const path_match::EquivalentPaths& equivalent_paths, const TagMap& rb_tags,
                  const AssociationMap& rb_associations, const TagHierarchy& tag_hierarchy);

// Entry point of the 'verify' command.
void main();

}  // namespace rekordbox_verify
