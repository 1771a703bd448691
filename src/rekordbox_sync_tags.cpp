#include "rekordbox_sync_tags.h"

#include "dblib/bookkeeping.h"
#include "dblib/worker_pool.h"
#include "exit_status.h"
#include "rekordbox_common.h"
#include "stage_timer.h"
#include "track_list_input.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <exception>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

namespace rekordbox_sync_tags {
namespace {

using rekordbox_common::error_exit;
using rekordbox_common::progress;

constexpr std::size_t k_not_found_listed = 10;
constexpr std::size_t k_progress_every = 100;

struct Stats {
  std::int64_t tracks_processed = 0;
  std::int64_t tracks_found = 0;
  std::int64_t tracks_not_found = 0;
  std::int64_t tags_added = 0;
  std::int64_t tags_already_existed = 0;
  std::int64_t tags_unknown = 0;
  Json errors = Json::array();
};

struct PassResult {
  Stats stats;
  std::vector<std::uint64_t> new_associations;  // pair keys, in the order met
  std::vector<std::string> unknown_tags;  // distinct, in the order first met
  std::vector<Json> not_found_tracks;     // "file_path" values as they arrived
  std::int64_t matched_by_equivalence = 0;  // entries found only in another Unicode form
};

// The diff: every decision is a hash lookup in the snapshot taken before.
PassResult run_pass(const Json& tracks, const Lookups& lookups) {
  PassResult result;
  Stats& stats = result.stats;
  text_map::TextSet unknown_seen;
  // Pairs queued by this pass: a pair named again (the same tag twice, or
  // two entries for one file) is inserted once and then counts as present.
  absl::flat_hash_set<std::uint64_t> queued;
  const std::size_t n = tracks.size();

  for (std::size_t i = 0; i < n; ++i) {
    const Json& entry = tracks[i];
    ++stats.tracks_processed;
    if (i > 0 && i % k_progress_every == 0) progress(fmt::format("  Processed {}/{} tracks...", i, n));
    if (!track_list_input::is_usable_entry(entry)) {
      Json error = Json::object();
      error["track_index"] = i;
      error["error"] = "Missing file_path or tags";
      stats.errors.push_back(std::move(error));
      continue;
    }
    const Json& file_path = entry["file_path"];
    if (!file_path.is_string()) {
      throw std::runtime_error(fmt::format("'file_path' of track {} is not text", i));
    }
    const auto [track, by_equivalence] = path_match::find_row(
        lookups.track_lookup, lookups.equivalent_paths, normalize_path(file_path.get_ref<const std::string&>()));
    if (track == lookups.track_lookup.end()) {
      ++stats.tracks_not_found;
      result.not_found_tracks.push_back(file_path);
      continue;
    }
    ++stats.tracks_found;
    if (by_equivalence) ++result.matched_by_equivalence;
    const Json& tags = entry["tags"];
    if (!tags.is_array()) throw std::runtime_error(fmt::format("'tags' of track {} is not an array", i));
    for (const Json& tag : tags) {
      if (!tag.is_string()) throw std::runtime_error(fmt::format("a tag name of track {} is not text", i));
      const std::string& name = tag.get_ref<const std::string&>();
      const auto found = lookups.tag_lookup.find(name);
      if (found == lookups.tag_lookup.end()) {
        if (unknown_seen.insert(name).second) result.unknown_tags.push_back(name);
        ++stats.tags_unknown;
        continue;
      }
      const std::uint64_t pair = pair_key(track->second, found->second);
      if (lookups.existing_associations.count(pair) != 0 || !queued.insert(pair).second) {
        ++stats.tags_already_existed;
        continue;
      }
      result.new_associations.push_back(pair);
      ++stats.tags_added;
    }
  }
  return result;
}

Json stats_json(const Stats& stats) {
  Json json = Json::object();
  json["tracks_processed"] = stats.tracks_processed;
  json["tracks_found"] = stats.tracks_found;
  json["tracks_not_found"] = stats.tracks_not_found;
  json["tags_added"] = stats.tags_added;
  json["tags_already_existed"] = stats.tags_already_existed;
  json["tags_unknown"] = stats.tags_unknown;
  json["errors"] = stats.errors;
  return json;
}

Json result_json(const Json& dry_run, const PassResult& pass) {
  Json result = Json::object();
  result["dry_run"] = dry_run;
  result["stats"] = stats_json(pass.stats);
  result["new_associations_count"] = pass.new_associations.size();
  Json warnings = Json::object();
  if (!pass.unknown_tags.empty()) warnings["unknown_tags"] = pass.unknown_tags;
  const std::size_t not_found = pass.not_found_tracks.size();
  if (not_found > 0 && not_found <= k_not_found_listed) {
    warnings["not_found_tracks"] = pass.not_found_tracks;
  } else if (not_found > k_not_found_listed) {
    warnings["not_found_tracks_sample"] =
        Json(std::vector<Json>(pass.not_found_tracks.begin(),
                               pass.not_found_tracks.begin() + static_cast<std::ptrdiff_t>(k_not_found_listed)));
    warnings["not_found_tracks_total"] = not_found;
  }
  if (!warnings.empty()) result["warnings"] = std::move(warnings);
  return result;
}

// Stages one row per pair, commits once and checks the library again. Any
// failure rolls back what is staged and ends the run with INSERT_ERROR. The
// ID tables are released once the rows are staged (see sync_tags).
void insert_associations(dblib::Rekordbox6Database& db, rekordbox_backup::RekordboxBackupManager& manager,
                         Lookups lookups, const std::vector<std::uint64_t>& pairs) {
  progress("Inserting new tag associations...");
  try {
    const std::size_t m = pairs.size();
    // Random IDs as rekordbox makes them, handed out in ascending order of
    // the rows' ContentID, and the rows staged in that order: the commit
    // writes them as staged, so they go into the ID index, the ContentID
    // index and, within each tag, the (MyTagID, ID) index front to back, and
    // a large commit touches each index page about once instead of once per
    // row.
    std::vector<std::string> ids = dblib::random_uuids(m, true);
    // The pairs in the text order of their ContentID, in their own order
    // within one track: the tracks' ranks first (one text comparison per
    // track, not per pair), then a sort of (rank, position) numbers.
    std::vector<std::uint32_t> rank_of(lookups.content_ids.size(), 0);
    std::vector<std::uint32_t> contents;
    for (const std::uint64_t pair : pairs) {
      const auto content = static_cast<std::uint32_t>(pair >> 32);
      if (rank_of[content] == 0) {
        rank_of[content] = 1;
        contents.push_back(content);
      }
    }
    std::sort(contents.begin(), contents.end(), [&](std::uint32_t a, std::uint32_t b) {
      return lookups.content_ids.id(a) < lookups.content_ids.id(b);
    });
    for (std::size_t r = 0; r < contents.size(); ++r) rank_of[contents[r]] = static_cast<std::uint32_t>(r);
    std::vector<std::uint64_t> by_content(m);
    for (std::size_t j = 0; j < m; ++j) {
      by_content[j] = std::uint64_t{rank_of[static_cast<std::uint32_t>(pairs[j] >> 32)]} << 32 | j;
    }
    std::sort(by_content.begin(), by_content.end());
    db.session().reserve(m);
    for (std::size_t r = 0; r < m; ++r) {
      if (r > 0 && r % k_progress_every == 0) progress(fmt::format("  Inserted {}/{} associations...", r, m));
      const std::uint64_t pair = pairs[by_content[r] & 0xffffffffU];
      const auto content = static_cast<std::uint32_t>(pair >> 32);
      const auto tag = static_cast<std::uint32_t>(pair & 0xffffffffU);
      db.session().add(dblib::DjmdSongMyTag{std::move(ids[r]), lookups.content_ids.id(content),
                                            lookups.tag_ids.id(tag), false});
    }
    ids = {};
    rank_of = {};
    contents = {};
    by_content = {};
    lookups = Lookups();
    stage_timer::mark("staged");
    progress("Committing changes...");
    db.commit();
    progress("✓ Changes committed successfully");
    stage_timer::mark("commit");
    progress("Verifying database integrity...");
    const auto check = manager.verify_db_integrity();
    if (check.valid) {
      progress("✓ Database integrity verified");
    } else {
      progress("⚠️  WARNING: Database integrity check failed: " + check.message.value_or(""));
      progress("⚠️  You may need to restore from backup");
    }
    stage_timer::mark("final check");
  } catch (const std::exception& e) {
    const std::string reason = e.what();
    progress("❌ Error during insert, rolling back...");
    try {
      db.rollback();
      progress("✓ Rollback successful");
    } catch (const std::exception& rollback_failure) {
      progress(std::string("⚠️  Rollback failed: ") + rollback_failure.what());
    }
    error_exit("INSERT_ERROR", "Failed to insert tag associations: " + reason, exit_status::k_insert_error);
  }
}

}  // namespace

Input read_input() {
  auto read = track_list_input::read_track_list();
  if (auto* failure = std::get_if<track_list_input::InputFailure>(&read)) {
    error_exit(failure->code, failure->message, exit_status::k_invalid_input);
  }
  Json object = std::get<Json>(std::move(read));
  Json dry_run = object.contains("dry_run") ? object["dry_run"] : Json(false);
  return {std::move(object), std::move(dry_run)};
}

std::string normalize_path(std::string_view path) { return track_list_input::normalize_path(path); }

std::optional<std::uint32_t> IdNumbers::find(std::string_view id) const {
  const auto found = numbers_.find(id);
  if (found == numbers_.end()) return std::nullopt;
  return found->second;
}

std::uint32_t IdNumbers::number(std::string_view id) {
  const auto found = numbers_.find(id);
  if (found != numbers_.end()) return found->second;
  const auto number = static_cast<std::uint32_t>(ids_.size());
  ids_.emplace_back(id);
  numbers_.emplace(ids_.back(), number);
  return number;
}

void IdNumbers::reserve(std::size_t count) { numbers_.reserve(count); }

namespace {

// A live track as one part of the track scan read it.
struct TrackRow {
  std::string id;
  std::string normalised_path;
};

// The live tracks of one part of the track scan, with the NFC form of each
// path that is not in NFC (by the row's position in `rows`), which only
// libraries with such paths hold.
struct TrackPart {
  std::vector<TrackRow> rows;
  std::vector<std::pair<std::size_t, std::string>> composed;
};

// The associations that one part of the association scan read, with content
// IDs numbered by the part, to be renumbered once the track numbers exist.
struct AssociationPart {
  IdNumbers contents;
  std::vector<std::uint64_t> pairs;
};

}  // namespace

Lookups build_rekordbox_lookups(dblib::Rekordbox6Database& db) {
  Lookups lookups;
  try {
    progress("Loading Rekordbox tracks...");
    // The tracks are read in parts on several connections at once and the
    // tags and associations on one more, each part on a thread of its own;
    // the results are put together in rowid order, so they are those of one
    // plain read.
    const std::size_t parts = dblib::scan_parts();
    std::vector<TrackPart> track_parts(parts);
    std::vector<AssociationPart> association_parts(parts);
    const rekordbox_common::ReadFailures failed = rekordbox_common::read_library_concurrently(
        db,
        [&](dblib::Rekordbox6Database& tracks) {
          tracks.for_each_content_in_parts(parts, [&](std::size_t part, const dblib::ContentView& row) {
            if (row.deleted || row.FolderPath.empty()) return;
            TrackPart& mine = track_parts[part];
            std::string normalised = normalize_path(row.FolderPath);
            if (auto composed = path_match::composed_form(normalised)) {
              mine.composed.emplace_back(mine.rows.size(), std::move(*composed));
            }
            mine.rows.push_back({std::string(row.ID), std::move(normalised)});
          });
        },
        [&](dblib::Rekordbox6Database& reader) {
          for (const auto& row : reader.get_my_tag()) {
            const std::uint32_t number = lookups.tag_ids.number(row.ID);
            if (row.deleted || row.Attribute != 0 || !row.Name) continue;
            lookups.tag_lookup.insert_or_assign(*row.Name, number);
          }
        },
        [&](dblib::Rekordbox6Database& reader) {
          // Every tag row is numbered by now: an association with a tag ID
          // of no row can never be asked for, and is left out.
          reader.for_each_my_tag_song_in_parts(parts, [&](std::size_t part, const dblib::SongMyTagView& row) {
            if (row.deleted || !row.MyTagID) return;
            const std::optional<std::uint32_t> tag = lookups.tag_ids.find(*row.MyTagID);
            if (!tag) return;
            AssociationPart& mine = association_parts[part];
            mine.pairs.push_back(pair_key(mine.contents.number(row.ContentID), *tag));
          });
        });

    if (failed.tracks) std::rethrow_exception(failed.tracks);
    std::size_t live_tracks = 0;
    for (const auto& part : track_parts) live_tracks += part.rows.size();
    lookups.track_lookup.reserve(live_tracks);
    lookups.content_ids.reserve(live_tracks);
    for (TrackPart& part : track_parts) {
      auto composed = part.composed.begin();
      for (std::size_t r = 0; r < part.rows.size(); ++r) {
        TrackRow& row = part.rows[r];
        std::optional<std::string> form;
        if (composed != part.composed.end() && composed->first == r) form = std::move((composed++)->second);
        lookups.equivalent_paths.add_row(row.normalised_path, std::move(form));
        lookups.track_lookup.insert_or_assign(std::move(row.normalised_path), lookups.content_ids.number(row.id));
      }
      part = TrackPart();
    }
    progress(fmt::format("  Loaded {} tracks", lookups.track_lookup.size()));

    progress("Loading Rekordbox tags...");
    if (failed.tags) std::rethrow_exception(failed.tags);
    progress(fmt::format("  Loaded {} tags", lookups.tag_lookup.size()));

    progress("Loading existing tag associations...");
    if (failed.associations) std::rethrow_exception(failed.associations);
    std::size_t pairs = 0;
    for (const AssociationPart& part : association_parts) pairs += part.pairs.size();
    lookups.existing_associations.reserve(pairs);
    for (AssociationPart& part : association_parts) {
      std::vector<std::uint32_t> renumbered(part.contents.size());
      for (std::uint32_t local = 0; local < renumbered.size(); ++local) {
        renumbered[local] = lookups.content_ids.number(part.contents.id(local));
      }
      for (const std::uint64_t pair : part.pairs) {
        lookups.existing_associations.insert(
            pair_key(renumbered[pair >> 32], static_cast<std::uint32_t>(pair & 0xffffffffU)));
      }
      part = AssociationPart();
    }
    progress(fmt::format("  Loaded {} existing associations", lookups.existing_associations.size()));
  } catch (const std::exception& e) {
    error_exit("LOOKUP_BUILD_ERROR", std::string("Failed to build Rekordbox lookups: ") + e.what(),
               exit_status::k_lookup_build);
  }
  return lookups;
}

void sync_tags() {
  const rekordbox_common::KeyAhead key_ahead;
  Input input = read_input();
  const Json& tracks = input.object["tracks"];
  const bool dry_run = json_text::truth_value(input.dry_run);
  stage_timer::mark("input");
  if (dry_run) progress("🔍 DRY RUN MODE - No changes will be made");
  progress(fmt::format("Received {} tracks from Quilm", tracks.size()));

  auto gate = rekordbox_common::get_rekordbox_db(input.dry_run);
  stage_timer::mark("gate");
  Lookups lookups = build_rekordbox_lookups(gate.db);
  stage_timer::mark("lookups");

  PassResult pass;
  try {
    progress("Processing tracks...");
    pass = run_pass(tracks, lookups);
    if (pass.matched_by_equivalence > 0) {
      progress(path_match::equivalence_progress_line(pass.matched_by_equivalence));
    }
    progress(fmt::format("Found {} new tag associations to create", pass.new_associations.size()));
    stage_timer::mark("pass");
  } catch (const std::exception& e) {
    error_exit("SYNC_ERROR", std::string("Failed to sync tags: ") + e.what(), exit_status::k_sync_error);
  }

  if (!pass.new_associations.empty() && !dry_run) {
    // What only the pass needed is released before the insert: the commit's
    // page cache then reuses that memory instead of touching fresh pages,
    // and the run's peak stays lower.
    input.object = Json();
    lookups.track_lookup = {};
    lookups.equivalent_paths.clear();
    lookups.tag_lookup = {};
    lookups.existing_associations = {};
    insert_associations(gate.db, gate.manager, std::move(lookups), pass.new_associations);
  }

  try {
    if (dry_run) progress(fmt::format("🔍 DRY RUN: Would add {} tag associations", pass.new_associations.size()));
    rekordbox_common::success_response(result_json(input.dry_run, pass));
  } catch (const std::exception& e) {
    error_exit("SYNC_ERROR", std::string("Failed to sync tags: ") + e.what(), exit_status::k_sync_error);
  }
}

void main() { sync_tags(); }

}  // namespace rekordbox_sync_tags
