#include "rekordbox_verify.h"

#include "dblib/rekordbox6_database.h"
#include "dblib/worker_pool.h"
#include "exit_status.h"
#include "rekordbox_common.h"
#include "stage_timer.h"
#include "track_list_input.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace rekordbox_verify {
namespace {

using rekordbox_common::progress;

constexpr std::size_t k_progress_every = 100;
constexpr std::size_t k_debug_lines = 5;
constexpr std::size_t k_unknown_names_listed = 5;
constexpr std::int64_t k_large_operation = 1000;
constexpr std::string_view k_missing_keys = "Missing file_path or tags";

// A tag name as the debug lines show it: in single quotes, or in double
// quotes when it holds a single quote and no double quote, with backslashes,
// the quote and control characters escaped.
std::string quoted_name(std::string_view name) {
  const bool double_quotes =
      name.find('\'') != std::string_view::npos && name.find('"') == std::string_view::npos;
  const char quote = double_quotes ? '"' : '\'';
  std::string text(1, quote);
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == quote) {
      text += '\\';
      text += c;
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c == '\t') {
      text += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      text += fmt::format("\\x{:02x}", byte);
    } else {
      text += c;
    }
  }
  text += quote;
  return text;
}

// "['Deep House', '2020s']"; a value that is not an array of texts is shown
// in the compact JSON form, and so is an element that is not text.
std::string tags_for_debug(const Json& tags) {
  if (!tags.is_array()) return json_text::dump_compact(tags);
  std::string text = "[";
  for (std::size_t k = 0; k < tags.size(); ++k) {
    if (k > 0) text += ", ";
    text += tags[k].is_string() ? quoted_name(tags[k].get_ref<const std::string&>())
                                : json_text::dump_compact(tags[k]);
  }
  text += "]";
  return text;
}

std::string path_for_debug(const Json& entry) {
  if (!entry.is_object() || !entry.contains("file_path")) return "N/A";
  const Json& path = entry["file_path"];
  return path.is_string() ? path.get_ref<const std::string&>() : json_text::dump_compact(path);
}

// The names of a usable entry's "tags"; the views live as long as the input.
std::vector<std::string_view> tag_names(const Json& entry, std::size_t index) {
  const Json& tags = entry["tags"];
  if (!tags.is_array()) throw std::runtime_error(fmt::format("'tags' of track {} is not an array", index));
  std::vector<std::string_view> names;
  names.reserve(tags.size());
  for (const Json& tag : tags) {
    if (!tag.is_string()) throw std::runtime_error(fmt::format("a tag name of track {} is not text", index));
    names.emplace_back(tag.get_ref<const std::string&>());
  }
  return names;
}

const std::string& file_path_text(const Json& entry, std::size_t index) {
  const Json& path = entry["file_path"];
  if (!path.is_string()) throw std::runtime_error(fmt::format("'file_path' of track {} is not text", index));
  return path.get_ref<const std::string&>();
}

// The categories met in the pass, in the order first met, each with the
// distinct names counted under it.
class CategoryCounts {
 public:
  void record(const std::optional<std::string>& category, std::string_view name) {
    auto [position, inserted] = index_.try_emplace(category, categories_.size());
    if (inserted) categories_.push_back({category, {}});
    categories_[position->second].names.insert(name);
  }

  // A category without a name is keyed "null", as a JSON writer keys null.
  Json to_json() const {
    Json counts = Json::object();
    for (const Category& category : categories_) {
      counts[category.name.value_or("null")] = category.names.size();
    }
    return counts;
  }

 private:
  struct OptionalTextHash {
    std::size_t operator()(const std::optional<std::string>& text) const noexcept {
      return text ? std::hash<std::string>{}(*text) : 0x5bd1e995U;
    }
  };
  struct Category {
    std::optional<std::string> name;
    text_map::ViewSet names;
  };
  std::vector<Category> categories_;
  std::unordered_map<std::optional<std::string>, std::size_t, OptionalTextHash> index_;
};

