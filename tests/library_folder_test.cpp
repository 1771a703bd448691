// The library's folder and the backup folder as people leave them, end to
// end with the real binary: copies named by hand, links, folders and FIFOs
// among the backups, a library reached through a link, a library this user
// cannot write, and what a killed run left behind. Nothing that is not the
// tool's is deleted, replaced or waited on; each test compares the folders
// before and after (names, kinds, bytes) and reads a library that changed
// with SQLCipher 4.

#include "rekordbox_backup.h"

#include "testlib/library_builder.h"
#include "support/backup_fixtures.h"
#include "support/backup_sandbox.h"
#include "support/build_kind.h"
#include "support/file_times.h"
#include "support/folder_contents.h"
#include "support/folder_libraries.h"
#include "support/library_damage.h"
#include "support/library_fixtures.h"
#include "support/run_process.h"
#include "support/sandbox.h"
#include "support/sqlcipher4.h"
#include "support/stoppable_process.h"
#include "support/temp_dir.h"
#include "support/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::FolderContents;
using test_support::Invocation;
using test_support::ProcessResult;
using test_support::k_sanitized;
using test_support::last_json_line;

using test_support::backup_fixtures::k_prefix;
using test_support::BackupsSandbox;
using test_support::folder_libraries::check_of;
using test_support::folder_libraries::counted;
using test_support::folder_libraries::dry_run_of;
using test_support::folder_libraries::earlier_library;
using test_support::folder_libraries::every_pair;
using test_support::folder_libraries::journal_library;
using test_support::folder_libraries::k_auto_setup_input;
using test_support::folder_libraries::library;
using test_support::folder_libraries::listed;
using test_support::folder_libraries::rows_of;
using test_support::january;
using test_support::set_times;
using test_support::write_bytes;

// ---------------------------------------------------------------------------
// Retention

