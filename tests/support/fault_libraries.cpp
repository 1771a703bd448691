/*
 * Supplies the libraries that fault tests start from and inspects a library's folder afterwards.
 * Some are built from fixed seeds and sizes; others come from running SQL on an earlier one, so
 * library() leads to checkpointed_library(), and that to library_with_free_pages(). A change to
 * library()'s parameters therefore reaches both of those and sync_input(). The folder checks use
 * non-fatal expectations, so one call can report several stray files, each under the caller's
 * label.
 */
#include "support/fault_libraries.h"

#include "support/folder_contents.h"
#include "support/library_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>

namespace test_support::fault_libraries {

const fs::path& library() {
  return test_support::built_once(
      {.tracks = 200, .seed = 5, .associations_per_track = 1, .extra_tags = 10, .leave_wal_rows = 3});
}

const fs::path& other_library() {
  return test_support::built_once({.tracks = 20, .seed = 9, .associations_per_track = 1});
}

const fs::path& library_with_wal_of_another() {
  return test_support::built_once({.tracks = 30, .seed = 13, .associations_per_track = 2, .leave_wal_rows = 20});
}

const fs::path& checkpointed_library() {
  return test_support::changed_once(library(), "PRAGMA wal_checkpoint(TRUNCATE)");
}

const fs::path& library_with_free_pages() {
  return test_support::changed_once(checkpointed_library(),
                                    "CREATE TABLE scratch AS SELECT * FROM djmdContent; DROP TABLE scratch");
}

// Seed and sizes must stay equal to library()'s, or the rows would differ; only leave_wal_rows is
// changed, from 3 to 2.
const fs::path& twin_library() {
  return test_support::built_once(
      {.tracks = 200, .seed = 5, .associations_per_track = 1, .extra_tags = 10, .leave_wal_rows = 2});
}

const std::string& sync_input() {
  static const std::string input = test_support::every_pair_sync_input(library());
  return input;
}

std::map<std::string, std::optional<std::string>> library_bytes(const fs::path& db) {
  std::map<std::string, std::optional<std::string>> bytes;
  // Each suffix gets a key even if file_bytes returns no value, so maps taken before and after a
  // fault can be compared whole.
  for (const char* suffix : {"", "-wal", "-journal"}) bytes[suffix] = file_bytes(db.string() + suffix);
  return bytes;
}

Sandbox workspace() {
  Sandbox sandbox;
  sandbox.set_timeout(std::chrono::milliseconds(120000));
  return sandbox;
}

std::set<std::string> whole_backups(const fs::path& backups, const std::string& label) {
  std::set<std::string> found;
  const std::set<std::string> names = names_in(backups);
  for (const std::string& name : names) {
    if (name.ends_with(".json")) {
      // Dropping the five characters of ".json" gives the backup's name.
      EXPECT_TRUE(names.contains(name.substr(0, name.size() - 5))) << label << ": sidecar without backup " << name;
      continue;
    }
    EXPECT_TRUE(name.starts_with("master.db.backup.")) << label << ": stray file " << name;
    // A name such as "master.db.backup.x-wal" passes the prefix check above, so these endings need
    // their own test.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      EXPECT_FALSE(name.ends_with(suffix)) << label << ": stray file " << name;
    }
    EXPECT_TRUE(names.contains(name + ".json")) << label << ": backup without sidecar " << name;
    found.insert(name);
  }
  return found;
}

// A "master.db-journal" counts as stray here. A folder that does not exist passes, since names_in
// returns no names for it.
void only_library_files(const fs::path& lib, const std::string& label) {
  for (const std::string& name : names_in(lib)) {
    EXPECT_TRUE(name == "master.db" || name == "master.db-wal" || name == "master.db-shm" || name == "backups")
        << label << ": stray file " << name;
  }
}

}  // namespace test_support::fault_libraries
