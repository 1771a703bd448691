#include "rekordbox_backup.h"

#include "testlib/library_builder.h"
#include "dblib/rekordbox/bookkeeping.h"
#include "dblib/rekordbox/rekordbox6_database.h"
#include "dblib/checks/wal_scan.h"
#include "dblib/base/shortcuts.h"
#include "durable_files.h"
#include "json_text.h"
#include "support/backup_fixtures.h"
#include "support/file_times.h"
#include "support/folder_contents.h"
#include "support/in_process.h"
#include "support/library_fixtures.h"
#include "support/oracles.h"
#include "support/scratch_volume.h"
#include "support/sqlcipher4.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using durable_files::accessed_time;
using durable_files::modified_time;
using json_text::Json;
using rekordbox_backup::RekordboxBackupManager;
using test_support::file_bytes;
using test_support::in_child;
using test_support::names_in;
using test_support::ScopedTempDir;

using test_support::backup_fixtures::add_fake_backup;
using test_support::backup_fixtures::BackupTest;
using test_support::backup_fixtures::backups_left;
using test_support::backup_fixtures::build;
using test_support::backup_fixtures::damaged;
using test_support::backup_fixtures::failing_files;
using test_support::backup_fixtures::k_prefix;
using test_support::backup_fixtures::Library;
using test_support::backup_fixtures::plain_library;
using test_support::backup_fixtures::size_mb_text;
using test_support::backup_fixtures::wal_library;
using test_support::files_in;
using test_support::iso_of;
using test_support::march;
using test_support::now_plus;
using test_support::same_bytes;
using test_support::same_time;
using test_support::set_times;
using test_support::stamp_of;
using test_support::stat_of;
using test_support::write_bytes;

using BackupCreate = BackupTest;
using BackupFolderChoice = BackupTest;
using BackupInfo = BackupTest;
using BackupList = BackupTest;
using BackupRestore = BackupTest;
using Retention = BackupTest;

// ---- retention --------------------------------------------------------------

struct Fake {
  // The label used in the expectations; it becomes part of the file name only if it has the form
  // of a stamp.
  std::string tail;
  int day;
  int hour;
  int minute = 0;
};

// A backup survives if it is among the keep_recent newest or is the newest of one of the
// keep_daily latest days. In the worked example with 3 and 3, A, B and C are the newest and A, E
// and G lead days 10, 9 and 7, so D, F and H go.
struct RetentionCase {
  std::string title;
  int keep_recent;
  // Counts days that have backups, not calendar days. With backups on days 20, 5 and 1 and a value
  // of 3, all three days count despite the gaps, so T on day 1 stays and only S goes.
  int keep_daily;
  std::vector<Fake> backups;
  // Labels that must be gone after the pass; the others in the list must remain.
  std::set<std::string> deleted;
  // Files SQLite leaves beside the newest backup, newer than all backups.
  bool sqlite_leftovers = false;
};