// Whatever lies beside the backups is older than every backup a run keeps,
// so a pass that took it for one would delete it. Only regular files are
// listed; only regular files named as create_backup names them are deleted,
// each with its sidecar when that is a regular file.
TEST(LibraryFolder, RetentionDeletesOnlyTheToolsOwnBackups) {
  enum class Kind { backup, file, link, folder, folder_with_file, fifo };
  struct Entry {
    const char* tail;  // after the prefix
    Kind kind;
    int day;           // of January 2024: its time
    bool deleted;      // else left as it was
    bool listed;       // while it is there
  };
  // With the new backup, the tool's own six: the three newest stay (the
  // newest of their days too), the others go.
  const std::vector<Entry> entries = {
      {"20240106_120000", Kind::backup, 6, false, true},
      {"20240105_120000", Kind::backup, 5, false, true},
      {"20240104_120000", Kind::backup, 4, true, true},
      {"20240103_120000_02", Kind::backup, 3, true, true},
      {"before-rekordbox7-upgrade", Kind::file, 1, false, true},
      {"README.txt", Kind::file, 1, false, true},
      {"2024-01-02", Kind::file, 2, false, true},
      {"20240102_1200", Kind::file, 2, false, true},
      {"20240102_120000.old", Kind::file, 2, false, true},
      {"20240102_120000_1", Kind::file, 2, false, true},
      {"20240101_120000", Kind::link, 1, false, false},
      {"20240101_120001", Kind::folder, 1, false, false},
      {"20240101_120002_02", Kind::folder_with_file, 1, false, false},
      {"20240101_120003", Kind::fifo, 1, false, false},
  };
  struct Command {
    const char* label;
    std::vector<std::string> arguments;
    std::string input;
  };
  const std::vector<Command> commands = {
      {"backup create", {"backup"}, R"({"action": "create"})"},
      {"sync", {"sync"}, every_pair()},
  };
  for (const Command& command : commands) {
    SCOPED_TRACE(command.label);
    const BackupsSandbox ws;
    test_support::copy_library(library(), ws.library_folder());
    const fs::path outside = ws.root().write_file("elsewhere/master.db.copy", "a copy kept elsewhere");
    set_times(outside, january(1));
    for (const Entry& e : entries) {
      const fs::path path = ws.backups() / (k_prefix + e.tail);
      fs::create_directories(ws.backups());
      switch (e.kind) {
        case Kind::backup: ws.add_backup(e.tail, earlier_library(), e.day); break;
        case Kind::file: write_bytes(path, std::string("a file of my own: ") + e.tail); break;
        case Kind::link: fs::create_symlink(outside, path); break;
        case Kind::folder: fs::create_directory(path); break;
        case Kind::folder_with_file:
          fs::create_directory(path);
          write_bytes(path / "inside", "x");
          break;
        case Kind::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); break;
      }
      set_times(path, january(e.day));
    }
    // A backup of ours whose sidecar is a link: the backup goes, the link stays.
    const fs::path linked_sidecar = ws.add_backup("20240102_120000", earlier_library(), 2);
    fs::remove(linked_sidecar.string() + ".json");
    fs::create_symlink(outside, linked_sidecar.string() + ".json");
    set_times(linked_sidecar.string() + ".json", january(2));
    const FolderContents before = ws.contents();

    const ProcessResult result = ws.run(command.arguments, command.input);

    ASSERT_EQ(result.exit_status, 0) << testing::PrintToString(result);
    ASSERT_FALSE(result.timed_out);
    FolderContents expected = before;
    std::set<std::string> expected_listed;
    for (const Entry& e : entries) {
      const std::string name = k_prefix + e.tail;
      if (e.deleted) {
        expected.erase("lib/backups/" + name);
        expected.erase("lib/backups/" + name + ".json");
      } else if (e.listed) {
        expected_listed.insert(name);
      }
    }
    expected.erase("lib/backups/" + linked_sidecar.filename().string());
    FolderContents after = ws.contents();
    // The run's own backup, and what it changed of the library.
    const ProcessResult list = ws.run({"backup"}, R"({"action": "list"})");
    const std::map<std::string, bool> names = listed(list);
    std::string newest;
    for (const auto& [name, metadata] : names) {
      if (!expected_listed.contains(name)) newest = name;
    }
    ASSERT_TRUE(after.contains("lib/backups/" + newest)) << newest;
    ASSERT_TRUE(after.contains("lib/backups/" + newest + ".json")) << newest;
    expected_listed.insert(newest);
    for (const std::string& name : {newest, newest + ".json"}) after.erase("lib/backups/" + name);
    for (const char* file : {"lib/master.db", "lib/master.db-wal", "lib/master.db-shm"}) {
      expected.erase(file);
      after.erase(file);
    }
    EXPECT_EQ(test_support::differences(expected, after), "");
    std::set<std::string> listed_names;
    for (const auto& [name, metadata] : names) listed_names.insert(name);
    EXPECT_EQ(listed_names, expected_listed);
    EXPECT_TRUE(check_of(ws.db()).sound());
  }
}

// ---------------------------------------------------------------------------
// A library reached through a link

