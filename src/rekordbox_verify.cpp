/*
 * Previews a tag sync without changing the library: it reads a track list, loads the library
 * read-only, decides for each entry and tag what a sync would do, and writes a JSON report. main
 * runs the steps in a fixed order, and the input is read first so that bad input ends the run
 * before the database is opened. Classification yields counts plus a list of issues that hold only
 * an entry's index and a kind. The text of those issues is made when the answer is written, so the
 * track list has to outlive the analysis. Tag names travel as numbers into the input's name table,
 * which lets plain vectors serve as per-name flags. A failed read or load leaves through
 * preview_error.
 */
#include "rekordbox_verify.h"

#include "dblib/rekordbox/rekordbox6_database.h"
#include "dblib/base/worker_pool.h"
#include "dblib/base/interruption.h"
#include "exit_status.h"
#include "host_channel.h"
#include "rekordbox_common.h"
#include "stage_timer.h"
#include "tag_diff.h"
#include "track_list_input.h"

#include <fmt/format.h>

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace rekordbox_verify {
namespace {

using command_io::progress;

// Serves both as the interval between counter lines and as the amount passed to work_done, so each
// report stands for the entries passed since the one before.
constexpr std::size_t k_progress_every = 100;
constexpr std::size_t k_debug_lines = 5;
constexpr std::size_t k_unknown_names_listed = 5;
// The advice about a large operation starts above this number: exactly 1000 tags to add gives
// none, 1001 does.
constexpr std::int64_t k_large_operation = 1000;
// Written between JSON quotes without escaping in write_result, so it must hold no quote,
// backslash or control character.
constexpr std::string_view k_missing_keys = "Missing file_path or tags";

// A tag name as the debug lines show it: in single quotes, or in double
// quotes when it holds a single quote and no double quote, with backslashes,
// the quote and control characters escaped.
std::string quoted_name(std::string_view name) {
  // For example, it's is shown as "it's" with nothing escaped. A name holding both kinds of quote
  // falls back to single quotes, and its single quotes then get a backslash.
  const bool double_quotes =
      name.find('\'') != std::string_view::npos && name.find('"') == std::string_view::npos;
  const char quote = double_quotes ? '"' : '\'';
  std::string text(1, quote);
  for (const char c : name) {
    // Where char is signed, the bytes of a non-ASCII UTF-8 character are negative and would pass
    // the test for being below 0x20. As unsigned values they are 0x80 or more and go through
    // unchanged.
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
      // Two hex digits with a leading zero: byte 0x01 becomes \x01 and 0x7f becomes \x7f.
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

std::string path_for_debug(const std::optional<Json>& path) {
  // Only an absent path reads N/A; a path that is present but not text is shown as its JSON.
  if (!path) return "N/A";
  return path->is_string() ? path->get_ref<const std::string&>() : json_text::dump_compact(*path);
}

// The categories met in the pass, in the order first met, each with the
// distinct names counted under it.
class CategoryCounts {
 public:
  void record(const std::optional<std::string>& category, std::uint32_t name) {
    // The size is taken before the push below, so it is the position the new category is about to
    // get: with two categories stored, a third gets 2. For a category already known, try_emplace
    // leaves the stored position alone.
    auto [position, inserted] = index_.try_emplace(category, categories_.size());
    if (inserted) categories_.push_back({category, {}});
    // A set, so a name used by many tracks still counts once in its category.
    categories_[position->second].names.insert(name);
  }

  // A category without a name is keyed "null", as a JSON writer keys null.
  Json to_json() const {
    Json counts = Json::object();
    for (const Category& category : categories_) {
      // The value is the number of distinct names, not of mentions: a name met on 40 tracks adds
      // 1.
      counts[category.name.value_or("null")] = category.names.size();
    }
    return counts;
  }

 private:
  struct OptionalTextHash {
    std::size_t operator()(const std::optional<std::string>& text) const noexcept {
      // No category and an empty category name are different keys. The fixed number only picks a
      // bucket; should a text hash to it as well, the map's equality test still keeps the two
      // apart.
      return text ? std::hash<std::string>{}(*text) : 0x5bd1e995U;
    }
  };
  struct Category {
    std::optional<std::string> name;
    absl::flat_hash_set<std::uint32_t> names;  // the input's name numbers
  };
  std::vector<Category> categories_;
  // Maps a category to its position in categories_. Positions stay right when the vector grows and
  // moves its elements, where pointers would not; this relies on categories only ever being
  // appended.
  std::unordered_map<std::optional<std::string>, std::size_t, OptionalTextHash> index_;
};

// Joins at most `count` names and does not say that any were left out; the caller adds that.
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
  // On a const object, operator[] cannot create a missing member, so analyze_sync has to have set
  // every key read in this function. That is why it sets the warnings and recommendations arrays
  // even when they are empty.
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

}  // namespace

// Ends the run by throwing, so control does not come back to the caller: read_input goes on to
// take the track list, and load_rekordbox_data has no return after its handler, on the strength of
// that.
void preview_error(std::string_view message) {
  Json object = Json::object();
  object["success"] = false;
  object["error"] = std::string(message);
  // Pushes out what standard output still buffers before the error line is written.
  std::cout.flush();
  host_channel::error_line(json_text::dump_compact(object));
  throw command_io::OrderlyExit{exit_status::k_general};
}

track_list_input::TrackList read_input() {
  auto read = track_list_input::read_track_entries();
  // The result holds either a failure or a track list. The failure has to be dealt with first,
  // because std::get below would throw on it.
  if (const auto* failure = std::get_if<track_list_input::InputFailure>(&read)) preview_error(failure->message);
  return std::get<track_list_input::TrackList>(std::move(read));
}

tag_diff::Library load_rekordbox_data() {
  // The database library is built into the tool, so it cannot be missing.
  const std::optional<std::string> path = library_locator::find_rekordbox_db();
  // Stands outside the try block, so the short message is reported as it is, without the prefix
  // that the handler below adds.
  if (!path) preview_error(library_locator::k_db_not_found_short_message);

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
    // Built on `db` and declared after it, so it is destroyed first and never outlives the
    // connection.
    auto read = std::make_unique<tag_diff::LibraryRead>(db);
    for (const auto& [position, folder_path, normalised] : read->first_rows()) {
      progress(fmt::format("    [DEBUG] Track {}: FolderPath='{}', Normalized='{}'", position, folder_path, normalised));
    }
    read->finish_tracks();
    stage_timer::mark("tracks");
    progress(fmt::format("    Loaded {} tracks", read->library().track_lookup.size()));

    progress("  Loading tags...");
    read->finish_tags();
    progress(fmt::format("    Loaded {} tags", read->library().tag_lookup.size()));
    stage_timer::mark("tags");

    progress("  Loading tag associations...");
    read->finish_associations();
    progress(fmt::format("    Loaded {} existing tag associations", read->association_rows()));
    stage_timer::mark("associations");
    // Hands the finished library to the caller; the reader and the connection end with this scope.
    // The counts for the progress lines are read before this point.
    return read->take();
  } catch (const std::exception& e) {
    preview_error(std::string("Failed to load Rekordbox data: ") + e.what());
  }
}

namespace {

// What the classification of every entry counted.
struct EntryCounts {
  // Every entry lands in exactly one of found, not_found or an issue of kind unusable, so the
  // three add up to the number of entries.
  std::int64_t found = 0;
  std::int64_t not_found = 0;
  // This and the next two count tag mentions on found entries: one unknown name on three found
  // tracks makes unknown_count 3 but adds a single item to unknown_names.
  std::int64_t to_add = 0;
  std::int64_t present = 0;
  std::int64_t unknown_count = 0;
  // Found entries with at least one tag to add, whatever their other tags are.
  std::int64_t ready = 0;
  // Found entries with a tag present, none to add and none unknown. An entry without tags, or with
  // an unknown tag and none to add, is in neither this count nor ready.
  std::int64_t already_synced = 0;
  std::int64_t matched_by_equivalence = 0;
  std::size_t referenced_count = 0;
  // The names unknown to the library, in the order first met.
  std::vector<std::uint32_t> unknown_names;
  CategoryCounts categories;
};

void write_debug_lines(const track_list_input::TrackList& quilm_tracks) {
  const std::size_t n = quilm_tracks.entries.size();
  for (std::size_t i = 0; i < n && i < k_debug_lines; ++i) {
    // `shown` is indexed unchecked, so it must hold an element for each of the first five entries,
    // or for each entry when there are fewer.
    const track_list_input::TrackList::Shown& entry = quilm_tracks.shown[i];
    progress(fmt::format("  [DEBUG] Quilm track {}: path='{}', tags={}", i, path_for_debug(entry.file_path),
                         entry.tags ? tags_for_debug(*entry.tags) : "[]"));
  }
}

// Classifies every entry and each of its tags, as a sync would; the entries
// it cannot use or find go to `issues`.
EntryCounts classify_entries(const track_list_input::TrackList& quilm_tracks, const tag_diff::Library& library,
                             std::vector<Issue>& issues) {
  using Kind = tag_diff::EntryDecision::Kind;
  const std::size_t n = quilm_tracks.entries.size();
  const tag_diff::Classifier classifier(library, quilm_tracks);
  EntryCounts counts;
  const std::size_t names = quilm_tracks.tag_names.size();
  // Indexed by name number, like the two vectors below, so each number in an entry's tags has to
  // be less than the size of the name table.
  std::vector<bool> referenced(names, false);
  std::vector<bool> unknown(names, false);
  // The category of each name, looked up once per name.
  std::vector<const std::optional<std::string>*> category_of(names, nullptr);
  for (std::uint32_t name = 0; name < names; ++name) {
    const auto category = library.tag_hierarchy.find(quilm_tracks.tag_names.text(name));
    // Points into the library, which is const here and outlives the call. A null pointer means
    // that the library's hierarchy lacks the name; a pointer to an empty optional means that it
    // has the name without a category, which is counted under "null".
    if (category != library.tag_hierarchy.end()) category_of[name] = &category->second;
  }

  for (std::size_t i = 0; i < n; ++i) {
    // Skipping 0 avoids a report before any work. With 250 entries, reports come at 100 and 200,
    // and the last 50 are not passed to work_done here.
    if (i > 0 && i % k_progress_every == 0) {
      command_io::progress_counter(fmt::format("  Analyzed {}/{} tracks...", i, n));
      dblib::work_done(dblib::WorkUnit::entries, k_progress_every);
    }
    const tag_diff::EntryDecision entry = classifier.entry(i, tag_diff::CheckOrder::preview);
    if (entry.kind == Kind::unusable) {
      // Unusable entries stop here, before their tags are read, so they add nothing to the counts
      // of names.
      issues.push_back({i, Issue::Kind::unusable});
      continue;
    }
    const auto tags = quilm_tracks.tags(quilm_tracks.entries[i]);
    // Done before the not-found test so that the tags of tracks missing from the library count as
    // referenced too.
    for (const std::uint32_t name : tags) {
      if (!referenced[name]) {
        referenced[name] = true;
        ++counts.referenced_count;
      }
    }
    if (entry.kind == Kind::not_found) {
      ++counts.not_found;
      issues.push_back({i, Issue::Kind::not_found});
      continue;
    }
    ++counts.found;
    if (entry.by_equivalence) ++counts.matched_by_equivalence;

    // These describe one entry and start afresh for each; the totals in `counts` run across
    // entries.
    bool any_to_add = false;
    bool any_present = false;
    bool any_unknown = false;
    for (const std::uint32_t name : tags) {
      switch (classifier.tag(entry.content, name).kind) {
        case tag_diff::TagDecision::Kind::unknown:
          if (!unknown[name]) {
            unknown[name] = true;
            counts.unknown_names.push_back(name);
          }
          any_unknown = true;
          ++counts.unknown_count;
          break;
        case tag_diff::TagDecision::Kind::present:
          any_present = true;
          ++counts.present;
          break;
        case tag_diff::TagDecision::Kind::to_add:
          any_to_add = true;
          ++counts.to_add;
          break;
      }
    }
    // Example: an entry with one tag to add, one present and one unknown counts as ready. With
    // only the present and the unknown one it counts as neither, since a sync would add nothing
    // yet a tag is still missing.
    if (any_to_add) {
      ++counts.ready;
    } else if (any_present && !any_unknown) {
      ++counts.already_synced;
    }
    for (const std::uint32_t name : tags) {
      // Reached for found entries only, so the figures by category leave out tags seen solely on
      // tracks not in the library.
      if (category_of[name] != nullptr) counts.categories.record(*category_of[name], name);
    }
  }
  return counts;
}

// The report's warnings and recommendations; `unknown_sorted` holds the
// unknown names in order.
std::pair<Json, Json> advice(const EntryCounts& counts, const std::vector<std::string_view>& unknown_sorted) {
  const std::size_t u = unknown_sorted.size();
  Json warnings = Json::array();
  Json recommendations = Json::array();
  if (u > 0) {
    std::string listed = join(unknown_sorted, k_unknown_names_listed);
    // With seven unknown names, the first five are listed, followed by "and 2 more".
    if (u > k_unknown_names_listed) listed += fmt::format(" and {} more", u - k_unknown_names_listed);
    warnings.push_back(fmt::format("{} tag(s) don't exist in Rekordbox: {}", u, listed));
  }
  if (counts.not_found > 0) {
    warnings.push_back(
        fmt::format("{} track(s) not found in Rekordbox library and will be skipped", counts.not_found));
  }
  if (u > 0) recommendations.push_back(fmt::format("Run 'rekordbox_setup_tags' to create {} missing tag(s)", u));
  if (counts.not_found > 0) recommendations.push_back("Import missing tracks into Rekordbox before syncing");
  if (counts.to_add == 0) {
    recommendations.push_back("All tracks are already synced! No changes needed.");
  } else if (counts.to_add > k_large_operation) {
    recommendations.push_back(
        fmt::format("Large operation ({} tags). Consider testing with dry-run first.", counts.to_add));
  }
  return {std::move(warnings), std::move(recommendations)};
}

}  // namespace

Analysis analyze_sync(const track_list_input::TrackList& quilm_tracks, const tag_diff::Library& library) {
  progress("Analyzing tracks...");
  write_debug_lines(quilm_tracks);
  Analysis analysis;
  // Fills analysis.issues in input order as a side effect; the counts come back separately.
  const EntryCounts counts = classify_entries(quilm_tracks, library, analysis.issues);
  if (counts.matched_by_equivalence > 0) {
    progress(path_match::equivalence_progress_line(counts.matched_by_equivalence));
  }

  std::vector<std::string_view> unknown_sorted;
  unknown_sorted.reserve(counts.unknown_names.size());
  // The views own no text, so the name table must stay alive and unchanged until the names are
  // copied into the report below.
  for (const std::uint32_t name : counts.unknown_names) unknown_sorted.emplace_back(quilm_tracks.tag_names.text(name));
  // Sorting makes the names listed in the warning independent of the order of the input. The order
  // is by bytes, so "Zouk" comes before "acid".
  std::sort(unknown_sorted.begin(), unknown_sorted.end());
  const std::size_t u = unknown_sorted.size();

  Json summary = Json::object();
  summary["total_quilm_tracks"] = quilm_tracks.entries.size();
  summary["tracks_in_rekordbox"] = counts.found;
  summary["tracks_not_in_rekordbox"] = counts.not_found;
  // Unknown tags are left out: 3 to add, 2 present and 1 unknown give 5.
  summary["total_tag_operations"] = counts.to_add + counts.present;
  summary["tags_to_add"] = counts.to_add;
  summary["tags_already_present"] = counts.present;
  summary["unique_tags_referenced"] = counts.referenced_count;
  // Counts mentions on found tracks, whereas tags_need_creation below counts distinct names.
  summary["unknown_tags"] = counts.unknown_count;

  Json breakdown = Json::object();
  breakdown["ready_to_sync_count"] = counts.ready;
  breakdown["already_synced_count"] = counts.already_synced;
  breakdown["issues"] = Json::array();  // written from `issues` with the answer

  // Referenced names come from every usable entry, unknown names from found
  // entries only, so every unknown name is also referenced.
  Json statistics = Json::object();
  statistics["tags_in_rekordbox"] = library.tag_lookup.size();
  statistics["tags_referenced_by_quilm"] = counts.referenced_count;
  // An unsigned subtraction, which would wrap round if `u` were the larger: 10 referenced and 3
  // unknown give 7.
  statistics["tags_ready_to_use"] = counts.referenced_count - u;
  statistics["tags_need_creation"] = u;
  statistics["tags_by_category"] = counts.categories.to_json();

  auto [warnings, recommendations] = advice(counts, unknown_sorted);
  Json& object = analysis.object;
  object = Json::object();
  object["summary"] = std::move(summary);
  object["breakdown"] = std::move(breakdown);
  object["tag_statistics"] = std::move(statistics);
  object["warnings"] = std::move(warnings);
  object["recommendations"] = std::move(recommendations);
  // The key is left out altogether when no name is unknown, unlike the warnings, which may be an
  // empty array.
  if (u > 0) {
    Json sorted = Json::array();
    for (const std::string_view name : unknown_sorted) sorted.push_back(std::string(name));
    object["unknown_tags"] = std::move(sorted);
  }
  return analysis;
}

void write_result(const Analysis& analysis, const track_list_input::TrackList& quilm_tracks) {
  Json result = Json::object();
  result["analysis"] = analysis.object;
  // The pointer must lead to the empty "issues" array that analyze_sync set. The callback makes
  // the text of one element at a time, so the issues are not built up as JSON values first.
  command_io::success_response_with_array(
      result, Json::json_pointer("/analysis/breakdown/issues"), analysis.issues.size(),
      [&](std::size_t k, std::string& out, std::string_view pad) {
        const Issue& issue = analysis.issues[k];
        if (issue.kind == Issue::Kind::unusable) {
          fmt::format_to(std::back_inserter(out),
                         "{{\n{0}  \"track_index\": {1},\n{0}  \"problem\": \"{2}\",\n{0}  \"severity\": \"error\"\n{0}}}",
                         pad, issue.index, k_missing_keys);
          return;
        }
        // The index has meaning only for the track list that the analysis was made from.
        const track_list_input::Entry& entry = quilm_tracks.entries[issue.index];
        out += "{\n";
        out += pad;
        out += "  \"file\": ";
        // Paths and tag names come from the input and may hold quotes or backslashes, so they are
        // quoted by the JSON helper, unlike the fixed texts around them.
        json_text::append_quoted(out, quilm_tracks.path(entry));
        fmt::format_to(std::back_inserter(out),
                       ",\n{0}  \"problem\": \"Track not found in Rekordbox library\",\n{0}  \"severity\": "
                       "\"warning\",\n{0}  \"tags\": ",
                       pad);
        const auto tags = quilm_tracks.tags(entry);
        // The general branch would spread an empty list over two lines.
        if (tags.empty()) {
          out += "[]";
        } else {
          out += '[';
          for (std::size_t t = 0; t < tags.size(); ++t) {
            if (t > 0) out += ',';
            out += '\n';
            out += pad;
            // Two levels below `pad`: the object's keys stand two spaces in, the tags four.
            out += "    ";
            json_text::append_quoted(out, quilm_tracks.tag_names.text(tags[t]));
          }
          out += '\n';
          out += pad;
          out += "  ]";
        }
        out += '\n';
        out += pad;
        out += '}';
      });
}

void main() {
  const library_locator::KeyAhead key_ahead;
  // The stage names and units given here are the ones used in the later stage calls, in the same
  // order; a change to one needs the same change to the other.
  host_channel::begin("verify", {{"input", dblib::WorkUnit::bytes},
                                 {"read", dblib::WorkUnit::rows},
                                 {"match", dblib::WorkUnit::entries}});
  track_list_input::TrackList tracks;
  {
    host_channel::stage("input", dblib::WorkUnit::bytes, host_channel::input_size());
    // Lives only to the end of this block, so its way of handling a stop covers the reading of the
    // input and not the later stages.
    const host_channel::StopsAtOnce at_once(host_channel::StopsAtOnce::Say::cancelled_object);
    tracks = read_input();
  }
  stage_timer::mark("input");
  host_channel::stage("read", dblib::WorkUnit::rows, std::nullopt);
  const tag_diff::Library library = load_rekordbox_data();
  progress("Analyzing sync operation...");
  host_channel::stage("match", dblib::WorkUnit::entries, tracks.entries.size());
  const Analysis analysis = analyze_sync(tracks, library);
  stage_timer::mark("analysis");
  // The summary reads the report object and leaves it unchanged; write_result then puts the same
  // object into the answer.
  write_summary_block(analysis.object);
  write_result(analysis, tracks);
  stage_timer::mark("result");
}

}  // namespace rekordbox_verify