TEST_F(Retention, KeepsTheNewestAndTheNewestOfEachRecentDay) {
  // In the midnight case M at 00:30 on day 10 is 23:30 UTC on day 9. Split by local days, M leads
  // day 10 and N leads day 9, so only O goes; split by UTC days, all three would share day 9 and N
  // would go too. With equal times, the names decide: _04, _03 and _02 are the three newest and
  // the one without a number goes.
  const std::vector<RetentionCase> cases = {
      {"the worked example: newest first A-D on day 10, E F on 9, G on 7, H on 5", 3, 3,
       {{"A", 10, 20}, {"B", 10, 19}, {"C", 10, 18}, {"D", 10, 17},
        {"E", 9, 20}, {"F", 9, 19}, {"G", 7, 12}, {"H", 5, 12}},
       {"D", "F", "H"}},
      {"the worked example with SQLite's files left beside A", 3, 3,
       {{"A", 10, 20}, {"B", 10, 19}, {"C", 10, 18}, {"D", 10, 17},
        {"E", 9, 20}, {"F", 9, 19}, {"G", 7, 12}, {"H", 5, 12}},
       {"D", "F", "H"}, true},
      {"the same with one recent and two days", 1, 2,
       {{"A", 10, 20}, {"B", 10, 19}, {"C", 10, 18}, {"D", 10, 17},
        {"E", 9, 20}, {"F", 9, 19}, {"G", 7, 12}, {"H", 5, 12}},
       {"B", "C", "D", "F", "G", "H"}},
      {"an empty directory", 3, 3, {}, {}},
      {"as many as keep_recent, all on one day", 3, 1, {{"X", 4, 3}, {"Y", 4, 2}, {"Z", 4, 1}}, {}},
      {"ten on one day",
       3, 3,
       {{"h10", 12, 10}, {"h9", 12, 9}, {"h8", 12, 8}, {"h7", 12, 7}, {"h6", 12, 6},
        {"h5", 12, 5}, {"h4", 12, 4}, {"h3", 12, 3}, {"h2", 12, 2}, {"h1", 12, 1}},
       {"h7", "h6", "h5", "h4", "h3", "h2", "h1"}},
      {"one on each of five days", 3, 3,
       {{"d5", 5, 12}, {"d4", 4, 12}, {"d3", 3, 12}, {"d2", 2, 12}, {"d1", 1, 12}},
       {"d2", "d1"}},
      {"two on day 20, two on day 5, one on day 1", 3, 3,
       {{"P", 20, 18}, {"Q", 20, 9}, {"R", 5, 18}, {"S", 5, 9}, {"T", 1, 12}},
       {"S"}},
      {"days split at local midnight, not UTC's", 1, 2,
       {{"M", 10, 0, 30}, {"N", 9, 23, 30}, {"O", 9, 22, 0}},
       {"O"}},
      {"equal times: the later name counts as newer", 3, 3,
       {{"20240310_120000", 10, 12}, {"20240310_120000_02", 10, 12},
        {"20240310_120000_03", 10, 12}, {"20240310_120000_04", 10, 12}},
       {"20240310_120000"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const RetentionCase& c = cases[i];
    SCOPED_TRACE(c.title);
    // No database is written here: a rotation pass needs only the backup directory.
    const fs::path live = dir_.make_dir("case" + std::to_string(i)) / "master.db";
    RekordboxBackupManager manager(live.string(), "", c.keep_recent, c.keep_daily);
    const fs::path backups = live.parent_path() / "backups";
    std::set<std::string> all;
    std::map<std::string, fs::path> path_of;
    for (const Fake& fake : c.backups) {
      path_of[fake.tail] = add_fake_backup(backups, fake.tail, march(fake.day, fake.hour, fake.minute));
      all.insert(fake.tail);
    }
    // Neither a sidecar without its backup nor the files SQLite leaves beside
    // a backup whose check was cut short are backups, new as they are.
    std::vector<fs::path> not_backups = {backups / (k_prefix + "20240101_000000.json")};
    if (c.sqlite_leftovers) {
      for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        // Relies on the first backup in the list being the newest, and on the list not being empty
        // whenever sqlite_leftovers is set.
        not_backups.push_back(path_of[c.backups.front().tail].string() + suffix);
      }
    }
    for (const fs::path& path : not_backups) write_bytes(path, "not a backup");

    // Captures what the pass prints, since a rotation without trouble must be silent on both
    // streams.
    test_support::CapturedStreams streams;
    manager._rotate_backups();

    std::set<std::string> expected_left;
    for (const std::string& tail : all) {
      if (c.deleted.count(tail) == 0) expected_left.insert(tail);
    }
    EXPECT_EQ(backups_left(backups), expected_left);
    // A sidecar shares the fate of its backup: deleted with it, and kept with it.
    for (const std::string& tail : all) {
      EXPECT_EQ(fs::exists(path_of[tail].string() + ".json"), c.deleted.count(tail) == 0) << tail;
    }
    for (const fs::path& path : not_backups) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(streams.err(), "");
    EXPECT_EQ(streams.out(), "");
  }
}

// D, the first to go, cannot be deleted: a file is mounted over it, in a
// mount namespace of the pass's own (root deletes whatever the permission
// bits say, and nothing else stops an unlink of one file among others).
TEST_F(Retention, UndeletableBackupIsReportedOnceAndTheRestGoes) {
#ifndef __linux__
  GTEST_SKIP() << "needs a mount namespace of its own, which only Linux has";
#else
  RekordboxBackupManager manager((dir_ / "master.db").string());
  const std::vector<Fake> fakes = {{"A", 10, 20}, {"B", 10, 19}, {"C", 10, 18}, {"D", 10, 17},
                                   {"E", 9, 20},  {"F", 9, 19},  {"G", 7, 12},  {"H", 5, 12}};
  std::map<std::string, fs::path> path_of;
  for (const Fake& fake : fakes) path_of[fake.tail] = add_fake_backup(backups(), fake.tail, march(fake.day, fake.hour));
  const fs::path stuck = path_of["D"];
  // Seen through the mount, D has the cover's time, which is D's own.
  const fs::path cover = dir_.write_file("cover", "mounted over D");
  set_times(cover, march(10, 17), march(10, 17));

  const std::string err = in_child([&] {
    const bool in_own_namespace = ::unshare(CLONE_NEWNS) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0;
    if (!in_own_namespace || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(cover.c_str(), stuck.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string("skip: no bind mount here: ") + std::strerror(errno);
    }
    test_support::CapturedStreams streams;
    manager._rotate_backups();
    if (!streams.out().empty()) return "standard output: " + streams.out();
    return streams.err();
  });

  if (err.starts_with("skip: ")) GTEST_SKIP() << err;
  const std::string start = "Warning: Failed to delete old backup " + stuck.filename().string() + ": ";
  EXPECT_TRUE(err.starts_with(start)) << err;
  EXPECT_GT(err.size(), start.size() + 1) << "no reason given: " << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;
  EXPECT_EQ(backups_left(backups()), (std::set<std::string>{"A", "B", "C", "D", "E", "G"}));
  EXPECT_EQ(file_bytes(stuck.string() + ".json"), "{\"of\": \"D\"}");
  EXPECT_FALSE(fs::exists(path_of["F"].string() + ".json"));
  EXPECT_FALSE(fs::exists(path_of["H"].string() + ".json"));
#endif
}

TEST_F(Retention, NewBackupAndAlsoKeptPathsSurviveThePass) {
  const fs::path live = live_copy(plain_library());
  // The live file was last changed long before the backups already there,
  // as after a restore: its backup sorts oldest of all.
  set_times(live, march(1, 12), march(1, 12));
  // With the default counts, days 10, 9 and 8 are both the three newest backups and the three
  // latest days. Day 7 survives only through the list of paths given to create_backup(), and the
  // new backup, dated 1 March, only because its own pass spares it; day 6 has neither protection
  // and goes.
  RekordboxBackupManager manager(live.string());
  std::map<int, fs::path> by_day;
  for (const int day : {10, 9, 8, 7, 6}) {
    by_day[day] = add_fake_backup(backups(), "day" + std::to_string(day), march(day, 12));
  }

  const auto result = manager.create_backup(Json::object(), {by_day[7].string()});

  ASSERT_TRUE(result.success) << result.message.value_or("");
  const std::string name = fs::path(*result.path).filename().string();
  EXPECT_EQ(backups_left(backups()),
            (std::set<std::string>{"day10", "day9", "day8", "day7", name.substr(k_prefix.size())}));
  EXPECT_TRUE(fs::exists(*result.path + ".json"));
  EXPECT_FALSE(fs::exists(by_day[6].string() + ".json"));
}

TEST_F(Retention, BackupOfAnOlderDatabaseFallsOnThatDay) {
  const fs::path live = live_copy(plain_library());
  set_times(live, march(5, 12), march(5, 12));
  // One recent backup and two days: once day10 and day9 are there, a backup dated 5 March has no
  // claim of its own to stay.
  RekordboxBackupManager manager(live.string(), "", 1, 2);
  add_fake_backup(backups(), "day10", march(10, 12));
  add_fake_backup(backups(), "day9", march(9, 12));

  const auto result = manager.create_backup();
  ASSERT_TRUE(result.success) << result.message.value_or("");
  const std::string name = fs::path(*result.path).filename().string();
  // The name carries the time of copying while the file keeps the database's modification time.
  // Retention and the listing go by the latter, so the newest name can be the oldest backup.
  ASSERT_FALSE(name.starts_with(k_prefix + "20240305")) << "named with the day of the copy";
  const Json listed = manager.list_backups();
  // All three are present, which shows that the pass inside create_backup() left its own backup
  // alone; it comes last because the list is sorted newest first.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[2]["filename"], name);
  EXPECT_EQ(listed[2]["created"], "2024-03-05T12:00:00");

  // Its own pass spared it; the next one finds it on day 5, the third most
  // recent day, and older than the one recent backup kept.
  manager._rotate_backups();
  EXPECT_EQ(backups_left(backups()), (std::set<std::string>{"day10", "day9"}));
  EXPECT_FALSE(fs::exists(*result.path + ".json"));
}

// ---- creating backups -------------------------------------------------------

TEST_F(BackupCreate, NamesTheBackupAfterTheLocalTimeOfTheCopy) {
  const fs::path live = live_copy(plain_library());
  // An old modification time, so a name built from the file's time instead of the clock would not
  // be in the allowed set.
  set_times(live, march(2, 8), march(2, 8));
  RekordboxBackupManager manager(live.string());
  ASSERT_EQ(manager.backup_dir(), backups().string());
  ASSERT_TRUE(fs::is_directory(backups()));

  // The clock may move on during the call, so it is read before and after, and a stamp from any
  // second in between is accepted.
  const std::time_t before = std::time(nullptr);
  test_support::CapturedDescriptors captured;
  const auto result = manager.create_backup();
  // Read before the first assertion, so that failures are judged on the output of create_backup()
  // alone.
  const std::string out = captured.out();
  const std::string err = captured.err();
  const std::time_t after = std::time(nullptr);

  ASSERT_TRUE(result.success) << result.message.value_or("");
  EXPECT_FALSE(result.message.has_value());
  const std::string name = fs::path(*result.path).filename().string();
  EXPECT_EQ(*result.path, (backups() / name).string());
  std::set<std::string> allowed;
  for (std::time_t t = before; t <= after; ++t) allowed.insert(k_prefix + stamp_of(t));
  EXPECT_EQ(allowed.count(name), 1u) << name;
  // An exact set: one backup and its sidecar, with no temporary copy and no SQLite side file left
  // over.
  EXPECT_EQ(names_in(backups()), (std::set<std::string>{name, name + ".json"}));
  // Without a WAL there is nothing to fold in, so the backup must equal the live file byte for
  // byte.
  EXPECT_TRUE(same_bytes(file_bytes(*result.path), file_bytes(live)));
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

// A file's stamp as a sidecar's "source_state" writes it, its members
// indented by `pad` and two; "null" for a file that is not there.
std::string stamp_text(const fs::path& path, const std::string& pad) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "null";
  const std::timespec mtime = modified_time(st);
  const long long ns = static_cast<long long>(mtime.tv_sec) * 1000000000LL + mtime.tv_nsec;
  return "{\n" + pad + "  \"device\": " + std::to_string(st.st_dev) + ",\n" + pad + "  \"inode\": " +
         std::to_string(st.st_ino) + ",\n" + pad + "  \"size\": " + std::to_string(st.st_size) + ",\n" + pad +
         "  \"modified_ns\": " + std::to_string(ns) + "\n" + pad + "}";
}

TEST_F(BackupCreate, SidecarHoldsItsFourMembersThenTheCallersInOrder) {
  struct Case {
    std::string metadata;   // JSON text, members in the caller's order
    std::string timestamp;  // "" for the backup's own stamp
    std::string source_db;  // "" for the live database's path
    std::string tail;       // the members after db_info, as written
  };
  const std::vector<Case> cases = {
      {"{}", "", "", ""},
      {R"({"operation": "pre-write", "script": "sync"})", "", "",
       ",\n  \"operation\": \"pre-write\",\n  \"script\": \"sync\""},
      {R"({"zeta": [1, 2], "timestamp": "caller's", "alpha": null, "source_db": "elsewhere"})", "caller's",
       "elsewhere", ",\n  \"zeta\": [\n    1,\n    2\n  ],\n  \"alpha\": null"},
      {R"({"script": "Café ✓"})", "", "", ",\n  \"script\": \"Caf\\u00e9 \\u2713\""},
  };
  const fs::path live = live_copy(plain_library());
  RekordboxBackupManager manager(live.string(), "", 100, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata);
    // The precise clock, as the sidecar's: time() reads a coarse one that can
    // still show the second before.
    const auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
    const std::time_t before = now();
    const auto result = manager.create_backup(Json::parse(c.metadata));
    const std::time_t after = now();
    ASSERT_TRUE(result.success) << result.message.value_or("");
    const std::string stamp = fs::path(*result.path).filename().string().substr(k_prefix.size(), 15);
    const std::optional<std::string> text = file_bytes(*result.path + ".json");
    ASSERT_TRUE(text.has_value());

    const std::regex created_at_line(R"(\n  "created_at": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d{6})?",\n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(*text, match, created_at_line)) << *text;
    EXPECT_GE(match[1].str(), iso_of(before));
    EXPECT_LE(match[1].str(), iso_of(after));
    EXPECT_NE(match[2].str(), ".000000");

    const struct stat backup = stat_of(*result.path);
    const std::string expected =
        "{\n"
        "  \"timestamp\": \"" + (c.timestamp.empty() ? stamp : c.timestamp) + "\",\n"
        "  \"created_at\": \"" + match[1].str() + match[2].str() + "\",\n"
        "  \"source_db\": \"" + (c.source_db.empty() ? live.string() : c.source_db) + "\",\n"
        "  \"db_info\": {\n"
        "    \"size_bytes\": " + std::to_string(backup.st_size) + ",\n"
        "    \"size_mb\": " + size_mb_text(backup.st_size) + ",\n"
        "    \"modified\": \"" + rekordbox_backup::local_iso_time(modified_time(backup)) + "\"\n"
        "  }" + c.tail + ",\n"
        // Last, the library's state that the backup holds and the backup's
        // own, each page of it a byte copy of one the check authenticated.
        "  \"source_state\": {\n"
        "    \"database\": " + stamp_text(live, "    ") + ",\n"
        "    \"wal\": " + stamp_text(test_support::wal_of(live), "    ") + ",\n"
        "    \"journal\": null,\n"
        "    \"copy\": " + stamp_text(*result.path, "    ") + "\n"
        "  }\n"
        "}";
    EXPECT_EQ(*text, expected);
  }
}

TEST_F(BackupCreate, SameSecondNeverReplacesAndSortsAfterTheTakenNames) {
  struct Case {
    std::string title;
    std::vector<std::string> taken;  // "S" stands for the second's stamp
    // A sidecar without its backup, left by a killed run, is removed first
    // and takes no name.
    std::set<std::string> removed = {};
  };
  const std::vector<Case> cases = {
      {"a backup with its sidecar", {"S", "S.json"}},
      {"a sidecar alone", {"S.json"}, {"S.json"}},
      {"two backups of that second", {"S", "S.json", "S_02", "S_02.json"}},
      {"the first of that second already rotated away", {"S_02", "S_02.json"}},
      {"a sidecar alone after a backup", {"S", "S.json", "S_02.json"}, {"S_02.json"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.title);
    const fs::path home = dir_.make_dir("case" + std::to_string(i));
    const fs::path live = test_support::copy_library(plain_library().db, home);
    // Up to 22 planted backups lie in the directory, so the limits are set high enough that
    // rotation removes none of them.
    RekordboxBackupManager manager(live.string(), "", 100, 100);
    // Every second the call might fall in is taken.
    std::map<std::string, std::vector<std::string>> taken_by_stamp;
    std::map<std::string, std::string> before;
    const std::time_t now = std::time(nullptr);
    // Covers the current second and the ten after it, as the call's own second is not known in
    // advance.
    for (std::time_t t = now; t <= now + 10; ++t) {
      const std::string stamp = stamp_of(t);
      // Creates the entry even when the case leaves no taken name behind, so that the lookup below
      // can tell a second that was prepared from one that was not.
      taken_by_stamp[stamp];
      for (const std::string& pattern : c.taken) {
        // Drops the leading S and keeps the rest: S_02.json becomes the prefix, the stamp and
        // _02.json.
        const std::string name = k_prefix + stamp + pattern.substr(1);
        write_bytes(home / "backups" / name, "taken " + name);
        // Files that must disappear are left out of both records. The exact comparison of the
        // directory at the end then fails if any of them is still there, whichever second it was
        // planted for.
        if (c.removed.contains(pattern)) continue;
        taken_by_stamp[stamp].push_back(name);
        before[name] = "taken " + name;
      }
    }

    const auto result = manager.create_backup();

    ASSERT_TRUE(result.success) << result.message.value_or("");
    const std::string name = fs::path(*result.path).filename().string();
    const std::string stamp = name.substr(k_prefix.size(), 15);
    // Fails if the call took longer than the prepared seconds, in which case the checks that
    // follow would prove nothing.
    ASSERT_EQ(taken_by_stamp.count(stamp), 1u) << name;
    ASSERT_EQ(before.count(name), 0u) << name;
    for (std::string taken : taken_by_stamp[stamp]) {
      // Removes the five characters of .json, so that the new name is compared with the backup's
      // name and not with its sidecar's.
      if (taken.ends_with(".json")) taken.resize(taken.size() - 5);
      // Names decide the order when times are equal, so a new backup must sort after those of its
      // second. With only S_02 taken, the free name S would still be wrong, as it would count as
      // older.
      EXPECT_GT(name, taken);
    }
    for (const auto& [taken, bytes] : before) {
      EXPECT_TRUE(same_bytes(file_bytes(home / "backups" / taken), bytes)) << taken;
    }
    EXPECT_TRUE(same_bytes(file_bytes(*result.path), file_bytes(live)));
    EXPECT_TRUE(fs::exists(*result.path + ".json"));
    std::set<std::string> expected = {name, name + ".json"};
    for (const auto& [taken, bytes] : before) expected.insert(taken);
    EXPECT_EQ(names_in(home / "backups"), expected);
  }
}

TEST_F(BackupCreate, CopyKeepsPermissionBitsAndTimes) {
  for (const Library* library : {&plain_library(), &wal_library()}) {
    SCOPED_TRACE(library->db);
    const fs::path home = dir_.make_dir(std::to_string(library->summary.tracks));
    const fs::path live = test_support::copy_library(library->db, home);
    fs::permissions(live, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    const std::timespec modified = march(5, 12, 0, 123456789);
    // Ahead of the clock, so that reading the file does not move it (relatime).
    std::timespec accessed = now_plus(3600);
    accessed.tv_nsec = 111;
    set_times(live, accessed, modified);
    RekordboxBackupManager manager(live.string());

    const auto result = manager.create_backup();

    ASSERT_TRUE(result.success) << result.message.value_or("");
    const struct stat backup = stat_of(*result.path);
    EXPECT_EQ(backup.st_mode & 07777, 0604u);
    const std::timespec backup_modified = modified_time(backup);
    const std::timespec backup_accessed = accessed_time(backup);
    EXPECT_TRUE(same_time(backup_modified, modified)) << backup_modified.tv_sec << "." << backup_modified.tv_nsec;
    EXPECT_TRUE(same_time(backup_accessed, accessed)) << backup_accessed.tv_sec << "." << backup_accessed.tv_nsec;
  }
}

TEST_F(BackupCreate, RowsInTheWalEndUpInOneSelfContainedFile) {
  const Library& library = wal_library();
  ASSERT_GT(library.summary.associations_in_wal, 0);
  const fs::path live = live_copy(library);
  ASSERT_GT(fs::file_size(test_support::wal_of(live)), 0u);
  // Without its WAL the live file lacks those rows.
  const fs::path main_only = dir_.make_dir("main_only") / "master.db";
  fs::copy_file(live, main_only);
  EXPECT_EQ(dblib::Rekordbox6Database(main_only.string(), {.read_only = true, .tidy_wal_files = true})
                .get_my_tag_songs()
                .size(),
            static_cast<std::size_t>(library.summary.associations - library.summary.associations_in_wal));
  const auto live_before = file_bytes(live);
  const auto wal_before = file_bytes(test_support::wal_of(live));
  const struct stat live_stat = stat_of(live);
  RekordboxBackupManager manager(live.string());

  const auto result = manager.create_backup();

  ASSERT_TRUE(result.success) << result.message.value_or("");
  const std::string name = fs::path(*result.path).filename().string();
  EXPECT_EQ(names_in(backups()), (std::set<std::string>{name, name + ".json"}));
  EXPECT_TRUE(same_bytes(file_bytes(live), live_before));
  EXPECT_TRUE(same_bytes(file_bytes(test_support::wal_of(live)), wal_before));
  EXPECT_TRUE(same_time(modified_time(stat_of(*result.path)), modified_time(live_stat)));

  // Read the backup alone, away from everything that lay beside it.
  const fs::path alone = dir_.make_dir("alone") / "copy.db";
  fs::copy_file(*result.path, alone);
  {
    dblib::Rekordbox6Database db(alone.string(), {.read_only = true, .tidy_wal_files = true});
    EXPECT_EQ(db.get_my_tag_songs().size(), static_cast<std::size_t>(library.summary.associations));
    EXPECT_EQ(db.get_content().size(), static_cast<std::size_t>(library.summary.tracks));
  }
  const fs::path for_oracle = dir_.make_dir("oracle") / "copy.db";
  fs::copy_file(*result.path, for_oracle);
  EXPECT_EQ(test_support::oracle_check(for_oracle).value("integrity", ""), "ok");
  EXPECT_TRUE(test_support::sound_in_sqlcipher4(*result.path));
  EXPECT_EQ(test_support::sqlcipher4_read_copies({*result.path}, "SELECT count(*) AS n FROM djmdSongMyTag")
                .at(0)
                .rows,
            nlohmann::json::parse("[{\"n\": " + std::to_string(library.summary.associations) + "}]"));
  EXPECT_EQ(test_support::oracle_value(for_oracle, "SELECT count(*) FROM djmdSongMyTag"),
            library.summary.associations);
}

// Where the volume can clone, a backup shares the library's blocks (a plain
// library's backup is a clone through and through; one that folds a WAL
// writes only the pages the WAL held); elsewhere it is a byte copy. Both are
// the same bytes, with the live file's bits and times, and SQLCipher 4 reads
// them.
TEST_F(BackupCreate, ClonesWhereTheVolumeCanAndCopiesElsewhere) {
  using Kind = test_support::ScratchVolume::Kind;
  test_support::ScratchVolume xfs(Kind::xfs_with_reflink, dir_ / "xfs");
  if (xfs.unavailable()) GTEST_SKIP() << "no XFS volume with reflink support: " << *xfs.unavailable();
  test_support::ScratchVolume tmpfs(Kind::tmpfs, dir_ / "tmpfs");
  if (tmpfs.unavailable()) GTEST_SKIP() << "no tmpfs: " << *tmpfs.unavailable();
  struct Volume {
    std::string name;
    fs::path root;
    bool clones;
  };
  const std::vector<Volume> volumes = {
      {"XFS with reflink", xfs.path(), true},
      {"the test's own (ext4 here)", dir_.make_dir("plain"), false},
      {"tmpfs", tmpfs.path(), false},
  };
  for (const Library* library : {&plain_library(), &wal_library()}) {
    const bool folds_wal = library == &wal_library();
    std::optional<std::string> first_bytes;
    for (const Volume& volume : volumes) {
      SCOPED_TRACE(volume.name + (folds_wal ? ", WAL folded" : ", no WAL"));
      const fs::path home = volume.root / (folds_wal ? "wal" : "plain");
      fs::create_directories(home);
      const fs::path live = test_support::copy_library(library->db, home);
      fs::permissions(live, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
      const std::timespec modified = march(5, 12, 0, 123456789);
      set_times(live, now_plus(3600), modified);
      RekordboxBackupManager manager(live.string());

      const auto result = manager.create_backup();

      ASSERT_TRUE(result.success) << result.message.value_or("");
      const std::optional<std::string> bytes = file_bytes(*result.path);
      if (!folds_wal) {
        EXPECT_TRUE(same_bytes(bytes, file_bytes(live)));
      }
      if (!first_bytes) first_bytes = bytes;
      EXPECT_TRUE(same_bytes(bytes, first_bytes));
      const struct stat backup = stat_of(*result.path);
      EXPECT_EQ(backup.st_mode & 07777, 0640u);
      EXPECT_TRUE(same_time(modified_time(backup), modified));
      EXPECT_TRUE(test_support::sound_in_sqlcipher4(*result.path));

      const std::optional<test_support::SharedExtents> extents = test_support::shared_extents(*result.path);
      if (volume.clones) {
        ASSERT_TRUE(extents.has_value());
        EXPECT_GT(extents->shared_bytes, 0u);
        if (!folds_wal) {
          EXPECT_EQ(extents->shared_bytes, extents->mapped_bytes);
        }
      } else if (extents) {
        EXPECT_EQ(extents->shared_bytes, 0u);
      }
    }
  }
}

// ---- the backup before a write ----------------------------------------------

using BackupBeforeWrite = BackupTest;

// Each call as a writing run makes it: a manager of its own.
rekordbox_backup::BackupResult backup_before_write(const fs::path& live) {
  return RekordboxBackupManager(live.string()).backup_before_write(rekordbox_backup::backup_metadata("pre-write"));
}

// Runs that change nothing leave the backup folder as it was, history of
// earlier days included; the backup they name is the newest one, by its
// name's stamp.
TEST_F(BackupBeforeWrite, AnUnchangedLibraryKeepsTheFolderAsItWas) {
  for (const Library* library : {&plain_library(), &wal_library()}) {
    SCOPED_TRACE(library->db);
    const fs::path live = test_support::copy_library(library->db, dir_.make_dir(std::to_string(library->summary.tracks)));
    const fs::path folder = live.parent_path() / "backups";
    fs::create_directories(folder);
    for (int day : {1, 2}) add_fake_backup(folder, "day " + std::to_string(day), march(day, 9));

    const auto first = backup_before_write(live);
    ASSERT_TRUE(first.success) << first.message.value_or("");
    EXPECT_FALSE(first.up_to_date);
    const test_support::FolderContents after_first = test_support::folder_contents(folder);
    EXPECT_EQ(after_first.size(), 6u);
    // The record is the sidecar's last member, and the listing leaves it out.
    const Json sidecar = Json::parse(*file_bytes(*first.path + ".json"));
    EXPECT_EQ(std::prev(sidecar.end()).key(), "source_state");
    const Json listed = RekordboxBackupManager(live.string()).list_backups();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["path"], *first.path);
    Json without = sidecar;
    without.erase("source_state");
    EXPECT_EQ(listed[0]["metadata"], without);
    for (int run = 2; run <= 4; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      const auto again = backup_before_write(live);
      ASSERT_TRUE(again.success) << again.message.value_or("");
      EXPECT_TRUE(again.up_to_date);
      EXPECT_EQ(again.path, first.path);
      EXPECT_EQ(test_support::differences(after_first, test_support::folder_contents(folder)), "");
    }
  }
}

// Whatever may have changed the library since the newest backup was taken,
// or the backup itself, gives a new backup; never a refusal.
TEST_F(BackupBeforeWrite, AnyChangeGivesANewBackup) {
  struct Case {
    std::string title;
    const Library* library;
    std::function<void(const fs::path& live, const fs::path& newest)> change;
  };
  const auto touch = [](const fs::path& path) {
    const std::timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), now, 0), 0) << path;
  };
  const auto rewrite_sidecar = [](const fs::path& newest, const std::function<void(Json&)>& edit) {
    Json sidecar = Json::parse(*file_bytes(newest.string() + ".json"));
    edit(sidecar);
    write_bytes(newest.string() + ".json", sidecar.dump(2));
  };
  const std::string one_row = "UPDATE djmdContent SET Title = Title || ' (edit)' WHERE rowid = 1;";
  const std::vector<Case> cases = {
      {"a touch of the library", &plain_library(), [&](const fs::path& live, const fs::path&) { touch(live); }},
      {"a touch of its WAL", &wal_library(),
       [&](const fs::path& live, const fs::path&) { touch(test_support::wal_of(live)); }},
      {"a row committed by another client, checkpointed", &plain_library(),
       [&](const fs::path& live, const fs::path&) { test_support::oracle_exec(live, one_row); }},
      {"a row committed by another client, left in the WAL", &wal_library(),
       [&](const fs::path& live, const fs::path&) { test_support::oracle_exec(live, one_row, /*leave_wal=*/true); }},
      {"the newest backup damaged since", &plain_library(),
       [&](const fs::path&, const fs::path& newest) {
         std::string bytes = *file_bytes(newest);
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
         write_bytes(newest, bytes);
       }},
      {"the newest backup's sidecar written by an earlier version", &plain_library(),
       [&](const fs::path&, const fs::path& newest) {
         rewrite_sidecar(newest, [](Json& sidecar) { sidecar.erase("source_state"); });
       }},
      {"the newest backup's sidecar naming another library", &plain_library(),
       [&](const fs::path&, const fs::path& newest) {
         rewrite_sidecar(newest, [](Json& sidecar) { sidecar["source_db"] = "/elsewhere/master.db"; });
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const fs::path live = test_support::copy_library(c.library->db, dir_.make_dir("case" + std::to_string(++n)));
    const auto first = backup_before_write(live);
    ASSERT_TRUE(first.success) << first.message.value_or("");
    c.change(live, *first.path);

    const auto next = backup_before_write(live);

    ASSERT_TRUE(next.success) << next.message.value_or("");
    EXPECT_FALSE(next.up_to_date);
    EXPECT_NE(next.path, first.path);
    EXPECT_TRUE(test_support::sound_in_sqlcipher4(*next.path));
    // And that new backup is up to date for the run after.
    const auto third = backup_before_write(live);
    EXPECT_TRUE(third.up_to_date);
    EXPECT_EQ(third.path, next.path);
  }
}

TEST_F(BackupCreate, CorruptLiveDatabaseWritesNothing) {
  for (const auto& [title, bytes] : failing_files()) {
    SCOPED_TRACE(title);
    const fs::path live = dir_.make_dir(title) / "master.db";
    write_bytes(live, bytes);
    RekordboxBackupManager manager(live.string());

    const auto result = manager.create_backup();

    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.path.has_value());
    EXPECT_TRUE(result.message.value_or("").starts_with(
        "Source database is corrupted: Database verification failed: "))
        << result.message.value_or("");
    EXPECT_TRUE(fs::is_empty(live.parent_path() / "backups"));
    EXPECT_TRUE(same_bytes(file_bytes(live), bytes));
  }
}

// A library that passed its check a moment ago is not read again by
// create_backup() while its files are untouched; damage done after the check,
// by replacing the file or by writing into it, is still found.
TEST_F(BackupCreate, LibraryDamagedAfterItsCheckIsCheckedAgain) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "written in place" : "replaced");
    const fs::path live =
        test_support::copy_library(plain_library().db, dir_.make_dir(in_place ? "in place" : "replaced"));
    RekordboxBackupManager manager(live.string());
    const rekordbox_backup::CheckResult checked = manager.verify_db_integrity();
    ASSERT_TRUE(checked.valid);
    ASSERT_TRUE(checked.proof.has_value());
    const std::string bytes = damaged(live);
    if (in_place) {
      std::fstream file(live, std::ios::binary | std::ios::in | std::ios::out);
      file.seekp(200);
      file.put(bytes[200]);
    } else {
      write_bytes(live.string() + ".new", bytes);
      fs::rename(live.string() + ".new", live);
    }

    const auto result = manager.create_backup(Json::object(), {}, &*checked.proof);

    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.message.value_or("").starts_with("Source database is corrupted: "))
        << result.message.value_or("");
    EXPECT_TRUE(fs::is_empty(live.parent_path() / "backups"));
  }
}

