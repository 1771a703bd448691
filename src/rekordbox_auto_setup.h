#pragma once

// Category setup: prepares the My Tag tree for the tagging app. Slot n of the
// tree is the category row with ID n and ParentID "root" and the tag rows
// whose ParentID is n; slots 1, 2 and 3 become "Genre", "Region" and "Era",
// each filled with the tag names the app sends, and every tag already in a
// slot stays as it is.
//
// Rows that rekordbox treats as deleted (rb_local_deleted) belong to no slot:
// they are neither a slot's category nor one of its tags. Their IDs still
// occupy the table's primary key, so new rows never take them.

#include "dblib/rekordbox/rekordbox6_database.h"
#include "json_text.h"

#include <cstdint>
#include <optional>
#include <string>

namespace rekordbox_auto_setup {

using json_text::Json;

// From this many tracks with at least one My Tag on, a call without
// "confirm" only reports what the setup would do.
inline constexpr std::int64_t TAGGED_TRACKS_THRESHOLD = 100;

// The Name of slot `slot_id`'s category row; nullopt when the slot has none
// or the row has no name. Reads every My Tag row afresh.
std::optional<std::string> get_category_name(dblib::Rekordbox6Database& db, int slot_id);

// The names of slot `slot_id`'s tags (rows with that ParentID and Attribute
// 0), in the order the library yields them, duplicates kept; null for a row
// without a name. Reads every My Tag row afresh.
Json get_existing_tags_in_slot(dblib::Rekordbox6Database& db, int slot_id);

// Gives slot `slot_id` a category row named `category_name` (created, or
// renamed when its name differs) and commits; then stages a tag row for
// every name of `tag_names` that the slot does not hold yet, with an ID
// derived from the name's MD5 digest, and commits again. Writes one progress
// line. Returns {"slot", "created", "preserved", "preserved_tags"}.
// Catches nothing: after a failure the caller must roll back. A failure after
// the first commit leaves the category step stored. When the slot has no
// category row but another row already holds its ID, fails before staging
// anything.
Json create_or_update_category(dblib::Rekordbox6Database& db, int slot_id, const std::string& category_name,
                               const Json& tag_names);

// Reads and checks the input object from standard input and returns it with
// "confirm" set (false when absent). Ends the run with status 6 on failure.
Json read_input();

// The number of tracks with at least one My Tag association. Never fails: a
// query that fails is reported as a warning and counts as 0.
std::int64_t count_tagged_tracks(dblib::Rekordbox6Database& db);

// Entry point of the 'auto_setup' command.
void main();

}  // namespace rekordbox_auto_setup
