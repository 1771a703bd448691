// The track list input of sync and of its preview, read from standard input
// by each command's own read_input, then walked the way each command walks
// it. A failed check ends in the tool's orderly exit; a usable entry of the
// wrong shape is a std::runtime_error that the command turns into its own
// failure. Anything else escaping is a fault.

#include "exit_status.h"
#include "fuzz_support.h"
#include "rekordbox_common.h"
#include "rekordbox_sync_tags.h"
#include "rekordbox_verify.h"
#include "track_list_input.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

using json_text::Json;

// sync's pass up to the lookups: usable entries, file paths normalised, tag
// names taken as text.
void walk_as_sync(const Json& tracks) {
  for (const Json& entry : tracks) {
    if (!track_list_input::is_usable_entry(entry)) continue;
    const Json& file_path = entry["file_path"];
    if (!file_path.is_string()) continue;
    const std::string path = rekordbox_sync_tags::normalize_path(file_path.get_ref<const std::string&>());
    if (path.empty() || path.front() != '/') fuzz_support::fail("a normalised path that is not absolute: " + path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silence_tool_output();
  ::setenv("HOME", "/home/fuzz", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bool sync_accepted = false;
  fuzz_support::feed_stdin(data, size);
  try {
    const rekordbox_sync_tags::Input input = rekordbox_sync_tags::read_input();
    sync_accepted = true;
    if (!input.object.is_object() || !input.object["tracks"].is_array()) {
      fuzz_support::fail("sync accepted an input without a 'tracks' array");
    }
    static_cast<void>(json_text::truth_value(input.dry_run));
    walk_as_sync(input.object["tracks"]);
  } catch (const rekordbox_common::OrderlyExit& exit) {
    if (exit.status != exit_status::k_invalid_input) fuzz_support::fail("sync's input check ended with a status other than 6");
  }

  fuzz_support::feed_stdin(data, size);
  try {
    const Json tracks = rekordbox_verify::read_input();
    if (!sync_accepted) fuzz_support::fail("the preview accepted an input that sync refused");
    if (!tracks.is_array()) fuzz_support::fail("the preview's read_input returned no array");
    // The analysis against an empty library: every usable entry is looked
    // up and reported.
    try {
      const Json analysis = rekordbox_verify::analyze_sync(tracks, {}, {}, {}, {}, {});
      if (analysis["summary"]["total_quilm_tracks"] != tracks.size()) {
        fuzz_support::fail("the analysis counts another number of tracks than it was given");
      }
      static_cast<void>(json_text::dump_indented(analysis));
    } catch (const std::runtime_error&) {
      // A usable entry whose file_path is not text or whose tags are not an
      // array of texts: documented, and the command reports it.
    }
  } catch (const rekordbox_common::OrderlyExit& exit) {
    if (sync_accepted) fuzz_support::fail("the preview refused an input that sync accepted");
    if (exit.status != exit_status::k_general) fuzz_support::fail("the preview's input check ended with a status other than 1");
  }
  return 0;
}