// A backup's copy, or the newest backup a write goes ahead with, that is a
// proven copy of the live files (a byte copy of the state the live check
// proved, nothing folded in, unchanged since) passes without being read
// again; any other is checked. The checker here refuses every file but the
// live one, so that a check that is made shows in the answer.
TEST_F(BackupCreate, AProvenCopyPassesUnreadAndAnyOtherIsChecked) {
  struct Case {
    std::string title;
    const Library* library;
    bool backup_before_write;
    // Done after a first backup_before_write, before the call checked.
    std::function<void(const fs::path& newest)> between;
    bool proven;  // with the shortcuts on, the copy checked is a proven one
  };
  const auto touch = [](const fs::path& path) {
    const std::timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), now, 0), 0) << path;
  };
  const std::vector<Case> cases = {
      {"a byte copy of the proven library", &plain_library(), false, nullptr, true},
      {"a copy into which the WAL was folded", &wal_library(), false, nullptr, false},
      {"the newest backup, unchanged since it was taken", &plain_library(), true, [](const fs::path&) {}, true},
      {"the newest backup, touched since it was taken", &plain_library(), true, touch, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const fs::path live = test_support::copy_library(c.library->db, dir_.make_dir("case" + std::to_string(++n)));
    const std::string shown = live.string();
    int copies_checked = 0;
    const rekordbox_backup::Checker refuse_copies = [&](const std::string& file, const std::string& name,
                                                        const dblib::IntegrityCheckOptions& options) {
      if (name == shown) return dblib::check_integrity(file, name, options);
      ++copies_checked;
      return dblib::IntegrityResult{false, "Database verification failed: refused by the test"};
    };
    const auto manager = [&] { return RekordboxBackupManager(shown, {}, 3, 3, refuse_copies); };
    std::optional<std::string> newest;
    if (c.backup_before_write) {
      // Taken with the real check, so that the sidecar records what it holds.
      const auto first = RekordboxBackupManager(shown).backup_before_write(Json::object());
      ASSERT_TRUE(first.success) << first.message.value_or("");
      newest = first.path;
      c.between(*newest);
    }
    const rekordbox_backup::CheckResult live_check = manager().verify_db_integrity();
    ASSERT_TRUE(live_check.proof.has_value());

    const auto result = c.backup_before_write ? manager().backup_before_write(Json::object(), &*live_check.proof)
                                              : manager().create_backup(Json::object(), {}, &*live_check.proof);

    const bool unread = c.proven && dblib::shortcuts_on();
    if (c.backup_before_write) {
      // A newest backup that fails its check gives a new one, whose copy is
      // a proven one in turn.
      EXPECT_EQ(result.up_to_date, unread);
      EXPECT_EQ(result.path == newest, unread);
      // Plain path: the new backup's copy is checked too.
      EXPECT_EQ(copies_checked, unread ? 0 : dblib::shortcuts_on() ? 1 : 2);
      EXPECT_EQ(result.success, dblib::shortcuts_on()) << result.message.value_or("");
    } else {
      EXPECT_EQ(copies_checked, unread ? 0 : 1);
      EXPECT_EQ(result.success, unread) << result.message.value_or("");
    }
    if (result.success) {
      EXPECT_TRUE(test_support::sound_in_sqlcipher4(*result.path));
    }
  }
}

