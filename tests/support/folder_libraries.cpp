/*
 * Hands out shared library files through built_once and reads results back without letting
 * SQLCipher 4 touch the files under test. rows_of and check_of each copy the library into a
 * scratch folder and query the copy there; counted and listed boil answers down to something a
 * test can compare or print. The returned paths are shared, so a test that writes needs its own
 * copy.
 */
#include "support/folder_libraries.h"

#include "support/library_fixtures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace test_support::folder_libraries {

const fs::path& library() {
  return test_support::built_once(
      {.tracks = 20, .seed = 21, .associations_per_track = 1, .extra_tags = 4, .leave_wal_rows = 4});
}

const fs::path& earlier_library() {
  return test_support::built_once({.tracks = 12, .seed = 22, .associations_per_track = 1});
}

const fs::path& journal_library() {
  return test_support::built_once(
      {.tracks = 20, .seed = 23, .associations_per_track = 1, .profile = dblib::CipherProfile::sqlcipher3});
}

const std::string& every_pair() {
  static const std::string input = test_support::every_pair_sync_input(library());
  return input;
}

std::string dry_run_of(const std::string& input) {
  json parsed = json::parse(input);
  parsed["dry_run"] = true;
  return parsed.dump();
}

json rows_of(const fs::path& db) {
  const ScopedTempDir scratch;
  const fs::path copy = test_support::copy_library(db, scratch.path());
  // The second SELECT's values land under the first one's names: a pair's ContentID is read as
  // Name and its MyTagID as ParentID.
  return test_support::sqlcipher4_query(copy,
                                        "SELECT 'tag' AS t, ID, Name, ParentID FROM djmdMyTag "
                                        "UNION ALL SELECT 'pair', ID, ContentID, MyTagID FROM djmdSongMyTag "
                                        "ORDER BY 1, 2");
}

std::string counted(const json& rows) {
  std::size_t tags = 0;
  for (const json& row : rows) tags += row["t"] == "tag" ? 1U : 0U;
  return std::to_string(tags) + " tags, " + std::to_string(rows.size() - tags) + " pairs";
}

test_support::Sqlcipher4Check check_of(const fs::path& db) {
  const ScopedTempDir scratch;
  return test_support::sqlcipher4_check(test_support::copy_library(db, scratch.path()));
}

std::map<std::string, bool> listed(const ProcessResult& list) {
  std::map<std::string, bool> names;
  // With exceptions off, bad JSON comes back as a discarded value, so it fails the test with the
  // process's output instead of throwing.
  const json answer = json::parse(list.out, nullptr, false);
  if (answer.is_discarded() || !answer.contains("backups")) {
    ADD_FAILURE() << "not a listing: " << testing::PrintToString(list);
    return names;
  }
  for (const json& entry : answer["backups"]) names[entry["filename"].get<std::string>()] = entry.contains("metadata");
  return names;
}

}  // namespace test_support::folder_libraries