std::string join(const std::vector<std::string_view>& names, std::size_t count) {
  std::string text;
  for (std::size_t k = 0; k < count && k < names.size(); ++k) {
    if (k > 0) text += ", ";
    text += names[k];
  }
  return text;
}

void write_summary_block(const Json& analysis) {
  const std::string rule(60, '=');
  const Json& summary = analysis["summary"];
  const std::size_t warnings = analysis["warnings"].size();
  const std::size_t recommendations = analysis["recommendations"].size();
  progress("");
  progress(rule);
  progress("VERIFICATION COMPLETE");
  progress(rule);
  progress(fmt::format("Tracks to sync: {}", analysis["breakdown"]["ready_to_sync_count"].get<std::int64_t>()));
  progress(fmt::format("Tags to add: {}", summary["tags_to_add"].get<std::int64_t>()));
  progress(fmt::format("Tags already present: {}", summary["tags_already_present"].get<std::int64_t>()));
  if (warnings > 0) {
    progress("");
    progress(fmt::format("Warnings: {}", warnings));
  }
  if (recommendations > 0) progress(fmt::format("Recommendations: {}", recommendations));
  progress(rule);
  progress("");
}

// The rows of one part of the track scan.
struct TrackPart {
  std::size_t rows_read = 0;  // deleted rows and rows without a path included
  std::vector<std::pair<std::string, TrackRecord>> tracks;  // normalised path, record
  // The NFC form of each path that is not in NFC, by the row's position in
  // `tracks`; only libraries with such paths hold any.
  std::vector<std::pair<std::size_t, std::string>> composed;
  // The part's first rows with a path, by their position in the part.
  struct DebugRow {
    std::size_t position;
    std::string folder_path;
    std::string normalised;
  };
  std::vector<DebugRow> debug;
};

// The rows of one part of the association scan.
struct AssociationPart {
  std::size_t rows_read = 0;  // live rows, a NULL MyTagID included
  AssociationMap associations;
};

// Records that the content carries the tag, once.
void add_association(AssociationMap& associations, std::string_view content_id,
                     std::optional<std::string_view> tag_id) {
  auto entry = associations.find(content_id);
  if (entry == associations.end()) entry = associations.try_emplace(std::string(content_id)).first;
  TagIds& tag_ids = entry->second;
  if (tag_id && std::find(tag_ids.begin(), tag_ids.end(), *tag_id) == tag_ids.end()) {
    tag_ids.emplace_back(*tag_id);
  }
}

}  // namespace

void preview_error(std::string_view message) {
  Json object = Json::object();
  object["success"] = false;
  object["error"] = std::string(message);
  std::cout.flush();
  std::cerr << json_text::dump_compact(object) + "\n" << std::flush;
  throw rekordbox_common::OrderlyExit{exit_status::k_general};
}

Json read_input() {
  auto read = track_list_input::read_track_list();
  if (const auto* failure = std::get_if<track_list_input::InputFailure>(&read)) preview_error(failure->message);
  Json& input = std::get<Json>(read);
  return std::move(input["tracks"]);
}

std::string normalize_path(std::string_view path) { return track_list_input::normalize_path(path); }

std::optional<std::string> find_rekordbox_db() { return rekordbox_common::find_rekordbox_db(); }