// The check after a commit rests on the live check before it: it reads
// the tracks again only where SQLite would now get a page that the earlier
// read of them read otherwise (a frame of the WAL holds it, or page 1 with
// another schema, or the main file changed). The WAL is authenticated either
// way, and every answer is valid here.
TEST_F(BackupCreate, TheCheckAfterACommitReadsTheTracksAgainOnlyWhereTheCommitWroteThem) {
  // Several thousand tracks: read in parts, on several connections.
  static const ScopedTempDir library_dir;
  static const Library library = build(library_dir / "master.db", 3000, 9, 0);
  struct Case {
    std::string title;
    // Commits, and leaves open what a sync keeps open until its check.
    std::function<std::optional<dblib::Rekordbox6Database>(const fs::path& live)> change;
    std::string before_gate;  // SQL committed into the WAL before the live check, if any
    bool reads_tracks;
    // The WAL holds page 1 after the change: a sync's commit grows the file
    // and so writes page 1 with a new page count.
    bool writes_page1;
  };
  const auto sync_commit = [] {
    return [](const fs::path& live) {
      const Json ids = test_support::oracle_query(live, "SELECT (SELECT ID FROM djmdContent LIMIT 1) AS content, "
                                                        "(SELECT ID FROM djmdMyTag LIMIT 1) AS tag");
      std::optional<dblib::Rekordbox6Database> db(std::in_place, live.string());
      db->session().add(dblib::DjmdSongMyTag{dblib::random_uuid(), ids[0]["content"].get<std::string>(),
                                             ids[0]["tag"].get<std::string>(), false});
      db->commit();
      return db;
    };
  };
  const auto other_client = [](std::string sql) {
    return [sql](const fs::path& live) {
      test_support::oracle_exec(live, sql, /*leave_wal=*/true);
      return std::optional<dblib::Rekordbox6Database>();
    };
  };
  const std::vector<Case> cases = {
      {"a sync's commit of one association", sync_commit(), {}, false, true},
      {"a WAL at the live check, then a sync's commit", sync_commit(),
       "UPDATE djmdMyTag SET Name = Name || ' (renamed)'", true, true},
      {"another client's update of one track",
       other_client("UPDATE djmdContent SET Title = Title || ' (edit)' WHERE rowid = 1500"), {}, true, false},
      {"another client's new table", other_client("CREATE TABLE extra (x)"), {}, true, true},
      // Page 1 alone, with a new schema cookie.
      {"another client's new schema version", 
       [](const fs::path& live) {
         test_support::sqlcipher4_exec(live, "PRAGMA schema_version = 4242;", /*leave_wal=*/true);
         return std::optional<dblib::Rekordbox6Database>();
       },
       {}, true, true},
      {"the main file touched, then a sync's commit",
       [&](const fs::path& live) {
         const std::timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
         EXPECT_EQ(::utimensat(AT_FDCWD, live.c_str(), now, 0), 0);
         return sync_commit()(live);
       },
       {}, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const fs::path live = test_support::copy_library(library.db, dir_.make_dir("case" + std::to_string(++n)));
    if (!c.before_gate.empty()) test_support::oracle_exec(live, c.before_gate, /*leave_wal=*/true);
    const RekordboxBackupManager manager(live.string());
    const rekordbox_backup::CheckResult gate = manager.verify_db_integrity();
    ASSERT_TRUE(gate.valid) << gate.message.value_or("");
    ASSERT_TRUE(gate.proof.has_value());
    EXPECT_TRUE(gate.tracks_read);
    // Recorded only for the shortcut, which the plain path never takes.
    EXPECT_EQ(gate.proof->track_pages.has(1), dblib::shortcuts_on() && c.before_gate.empty());

    const std::optional<dblib::Rekordbox6Database> kept_open = c.change(live);
    ASSERT_EQ(dblib::scan_wal(live.string(), dblib::CipherProfile::sqlcipher4).holds(1), c.writes_page1);
    const rekordbox_backup::CheckResult after = manager.verify_db_integrity({}, {.earlier = &*gate.proof});
    EXPECT_TRUE(after.valid) << after.message.value_or("");
    EXPECT_EQ(after.tracks_read, c.reads_tracks || !dblib::shortcuts_on());
  }
}

// The copy is sound, but a journal that cannot be read lies beside it (under
// its temporary name, where it is checked), so that its check fails where the
// live file's passed.
TEST_F(BackupCreate, CopyThatFailsItsCheckIsDeleted) {
  const fs::path live = live_copy(plain_library());
  // Has to come before the planting, as the constructor makes the directory.
  RekordboxBackupManager manager(live.string());
  std::set<std::string> planted;
  const std::time_t now = std::time(nullptr);
  // The temporary name holds the second of the copy, so a journal is planted for each of the
  // eleven seconds that the call might fall in.
  for (std::time_t t = now; t <= now + 10; ++t) {
    const std::string name = ".partial-" + k_prefix + stamp_of(t) + "-journal";
    // A directory in place of the journal cannot be read as a file, and the file put inside it
    // keeps it from being removed as an empty directory.
    fs::create_directory(backups() / name);
    write_bytes(backups() / name / "inside", "x");
    planted.insert(name);
  }

  const auto result = manager.create_backup();

  EXPECT_FALSE(result.success);
  EXPECT_FALSE(result.path.has_value());
  EXPECT_TRUE(result.message.value_or("").starts_with("Backup verification failed: Database verification failed: "))
      << result.message.value_or("");
  // The copy and its temporary name are gone, and what was planted is still there.
  EXPECT_EQ(names_in(backups()), planted);
}

TEST_F(BackupCreate, CopyThatCannotBeWrittenLeavesNothing) {
  const fs::path live = live_copy(plain_library());
  RekordboxBackupManager manager(live.string());
  const auto live_before = file_bytes(live);
  // Half the size lets the copy begin and then break off, so there is a partial file to clean up.
  const auto limit = static_cast<rlim_t>(fs::file_size(live) / 2);

  // A full disk, as far as this process can tell.
  const std::string message = in_child([&] {
    // Lowers the hard limit as well, which an ordinary process cannot raise again; this is why it
    // happens in a child.
    const rlimit small{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return std::string("setrlimit failed");
    // By default this signal ends the process. Ignored, it lets the write fail with an error that
    // the manager can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // A backup that succeeded has no message, so the word used in its place makes the parent's
    // check fail.
    return manager.create_backup().message.value_or("success");
  });

  EXPECT_TRUE(message.starts_with("Backup failed: ")) << message;
  EXPECT_TRUE(fs::is_empty(backups())) << ::testing::PrintToString(names_in(backups()));
  EXPECT_TRUE(same_bytes(file_bytes(live), live_before));
}

// Root is not stopped by permission bits; a read-only mount stops everyone.
TEST_F(BackupCreate, ReadOnlyBackupDirectoryLeavesNothing) {
#ifndef __linux__
  GTEST_SKIP() << "needs a mount namespace of its own, which only Linux has";
#else
  const fs::path live = live_copy(plain_library());
  RekordboxBackupManager manager(live.string());
  const std::string dir = backups().string();

  const std::string message = in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return std::string("skip: no read-only mount here: ") + std::strerror(errno);
    }
    return manager.create_backup().message.value_or("success");
  });

  if (message.starts_with("skip: ")) GTEST_SKIP() << message;
  EXPECT_TRUE(message.starts_with("Backup failed: ")) << message;
  EXPECT_NE(message.find("Read-only file system"), std::string::npos) << message;
  EXPECT_TRUE(fs::is_empty(backups()));