// master.db is a link to a library kept elsewhere (on another volume, as
// people keep a library on an external drive). Every run acts on the file
// the link names, with the -wal and -journal beside it there: the backup
// holds the commits in that WAL, a restore and its revert replace that file,
// and the link stays the link it was. Nothing is left beside the link but
// the backups folder, nor beside the library but its own files.
TEST(LibraryFolder, ALibraryReachedThroughALinkKeepsItsLink) {
  enum class Then { nothing, flip_the_restored_file };
  struct Case {
    const char* label;
    std::vector<std::string> arguments;
    std::string input;
    Then then;
    int status;
    // The library's rows afterwards: as before, the backup's, or changed
    // by the run (sync).
    enum class Rows { as_before, the_backups, written } rows;
  };
  const std::string restore = R"({"action": "restore", "backup_file": "lib/backups/master.db.backup.20240101_120000", "confirm": true})";
  const std::vector<Case> cases = {
      {"backup create", {"backup"}, R"({"action": "create"})", Then::nothing, 0, Case::Rows::as_before},
      {"sync", {"sync"}, every_pair(), Then::nothing, 0, Case::Rows::written},
      {"backup restore", {"backup"}, restore, Then::nothing, 0, Case::Rows::the_backups},
      {"rollback console", {"rollback", "lib/backups/master.db.backup.20240101_120000"}, "yes\n", Then::nothing, 0,
       Case::Rows::the_backups},
      {"a restore reverted", {"backup"}, restore, Then::flip_the_restored_file, 1, Case::Rows::as_before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const BackupsSandbox ws;
    const fs::path drive = ws.root().make_dir("drive");
    const fs::path target = test_support::copy_library(library(), drive, "real.db");
    ASSERT_TRUE(fs::exists(test_support::wal_of(target)));
    fs::create_symlink("../drive/real.db", ws.db());
    ws.add_backup("20240101_120000", earlier_library(), 1);
    const json rows_before = rows_of(target);
    const json backup_rows = rows_of(earlier_library());
    ASSERT_NE(rows_before, backup_rows);

    ProcessResult result;
    if (c.then == Then::nothing) {
      result = ws.run(c.arguments, c.input);
    } else {
      Invocation call = ws.invocation(c.arguments, c.input);
      call.environment.set("REKORDBOX_CLI_STOP_AT", "restored");
      test_support::StoppableProcess tool(call, ws.root().path());
      ASSERT_TRUE(tool.wait_until_stopped());
      // The safety copy lies beside the file it keeps, on its drive.
      EXPECT_TRUE(fs::is_regular_file(drive / "real.db.pre-restore"));
      EXPECT_FALSE(fs::exists(fs::symlink_status(ws.library_folder() / "master.db.pre-restore")));
      // The restored file fails its check, and the restore is reverted.
      std::fstream file(target, std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(1000);
      const char byte = static_cast<char>(file.get());
      file.seekp(1000);
      file.put(static_cast<char>(byte ^ 0x5a));
      file.close();
      result = tool.finish();
    }

    EXPECT_EQ(result.exit_status, c.status) << testing::PrintToString(result);
    // The link is the link it was; beside it only the backups folder.
    const FolderContents lib = test_support::folder_contents(ws.library_folder());
    ASSERT_TRUE(lib.contains("master.db")) << testing::PrintToString(lib);
    EXPECT_EQ(lib.at("master.db"), (test_support::FolderEntry{"link", "../drive/real.db"}));
    std::set<std::string> beside_link;
    for (const auto& [name, entry] : lib) {
      if (!name.starts_with("backups/")) beside_link.insert(name);
    }
    EXPECT_EQ(beside_link, (std::set<std::string>{"master.db", "backups"}));
    for (const auto& [name, entry] : test_support::folder_contents(drive)) {
      EXPECT_TRUE(name == "real.db" || name == "real.db-wal" || name == "real.db-shm") << "left beside it: " << name;
    }
    EXPECT_EQ(test_support::folder_contents(drive).at("real.db").kind, "file");

    const json rows = rows_of(target);
    switch (c.rows) {
      case Case::Rows::as_before: EXPECT_TRUE(rows == rows_before) << counted(rows); break;
      case Case::Rows::the_backups: EXPECT_TRUE(rows == backup_rows) << counted(rows); break;
      case Case::Rows::written: EXPECT_GT(rows.size(), rows_before.size()); break;
    }
    EXPECT_TRUE(check_of(target).sound());
    // Every backup the run took holds the library as it was, WAL included.
    for (const auto& [name, entry] : lib) {
      if (!name.starts_with("backups/" + k_prefix) || name.ends_with(".json") || name.ends_with("20240101_120000")) {
        continue;
      }
      const json backup = rows_of(ws.library_folder() / name);
      EXPECT_TRUE(backup == rows_before) << name << " holds " << counted(backup) << ", the library " << counted(rows_before);
    }
  }
}

// ---------------------------------------------------------------------------
// Nothing is waited on, nothing read without bound

// A FIFO where the library should be: the run ends with an error instead of
// waiting for a writer, the key's derivation ahead of the gate included.
TEST(LibraryFolder, ALibraryThatIsAFifoIsNeverWaitedOn) {
  struct Case {
    std::vector<std::string> arguments;
    std::string input;
    int status;
  };
  const std::string tracks = R"("tracks": [{"file_path": "/Users/dj/Music/a.mp3", "tags": ["House"]}])";
  for (const Case& c : {Case{{"sync"}, "{" + tracks + "}", 5},
                        Case{{"sync"}, "{" + tracks + R"(, "dry_run": true})", 5},
                        Case{{"verify"}, "{" + tracks + "}", 1},
                        Case{{"auto_setup"}, R"({"genres": ["House"], "regions": [], "eras": []})", 5},
                        Case{{"backup"}, R"({"action": "create"})", 10}}) {
    SCOPED_TRACE(c.arguments[0] + " " + c.input);
    const BackupsSandbox ws;
    ASSERT_EQ(::mkfifo(ws.db().c_str(), 0644), 0);
    const FolderContents before = ws.contents();
    const ProcessResult result = ws.run(c.arguments, c.input);
    EXPECT_FALSE(result.timed_out) << "the run waited";
    EXPECT_EQ(result.exit_status, c.status) << testing::PrintToString(result);
    EXPECT_NE(result.err.find("not a regular file"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    FolderContents after = ws.contents();
    // A backup folder is the one thing a run may make.
    after.erase("lib/backups");
    EXPECT_EQ(after, before);
  }
}

// A folder where the library should be, named by REKORDBOX_DB_PATH or by
// its empty value (the working directory), is no database: every command
// that opens the library ends with DATABASE_CORRUPTED, status 10, and only
// a backup folder may appear.
TEST(LibraryFolder, AFolderWhereTheLibraryShouldBeIsNoDatabase) {
  const std::string tracks = R"("tracks": [{"file_path": "/Users/dj/Music/a.mp3", "tags": ["House"]}])";
  const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
      {{"sync"}, "{" + tracks + "}"},
      {{"sync"}, "{" + tracks + R"(, "dry_run": true})"},
      {{"auto_setup"}, R"({"genres": ["House"], "regions": [], "eras": []})"},
      {{"backup"}, R"({"action": "create"})"},
  };
  for (const bool empty_value : {false, true}) {
    for (const auto& [arguments, input] : runs) {
      SCOPED_TRACE(arguments[0] + " " + input + (empty_value ? ", empty REKORDBOX_DB_PATH" : ", a folder"));
      BackupsSandbox ws;
      std::string shown = ".";
      if (empty_value) {
        ws.environment().set("REKORDBOX_DB_PATH", "");
      } else {
        fs::create_directory(ws.db());
        shown = ws.db().string();
      }
      const FolderContents before = ws.contents();
      const ProcessResult result = ws.run(arguments, input);
      EXPECT_EQ(result.exit_status, 10) << testing::PrintToString(result);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(last_json_line(result.err),
                (json{{"error", "DATABASE_CORRUPTED"},
                      {"message", "Rekordbox database is corrupted: Database verification failed: " + shown +
                                      " is not a regular file"}}))
          << result.err;
      FolderContents after = ws.contents();
      for (const char* made : {"lib/backups", "lib/master.db/backups", "backups"}) after.erase(made);
      EXPECT_EQ(after, before);
    }
  }
}

// Only regular files are read as backups or sidecars, opened so that no
// open waits: a FIFO is not a backup that can be restored, and a sidecar
// that is a FIFO, a link (to /dev/zero, which never ends) or larger than
// 1 MiB is read as an unreadable one is: its backup is listed without
// metadata. Nothing else changes, and every run ends on its own.
TEST(LibraryFolder, FifosAndEndlessSidecarsAreNeitherWaitedOnNorRead) {
  enum class Sidecar { fifo, link_to_dev_zero, one_byte_too_large, as_large_as_allowed };
  struct Case {
    const char* label;
    std::optional<Sidecar> sidecar;  // of the one backup; nullopt: the backup given is a FIFO
    std::vector<std::string> arguments;
    std::string input;
    int status;
    std::string out_or_err;  // a part of standard output, or of the error object
  };
  const std::string fifo_backup = "lib/backups/master.db.backup.20240102_120000";
  const std::string not_regular = "Database verification failed: " + fifo_backup + " is not a regular file";
  const std::vector<Case> cases = {
      {"a FIFO restored by the backup command", std::nullopt, {"backup"},
       R"({"action": "restore", "backup_file": ")" + fifo_backup + R"(", "confirm": true})", 1,
       "Failed to restore backup: Backup is corrupted: " + not_regular},
      {"a FIFO restored by the console", std::nullopt, {"rollback", fifo_backup}, "yes\n", 1,
       "❌ Restore failed: Backup is corrupted: " + not_regular},
      {"a FIFO as the sidecar, backup list", Sidecar::fifo, {"backup"}, R"({"action": "list"})", 0, ""},
      {"a FIFO as the sidecar, rollback --list", Sidecar::fifo, {"rollback", "--list"}, "", 0,
       "1    " + k_prefix + "20240101_120000 "},
      {"a FIFO as the sidecar, backup create", Sidecar::fifo, {"backup"}, R"({"action": "create"})", 0, ""},
      {"a link to /dev/zero as the sidecar, backup list", Sidecar::link_to_dev_zero, {"backup"},
       R"({"action": "list"})", 0, ""},
      {"a sidecar of 1 MiB and a byte, backup list", Sidecar::one_byte_too_large, {"backup"},
       R"({"action": "list"})", 0, ""},
      {"a sidecar of 1 MiB, backup list", Sidecar::as_large_as_allowed, {"backup"}, R"({"action": "list"})", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const BackupsSandbox ws;
    test_support::copy_library(library(), ws.library_folder());
    const fs::path backup = ws.add_backup("20240101_120000", earlier_library(), 1);
    const fs::path sidecar = backup.string() + ".json";
    // Valid JSON of `size` bytes.
    const auto padded = [](std::size_t size) {
      const std::string head = R"({"operation": "pre-write", "pad": ")";
      return head + std::string(size - head.size() - 2, 'x') + "\"}";
    };
    if (!c.sidecar) {
      ASSERT_EQ(::mkfifo((ws.root() / fifo_backup).c_str(), 0644), 0);
    } else {
      fs::remove(sidecar);
      switch (*c.sidecar) {
        case Sidecar::fifo: ASSERT_EQ(::mkfifo(sidecar.c_str(), 0644), 0); break;
        case Sidecar::link_to_dev_zero: fs::create_symlink("/dev/zero", sidecar); break;
        case Sidecar::one_byte_too_large: write_bytes(sidecar, padded(rekordbox_backup::k_max_sidecar_bytes + 1)); break;
        case Sidecar::as_large_as_allowed: write_bytes(sidecar, padded(rekordbox_backup::k_max_sidecar_bytes)); break;
      }
    }
    const FolderContents before = ws.contents();

    // Each run's address space is bounded, so that a read that does not end
    // shows as memory used rather than as a machine out of it (not under
    // AddressSanitizer, which reserves terabytes and bounds its own heap).
    const auto bounded_run = [&](const std::vector<std::string>& arguments, const std::string& input) {
      Invocation call = ws.invocation(arguments, input);
      if (!k_sanitized) {
        call.arguments.insert(call.arguments.begin(),
                              {"-c", "ulimit -v 4194304; exec \"$0\" \"$@\"", test_support::tool_binary()});
        call.program = "/bin/sh";
      }
      return test_support::run_process(call);
    };
    const ProcessResult result = bounded_run(c.arguments, c.input);

    EXPECT_FALSE(result.timed_out) << "the run waited";
    if (result.timed_out) continue;
    EXPECT_EQ(result.exit_status, c.status) << testing::PrintToString(result);
    // A run of the tool holds some tens of MiB (several hundred under the
    // sanitizers); one that reads /dev/zero fills what it is given.
    EXPECT_LT(result.peak_rss_kib, (k_sanitized ? 2048 : 256) * 1024) << "the run read without bound";
    if (c.status != 0 && c.arguments[0] == "backup") {
      EXPECT_EQ(last_json_line(result.err), (json{{"error", "RESTORE_FAILED"}, {"message", c.out_or_err}}));
    } else if (!c.out_or_err.empty()) {
      EXPECT_NE(result.out.find(c.out_or_err), std::string::npos) << result.out;
    }
    if (c.sidecar && c.arguments[0] == "rollback") {
      EXPECT_EQ(result.out.find("└─"), std::string::npos) << "a sidecar was read:\n" << result.out;
    }
    if (c.sidecar && c.arguments[0] == "backup") {
      const std::map<std::string, bool> names = listed(bounded_run({"backup"}, R"({"action": "list"})"));
      ASSERT_TRUE(names.contains(backup.filename().string()));
      EXPECT_EQ(names.at(backup.filename().string()), c.sidecar == Sidecar::as_large_as_allowed);
    }
    FolderContents after = ws.contents();
    if (c.input == R"({"action": "create"})") {
      for (auto it = after.begin(); it != after.end();) {
        const bool new_backup = it->first.starts_with("lib/backups/" + k_prefix) && !before.contains(it->first);
        it = new_backup ? after.erase(it) : std::next(it);
      }
    }
    // SQLite's shared index changes with every read; what it holds is
    // rebuilt from the WAL.
    FolderContents expected = before;
    expected.erase("lib/master.db-shm");
    after.erase("lib/master.db-shm");
    EXPECT_EQ(test_support::differences(expected, after), "");
  }
}

// ---------------------------------------------------------------------------
// A library this user cannot write

// Runs `call` as the user nobody (root writes whatever the permission bits
// say); nullopt where that cannot be done.
std::optional<Invocation> as_nobody(Invocation call) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) return std::nullopt;
  call.arguments.insert(call.arguments.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                 call.program.string()});
  call.program = "/usr/bin/setpriv";
  return call;
}