RekordboxData load_rekordbox_data() {
  // The database library is built into the tool, so it cannot be missing.
  const std::optional<std::string> path = find_rekordbox_db();
  if (!path) preview_error("Could not locate Rekordbox database");

  RekordboxData data;
  try {
    progress("Loading Rekordbox data (read-only)...");
    // Read-only: no write, checkpoint or journal-mode change, and SQLite's
    // read lock for each statement is all that rekordbox's writes can meet.
    // The -wal and -shm files are left alone even when this open created
    // them: rekordbox may have opened the library since, and removing its
    // shared memory under it would be unsafe.
    dblib::Rekordbox6Database db(*path, {.read_only = true, .tidy_wal_files = false});

    progress("  Loading tracks...");
    stage_timer::mark("open");
    // The tracks are read in parts on several connections at once and the
    // tags and associations on one more, each on a thread of its own; the
    // results are put together in rowid order, so they are those of one
    // plain read, and the lines come in the same order.
    const std::size_t parts = dblib::scan_parts();
    std::vector<TrackPart> track_parts(parts);
    std::vector<dblib::DjmdMyTag> my_tags;
    std::vector<AssociationPart> association_parts(parts);
    const rekordbox_common::ReadFailures failed = rekordbox_common::read_library_concurrently(
        db,
        [&](dblib::Rekordbox6Database& tracks) {
          tracks.for_each_content_in_parts(parts, [&](std::size_t part, const dblib::ContentView& row) {
            TrackPart& mine = track_parts[part];
            const std::size_t position = mine.rows_read++;
            if (row.deleted || row.FolderPath.empty()) return;
            std::string normalised = normalize_path(row.FolderPath);
            if (position < k_debug_lines) mine.debug.push_back({position, std::string(row.FolderPath), normalised});
            if (auto composed = path_match::composed_form(normalised)) {
              mine.composed.emplace_back(mine.tracks.size(), std::move(*composed));
            }
            mine.tracks.emplace_back(
                std::move(normalised),
                TrackRecord{std::string(row.ID), row.Title ? std::optional<std::string>(*row.Title) : std::nullopt,
                            row.ArtistName ? std::optional<std::string>(*row.ArtistName) : std::nullopt,
                            std::string(row.FolderPath)});
          });
        },
        [&](dblib::Rekordbox6Database& reader) { my_tags = reader.get_my_tag(); },
        [&](dblib::Rekordbox6Database& reader) {
          reader.for_each_my_tag_song_in_parts(parts, [&](std::size_t part, const dblib::SongMyTagView& row) {
            if (row.deleted) return;
            AssociationPart& mine = association_parts[part];
            ++mine.rows_read;
            // A NULL MyTagID names no tag; the row still counts as read.
            add_association(mine.associations, row.ContentID, row.MyTagID);
          });
        });

    std::size_t offset = 0;
    std::size_t live_tracks = 0;
    for (const TrackPart& part : track_parts) {
      for (const auto& [position, folder_path, normalised] : part.debug) {
        if (offset + position < k_debug_lines) {
          progress(fmt::format("    [DEBUG] Track {}: FolderPath='{}', Normalized='{}'", offset + position,
                               folder_path, normalised));
        }
      }
      offset += part.rows_read;
      live_tracks += part.tracks.size();
    }
    if (failed.tracks) std::rethrow_exception(failed.tracks);
    data.rb_tracks.reserve(live_tracks);
    for (TrackPart& part : track_parts) {
      auto composed = part.composed.begin();
      for (std::size_t r = 0; r < part.tracks.size(); ++r) {
        auto& [normalised, record] = part.tracks[r];
        std::optional<std::string> form;
        if (composed != part.composed.end() && composed->first == r) form = std::move((composed++)->second);
        data.equivalent_paths.add_row(normalised, std::move(form));
        data.rb_tracks.insert_or_assign(std::move(normalised), std::move(record));
      }
      std::vector<std::pair<std::string, TrackRecord>>().swap(part.tracks);
      std::vector<std::pair<std::size_t, std::string>>().swap(part.composed);
    }
    stage_timer::mark("tracks");
    progress(fmt::format("    Loaded {} tracks", data.rb_tracks.size()));

    progress("  Loading tags...");
    if (failed.tags) std::rethrow_exception(failed.tags);
    // ID → the first live row with that ID, for the parent look-up.
    std::unordered_map<std::string_view, const dblib::DjmdMyTag*> by_id;
    by_id.reserve(my_tags.size());
    for (const dblib::DjmdMyTag& row : my_tags) {
      if (!row.deleted) by_id.try_emplace(row.ID, &row);
    }
    for (const dblib::DjmdMyTag& row : my_tags) {
      // A tag row without a name cannot be named by the input.
      if (row.deleted || row.Attribute != 0 || !row.Name) continue;
      data.rb_tags.insert_or_assign(*row.Name, row.ID);
      if (!row.ParentID) continue;
      const auto parent = by_id.find(*row.ParentID);
      if (parent != by_id.end()) data.tag_hierarchy.insert_or_assign(*row.Name, parent->second->Name);
    }
    progress(fmt::format("    Loaded {} tags", data.rb_tags.size()));
    stage_timer::mark("tags");

    progress("  Loading tag associations...");
    if (failed.associations) std::rethrow_exception(failed.associations);
    std::size_t associations_read = 0;
    for (AssociationPart& part : association_parts) {
      associations_read += part.rows_read;
      if (data.rb_associations.empty()) {
        data.rb_associations = std::move(part.associations);
        continue;
      }
      for (auto& [content_id, tag_ids] : part.associations) {
        for (const std::string& tag_id : tag_ids) add_association(data.rb_associations, content_id, tag_id);
      }
      AssociationMap().swap(part.associations);
    }
    progress(fmt::format("    Loaded {} existing tag associations", associations_read));
    stage_timer::mark("associations");
  } catch (const std::exception& e) {
    preview_error(std::string("Failed to load Rekordbox data: ") + e.what());
  }
  return data;
}

