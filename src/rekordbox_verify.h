#pragma once

// Sync preview: a read-only report of what a sync of the same track list
// would find, add and skip. It opens the library read-only and takes no lock
// of its own, so it runs while rekordbox holds the library open and writes.

#include "dblib/rekordbox/rekordbox6_database.h"
#include "json_text.h"
#include "tag_diff.h"
#include "track_list_input.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rekordbox_verify {

using json_text::Json;

// What analyze_sync found: the analysis object, whose "breakdown" holds an
// empty "issues" array, and the issues themselves in input order, which
// can be a million and are written with the answer (write_result).
struct Issue {
  enum class Kind { unusable, not_found };
  std::size_t index;  // the entry's track index
  Kind kind;
};
struct Analysis {
  Json object;
  std::vector<Issue> issues;
};

// Writes {"success": false, "error": message} in the compact form on
// standard error and ends the run with status 1: the preview's own way of
// failing, with no code word.
[[noreturn]] void preview_error(std::string_view message);

// The entries of the track list input's "tracks" array. Ends the run with
// the preview error form when the input fails its checks.
track_list_input::TrackList read_input();

// Opens the located library read-only and reads the three tables once, into
// the snapshot that sync reads too. Rows that rekordbox treats as deleted
// (rb_local_deleted) are left out, as sync leaves them out, so that the
// preview predicts what sync does. Ends the run with the preview error form
// on failure.
tag_diff::Library load_rekordbox_data();

// The analysis of the entries against the library. Writes progress lines. A
// usable entry whose "file_path" is not text, or whose "tags" is not an
// array of texts, is thrown as std::runtime_error.
Analysis analyze_sync(const track_list_input::TrackList& quilm_tracks, const tag_diff::Library& library);

// The result object holding the analysis, on standard output.
void write_result(const Analysis& analysis, const track_list_input::TrackList& quilm_tracks);

// Entry point of the 'verify' command.
void main();

}  // namespace rekordbox_verify
