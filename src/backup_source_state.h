#pragma once

// A sidecar's record of the library's state that its backup holds
// (k_source_state_member), and the rule that says the library still holds
// it: what lets a writing open go ahead with the newest backup instead of
// taking another.

#include "json_text.h"
#include "library_files.h"

#include <optional>
#include <string_view>

namespace rekordbox_backup {

// The sidecar's last member: the state of the library's files that the
// backup holds, and the backup file's own state when each of its pages is a
// byte copy of one the library's check authenticated.
inline constexpr std::string_view k_source_state_member = "source_state";

// What a sidecar's k_source_state_member records.
struct SourceState {
  library_files::FilesState library;             // the live files the backup holds
  std::optional<library_files::FileStamp> copy;  // the backup itself, when its pages were proven
};

// The member's value for `state`.
json_text::Json source_state_json(const SourceState& state);

// Nothing when the sidecar records no state (a sidecar of an earlier
// version, or a run that saw the library change while it copied it).
std::optional<SourceState> source_state_from(const json_text::Json& sidecar);

// The library's files hold what they held `then`: the database and journal
// with the same stamps, and the same WAL, or none with anything in it at
// either moment. An empty WAL holds nothing, whatever its times: a writing
// open makes one or resets it, and a close removes it; a commit in between
// would have left the WAL with content or, checkpointed, changed the
// database's stamp.
bool same_library_state(const library_files::FilesState& then, const library_files::FilesState& now);

}  // namespace rekordbox_backup
