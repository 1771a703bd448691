#include "rekordbox_sync_tags.h"

#include "dblib/rekordbox/bookkeeping.h"
#include "dblib/base/shortcuts.h"
#include "dblib/base/worker_pool.h"
#include "dblib/base/interruption.h"
#include "exit_status.h"
#include "host_channel.h"
#include "rekordbox_common.h"
#include "stage_timer.h"
#include "tag_diff.h"
#include "track_list_input.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <numeric>
#include <exception>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

namespace rekordbox_sync_tags {
namespace {

using command_io::error_exit;
using command_io::progress;
using command_io::progress_counter;

constexpr std::size_t k_not_found_listed = 10;
constexpr std::size_t k_progress_every = 100;
constexpr std::string_view k_missing_keys = "Missing file_path or tags";

struct Stats {
  std::int64_t tracks_processed = 0;
  std::int64_t tracks_found = 0;
  std::int64_t tracks_not_found = 0;
  std::int64_t tags_added = 0;
  std::int64_t tags_already_existed = 0;
  std::int64_t tags_unknown = 0;
  std::vector<std::size_t> errors;  // track indexes of the unusable entries
};

struct PassResult {
  Stats stats;
  std::vector<std::uint64_t> new_associations;  // pair keys, in the order met
  std::vector<std::uint32_t> unknown_tags;      // input name numbers, distinct, in the order first met
  std::vector<std::string> not_found_listed;    // "file_path" of the first entries not found
  std::int64_t matched_by_equivalence = 0;      // entries found only in another Unicode form
};

// The diff: every decision is the shared classifier's, over the snapshot
// taken before.
PassResult run_pass(const track_list_input::TrackList& input, const tag_diff::Classifier& classifier) {
  using Kind = tag_diff::EntryDecision::Kind;
  PassResult result;
  Stats& stats = result.stats;
  std::vector<bool> unknown_seen(input.tag_names.size(), false);
  // Pairs queued by this pass: a pair named again (the same tag twice, or
  // two entries for one file) is inserted once and then counts as present.
  absl::flat_hash_set<std::uint64_t> queued;
  const std::size_t n = input.entries.size();

  for (std::size_t i = 0; i < n; ++i) {
    ++stats.tracks_processed;
    if (i > 0 && i % k_progress_every == 0) {
      progress_counter(fmt::format("  Processed {}/{} tracks...", i, n));
      dblib::work_done(dblib::WorkUnit::entries, k_progress_every);
    }
    const tag_diff::EntryDecision entry = classifier.entry(i, tag_diff::CheckOrder::sync);
    if (entry.kind == Kind::unusable) {
      stats.errors.push_back(i);
      continue;
    }
    if (entry.kind == Kind::not_found) {
      ++stats.tracks_not_found;
      if (result.not_found_listed.size() < k_not_found_listed) {
        result.not_found_listed.emplace_back(input.path(input.entries[i]));
      }
      continue;
    }
    ++stats.tracks_found;
    if (entry.by_equivalence) ++result.matched_by_equivalence;
    for (const std::uint32_t name : input.tags(input.entries[i])) {
      const tag_diff::TagDecision tag = classifier.tag(entry.content, name);
      if (tag.kind == tag_diff::TagDecision::Kind::unknown) {
        if (!unknown_seen[name]) {
          unknown_seen[name] = true;
          result.unknown_tags.push_back(name);
        }
        ++stats.tags_unknown;
        continue;
      }
      const std::uint64_t pair = tag_diff::pair_key(entry.content, tag.tag);
      if (tag.kind == tag_diff::TagDecision::Kind::present || !queued.insert(pair).second) {
        ++stats.tags_already_existed;
        continue;
      }
      result.new_associations.push_back(pair);
      ++stats.tags_added;
    }
  }
  return result;
}

// The answer; its "errors" array, which holds one entry per unusable input
// entry, is written as it is made. Of the input, only the tag names are
// still needed.
void write_result(const Json& dry_run, const PassResult& pass, const track_list_input::TrackList& input) {
  const Stats& stats = pass.stats;
  Json result = Json::object();
  result["dry_run"] = dry_run;
  Json json = Json::object();
  json["tracks_processed"] = stats.tracks_processed;
  json["tracks_found"] = stats.tracks_found;
  json["tracks_not_found"] = stats.tracks_not_found;
  json["tags_added"] = stats.tags_added;
  json["tags_already_existed"] = stats.tags_already_existed;
  json["tags_unknown"] = stats.tags_unknown;
  json["errors"] = Json::array();
  result["stats"] = std::move(json);
  result["new_associations_count"] = pass.new_associations.size();
  Json warnings = Json::object();
  if (!pass.unknown_tags.empty()) {
    Json names = Json::array();
    for (const std::uint32_t name : pass.unknown_tags) names.push_back(input.tag_names.text(name));
    warnings["unknown_tags"] = std::move(names);
  }
  Json listed = Json::array();
  for (const std::string& path : pass.not_found_listed) listed.push_back(path);
  const auto not_found = static_cast<std::size_t>(stats.tracks_not_found);
  if (not_found > 0 && not_found <= k_not_found_listed) {
    warnings["not_found_tracks"] = std::move(listed);
  } else if (not_found > k_not_found_listed) {
    warnings["not_found_tracks_sample"] = std::move(listed);
    warnings["not_found_tracks_total"] = not_found;
  }
  if (!warnings.empty()) result["warnings"] = std::move(warnings);
  command_io::success_response_with_array(
      result, Json::json_pointer("/stats/errors"), stats.errors.size(),
      [&](std::size_t k, std::string& out, std::string_view pad) {
        fmt::format_to(std::back_inserter(out), "{{\n{0}  \"track_index\": {1},\n{0}  \"error\": \"{2}\"\n{0}}}", pad,
                       stats.errors[k], k_missing_keys);
      });
}

// A track to rank by the text of its ContentID: the key of the text's first
// 16 bytes (zeros past its end) orders the tracks as their texts do
// wherever it differs; only tracks whose first 16 bytes are the same have
// their whole texts compared.
struct RankedContent {
  dblib::ByteOrderKey prefix;
  std::uint32_t content;
};
constexpr std::uint32_t k_unranked = 0xffffffffU;

RankedContent ranked_content(std::string_view id, std::uint32_t content) {
  std::array<std::uint8_t, 16> head{};
  if (!id.empty()) std::memcpy(head.data(), id.data(), std::min(id.size(), head.size()));
  return {dblib::byte_order_key(head), content};
}

// Stages one row per pair, commits once and checks the library again. Any
// failure rolls back what is staged and ends the run with INSERT_ERROR. The
// library's snapshot is released once the rows are staged (see sync_tags).
void insert_associations(rekordbox_common::GateResult& gate, tag_diff::Library lookups,
                         const std::vector<std::uint64_t>& pairs) {
  dblib::Rekordbox6Database& db = gate.db;
  progress("Inserting new tag associations...");
  try {
    const std::size_t m = pairs.size();
    // Random IDs as rekordbox makes them, handed out in ascending order of
    // the rows' ContentID, and the rows staged in that order: the commit
    // writes them as staged, so they go into the ID index, the ContentID
    // index and, within each tag, the (MyTagID, ID) index front to back, and
    // a large commit touches each index page about once instead of once per
    // row.
    //
    // The pairs go in the text order of their ContentID, in their own order
    // within one track: the tracks' ranks first (one sort of the tracks,
    // not of the pairs), then a sort of (rank, position) numbers. The IDs
    // are drawn and sorted on another thread meanwhile.
    std::vector<std::array<std::uint8_t, 16>> ids;
    std::vector<std::uint64_t> by_content(m);
    dblib::run_concurrently({
        [&] { ids = dblib::random_uuid_bytes(m, dblib::UuidOrder::ascending); },
        [&] {
          std::vector<std::uint32_t> rank_of(lookups.content_ids.size(), k_unranked);
          std::vector<RankedContent> contents;
          for (const std::uint64_t pair : pairs) {
            const auto content = static_cast<std::uint32_t>(pair >> 32);
            if (rank_of[content] == k_unranked) {
              rank_of[content] = 0;
              contents.push_back(ranked_content(lookups.content_ids[content], content));
            }
          }
          std::sort(contents.begin(), contents.end(), [&](const RankedContent& a, const RankedContent& b) {
            if (a.prefix != b.prefix) return a.prefix < b.prefix;
            return lookups.content_ids[a.content] < lookups.content_ids[b.content];
          });
          for (std::size_t r = 0; r < contents.size(); ++r) {
            rank_of[contents[r].content] = static_cast<std::uint32_t>(r);
          }
          contents = {};
          for (std::size_t j = 0; j < m; ++j) {
            by_content[j] = std::uint64_t{rank_of[static_cast<std::uint32_t>(pairs[j] >> 32)]} << 32 | j;
          }
          rank_of = {};
          std::sort(by_content.begin(), by_content.end());
        },
    });
    db.session().reserve(m);
    host_channel::stage("stage", dblib::WorkUnit::rows, m);
    for (std::size_t r = 0; r < m; ++r) {
      if (r > 0 && r % k_progress_every == 0) {
        progress_counter(fmt::format("  Inserted {}/{} associations...", r, m));
        dblib::work_done(dblib::WorkUnit::rows, k_progress_every);
      }
      const std::uint64_t pair = pairs[by_content[r] & 0xffffffffU];
      const auto content = static_cast<std::uint32_t>(pair >> 32);
      const auto tag = static_cast<std::uint32_t>(pair & 0xffffffffU);
      const dblib::UuidText id = dblib::uuid_v4_chars(ids[r]);
      db.session().add(dblib::SongMyTagView{std::string_view(id.data(), id.size()), lookups.content_ids[content],
                                            std::string_view(lookups.tag_ids.text(tag)), false});
    }
    ids = {};
    by_content = {};
    lookups = tag_diff::Library();
    stage_timer::mark("staged");
    command_io::stage_boundary("staged");
    progress("Committing changes...");
    // The pages the commit writes (its rows, the WAL's write-out and the
    // checkpoint) depend on how the B-trees split and what the cache holds:
    // no total is known ahead.
    host_channel::stage("commit", dblib::WorkUnit::pages, std::nullopt);
    rekordbox_common::commit_changes(db, fmt::format("{} new tag associations were committed", m));
    progress("✓ Changes committed successfully");
    stage_timer::mark("commit");
    command_io::stop_point("committed");
    progress("Verifying database integrity...");
    // The check rests on the gate's: the main file's pages that it proved
    // are neither read again nor counted.
    const rekordbox_backup::CheckProof* const earlier = gate.checked ? &*gate.checked : nullptr;
    host_channel::stage("final_check", dblib::WorkUnit::pages,
                        host_channel::pages_of(gate.manager.live_file(), gate.manager.pages_taken_as_proven(earlier)));
    const auto check = gate.manager.verify_db_integrity({}, {.earlier = earlier});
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
  if (auto* failure = std::get_if<track_list_input::InputFailure>(&read)) command_io::input_failure_exit(*failure);
  Json object = std::get<Json>(std::move(read));
  Json dry_run = object.contains("dry_run") ? object["dry_run"] : Json(false);
  return {std::move(object), std::move(dry_run)};
}

tag_diff::Library build_rekordbox_lookups(dblib::Rekordbox6Database& db,
                                          std::optional<std::vector<tag_diff::TrackPart>> tracks_read) {
  try {
    progress("Loading Rekordbox tracks...");
    const bool tracks_checked = tracks_read.has_value();
    tag_diff::LibraryRead read(db, std::move(tracks_read));
    stage_timer::mark(tracks_checked ? "library read (tracks from the check)" : "library read");
    read.finish_tracks();
    stage_timer::mark("track lookup");
    progress(fmt::format("  Loaded {} tracks", read.library().track_lookup.size()));
    progress("Loading Rekordbox tags...");
    read.finish_tags();
    progress(fmt::format("  Loaded {} tags", read.library().tag_lookup.size()));
    progress("Loading existing tag associations...");
    read.finish_associations();
    stage_timer::mark("association set");
    progress(fmt::format("  Loaded {} existing associations", read.library().association_pairs()));
    return read.take();
  } catch (const std::exception& e) {
    error_exit("LOOKUP_BUILD_ERROR", std::string("Failed to build Rekordbox lookups: ") + e.what(),
               exit_status::k_lookup_build);
  }
}

track_list_input::TrackList read_entries() {
  auto read = track_list_input::read_track_entries();
  if (auto* failure = std::get_if<track_list_input::InputFailure>(&read)) command_io::input_failure_exit(*failure);
  return std::get<track_list_input::TrackList>(std::move(read));
}

void sync_tags() {
  const library_locator::KeyAhead key_ahead;
  // A dry run leaves out the backup and everything from "stage" on.
  using dblib::WorkUnit;
  host_channel::begin("sync", {{"input", WorkUnit::bytes},
                               {"check", WorkUnit::pages},
                               {"backup", WorkUnit::bytes},
                               {"backup_check", WorkUnit::pages},
                               {"read", WorkUnit::rows},
                               {"match", WorkUnit::entries},
                               {"stage", WorkUnit::rows},
                               {"commit", WorkUnit::pages},
                               {"final_check", WorkUnit::pages}});
  track_list_input::TrackList input;
  {
    host_channel::stage("input", WorkUnit::bytes, host_channel::input_size());
    const host_channel::StopsAtOnce at_once(host_channel::StopsAtOnce::Say::cancelled_object);
    input = read_entries();
  }
  const bool dry_run = json_text::truth_value(input.dry_run);
  stage_timer::mark("input");
  command_io::stage_boundary("input");
  if (dry_run) progress("🔍 DRY RUN MODE - No changes will be made");
  progress(fmt::format("Received {} tracks from Quilm", input.entries.size()));

  // The gate's integrity check reads every track; the lookups take those
  // rows when the library has not changed since. Plain path (shortcuts
  // off): the check keeps no rows and the lookups read the tracks again.
  const bool reuse_checked_tracks = dblib::shortcuts_on();
  tag_diff::TrackCollector checked_tracks;
  // The pre-write backup's byte copy (1.44 GB at a million tracks) is
  // taken beside the lookups and the pass, and waited for before the
  // commit and before the answer. Plain path: the backup before the open.
  auto gate = rekordbox_common::get_rekordbox_db(
      /*read_only=*/dry_run, reuse_checked_tracks ? &checked_tracks : nullptr, /*backup_beside=*/true);
  stage_timer::mark("gate");
  tag_diff::Library lookups;
  PassResult pass;
  const bool backup_beside = gate.backup != nullptr;
  rekordbox_common::beside_the_backup(gate, [&] {
    std::optional<std::vector<tag_diff::TrackPart>> tracks_read;
    {
      // Released here when the library changed: the lookups read it again.
      std::vector<tag_diff::TrackPart> checked = checked_tracks.take();
      if (reuse_checked_tracks && gate.tracks_current) tracks_read = std::move(checked);
    }
    host_channel::stage("read", dblib::WorkUnit::rows, std::nullopt);
    lookups = build_rekordbox_lookups(gate.db, std::move(tracks_read));
    stage_timer::mark("lookups");
    command_io::stage_boundary("lookups");

    try {
      progress("Processing tracks...");
      host_channel::stage("match", dblib::WorkUnit::entries, input.entries.size());
      const tag_diff::Classifier classifier(lookups, input);
      pass = run_pass(input, classifier);
      if (pass.matched_by_equivalence > 0) {
        progress(path_match::equivalence_progress_line(pass.matched_by_equivalence));
      }
      progress(fmt::format("Found {} new tag associations to create", pass.new_associations.size()));
      stage_timer::mark("pass");
    } catch (const std::exception& e) {
      error_exit("SYNC_ERROR", std::string("Failed to sync tags: ") + e.what(), exit_status::k_sync_error);
    }
    command_io::stage_boundary("matched");
  });
  if (backup_beside) stage_timer::mark("backup wait");

  if (!pass.new_associations.empty() && !dry_run) {
    // What only the pass needed is released before the insert: the commit's
    // page cache then reuses that memory instead of touching fresh pages,
    // and the run's peak stays lower. The answer needs only the few paths
    // names it lists.
    input.entries = {};
    input.paths = {};
    input.tag_refs = {};
    lookups.track_lookup = {};
    lookups.equivalent_paths.clear();
    lookups.content_numbers = {};
    lookups.tag_lookup = {};
    lookups.tag_hierarchy = {};
    lookups.association_offsets = {};
    lookups.association_tags = {};
    insert_associations(gate, std::move(lookups), pass.new_associations);
  }

  try {
    if (dry_run) progress(fmt::format("🔍 DRY RUN: Would add {} tag associations", pass.new_associations.size()));
    write_result(input.dry_run, pass, input);
  } catch (const std::exception& e) {
    error_exit("SYNC_ERROR", std::string("Failed to sync tags: ") + e.what(), exit_status::k_sync_error);
  }
}

void main() { sync_tags(); }

}  // namespace rekordbox_sync_tags
