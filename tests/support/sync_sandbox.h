#pragma once

// What the end-to-end tests of the sync command share: the library every
// test copies (built once, with what the builder put in it read back through
// the database layer), a sandbox whose runs are syncs on a copy of it, the
// JSON of a sync's input, and the lines and results a run must give.

#include "json_text.h"
#include "support/run_process.h"
#include "support/sandbox.h"
#include "support/stand_in_pgrep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace test_support::sync_sandbox {

namespace fs = std::filesystem;
using json_text::Json;

using Pair = std::pair<std::string, std::string>;  // (content ID, tag ID)

bool starts_with(const std::string& text, const std::string& prefix);
bool ends_with(const std::string& text, const std::string& suffix);

// ---- the library every test copies ------------------------------------------

struct Track {
  std::string id;
  std::string path;
};

// What the builder put in the library, read back through the database layer.
struct LibraryFacts {
  fs::path file;                                 // never opened, only copied
  std::vector<Track> tracks;                     // those with a path, in rowid order
  std::vector<std::pair<std::string, std::string>> tags;  // (name, ID) of tag rows
  std::vector<std::string> categories;           // names of category rows
  std::set<Pair> associations;
  std::size_t pathless = 0;  // tracks whose FolderPath is NULL or empty

  std::string tag_id(const std::string& name) const {
    for (const auto& [tag_name, id] : tags) {
      if (tag_name == name) return id;
    }
    throw std::logic_error("no tag " + name);
  }
  bool is_tag_name(const std::string& name) const {
    return std::any_of(tags.begin(), tags.end(), [&](const auto& tag) { return tag.first == name; });
  }
  // The first `count` tag names that `track` carries (or lacks).
  std::vector<std::string> tag_names(const Track& track, bool carried, std::size_t count) const {
    std::vector<std::string> names;
    for (const auto& [name, id] : tags) {
      if (names.size() < count && associations.count({track.id, id}) == (carried ? 1U : 0U)) names.push_back(name);
    }
    if (names.size() != count) throw std::logic_error("the library has too few fitting tags");
    return names;
  }
  std::size_t distinct_tag_names() const {
    std::set<std::string> names;
    for (const auto& tag : tags) names.insert(tag.first);
    return names.size();
  }
};

const LibraryFacts& library();

// ---- one run's surroundings ---------------------------------------------------

// A sandbox with a copy of the library in the folder `library`; runs are syncs.
class SyncSandbox : public Sandbox {
 public:
  explicit SyncSandbox(PgrepAnswer answer = PgrepAnswer::not_running) : Sandbox(library().file, answer, "library") {}

  ProcessResult sync(const std::string& input) const { return run({"sync"}, input); }
  ProcessResult sync(const Json& input) const { return sync(input.dump()); }

  // Names in the backup folder, sorted; empty when there is no folder.
  std::vector<std::string> backup_files() const {
    std::vector<std::string> names;
    if (!fs::is_directory(backups())) return names;
    for (const auto& item : fs::directory_iterator(backups())) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The one backup database (not its sidecar) there is.
  fs::path only_backup() const {
    std::vector<std::string> databases;
    for (const std::string& name : backup_files()) {
      if (!ends_with(name, ".json")) databases.push_back(name);
    }
    if (databases.size() != 1) {
      ADD_FAILURE() << databases.size() << " backups";
      return {};
    }
    return backups() / databases[0];
  }
};

// Every file below `dir` with its bytes, every folder as "<dir>".
std::map<std::string, std::string> listing(const fs::path& dir);

Json entry(const std::string& path, const std::vector<std::string>& tags);

Json sync_input(const Json& tracks);

Json sync_input(const Json& tracks, const Json& dry_run);

Json result_of(const ProcessResult& result);

std::string error_line(const std::string& code, const std::string& message);

// The lines of a run through the gate and the lookups, up to "Processing
// tracks...".
// `up_to_date`: the backup named is an earlier one of the library as it is.
std::vector<std::string> opening_lines(std::size_t n, const std::optional<std::string>& backup,
                                       std::size_t added_before = 0, bool up_to_date = false);

inline const std::string k_dry_run_mode = "\xf0\x9f\x94\x8d DRY RUN MODE - No changes will be made";
std::string running_error();

void expect_counters_add_up(const Json& result);
}  // namespace test_support::sync_sandbox
