#pragma once

// What the in-process tests of the backup manager share: libraries built
// once per test process (checkpointed, and with its last commits in a WAL),
// files in a library's place that fail its check, the size figure the
// manager reports, stand-in backups that retention and listing weigh by
// name and time only, and a fixture with a fixed time zone and a folder of
// its own for the live library and its backups.

#include "testlib/library_builder.h"
#include "support/fixed_time_zone.h"
#include "support/library_fixtures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace test_support::backup_fixtures {

// Written out rather than taken from the header, so that a changed prefix shows.
inline const std::string k_prefix = "master.db.backup.";

// ---- libraries: each built once per test process, copied by every test ----

struct Library {
  std::filesystem::path db;
  dblib::LibrarySummary summary;
};

Library build(const std::filesystem::path& db, std::int64_t tracks, std::uint64_t seed, std::int64_t wal_rows);

// Everything checkpointed: no -wal file.
const Library& plain_library();

// Its last commits still in master.db-wal, as a closed rekordbox leaves them.
const Library& wal_library();

// A library's bytes with one byte of the first page's encrypted region
// changed: the page no longer authenticates.
std::string damaged(const std::filesystem::path& db);

// Files in a library's place that fail its check: what each is, and its
// bytes.
std::vector<std::pair<std::string, std::string>> failing_files();

// size_bytes / 1048576 rounded to two decimals, ties to even, in the JSON
// text form. The quotient of a division by 2^20 is exact, so integers give
// the reference.
std::string size_mb_text(std::int64_t bytes);

// ---- stand-in backups ------------------------------------------------------

// The labels that tests give stand-in backups, by path. Retention weighs only
// files named as create_backup names them, so a stand-in is named after its
// time; the tests speak of it by its label.
std::map<std::filesystem::path, std::string>& fake_labels();

bool is_stamp_tail(const std::string& tail);

// A stand-in backup: retention and listing look at names and times only.
// Its sidecar is given a newer time than any backup, so a pass that took
// sidecars for backups would keep them first and delete real backups. A
// label that is a stamp already (with its same-second number) is the name's
// tail; any other stands for the backup named after `modified`.
std::filesystem::path add_fake_backup(const std::filesystem::path& backups, const std::string& tail, std::timespec modified);

// The backups left, by their labels (by the tails of their names when they
// are no stand-ins); sidecars and SQLite's files are checked apart.
std::set<std::string> backups_left(const std::filesystem::path& backups);

class BackupTest : public ::testing::Test {
 protected:
  // A copy of `library` as the live database (with its -wal and -shm).
  std::filesystem::path live_copy(const Library& library) { return test_support::copy_library(library.db, dir_.path()); }

  std::filesystem::path backups() const { return dir_ / "backups"; }

  FixedTimeZone zone_;
  ScopedTempDir dir_;
};

}  // namespace test_support::backup_fixtures