#endif
}

// ---- the backup directory -----------------------------------------------------

TEST_F(BackupFolderChoice, DefaultsToBackupsBesideTheDatabaseAndKeepsAnExistingOne) {
  const fs::path live = dir_ / "library" / "master.db";
  dir_.make_dir("library");
  for (const std::string& given : {std::string(), std::string("")}) {
    const RekordboxBackupManager manager(live.string(), given);
    EXPECT_EQ(manager.backup_dir(), (dir_ / "library" / "backups").string());
    EXPECT_TRUE(fs::is_directory(dir_ / "library" / "backups"));
  }
  const fs::path existing = dir_.make_dir("elsewhere");
  write_bytes(existing / "kept", "kept");
  const RekordboxBackupManager manager(live.string(), existing.string());
  EXPECT_EQ(manager.backup_dir(), existing.string());
  EXPECT_EQ(names_in(existing), std::set<std::string>{"kept"});
  EXPECT_EQ(file_bytes(existing / "kept"), "kept");
}

TEST_F(BackupFolderChoice, ThrowsWhenTheDirectoryCannotBeMade) {
  const fs::path live = dir_ / "master.db";
  write_bytes(dir_ / "backups", "a file where the directory should be");
  EXPECT_THROW(RekordboxBackupManager{live.string()}, fs::filesystem_error);
  EXPECT_EQ(file_bytes(dir_ / "backups"), "a file where the directory should be");
  // Only the last level is made.
  EXPECT_THROW(RekordboxBackupManager(live.string(), (dir_ / "missing" / "backups").string()),
               fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// ---- database file description and local ISO time ---------------------------

TEST_F(BackupInfo, DescribesSizeRoundedToHundredthsAndTime) {
  // The expected texts are written by hand, and size_mb_text() is checked against them too, since
  // other tests use it as their reference.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0.0"},           {524288, "0.5"},    {12345678, "11.77"}, {104857600, "100.0"},
      // Exact halves go to the even hundredth.
      {131072, "0.12"},     {393216, "0.38"},   {655360, "0.62"},    {5242, "0.0"},
      {5243, "0.01"},
  };
  const RekordboxBackupManager manager((dir_ / "master.db").string());
  // Without an argument the live database is described. It does not exist here, and the answer is
  // null rather than an exception.
  EXPECT_TRUE(manager.get_db_info().is_null());
  EXPECT_TRUE(manager.get_db_info((dir_ / "missing.db").string()).is_null());
  for (const auto& [size, mb] : cases) {
    SCOPED_TRACE(size);
    const fs::path file = dir_ / ("file" + std::to_string(size));
    write_bytes(file, "");
    // Extends the file without writing its contents, so even the case of 100 MiB is quick. It
    // changes the modification time, so the times are set afterwards.
    fs::resize_file(file, static_cast<std::uintmax_t>(size));
    // The access time has no fraction and the modification time has one, so reporting the wrong
    // one of the two would show.
    set_times(file, march(31, 10, 15, 0), march(31, 10, 15, 123456000));
    EXPECT_EQ(size_mb_text(size), mb);
    EXPECT_EQ(json_text::dump_compact(manager.get_db_info(file.string())),
              "{\"size_bytes\": " + std::to_string(size) + ", \"size_mb\": " + mb +
                  ", \"modified\": \"2024-03-31T10:15:00.123456\"}");
  }
}

// ---- listing ------------------------------------------------------------------

TEST_F(BackupList, NewestFirstWithEachSidecarAsParsed) {
  RekordboxBackupManager manager((dir_ / "master.db").string());
  test_support::CapturedStreams streams;
  // A directory without backups gives an empty array, not null.
  EXPECT_EQ(manager.list_backups(), Json::array());

  struct Entry {
    std::string tail;
    std::timespec modified;
    std::int64_t size;
    // An empty text is different from no value: for h it only fills the field, as a directory is
    // put in the sidecar's place.
    std::optional<std::string> sidecar;  // bytes; nullopt: none
    std::optional<std::string> metadata;  // the value listed, as compact JSON; nullopt: no member
  };
  // Names do not sort the way times do: the listing goes by time.
  const std::vector<Entry> entries = {
      {"a", march(3, 9, 0, 123456789), 1048576, R"({"operation": "pre-write", "n": [1, {"x": null}]})",
       R"({"operation": "pre-write", "n": [1, {"x": null}]})"},
      {"c", march(2, 9), 5243, "[1, 2]", "[1, 2]"},
      {"b", march(1, 23, 59), 0, "42", "42"},
      {"e", march(1, 8), 10, "null", "null"},
      {"d", march(1, 7), 10, "\"text\"", "\"text\""},
      {"f", march(1, 6), 10, "{not json", std::nullopt},
      {"g", march(1, 5), 10, std::nullopt, std::nullopt},
      {"h", march(1, 4), 10, "", std::nullopt},  // a directory: cannot be read
  };
  for (const Entry& e : entries) {
    const fs::path path = backups() / (k_prefix + e.tail);
    write_bytes(path, "");
    fs::resize_file(path, static_cast<std::uintmax_t>(e.size));
    set_times(path, e.modified, e.modified);
    if (e.tail == "h") {
      fs::create_directory(path.string() + ".json");
      // Gives the directory some content, so it is neither empty nor mistaken for a missing
      // sidecar.
      write_bytes(path.string() + ".json/inside", "{}");
    } else if (e.sidecar) {
      write_bytes(path.string() + ".json", *e.sidecar);
    }
  }
  // Neither a sidecar whose backup is gone nor what SQLite leaves beside a
  // database is listed.
  for (const char* name : {"z.json", "a-wal", "a-shm", "a-journal"}) write_bytes(backups() / (k_prefix + name), "{}");

  const Json listed = manager.list_backups();

  ASSERT_EQ(listed.size(), entries.size()) << listed.dump();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    SCOPED_TRACE(e.tail);
    const std::string name = k_prefix + e.tail;
    // Compared as compact text, so the order of the members counts as well as their values.
    std::string expected = "{\"path\": \"" + (backups() / name).string() + "\", \"filename\": \"" + name +
                           "\", \"size_mb\": " + size_mb_text(e.size) + ", \"created\": \"" +
                           rekordbox_backup::local_iso_time(e.modified) + "\"";
    if (e.metadata) expected += ", \"metadata\": " + *e.metadata;
    EXPECT_EQ(json_text::dump_compact(listed[i]), expected + "}");
  }
  // A literal value, because the loop above takes its expectation from local_iso_time(), which
  // belongs to the code being tested. The 123456789 ns round up to 123457 microseconds.
  EXPECT_EQ(listed[0]["created"], "2024-03-03T09:00:00.123457");
  EXPECT_EQ(streams.out(), "");
  // Sidecars that are missing, malformed or unreadable are passed over without a warning.
  EXPECT_EQ(streams.err(), "");
}