Json analyze_sync(const Json& quilm_tracks, const TrackMap& rb_tracks,
                  const path_match::EquivalentPaths& equivalent_paths, const TagMap& rb_tags,
                  const AssociationMap& rb_associations, const TagHierarchy& tag_hierarchy) {
  progress("Analyzing tracks...");
  const std::size_t n = quilm_tracks.size();
  for (std::size_t i = 0; i < n && i < k_debug_lines; ++i) {
    const Json& entry = quilm_tracks[i];
    const bool has_tags = entry.is_object() && entry.contains("tags");
    progress(fmt::format("  [DEBUG] Quilm track {}: path='{}', tags={}", i, path_for_debug(entry),
                         has_tags ? tags_for_debug(entry["tags"]) : "[]"));
  }

  std::int64_t found = 0;
  std::int64_t not_found = 0;
  std::int64_t to_add = 0;
  std::int64_t present = 0;
  std::int64_t unknown_count = 0;
  std::int64_t ready = 0;
  std::int64_t already_synced = 0;
  std::int64_t matched_by_equivalence = 0;
  Json issues = Json::array();
  text_map::ViewSet referenced;
  text_map::ViewSet unknown;
  CategoryCounts categories;
  const TagIds no_tag_ids;

  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && i % k_progress_every == 0) progress(fmt::format("  Analyzed {}/{} tracks...", i, n));
    const Json& entry = quilm_tracks[i];
    if (!track_list_input::is_usable_entry(entry)) {
      Json issue = Json::object();
      issue["track_index"] = i;
      issue["problem"] = k_missing_keys;
      issue["severity"] = "error";
      issues.push_back(std::move(issue));
      continue;
    }
    const std::vector<std::string_view> names = tag_names(entry, i);
    referenced.insert(names.begin(), names.end());

    const auto [track, by_equivalence] =
        path_match::find_row(rb_tracks, equivalent_paths, normalize_path(file_path_text(entry, i)));
    if (track == rb_tracks.end()) {
      ++not_found;
      Json issue = Json::object();
      issue["file"] = entry["file_path"];
      issue["problem"] = "Track not found in Rekordbox library";
      issue["severity"] = "warning";
      issue["tags"] = entry["tags"];
      issues.push_back(std::move(issue));
      continue;
    }
    ++found;
    if (by_equivalence) ++matched_by_equivalence;
    const auto associated = rb_associations.find(track->second.id);
    const TagIds& tag_ids = associated != rb_associations.end() ? associated->second : no_tag_ids;

    bool any_to_add = false;
    bool any_present = false;
    bool any_unknown = false;
    for (const std::string_view name : names) {
      const auto tag = rb_tags.find(name);
      if (tag == rb_tags.end()) {
        unknown.insert(name);
        any_unknown = true;
        ++unknown_count;
      } else if (std::find(tag_ids.begin(), tag_ids.end(), tag->second) != tag_ids.end()) {
        any_present = true;
        ++present;
      } else {
        any_to_add = true;
        ++to_add;
      }
    }
    if (any_to_add) {
      ++ready;
    } else if (any_present && !any_unknown) {
      ++already_synced;
    }
    for (const std::string_view name : names) {
      const auto category = tag_hierarchy.find(name);
      if (category != tag_hierarchy.end()) categories.record(category->second, name);
    }
  }

  if (matched_by_equivalence > 0) progress(path_match::equivalence_progress_line(matched_by_equivalence));

  std::vector<std::string_view> unknown_sorted(unknown.begin(), unknown.end());
  std::sort(unknown_sorted.begin(), unknown_sorted.end());
  const std::size_t u = unknown_sorted.size();

  Json summary = Json::object();
  summary["total_quilm_tracks"] = n;
  summary["tracks_in_rekordbox"] = found;
  summary["tracks_not_in_rekordbox"] = not_found;
  summary["total_tag_operations"] = to_add + present;
  summary["tags_to_add"] = to_add;
  summary["tags_already_present"] = present;
  summary["unique_tags_referenced"] = referenced.size();
  summary["unknown_tags"] = unknown_count;

  Json breakdown = Json::object();
  breakdown["ready_to_sync_count"] = ready;
  breakdown["already_synced_count"] = already_synced;
  breakdown["issues"] = std::move(issues);

  // Referenced names come from every usable entry, unknown names from found
  // entries only, so every unknown name is also referenced.
  Json statistics = Json::object();
  statistics["tags_in_rekordbox"] = rb_tags.size();
  statistics["tags_referenced_by_quilm"] = referenced.size();
  statistics["tags_ready_to_use"] = referenced.size() - u;
  statistics["tags_need_creation"] = u;
  statistics["tags_by_category"] = categories.to_json();

  Json warnings = Json::array();
  Json recommendations = Json::array();
  if (u > 0) {
    std::string names = join(unknown_sorted, k_unknown_names_listed);
    if (u > k_unknown_names_listed) names += fmt::format(" and {} more", u - k_unknown_names_listed);
    warnings.push_back(fmt::format("{} tag(s) don't exist in Rekordbox: {}", u, names));
  }
  if (not_found > 0) {
    warnings.push_back(fmt::format("{} track(s) not found in Rekordbox library and will be skipped", not_found));
  }
  if (u > 0) recommendations.push_back(fmt::format("Run 'rekordbox_setup_tags' to create {} missing tag(s)", u));
  if (not_found > 0) recommendations.push_back("Import missing tracks into Rekordbox before syncing");
  if (to_add == 0) {
    recommendations.push_back("All tracks are already synced! No changes needed.");
  } else if (to_add > k_large_operation) {
    recommendations.push_back(fmt::format("Large operation ({} tags). Consider testing with dry-run first.", to_add));
  }

  Json analysis = Json::object();
  analysis["summary"] = std::move(summary);
  analysis["breakdown"] = std::move(breakdown);
  analysis["tag_statistics"] = std::move(statistics);
  analysis["warnings"] = std::move(warnings);
  analysis["recommendations"] = std::move(recommendations);
  if (u > 0) {
    Json names = Json::array();
    for (const std::string_view name : unknown_sorted) names.push_back(std::string(name));
    analysis["unknown_tags"] = std::move(names);
  }
  return analysis;
}

void main() {
  const rekordbox_common::KeyAhead key_ahead;
  const Json tracks = read_input();
  stage_timer::mark("input");
  const RekordboxData data = load_rekordbox_data();
  progress("Analyzing sync operation...");
  Json analysis = analyze_sync(tracks, data.rb_tracks, data.equivalent_paths, data.rb_tags, data.rb_associations,
                               data.tag_hierarchy);
  stage_timer::mark("analysis");
  write_summary_block(analysis);
  Json result = Json::object();
  result["analysis"] = std::move(analysis);
  rekordbox_common::success_response(result);
  stage_timer::mark("result");
}

}  // namespace rekordbox_verify