// Runs `call` with the library file on a read-only bind mount, in a mount
// namespace of its own; nullopt where that cannot be done.
std::optional<Invocation> on_read_only_mount(Invocation call, const fs::path& db) {
  if (!fs::exists("/usr/bin/unshare")) return std::nullopt;
  Invocation probe = call;
  probe.program = "/usr/bin/unshare";
  probe.arguments = {"-m", "--propagation", "private", "/bin/sh", "-c",
                     "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\"", "sh", db.string()};
  if (test_support::run_process(probe).exit_status != 0) return std::nullopt;
  std::vector<std::string> arguments = {"-m", "--propagation", "private", "/bin/sh", "-c",
                                        "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" || exit 125\n"
                                        "shift; exec \"$@\"",
                                        "sh", db.string(), call.program.string()};
  arguments.insert(arguments.end(), call.arguments.begin(), call.arguments.end());
  call.program = "/usr/bin/unshare";
  call.arguments = std::move(arguments);
  return call;
}

// A library that this user cannot write, or whose folder does not let it
// create the -wal or -journal a write needs, is refused before any backup
// is taken, with the reason; nothing in its folder changes. A dry run, the
// preview and a backup (which writes no library) go on as before, and so
// does a write that needs no new file.
TEST(LibraryFolder, ALibraryThatCannotBeWrittenIsRefusedBeforeABackup) {
  enum class Setting { read_only_file, folder_without_new_files, read_only_mount, folder_with_wal_files_there };
  struct Case {
    const char* label;
    Setting setting;
    // The gate's refusal of a write, after "Failed to open Rekordbox
    // database: "; empty: the write goes ahead.
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"master.db read-only (0444), another user", Setting::read_only_file, "cannot write {db}: Permission denied"},
      {"a folder this user cannot add files to, a rollback-journal library", Setting::folder_without_new_files,
       "cannot create the library's -wal, -shm or -journal file in {lib}: Permission denied"},
      {"master.db on a read-only mount, root", Setting::read_only_mount, "cannot write {db}: Read-only file system"},
      {"a folder this user cannot add files to, the -wal and -shm there", Setting::folder_with_wal_files_there, ""},
  };
  struct Command {
    const char* label;
    std::vector<std::string> arguments;
    std::string input;
    bool writes;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const bool journal_mode = c.setting == Setting::folder_without_new_files;
    const std::vector<Command> commands = {
        {"sync", {"sync"}, every_pair(), true},
        {"auto_setup", {"auto_setup"}, k_auto_setup_input, true},
        {"sync, dry run", {"sync"}, dry_run_of(every_pair()), false},
        {"verify", {"verify"}, every_pair(), false},
        {"backup create", {"backup"}, R"({"action": "create"})", false},
    };
    for (const Command& command : commands) {
      SCOPED_TRACE(command.label);
      BackupsSandbox ws;
      test_support::copy_library(journal_mode ? journal_library() : library(), ws.library_folder());
      fs::create_directory(ws.backups());
      Invocation call = ws.invocation(command.arguments, command.input);
      if (journal_mode) call.environment.set("REKORDBOX_CLI_CIPHER_PROFILE", "3");
      if (c.setting != Setting::read_only_mount) {
        // nobody reaches the tool, its stand-in pgrep and the library, and
        // owns the library's files and the backups folder; the library's
        // folder is its only when a write may add files there.
        fs::permissions(ws.root().path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(ws.bin() / "pgrep", fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
        for (const auto& entry : fs::directory_iterator(ws.library_folder())) {
          ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
        }
        if (c.setting == Setting::read_only_file) {
          ASSERT_EQ(::chown(ws.library_folder().c_str(), 65534, 65534), 0);
          fs::permissions(ws.db(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        }
      }
      const std::optional<Invocation> restricted =
          c.setting == Setting::read_only_mount ? on_read_only_mount(call, ws.db()) : as_nobody(call);
      if (!restricted) GTEST_SKIP() << "cannot run the tool as another user or under a read-only mount here";
      const FolderContents before = test_support::folder_contents(ws.library_folder());

      const ProcessResult result = test_support::run_process(*restricted);

      if (command.writes && !c.refusal.empty()) {
        EXPECT_EQ(result.exit_status, 5) << testing::PrintToString(result);
        std::string message = "Failed to open Rekordbox database: " + c.refusal;
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{db}", ws.db().string()},
                                         {"{lib}", ws.library_folder().string()}}) {
          if (const auto at = message.find(key); at != std::string::npos) message.replace(at, key.size(), value);
        }
        EXPECT_EQ(last_json_line(result.err), (json{{"error", "DATABASE_ERROR"}, {"message", message}}));
        EXPECT_EQ(result.err.find("Creating database backup"), std::string::npos) << result.err;
        FolderContents after = test_support::folder_contents(ws.library_folder());
        FolderContents expected = before;
        expected.erase("master.db-shm");
        after.erase("master.db-shm");
        EXPECT_EQ(test_support::differences(expected, after), "");
      } else {
        EXPECT_EQ(result.exit_status, 0) << testing::PrintToString(result);
        if (command.writes) {
          EXPECT_NE(rows_of(ws.db()), rows_of(library()));
          EXPECT_TRUE(check_of(ws.db()).sound());
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// What a killed run left

// A sidecar whose backup was never named or was already deleted, a
// restore's safety copy (master.db.pre-restore with its WAL) and temporary
// files: left by runs killed midway. The next run that writes backups for
// this library removes them, once the library has passed its check; runs
// that only read leave them, and none lists or counts them. Only files of
// the names the tool gives go: a link or a folder of such a name, and a
// person's own file, stay.
TEST(LibraryFolder, LeftoversOfKilledRunsAreRemovedByTheNextRunThatOwnsTheFolder) {
  const std::vector<std::string> ours = {
      "lib/backups/" + k_prefix + "20240102_120000.json",
      "lib/backups/" + k_prefix + "20240103_120000_02.json",
      "lib/backups/.partial-" + k_prefix + "20240103_120000",
      "lib/master.db.pre-restore",
      "lib/master.db.pre-restore-wal",
      "lib/.partial-master.db",
  };
  const std::vector<std::string> not_ours = {
      "lib/backups/" + k_prefix + "README.txt.json",         // a sidecar of no name of ours
      "lib/backups/" + k_prefix + "20240104_120000.json",    // a link
      "lib/backups/" + k_prefix + "20240105_120000.json",    // a folder
      "lib/master.db.pre-restore.notes",
  };
  struct Case {
    const char* label;
    std::vector<std::string> arguments;
    std::string input;
    bool damaged;  // the library fails its check
    int status;
    bool removes;
  };
  const std::vector<Case> cases = {
      {"sync", {"sync"}, every_pair(), false, 0, true},
      {"auto_setup", {"auto_setup"}, k_auto_setup_input, false, 0, true},
      {"backup create", {"backup"}, R"({"action": "create"})", false, 0, true},
      {"sync, dry run", {"sync"}, dry_run_of(every_pair()), false, 0, false},
      {"verify", {"verify"}, every_pair(), false, 0, false},
      {"backup list", {"backup"}, R"({"action": "list"})", false, 0, false},
      {"rollback --list", {"rollback", "--list"}, "", false, 0, false},
      {"sync on a damaged library", {"sync"}, every_pair(), true, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const BackupsSandbox ws;
    test_support::copy_library(library(), ws.library_folder());
    const fs::path kept = ws.add_backup("20240101_120000", earlier_library(), 1);
    for (const std::string& name : ours) write_bytes(ws.root() / name, "left by a killed run");
    write_bytes(ws.root() / not_ours[0], "{}");
    fs::create_symlink(kept.filename().string() + ".json", ws.root() / not_ours[1]);
    fs::create_directory(ws.root() / not_ours[2]);
    write_bytes(ws.root() / not_ours[3], "my notes");
    if (c.damaged) test_support::flip_file_byte(ws.db(), 1000);
    const FolderContents before = ws.contents();

    const ProcessResult result = ws.run(c.arguments, c.input);

    EXPECT_EQ(result.exit_status, c.status) << testing::PrintToString(result);
    const FolderContents after = ws.contents();
    for (const std::string& name : ours) EXPECT_EQ(after.contains(name), !c.removes) << name;
    for (const std::string& name : not_ours) EXPECT_EQ(after.at(name), before.at(name)) << name;
    EXPECT_EQ(after.at("lib/backups/" + kept.filename().string()), before.at("lib/backups/" + kept.filename().string()));
    // Listed: the backup and what the run took, never a sidecar.
    const std::map<std::string, bool> names = listed(ws.run({"backup"}, R"({"action": "list"})"));
    EXPECT_EQ(names.size(), c.removes ? 2U : 1U);
    for (const auto& [name, metadata] : names) {
      EXPECT_TRUE(metadata) << name;
      EXPECT_FALSE(name.ends_with(".json")) << name;
    }
  }
}

}  // namespace