// ---- restoring ----------------------------------------------------------------

// A backup file holding `library`'s main file, with a set modification time.
fs::path place_backup(const fs::path& backups, const Library& library, std::timespec modified) {
  // Copies the main file alone, so a backup made from the library with a WAL lacks the rows that
  // are still in that WAL. The directory must exist already, so construct the manager first.
  const fs::path path = backups / (k_prefix + "20240301_120000");
  fs::copy_file(library.db, path);
  set_times(path, modified, modified);
  return path;
}

TEST_F(BackupRestore, MissingBackupIsReportedByItsNormalisedPath) {
  const fs::path live = live_copy(wal_library());
  RekordboxBackupManager manager(live.string());
  // Snapshot of the live database and the files beside it, to show that a refused restore did not
  // touch them.
  const auto before = files_in(dir_.path());
  const std::string base = dir_.path().string();
  // Doubled slashes, dot segments and a trailing slash are removed in the message: /gone/ is
  // reported as /gone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {base + "//backups/./" + k_prefix + "gone", base + "/backups/" + k_prefix + "gone"},
      {base + "/backups/gone/", base + "/backups/gone"},
      {base + "/./gone", base + "/gone"},
  };
  for (const auto& [given, shown] : cases) {
    const auto result = manager.restore_backup(given);
    EXPECT_FALSE(result.success) << given;
    EXPECT_EQ(result.message, "Backup file not found: " + shown);
  }
  // Compared with == inside EXPECT_TRUE, so that a failure prints the file names and not the
  // binary contents.
  EXPECT_TRUE(files_in(dir_.path()) == before) << ::testing::PrintToString(names_in(dir_.path()));
}

