#pragma once

// Library files for tests: made by the make_library tool or in-process,
// copied per test with their -wal and -shm, and read back for comparison by
// SQLCipher 4 itself, which also checks every page of what it reads.

#include "testlib/library_builder.h"
#include "support/run_process.h"
#include "support/sqlcipher4.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Runs the make_library tool with `options` to create `db`.
ProcessResult run_make_library(const std::filesystem::path& db,
                               const std::vector<std::string>& options);

// The same; fails the test (fatally) unless the tool succeeds.
void make_library(const std::filesystem::path& db, const std::vector<std::string>& options);

// Copies `db` and those of its -wal and -shm files that exist into `dir`
// under `name`; returns the copy's path. Byte copies keep the salt, so the
// process derives the key once for all of them.
std::filesystem::path copy_library(const std::filesystem::path& db,
                                   const std::filesystem::path& dir,
                                   const std::string& name = "master.db");

// A file's bytes; nullopt when it does not exist.
std::optional<std::string> file_bytes(const std::filesystem::path& path);

// Replaces the file's content with `bytes`, creating it where it is missing.
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

// Compares file contents without printing them: they are binary and large.
::testing::AssertionResult same_bytes(const std::optional<std::string>& actual,
                                      const std::optional<std::string>& expected);

// <db>-wal, <db>-shm
std::filesystem::path wal_of(const std::filesystem::path& db);
std::filesystem::path shm_of(const std::filesystem::path& db);

// rekordbox's forms of the bookkeeping values.
bool is_uuid_v4(std::string_view text);
bool is_timestamp(std::string_view text);

// An ID as the oracle returns it (text, or a number) in decimal text form;
// nullopt for null.
std::optional<std::string> id_text(const nlohmann::json& value);

// SQLCipher 4's reading of each library as rekordbox would find it on its
// next start (see sqlcipher4_survey), taken on copies of its files (main,
// -wal, -shm, -journal), so that the files themselves keep their bytes.
std::vector<Sqlcipher4Reading> sqlcipher4_read_copies(const std::vector<std::filesystem::path>& dbs,
                                                      const std::string& sql = "");

// Success when SQLCipher 4 opens a copy of the library read-write and finds
// it sound (integrity_check and every page's HMAC); else its findings.
::testing::AssertionResult sound_in_sqlcipher4(const std::filesystem::path& db);

// One read of everything the data layer can change: every column of
// djmdMyTag, djmdSongMyTag and agentRegistry in rowid order, and the
// djmdContent row count. Equal dumps mean equal content. Read by SQLCipher 4
// on a copy; fails the test unless it finds the library sound.
nlohmann::json writable_tables_dump(const std::filesystem::path& db);

// One SQLCipher 4 process reading many libraries (on copies): for each,
// "ok" when it finds the library sound, else its findings, and its
// writable_tables_dump; or the error when it cannot read the file.
struct LibrarySurvey {
  std::string integrity;
  nlohmann::json dump;
  std::string error;
};
std::vector<LibrarySurvey> survey_libraries(const std::vector<std::filesystem::path>& dbs);

// agentRegistry's localUpdateCount, or nullopt when the row is missing.
std::optional<std::int64_t> local_update_count(const std::filesystem::path& db);

// A library built once per test process for `spec` (equal specs share one
// file) and kept until the process ends; tests work on copies of it.
const std::filesystem::path& built_once(const dblib::LibrarySpec& spec);

// A copy of `library` after SQLCipher 4 ran `sql` on it, made once per test
// process for each pair and kept until the process ends.
const std::filesystem::path& changed_once(const std::filesystem::path& library, const std::string& sql);

// A sync input that gives every track of `db` every tag name, not a dry
// run: the largest commit a sync makes of the library. Read by SQLCipher 4
// from a copy, so that the library's files keep their bytes.
std::string every_pair_sync_input(const std::filesystem::path& db);

// writable_tables_dump of a backup (read from a copy, as every dump is: a
// reader may leave -wal and -shm files beside what it opens, and beside a
// backup those would be taken for backups themselves).
nlohmann::json backup_dump(const std::filesystem::path& backup);

}  // namespace test_support
