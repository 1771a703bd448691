/*
 * Builds one template library per test process and reads back what it holds, so that tests can
 * work out expected output from facts instead of fixed numbers. The first call to library() does
 * the work, and later calls return the same object. The other functions make sync input, parse a
 * run's output and compose the lines it should print, with opening_lines taking its counts from
 * those shared facts.
 */
#include "support/sync_sandbox.h"

#include "dblib/rekordbox/rekordbox6_database.h"
#include "support/library_fixtures.h"
#include "support/temp_dir.h"

#include <cstdint>
#include <exception>

namespace test_support::sync_sandbox {

// rfind with position 0 can match at the start alone, so the rest of the text is not searched.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool ends_with(const std::string& text, const std::string& suffix) {
  // The size test comes first because the subtraction would wrap round for a suffix longer than
  // the text.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const LibraryFacts& library() {
  // Declared before facts, so it is destroyed after it and the template stays on disk until the
  // process exits.
  static const ScopedTempDir dir;
  // A static's initializer runs once, even with several threads; if it throws, the next call tries
  // again.
  static const LibraryFacts facts = [] {
    LibraryFacts f;
    f.file = dir / "template" / "master.db";
    fs::create_directories(f.file.parent_path());
    test_support::make_library(f.file, {"--tracks", "40", "--seed", "11", "--associations-per-track", "2",
                                        "--missing-path-every", "13"});
    // Read from a copy: the template must stay a lone file.
    const fs::path probe = test_support::copy_library(f.file, dir.make_dir("probe"));
    dblib::Rekordbox6Database db(probe.string(), {.read_only = true, .tidy_wal_files = true});
    for (const dblib::ContentRow& row : db.get_content()) {
      // Deleted rows count neither as tracks nor as pathless ones.
      if (row.deleted) continue;
      if (row.FolderPath.empty()) {
        ++f.pathless;
      } else {
        f.tracks.push_back({row.ID, row.FolderPath});
      }
    }
    for (const dblib::DjmdMyTag& row : db.get_my_tag()) {
      // Attribute 0 marks a tag and 1 a category. A NULL name makes value() throw, so it cannot
      // slip into the facts unnoticed.
      if (!row.deleted && row.Attribute == 0) f.tags.emplace_back(row.Name.value(), row.ID);
      if (!row.deleted && row.Attribute == 1) f.categories.push_back(row.Name.value());
    }
    for (const dblib::DjmdSongMyTag& row : db.get_my_tag_songs()) {
      // The set keeps a repeated pair once, so its size is the number of distinct pairs.
      if (!row.deleted) f.associations.emplace(row.ContentID, row.MyTagID.value());
    }
    return f;
  }();
  return facts;
}

std::map<std::string, std::string> listing(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(dir)) {
    // Relative names let listings be compared by content; folders are entered too, so that a new
    // empty one shows up as a difference.
    const std::string name = fs::relative(item.path(), dir).string();
    files[name] = item.is_directory() ? "<dir>" : test_support::file_bytes(item.path()).value_or("<unreadable>");
  }
  return files;
}

Json entry(const std::string& path, const std::vector<std::string>& tags) {
  Json e = Json::object();
  e["file_path"] = path;
  e["tags"] = tags;
  return e;
}

Json sync_input(const Json& tracks) {
  Json input = Json::object();
  input["tracks"] = tracks;
  return input;
}

// dry_run is any JSON value, not a bool, so that tests can send "yes", 0 or null as it stands.
Json sync_input(const Json& tracks, const Json& dry_run) {
  Json input = sync_input(tracks);
  input["dry_run"] = dry_run;
  return input;
}

Json result_of(const ProcessResult& result) {
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
  EXPECT_EQ(result.exit_status, 0) << result.err;
  try {
    return Json::parse(result.out);
  } catch (const std::exception&) {
    ADD_FAILURE() << "not a result: " << result.out << "\n" << result.err;
    return Json::object();
  }
}

std::string error_line(const std::string& code, const std::string& message) {
  Json object = Json::object();
  object["error"] = code;
  object["message"] = message;
  return json_text::dump_compact(object);
}

// added_before is the number of pairs earlier runs stored in this copy: after a run that added 2,
// the next one must report the template's count plus 2. Without a backup name, as in a dry run,
// both backup lines are left out.
std::vector<std::string> opening_lines(std::size_t n, const std::optional<std::string>& backup,
                                       std::size_t added_before, bool up_to_date) {
  const LibraryFacts& facts = library();
  std::vector<std::string> lines = {"Received " + std::to_string(n) + " tracks from Quilm"};
  if (backup) {
    lines.insert(lines.end(), {"Creating database backup...",
                               (up_to_date ? "\xe2\x9c\x93 Backup up to date: " : "\xe2\x9c\x93 Backup created: ") +
                                   *backup});
  }
  // Tracks without a path are not in the track count, and tags that share a name count once.
  lines.insert(lines.end(), {
                                "Loading Rekordbox tracks...",
                                "  Loaded " + std::to_string(facts.tracks.size()) + " tracks",
                                "Loading Rekordbox tags...",
                                "  Loaded " + std::to_string(facts.distinct_tag_names()) + " tags",
                                "Loading existing tag associations...",
                                "  Loaded " + std::to_string(facts.associations.size() + added_before) +
                                    " existing associations",
                                "Processing tracks...",
                            });
  return lines;
}

std::string running_error() {
  return error_line("REKORDBOX_RUNNING",
                    "Rekordbox is currently running. Please close it before accessing the database.");
}

void expect_counters_add_up(const Json& result) {
  const Json& stats = result["stats"];
  // Each entry ends as found, not found or an error, for example 9 = 4 + 2 + 3.
  EXPECT_EQ(stats["tracks_processed"].get<std::int64_t>(),
            stats["tracks_found"].get<std::int64_t>() + stats["tracks_not_found"].get<std::int64_t>() +
                static_cast<std::int64_t>(stats["errors"].size()))
      << stats.dump();
  EXPECT_EQ(result["new_associations_count"], stats["tags_added"]) << result.dump();
}

}  // namespace test_support::sync_sandbox