TEST_F(BackupRestore, CorruptBackupChangesNothing) {
  const fs::path live = live_copy(wal_library());
  RekordboxBackupManager manager(live.string());
  const auto before = files_in(dir_.path());
  for (const auto& [title, bytes] : failing_files()) {
    SCOPED_TRACE(title);
    const fs::path backup = backups() / (k_prefix + "20240301_120000");
    write_bytes(backup, bytes);

    const auto result = manager.restore_backup(backup.string());

    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.message.value_or("").starts_with("Backup is corrupted: Database verification failed: "))
        << result.message.value_or("");
    EXPECT_TRUE(files_in(dir_.path()) == before) << ::testing::PrintToString(names_in(dir_.path()));
    EXPECT_TRUE(same_bytes(file_bytes(backup), bytes));
  }
}

TEST_F(BackupRestore, SuccessPutsTheBackupInPlaceOfTheLiveFileAndItsWal) {
  const fs::path live = live_copy(wal_library());
  ASSERT_TRUE(fs::exists(test_support::wal_of(live)));
  RekordboxBackupManager manager(live.string());
  const std::timespec modified = march(1, 12, 0, 500000000);
  const fs::path backup = place_backup(backups(), plain_library(), modified);
  // Left by an earlier run that was stopped.
  write_bytes(dir_ / "master.db.pre-restore", "stale");
  write_bytes(dir_ / "master.db.pre-restore-wal", "stale");

  const auto result = manager.restore_backup(backup.string());

  ASSERT_TRUE(result.success) << result.message.value_or("");
  EXPECT_FALSE(result.message.has_value());
  EXPECT_TRUE(same_bytes(file_bytes(live), file_bytes(plain_library().db)));
  EXPECT_TRUE(same_time(modified_time(stat_of(live)), modified));
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"master.db", "backups"}));
  EXPECT_TRUE(same_bytes(file_bytes(backup), file_bytes(plain_library().db)));
  dblib::Rekordbox6Database db(live.string(), {.read_only = true, .tidy_wal_files = true});
  EXPECT_EQ(db.get_content().size(), static_cast<std::size_t>(plain_library().summary.tracks));
  EXPECT_EQ(db.get_my_tag_songs().size(), static_cast<std::size_t>(plain_library().summary.associations));
}

