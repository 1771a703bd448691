// The track list input of sync and of its preview, read from standard input
// by each command's own read_input, then walked the way each command walks
// it. A failed check ends in the tool's orderly exit; a usable entry of the
// wrong shape is a std::runtime_error that the command turns into its own
// failure. Anything else escaping is a fault. The typed reading that both
// commands use must agree with the document reading in every failure and
// in every entry.

#include "exit_status.h"
#include "dblib/base/settings.h"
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
#include <string_view>
#include <variant>
#include <vector>

namespace {

using json_text::Json;

// sync's pass up to the lookups: usable entries, file paths normalised, tag
// names taken as text.
void walk_as_sync(const Json& tracks) {
  for (const Json& entry : tracks) {
    if (!track_list_input::is_usable_entry(entry)) continue;
    const Json& file_path = entry["file_path"];
    if (!file_path.is_string()) continue;
    const std::string path = track_list_input::absolute_normal_path(file_path.get_ref<const std::string&>());
    if (path.empty() || path.front() != '/') fuzz_support::fail("a normalised path that is not absolute: " + path);
  }
}

// The typed reading of the same bytes against the document: the same
// failure, or for each entry the same kinds of values, path and names, and
// the same dry-run value.
void compare_typed_reading(std::string_view bytes, const Json* document,
                           const track_list_input::InputFailure* failure) {
  const auto typed = track_list_input::parse_track_list(bytes);
  if (failure != nullptr) {
    const auto* typed_failure = std::get_if<track_list_input::InputFailure>(&typed);
    if (typed_failure == nullptr) fuzz_support::fail("the typed reading accepted what the document reading refused");
    if (typed_failure->code != failure->code || typed_failure->message != failure->message) {
      fuzz_support::fail("the typed reading failed otherwise: " + typed_failure->message + " / " + failure->message);
    }
    return;
  }
  const auto* list = std::get_if<track_list_input::TrackList>(&typed);
  if (list == nullptr) fuzz_support::fail("the typed reading refused what the document reading accepted");
  const Json& tracks = (*document)["tracks"];
  if (list->entries.size() != tracks.size()) fuzz_support::fail("the typed reading has another number of entries");
  const Json dry_run = document->contains("dry_run") ? (*document)["dry_run"] : Json(false);
  if (!fuzz_support::strictly_equal(list->dry_run, dry_run)) fuzz_support::fail("the typed dry-run value differs");
  using Value = track_list_input::Entry::Value;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const Json& entry = tracks[i];
    const track_list_input::Entry& typed_entry = list->entries[i];
    const bool has_path = entry.is_object() && entry.contains("file_path");
    const bool has_tags = entry.is_object() && entry.contains("tags");
    if (typed_entry.usable() != track_list_input::is_usable_entry(entry)) fuzz_support::fail("usable differs");
    if (has_path != (typed_entry.file_path != Value::absent)) fuzz_support::fail("file_path presence differs");
    if (has_tags != (typed_entry.tags != Value::absent)) fuzz_support::fail("tags presence differs");
    if (has_path) {
      const Json& path = entry["file_path"];
      if (path.is_string() != (typed_entry.file_path == Value::text)) fuzz_support::fail("file_path kind differs");
      if (path.is_string() && path.get_ref<const std::string&>() != list->path(typed_entry)) {
        fuzz_support::fail("file_path text differs");
      }
    }
    if (has_tags) {
      const Json& tags = entry["tags"];
      if (tags.is_array() != (typed_entry.tags != Value::not_array)) fuzz_support::fail("tags kind differs");
      if (!tags.is_array()) continue;
      std::vector<std::string> names;
      bool all_text = true;
      for (const Json& name : tags) {
        if (name.is_string()) names.push_back(name.get<std::string>());
        all_text = all_text && name.is_string();
      }
      if (all_text != (typed_entry.tags == Value::texts)) fuzz_support::fail("a tag name's kind differs");
      const auto refs = list->tags(typed_entry);
      if (refs.size() != names.size()) fuzz_support::fail("another number of tag names");
      for (std::size_t k = 0; k < names.size(); ++k) {
        if (list->tag_names.text(refs[k]) != names[k]) fuzz_support::fail("a tag name differs");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silence_tool_output();
  ::setenv("HOME", "/home/fuzz", 1);
  dblib::reload_settings();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bool sync_accepted = false;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  {
    auto document = track_list_input::read_track_list_from(bytes);
    const auto* failure = std::get_if<track_list_input::InputFailure>(&document);
    compare_typed_reading(bytes, failure == nullptr ? &std::get<Json>(document) : nullptr, failure);
  }
  fuzz_support::feed_stdin(data, size);
  try {
    const rekordbox_sync_tags::Input input = rekordbox_sync_tags::read_input();
    sync_accepted = true;
    if (!input.object.is_object() || !input.object["tracks"].is_array()) {
      fuzz_support::fail("sync accepted an input without a 'tracks' array");
    }
    static_cast<void>(json_text::truth_value(input.dry_run));
    walk_as_sync(input.object["tracks"]);
  } catch (const command_io::OrderlyExit& exit) {
    if (exit.status != exit_status::k_invalid_input) fuzz_support::fail("sync's input check ended with a status other than 6");
  }

  fuzz_support::feed_stdin(data, size);
  try {
    const track_list_input::TrackList tracks = rekordbox_verify::read_input();
    if (!sync_accepted) fuzz_support::fail("the preview accepted an input that sync refused");
    // The analysis against an empty library: every usable entry is looked
    // up and reported.
    try {
      const rekordbox_verify::Analysis analysis = rekordbox_verify::analyze_sync(tracks, tag_diff::Library());
      if (analysis.object["summary"]["total_quilm_tracks"] != tracks.entries.size()) {
        fuzz_support::fail("the analysis counts another number of tracks than it was given");
      }
      static_cast<void>(json_text::dump_indented(analysis.object));
    } catch (const std::runtime_error&) {
      // A usable entry whose file_path is not text or whose tags are not an
      // array of texts: documented, and the command reports it.
    }
  } catch (const command_io::OrderlyExit& exit) {
    if (sync_accepted) fuzz_support::fail("the preview refused an input that sync accepted");
    if (exit.status != exit_status::k_general) fuzz_support::fail("the preview's input check ended with a status other than 1");
  }
  return 0;
}