// A manager whose check of the live database always fails, so that a sound
// restored file is taken for a bad one and the restore must revert.
RekordboxBackupManager live_check_fails(const fs::path& live) {
  const std::string shown = live.string();
  return RekordboxBackupManager(
      shown, {}, 3, 3,
      [shown](const std::string& file, const std::string& name, const dblib::IntegrityCheckOptions& options) {
        if (name == shown) return dblib::IntegrityResult{false, "Database verification failed: refused by the test"};
        return dblib::check_integrity(file, name, options);
      });
}

// The revert brings the library back as one file: a WAL is folded in rather
// than renamed back beside it (see the crash trials for why), so a library
// without one comes back byte for byte and one with one holds the same rows.
TEST_F(BackupRestore, RestoredFileThatFailsItsCheckIsRevertedWithItsWalFoldedIn) {
  struct Case {
    std::string title;
    const Library* live;
    const Library* backup;
    std::string journal;  // beside the live file when not empty
  };
  const std::vector<Case> cases = {
      {"live rows in the WAL", &wal_library(), &plain_library(), ""},
      {"no live WAL, a stale safety WAL", &plain_library(), &wal_library(), ""},
      {"a journal that cannot be rolled back", &plain_library(), &wal_library(), "not a rollback journal"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.title);
    const fs::path home = dir_.make_dir("case" + std::to_string(i));
    const fs::path live = test_support::copy_library(c.live->db, home);
    fs::remove(test_support::shm_of(live));
    if (!fs::exists(test_support::wal_of(live))) write_bytes(home / "master.db.pre-restore-wal", "stale");
    if (!c.journal.empty()) write_bytes(home / "master.db-journal", c.journal);
    RekordboxBackupManager manager = live_check_fails(live);
    const fs::path backup = place_backup(home / "backups", *c.backup, march(1, 12));
    const auto live_before = file_bytes(live);
    const bool had_wal = fs::exists(test_support::wal_of(live));
    const nlohmann::json rows_before = test_support::backup_dump(live);
    const struct stat live_stat = stat_of(live);

    const auto result = manager.restore_backup(backup.string());

    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message.value_or(""),
              "Restore verification failed, reverted: Database verification failed: refused by the test");
    EXPECT_EQ(same_bytes(file_bytes(live), live_before), !had_wal);
    EXPECT_EQ(test_support::backup_dump(live), rows_before);
    EXPECT_TRUE(same_time(modified_time(stat_of(live)), modified_time(live_stat)));
    std::set<std::string> expected = {"master.db", "backups"};
    if (!c.journal.empty()) {
      // It comes back as it was, after the file it belongs to.
      expected.insert("master.db-journal");
      EXPECT_EQ(file_bytes(home / "master.db-journal"), c.journal);
    }
    EXPECT_EQ(names_in(home), expected);
  }
}

}  // namespace
