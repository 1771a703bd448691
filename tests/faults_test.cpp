// The library under faults, end to end: the real binary on real encrypted
// libraries while the disk fills up, folders cannot be written, the library
// is swapped under the gate, backups vanish while they are listed, and the
// library's files are damaged. Whatever happens, the library is left as it
// was or as a whole commit left it, and every backup on disk is complete
// and verified.

#include "json_text.h"
#include "support/fault_libraries.h"
#include "support/folder_contents.h"
#include "support/library_damage.h"
#include "support/library_fixtures.h"
#include "support/oracles.h"
#include "support/run_process.h"
#include "support/sandbox.h"
#include "support/scratch_volume.h"
#include "support/sqlcipher4.h"
#include "support/stoppable_process.h"
#include "support/temp_dir.h"
#include "support/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::file_bytes;
using test_support::Invocation;
using test_support::ProcessResult;
using test_support::Sandbox;
using test_support::ScopedTempDir;
using test_support::last_json_line;
using test_support::names_in;

using test_support::fault_libraries::checkpointed_library;
using test_support::fault_libraries::k_auto_setup_input;
using test_support::fault_libraries::library;
using test_support::fault_libraries::library_bytes;
using test_support::fault_libraries::library_with_free_pages;
using test_support::fault_libraries::library_with_wal_of_another;
using test_support::fault_libraries::only_library_files;
using test_support::fault_libraries::other_library;
using test_support::fault_libraries::sync_input;
using test_support::fault_libraries::twin_library;
using test_support::fault_libraries::whole_backups;
using test_support::fault_libraries::workspace;
using test_support::SmallDisk;

// ---------------------------------------------------------------------------
// A full disk

struct DiskFullCase {
  const char* label;
  std::vector<std::string> arguments;
  std::string input;
  // tmpfs sizes to try, in KiB above the library's own files.
  std::vector<std::uintmax_t> extra_kib;
  // Exit status → code word of the error object; 0 is success.
  std::map<int, std::set<std::string>> outcomes;
  bool restore = false;  // a backup of other_library() waits in the backups folder
};

// Sweeps the size of the disk over every stage of a writing command: the
// pre-write backup's copy, its check and sidecar, the open, the commit and
// the checkpoint. At every size the command either succeeds or ends with its
// error, the library is sound and, unless the command succeeded or
// auto_setup kept a committed category, what it was; backups are whole and
// hold the state before the write.
TEST(Faults, DiskFullAtEveryStage) {
  if (const std::string reason = SmallDisk::unavailable(); !reason.empty()) GTEST_SKIP() << reason;
  const std::string restore_name = "master.db.backup.20240101_120000";
  const std::vector<DiskFullCase> cases = {
      {"sync", {"sync"}, sync_input(), {40, 120, 200, 280, 360, 440, 600, 800, 1000, 1200, 1400, 1700},
       {{0, {}}, {9, {"INSERT_ERROR"}}, {11, {"BACKUP_FAILED"}}}},
      {"auto_setup", {"auto_setup"}, k_auto_setup_input, {40, 120, 200, 240, 260, 280, 300, 340, 400, 600},
       {{0, {}}, {9, {"AUTO_SETUP_ERROR"}}, {11, {"BACKUP_FAILED"}}}},
      {"backup create", {"backup"}, R"({"action": "create"})", {40, 120, 200, 240, 280, 400},
       {{0, {}}, {11, {"BACKUP_FAILED"}}}},
      {"backup restore", {"backup"}, "", {40, 120, 200, 240, 280, 320, 360, 400, 480, 560, 700},
       {{0, {}}, {1, {"RESTORE_FAILED"}}, {11, {"BACKUP_FAILED"}}},
       true},
  };
  for (const DiskFullCase& c : cases) {
    const Sandbox ws = workspace();
    const fs::path staged = ws.root().make_dir("staged");
    test_support::copy_library(library(), staged);
    std::uintmax_t used = 0;
    for (const auto& entry : fs::directory_iterator(staged)) used += fs::file_size(entry.path());
    std::string input = c.input;
    if (c.restore) {
      fs::create_directories(staged / "backups");
      fs::copy_file(other_library(), staged / "backups" / restore_name);
      ws.root().write_file(staged / "backups" / (restore_name + ".json"), R"({"operation": "pre-write"})");
      used += fs::file_size(other_library());
      input = json{{"action", "restore"}, {"backup_file", (ws.backups() / restore_name).string()}, {"confirm", true}}
                  .dump();
    }
    const json before = test_support::writable_tables_dump(staged / "master.db");
    const json other = test_support::backup_dump(other_library());

    std::vector<fs::path> afters;
    std::vector<ProcessResult> results;
    std::set<int> seen;
    for (const std::uintmax_t extra : c.extra_kib) {
      const std::string label = std::string(c.label) + " with " + std::to_string(extra) + " KiB to spare";
      const fs::path after = ws.root().make_dir("after-" + std::to_string(extra));
      const ProcessResult r =
          SmallDisk::run(ws.invocation(c.arguments, input), staged, ws.library_folder(), after, used + extra * 1024);
      ASSERT_NE(r.exit_status, 125) << label << ": the small disk could not be set up\n" << r.err;
      EXPECT_EQ(r.signal, 0) << label << "\n" << r.err;
      EXPECT_FALSE(r.timed_out) << label;
      seen.insert(r.exit_status);
      const auto outcome = c.outcomes.find(r.exit_status);
      EXPECT_NE(outcome, c.outcomes.end()) << label << ": status " << r.exit_status << "\n" << r.err;
      if (r.exit_status != 0 && outcome != c.outcomes.end()) {
        const json error = last_json_line(r.err);
        EXPECT_TRUE(error.is_object() && outcome->second.contains(error.value("error", "")))
            << label << "\n" << r.err;
        EXPECT_EQ(r.out, "") << label;
      }
      only_library_files(after, label + "\n" + r.err);
      afters.push_back(after);
      results.push_back(r);
    }
    // Each expected outcome is reached by some size; otherwise the sweep
    // misses a stage and must be widened.
    for (const auto& [status, words] : c.outcomes) EXPECT_TRUE(seen.contains(status)) << c.label << ": never " << status;

    // Every library and backup left behind, read by the independent
    // implementation in one go.
    struct Left {
      std::size_t run;
      bool live;
      std::string what;
    };
    std::vector<fs::path> files;
    std::vector<Left> left;
    for (std::size_t i = 0; i < afters.size(); ++i) {
      const std::string label = std::string(c.label) + " with " + std::to_string(c.extra_kib[i]) + " KiB to spare";
      files.push_back(afters[i] / "master.db");
      left.push_back({i, true, label + ": the library"});
      std::set<std::string> backups = whole_backups(afters[i] / "backups", label);
      if (c.restore) {
        EXPECT_EQ(backups.erase(restore_name), 1U) << label << ": the backup being restored is gone";
      }
      // A failed pre-write (or pre-restore) backup leaves none of its own;
      // past it, there is exactly one.
      EXPECT_EQ(backups.size(), results[i].exit_status == 11 ? 0U : 1U) << label;
      for (const std::string& name : backups) {
        files.push_back(afters[i] / "backups" / name);
        left.push_back({i, false, label + ": backup " + name});
      }
    }
    const std::vector<test_support::LibrarySurvey> surveys = test_support::survey_libraries(files);
    ASSERT_EQ(surveys.size(), files.size());
    for (std::size_t k = 0; k < files.size(); ++k) {
      const Left& l = left[k];
      const int status = results[l.run].exit_status;
      EXPECT_EQ(surveys[k].error, "") << l.what;
      EXPECT_EQ(surveys[k].integrity, "ok") << l.what;
      const json& dump = surveys[k].dump;
      if (!l.live) {
        EXPECT_EQ(dump, before) << l.what;
      } else if (status == 0 && c.restore) {
        EXPECT_EQ(dump, other) << l.what;
      } else if (status == 0 && c.arguments[0] == "sync") {
        EXPECT_GT(dump.at("song_my_tag").size(), before.at("song_my_tag").size() + 2000) << l.what;
        EXPECT_EQ(dump.at("my_tag"), before.at("my_tag")) << l.what;
      } else if (c.arguments[0] == "auto_setup" && (status == 0 || status == 9)) {
        // Each category and each slot's tags is a commit of its own; a
        // failure keeps those before it.
        EXPECT_GE(dump.at("my_tag").size(), before.at("my_tag").size()) << l.what;
        EXPECT_EQ(dump.at("song_my_tag"), before.at("song_my_tag")) << l.what;
      } else {
        EXPECT_EQ(dump, before) << l.what << " after status " << status;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The library swapped under the gate

// The gate's checks and backup are done when the tool stops at "gate"; the
// test then changes master.db. A write must go into the file that was
// checked and backed up, or nowhere.
TEST(Faults, TheLibraryChangedAfterTheGateIsNeverWritten) {
  struct Case {
    const char* label;
    std::vector<std::string> arguments;
    std::string input;
    // Changes the library while the tool is held; gets the library's path.
    std::function<void(const fs::path&)> change;
    bool refused;
  };
  const auto replace_with = [](const fs::path& source) {
    return [source](const fs::path& db) {
      const fs::path staged = db.parent_path() / "incoming.db";
      fs::copy_file(source, staged);
      for (const char* suffix : {"-wal", "-shm"}) fs::remove(db.string() + suffix);
      fs::rename(staged, db);
    };
  };
  const auto nothing = [](const fs::path&) {};
  const std::vector<Case> cases = {
      {"sync, nothing changed", {"sync"}, sync_input(), nothing, false},
      {"auto_setup, nothing changed", {"auto_setup"}, k_auto_setup_input, nothing, false},
      {"sync, replaced by another library", {"sync"}, sync_input(), replace_with(other_library()), true},
      {"auto_setup, replaced by another library", {"auto_setup"}, k_auto_setup_input,
       replace_with(other_library()), true},
      {"sync, replaced by a copy of itself", {"sync"}, sync_input(),
       [](const fs::path& db) {
         fs::copy_file(db, db.parent_path() / "incoming.db");
         fs::rename(db.parent_path() / "incoming.db", db);
       },
       true},
      {"sync, deleted", {"sync"}, sync_input(),
       [](const fs::path& db) {
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
       },
       true},
      {"sync, written to in place", {"sync"}, sync_input(),
       [](const fs::path& db) {
         // Another writer's change shows in the file's modification time.
         const std::timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
         ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), times, 0), 0);
       },
       true},
      {"dry run, replaced by another library", {"sync"},
       [] {
         json input = json::parse(sync_input());
         input["dry_run"] = true;
         return input.dump();
       }(),
       replace_with(other_library()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Sandbox ws = workspace();
    test_support::copy_library(library(), ws.library_folder());
    const json before = test_support::writable_tables_dump(ws.db());
    Invocation call = ws.invocation(c.arguments, c.input);
    call.environment.set("REKORDBOX_CLI_STOP_AT", "gate");
    test_support::StoppableProcess tool(call, ws.root().path());
    ASSERT_TRUE(tool.wait_until_stopped()) << ::testing::PrintToString(tool.finish());
    // The original stays reachable under another name for the comparison.
    ASSERT_EQ(::link(ws.db().c_str(), (ws.root() / "original.db").c_str()), 0);
    c.change(ws.db());
    const auto bytes_after_change = library_bytes(ws.db());
    const auto original_bytes = file_bytes(ws.root() / "original.db");
    const ProcessResult r = tool.finish();

    const bool dry_run = c.label == std::string("dry run, replaced by another library");
    const std::set<std::string> backups = whole_backups(ws.backups(), c.label);
    EXPECT_EQ(backups.size(), dry_run ? 0U : 1U);
    for (const std::string& name : backups) EXPECT_EQ(test_support::backup_dump(ws.backups() / name), before);
    if (!c.refused) {
      EXPECT_EQ(r.exit_status, 0) << ::testing::PrintToString(r);
      EXPECT_NE(test_support::writable_tables_dump(ws.db()), before);
      continue;
    }
    EXPECT_EQ(r.exit_status, 5) << ::testing::PrintToString(r);
    EXPECT_EQ(r.out, "");
    const json error = last_json_line(r.err);
    EXPECT_EQ(error.value("error", ""), "DATABASE_ERROR") << r.err;
    EXPECT_EQ(error.value("message", ""),
              "Failed to open Rekordbox database: " + ws.db().string() +
                  " is no longer the file that was checked and backed up (it was replaced, removed or changed "
                  "meanwhile); nothing was written")
        << r.err;
    // Neither the file now at the path nor the one that was checked got a
    // byte of the write.
    EXPECT_EQ(library_bytes(ws.db()), bytes_after_change);
    EXPECT_EQ(file_bytes(ws.root() / "original.db"), original_bytes);
  }
}

// ---------------------------------------------------------------------------
// Backups that vanish while they are listed

// The tool stops after it has read the backup folder; the test deletes one
// backup with its sidecar and another one's sidecar alone. The listing
// shows the rest: the one with its sidecar gone without metadata.
// Damage done to the library between the commit and the check after it is
// reported by that check, also where the check trusts what it proved
// before the commit: a main file that changed is read again in full, and
// the WAL that holds the commit is always authenticated. The library is
// checkpointed, with free pages that reading the tracks never touches.
TEST(Faults, DamageAfterTheCommitIsFoundByTheCheckAfterIt) {
  json input = json::parse(sync_input());
  input["tracks"] = json::array({input["tracks"].at(0)});
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> damage;
    std::string found;  // what the check's message names
  };
  const std::vector<Case> cases = {
      {"a free page of the main file",
       [](const fs::path& db) {
         test_support::flip_page_byte(db, test_support::free_pages(library_with_free_pages()).back());
       },
       " did not authenticate: the file is damaged"},
      {"a frame of the WAL that holds the commit",
       [](const fs::path& db) {
         test_support::flip_frame_byte(test_support::wal_of(db), 1);
         test_support::reseal_wal(test_support::wal_of(db));
       },
       "WAL frame 1 (page 1) did not authenticate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Sandbox ws = workspace();
    test_support::copy_library(library_with_free_pages(), ws.library_folder());
    Invocation call = ws.invocation({"sync"}, input.dump());
    call.environment.set("REKORDBOX_CLI_STOP_AT", "committed");
    test_support::StoppableProcess tool(call, ws.root().path());
    ASSERT_TRUE(tool.wait_until_stopped()) << ::testing::PrintToString(tool.finish());
    c.damage(ws.db());
    const ProcessResult r = tool.finish();

    EXPECT_EQ(r.exit_status, 0) << ::testing::PrintToString(r);
    const std::string warning = "\n⚠️  WARNING: Database integrity check failed: Database verification failed: ";
    const std::size_t at = r.err.find(warning);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_NE(r.err.substr(at, r.err.find('\n', at + 1) - at).find(c.found), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n⚠️  You may need to restore from backup\n"), std::string::npos) << r.err;
  }
}

TEST(Faults, ABackupThatVanishesWhileListedIsLeftOut) {
  struct Case {
    const char* label;
    std::vector<std::string> arguments;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"backup list", {"backup"}, R"({"action": "list"})"},
      {"rollback --list", {"rollback", "--list"}, ""},
      {"rollback without arguments", {"rollback"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Sandbox ws = workspace();
    test_support::copy_library(library(), ws.library_folder());
    fs::create_directories(ws.backups());
    const std::vector<std::string> names = {"master.db.backup.20240101_120000", "master.db.backup.20240102_120000",
                                            "master.db.backup.20240103_120000"};
    for (std::size_t i = 0; i < names.size(); ++i) {
      const fs::path backup = ws.backups() / names[i];
      fs::copy_file(other_library(), backup);
      ws.root().write_file(backup.string() + ".json", R"({"operation": "pre-write"})");
      const std::timespec times[2] = {{1704110400 + static_cast<time_t>(i) * 86400, 0},
                                      {1704110400 + static_cast<time_t>(i) * 86400, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, backup.c_str(), times, 0), 0);
    }
    Invocation call = ws.invocation(c.arguments, c.input);
    call.environment.set("REKORDBOX_CLI_STOP_AT", "listing").set("TZ", "UTC");
    test_support::StoppableProcess tool(call, ws.root().path());
    ASSERT_TRUE(tool.wait_until_stopped()) << ::testing::PrintToString(tool.finish());
    fs::remove(ws.backups() / names[1]);
    fs::remove(ws.backups() / (names[1] + ".json"));
    fs::remove(ws.backups() / (names[2] + ".json"));
    const ProcessResult r = tool.finish();

    EXPECT_EQ(r.exit_status, 0) << ::testing::PrintToString(r);
    if (c.arguments[0] == "backup") {
      const json listed = json::parse(r.out).at("backups");
      ASSERT_EQ(listed.size(), 2U) << r.out;
      EXPECT_EQ(listed[0].at("filename"), names[2]);
      EXPECT_FALSE(listed[0].contains("metadata"));
      EXPECT_EQ(listed[1].at("filename"), names[0]);
      EXPECT_EQ(listed[1].at("metadata"), json({{"operation", "pre-write"}}));
    } else {
      EXPECT_NE(r.out.find("Available backups (2):"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(names[0]), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(names[2]), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find(names[1]), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("└─ Operation: pre-write"), r.out.rfind("└─ Operation: pre-write")) << r.out;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Damaged libraries

namespace damage {

void flip_byte(const fs::path& file, std::uintmax_t offset) {
  std::string bytes = file_bytes(file).value();
  ASSERT_LT(offset, bytes.size()) << file;
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5a);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

void truncate_to_half(const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }

// What the preview does with a damage. It runs beside a rekordbox that may
// be writing, where a WAL frame being written looks damaged: it reads up to
// such a frame, as SQLite does, and reports nothing. It is not gated by the
// integrity check, so damage it never reads passes it.
enum class Preview { fails, succeeds, not_run };

struct Damage {
  const char* label;
  std::function<void(const fs::path&)> apply;
  std::optional<std::string> key;  // REKORDBOX_DB_KEY
  Preview preview = Preview::fails;
  // The damage is in the file alone and reading the tracks does not see
  // it, so a backup could hold it too.
  bool in_a_backup = false;
};

// Puts `base` (self-contained, no WAL) in place of the library at `db`.
void replace_with(const fs::path& db, const fs::path& base) {
  fs::copy_file(base, db, fs::copy_options::overwrite_existing);
  fs::remove(test_support::wal_of(db));
  fs::remove(test_support::shm_of(db));
}

// The first page of table or index `name` of library() that its WAL does
// not hold: damage there is what SQLite reads.
std::uint32_t page_of(const std::string& name) {
  static const auto pages = test_support::pages_by_name(library());
  static const auto frames = test_support::wal_frames(test_support::wal_of(library()));
  for (const std::uint32_t pgno : pages.at(name)) {
    if (std::none_of(frames.begin(), frames.end(), [&](const auto& f) { return f.pgno == pgno; })) return pgno;
  }
  ADD_FAILURE() << "every page of " << name << " is in the WAL";
  return 1;
}

// The frame of library()'s WAL that holds a page of table `name`.
std::uint32_t frame_of(const std::string& name) {
  const auto pages = test_support::pages_by_name(library());
  const auto frames = test_support::wal_frames(test_support::wal_of(library()));
  const auto& of_table = pages.at(name);
  for (std::uint32_t i = 0; i < frames.size(); ++i) {
    if (std::find(of_table.begin(), of_table.end(), frames[i].pgno) != of_table.end()) return i + 1;
  }
  ADD_FAILURE() << "no frame of " << name << " in the WAL";
  return 1;
}

// Every kind of damage, in library() (an association, a tag, an index of
// the tracks, the registry, the free list, the WAL) or around it. Only the
// first three kinds and those in page 1 are seen by reading the tracks.
const std::vector<Damage>& all() {
  static const std::vector<Damage> damages = [] {
    const std::uint32_t association = page_of("djmdSongMyTag");
    const std::uint32_t tag = page_of("djmdMyTag");
    const std::uint32_t index = page_of("djmd_content_uuid");
    const std::uint32_t registry = test_support::pages_by_name(checkpointed_library()).at("agentRegistry").front();
    const std::uint32_t free = test_support::free_pages(library_with_free_pages()).back();
    const std::uint32_t frame = frame_of("djmdSongMyTag");
    return std::vector<Damage>{
        {"a flipped byte in page 1", [](const fs::path& db) { damage::flip_byte(db, 1000); }, std::nullopt},
        {"a flipped byte in the first WAL frame",
         [](const fs::path& db) { damage::flip_byte(test_support::wal_of(db), 32 + 24 + 500); }, std::nullopt,
         Preview::succeeds},
        {"truncated to half", [](const fs::path& db) { damage::truncate_to_half(db); }, std::nullopt},
        {"the wrong passphrase", [](const fs::path&) {}, std::string("not the library's passphrase")},
        {"another library's WAL beside it",
         [](const fs::path& db) {
           const ScopedTempDir other;
           const fs::path copy = test_support::copy_library(library_with_wal_of_another(), other.path());
           fs::copy_file(test_support::wal_of(copy), test_support::wal_of(db), fs::copy_options::overwrite_existing);
           fs::remove(test_support::shm_of(db));
         },
         std::nullopt},
        {"a flipped byte in an association page",
         [=](const fs::path& db) { test_support::flip_page_byte(db, association); }, std::nullopt, Preview::not_run,
         true},
        {"a flipped byte in a My Tag page", [=](const fs::path& db) { test_support::flip_page_byte(db, tag); },
         std::nullopt, Preview::not_run, true},
        {"a flipped byte in an index page of the tracks",
         [=](const fs::path& db) { test_support::flip_page_byte(db, index); }, std::nullopt, Preview::not_run, true},
        {"a flipped byte in the agentRegistry page",
         [=](const fs::path& db) {
           replace_with(db, checkpointed_library());
           test_support::flip_page_byte(db, registry);
         },
         std::nullopt, Preview::not_run, true},
        {"a flipped byte in a free page",
         [=](const fs::path& db) {
           replace_with(db, library_with_free_pages());
           test_support::flip_page_byte(db, free);
         },
         std::nullopt, Preview::not_run, true},
        // Damage done before the writer summed the frame: the chain holds,
        // and SQLite takes the frame as committed.
        {"a flipped byte in a committed WAL frame of an association page",
         [=](const fs::path& db) {
           test_support::flip_frame_byte(test_support::wal_of(db), frame);
           test_support::reseal_wal(test_support::wal_of(db));
         },
         std::nullopt, Preview::not_run},
        {"another library's WAL beside it that touches no track",
         [](const fs::path& db) {
           fs::copy_file(test_support::wal_of(twin_library()), test_support::wal_of(db),
                         fs::copy_options::overwrite_existing);
           fs::remove(test_support::shm_of(db));
         },
         std::nullopt, Preview::not_run},
    };
  }();
  return damages;
}

}  // namespace damage

namespace {

// Seven old backups, one a day, each with its sidecar: a backup taken now
// would be added beside them, and the retention pass would delete some.
void add_old_backups(const Sandbox& ws) {
  fs::create_directories(ws.backups());
  for (int day = 1; day <= 7; ++day) {
    const std::string name = "master.db.backup.2024010" + std::to_string(day) + "_120000";
    ws.root().write_file(ws.backups() / name, "old backup " + std::to_string(day));
    ws.root().write_file(ws.backups() / (name + ".json"), R"({"operation": "pre-write"})");
    const std::timespec time{1704110400 + day * 86400, 0};
    const std::timespec times[2] = {time, time};
    ASSERT_EQ(::utimensat(AT_FDCWD, (ws.backups() / name).c_str(), times, 0), 0);
  }
}

// Every file in `dir` with its bytes and modification time.
std::map<std::string, std::pair<std::optional<std::string>, fs::file_time_type>> folder_state(const fs::path& dir) {
  std::map<std::string, std::pair<std::optional<std::string>, fs::file_time_type>> state;
  for (const std::string& name : names_in(dir)) {
    state[name] = {file_bytes(dir / name), fs::last_write_time(dir / name)};
  }
  return state;
}

// A run of the binary: what it is, its arguments and its standard input.
struct Command {
  const char* label;
  std::vector<std::string> arguments;
  std::string input;
};

// Every command that opens the library by itself: both kinds of sync,
// auto_setup, a backup and the preview.
std::vector<Command> library_commands() {
  return {
      {"sync", {"sync"}, R"({"tracks": [{"file_path": "/nowhere.mp3", "tags": ["Techno"]}]})"},
      {"sync, dry run",
       {"sync"},
       R"({"tracks": [{"file_path": "/nowhere.mp3", "tags": ["Techno"]}], "dry_run": true})"},
      {"auto_setup", {"auto_setup"}, k_auto_setup_input},
      {"backup create", {"backup"}, R"({"action": "create"})"},
      {"verify", {"verify"}, R"({"tracks": []})"},
  };
}

}  // namespace

// Every writing command, and a dry run, refuses a damaged library with
// DATABASE_CORRUPTED before it takes a backup, wherever the damage is: in a
// page of any table, index or the free list, or in a WAL frame that SQLite
// would read. The preview fails in its own form where it reads the damage.
// None of them changes a byte of the library's files, adds a backup or
// removes one.
TEST(Faults, DamagedLibrariesAreRefusedAndLeftAsTheyAre) {
  using damage::Preview;
  const std::vector<Command> commands = library_commands();
  for (const damage::Damage& d : damage::all()) {
    for (const Command& c : commands) {
      if (c.arguments[0] == "verify" && d.preview == Preview::not_run) continue;
      const std::string label = std::string(c.label) + " on " + d.label;
      SCOPED_TRACE(label);
      const Sandbox ws = workspace();
      test_support::copy_library(library(), ws.library_folder());
      d.apply(ws.db());
      add_old_backups(ws);
      const auto bytes = library_bytes(ws.db());
      const auto backups = folder_state(ws.backups());
      Invocation call = ws.invocation(c.arguments, c.input);
      if (d.key) call.environment.set("REKORDBOX_DB_KEY", *d.key);
      const ProcessResult r = test_support::run_process(call);

      EXPECT_EQ(r.signal, 0) << r.err;
      json error = last_json_line(r.err);
      if (!error.is_object()) error = json::object();
      if (c.arguments[0] == "verify" && d.preview == Preview::succeeds) {
        EXPECT_EQ(r.exit_status, 0) << r.err;
      } else if (c.arguments[0] == "verify") {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_EQ(error.value("success", true), false) << r.err;
        EXPECT_TRUE(error.value("error", "").starts_with("Failed to load Rekordbox data: ")) << r.err;
      } else {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.exit_status, 10) << r.err;
        EXPECT_EQ(error.value("error", ""), "DATABASE_CORRUPTED") << r.err;
        EXPECT_TRUE(error.value("message", "").starts_with("Rekordbox database is corrupted: ")) << r.err;
      }
      EXPECT_EQ(whole_backups(ws.backups(), label).size(), 7U);
      EXPECT_TRUE(folder_state(ws.backups()) == backups) << "the backups changed";
      EXPECT_EQ(library_bytes(ws.db()), bytes);
    }
  }
}

// A backup damaged anywhere (in a page of any table, index or the free
// list) is never restored, through the host's command or the console: the
// restore fails before it takes its pre-restore backup, and the library
// and the backups stay as they were.
TEST(Faults, DamagedBackupsAreNeverRestored) {
  const std::string name = "master.db.backup.20240108_120000";
  const std::vector<Command> commands = {
      {"backup restore", {"backup"},
       json{{"action", "restore"}, {"backup_file", "lib/backups/" + name}, {"confirm", true}}.dump()},
      {"rollback", {"rollback", "lib/backups/" + name}, "yes\n"},
  };
  for (const damage::Damage& d : damage::all()) {
    if (!d.in_a_backup) continue;
    for (const Command& c : commands) {
      const std::string label = std::string(c.label) + " of a backup with " + d.label;
      SCOPED_TRACE(label);
      const Sandbox ws = workspace();
      test_support::copy_library(library(), ws.library_folder());
      add_old_backups(ws);
      const fs::path backup = ws.backups() / name;
      fs::copy_file(checkpointed_library(), backup);
      d.apply(backup);
      ws.root().write_file(ws.backups() / (name + ".json"), R"({"operation": "pre-write"})");
      const auto bytes = library_bytes(ws.db());
      const auto backups = folder_state(ws.backups());
      const ProcessResult r = test_support::run_process(ws.invocation(c.arguments, c.input));

      EXPECT_EQ(r.signal, 0) << r.err;
      EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
      if (c.arguments[0] == "backup") {
        json error = last_json_line(r.err);
        if (!error.is_object()) error = json::object();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(error.value("error", ""), "RESTORE_FAILED") << r.err;
        EXPECT_TRUE(error.value("message", "").starts_with("Failed to restore backup: Backup is corrupted: "))
            << r.err;
      } else {
        EXPECT_NE(r.out.find("❌ Restore failed: Backup is corrupted: "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("restored successfully"), std::string::npos) << r.out;
      }
      EXPECT_TRUE(folder_state(ws.backups()) == backups) << "the backups changed";
      EXPECT_EQ(library_bytes(ws.db()), bytes);
      only_library_files(ws.library_folder(), label);
    }
  }
}

// Folders that the user running the tool cannot write. Root writes anywhere,
// so the tool runs as "nobody" here. A backups folder it cannot write stops
// the write at the backup; a library folder it cannot write, with no backups
// folder in it yet, stops it where the folder would be created; with the
// backups folder there but no -shm beside the library, SQLite cannot open
// the library at all, which is an open failure, not damage. Either way
// nothing of the library changes and nothing is left behind.
TEST(Faults, FoldersThatCannotBeWrittenStopTheWriteBeforeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  constexpr uid_t k_nobody = 65534;
  enum class Folders { backups_not_writable, library_folder_not_writable, nor_the_shm_creatable };
  struct Case {
    const char* label;
    Folders folders;
    int status;
    std::string error;  // code word, or the start of the generic error's text
  };
  const std::vector<Case> cases = {
      {"the backups folder", Folders::backups_not_writable, 11, "BACKUP_FAILED"},
      {"the library's folder", Folders::library_folder_not_writable, 1,
       "filesystem error: cannot create the backup directory"},
      {"the library's folder, no -shm", Folders::nor_the_shm_creatable, 5, "DATABASE_ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox ws = workspace();
    test_support::copy_library(library(), ws.library_folder());
    fs::permissions(ws.root().path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    for (const auto& entry : fs::directory_iterator(ws.bin())) {
      fs::permissions(entry.path(), fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec,
                      fs::perm_options::add);
    }
    for (const auto& entry : fs::directory_iterator(ws.library_folder())) {
      ASSERT_EQ(::chown(entry.path().c_str(), k_nobody, k_nobody), 0) << entry.path();
    }
    if (c.folders == Folders::backups_not_writable) {
      ASSERT_EQ(::chown(ws.library_folder().c_str(), k_nobody, k_nobody), 0);
      fs::create_directory(ws.backups());  // root's, not writable by nobody
    } else if (c.folders == Folders::nor_the_shm_creatable) {
      fs::remove(test_support::shm_of(ws.db()));
      fs::create_directory(ws.backups());
      ASSERT_EQ(::chown(ws.backups().c_str(), k_nobody, k_nobody), 0);
    }
    const auto before = library_bytes(ws.db());

    Invocation call = ws.invocation({"--reuid=65534", "--regid=65534", "--clear-groups", test_support::tool_binary().string(),
                               "sync"},
                              sync_input());
    call.program = "/usr/bin/setpriv";
    const ProcessResult result = test_support::run_process(call);

    EXPECT_EQ(result.exit_status, c.status) << result.err;
    const json error = last_json_line(result.err);
    if (c.status == 1) {
      EXPECT_EQ(error.value("success", true), false) << result.err;
      EXPECT_TRUE(error.value("error", "").starts_with(c.error)) << result.err;
    } else {
      EXPECT_EQ(error.value("error", ""), c.error) << result.err;
    }
    EXPECT_EQ(library_bytes(ws.db()), before);
    EXPECT_TRUE(names_in(ws.backups()).empty()) << c.label;
  }
}

// ---------------------------------------------------------------------------
// Rollback journals that are damaged or not the library's

namespace journals {

std::uint32_t get_be32(const std::string& bytes, std::size_t at) {
  return (std::uint32_t{static_cast<std::uint8_t>(bytes[at])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(bytes[at + 1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(bytes[at + 2])} << 8) |
         std::uint32_t{static_cast<std::uint8_t>(bytes[at + 3])};
}

fs::path journal_of(const fs::path& db) { return db.string() + "-journal"; }

// Which of the library's files differ from `before`, in words; "" when none.
std::string changes_to(const std::map<std::string, std::optional<std::string>>& before, const fs::path& db) {
  std::string changes;
  for (const auto& [suffix, bytes] : library_bytes(db)) {
    const auto& old = before.at(suffix);
    if (bytes == old) continue;
    changes += "master.db" + suffix + (!bytes ? " removed; " : !old ? " created; " : " changed; ");
  }
  return changes;
}

// Where record `index` (from 0) of the journal's first segment starts, and
// how long a record is.
std::pair<std::uintmax_t, std::uintmax_t> record_at(const fs::path& journal, std::uint32_t index) {
  const std::string bytes = file_bytes(journal).value();
  const std::uint32_t sector = get_be32(bytes, 20);
  const std::uint32_t page = get_be32(bytes, 24);
  return {sector + std::uintmax_t{index} * (page + 8), page + 8};
}

// The middle one of the records the header counts.
std::uint32_t middle_record(const fs::path& journal) { return get_be32(file_bytes(journal).value(), 8) / 2; }

// library() in rollback-journal mode, as rekordbox 6 may keep it.
const fs::path& library_in_journal_mode(const fs::path& source) {
  static std::map<fs::path, fs::path> made;
  static const ScopedTempDir dir;
  auto it = made.find(source);
  if (it == made.end()) {
    const fs::path db = test_support::copy_library(source, dir.make_dir("library-" + std::to_string(made.size())));
    dblib::Connection connection(db.string(), dblib::OpenMode::read_write);
    connection.exec("PRAGMA journal_mode=DELETE");
    connection.close();
    it = made.emplace(source, db).first;
  }
  return it->second;
}

// The folder of a copy of `db` after a real sync of `input` was killed while
// it wrote its commit into the file: master.db half old and half new, the
// hot journal beside it.
fs::path killed_sync(const fs::path& db, const std::string& input) {
  static const ScopedTempDir dir;
  static int made = 0;
  const Sandbox ws = workspace();
  test_support::copy_library(db, ws.library_folder());
  Invocation count = ws.invocation({"sync"}, input);
  count.environment.set("REKORDBOX_CLI_COUNT_CHANGES", "1");
  const ProcessResult counted = test_support::run_process(count);
  const std::string marker = "[crash hook] changes: ";
  const std::size_t at = counted.err.rfind(marker);
  EXPECT_EQ(counted.exit_status, 0) << counted.err;
  if (at == std::string::npos) return {};
  const long changes = std::stol(counted.err.substr(at + marker.size()));
  const auto original = file_bytes(db);
  for (long n = std::max(1L, changes - 20); n <= changes; ++n) {
    const fs::path folder = dir.make_dir("killed-" + std::to_string(made++));
    test_support::copy_library(db, folder);
    Invocation call = ws.invocation({"sync"}, input);
    call.environment.set("REKORDBOX_DB_PATH", (folder / "master.db").string())
        .set("REKORDBOX_CLI_CRASH_AT", std::to_string(n));
    const ProcessResult r = test_support::run_process(call);
    fs::remove_all(folder / "backups");
    if (r.signal == SIGKILL && fs::exists(journal_of(folder / "master.db")) &&
        file_bytes(folder / "master.db") != original) {
      return folder;
    }
  }
  ADD_FAILURE() << "no kill left a hot journal with the file half written";
  return {};
}

// The folder of a copy of `db` (in rollback-journal mode) after SQLCipher 4
// itself, as rekordbox runs it, was killed in the middle of a transaction
// whose changed pages it had already spilled into the file: master.db half
// old and half new, SQLCipher 4's hot journal beside it.
fs::path killed_sqlcipher4_writer(const fs::path& db) {
  static const ScopedTempDir dir;
  static int made = 0;
  const fs::path copy = test_support::copy_library(db, dir.make_dir("sqlcipher4-" + std::to_string(made++)));
  const auto original = file_bytes(copy);
  {
    test_support::Sqlcipher4Session writer(copy);
    writer.run(
        "PRAGMA cache_size=2; BEGIN;"
        "UPDATE djmdMyTag SET Name = Name || ' (edited)';"
        "INSERT INTO djmdSongMyTag (ID, MyTagID, ContentID, rb_local_usn, created_at, updated_at) "
        "SELECT 'copy-' || rowid, MyTagID, ContentID, 100000 + rowid, created_at, updated_at FROM djmdSongMyTag;"
        "DELETE FROM djmdSongMyTag WHERE rowid % 3 = 0;"
        "UPDATE agentRegistry SET int_1 = int_1 + 1000;");
    writer.kill();
  }
  const auto journal = file_bytes(journal_of(copy));
  EXPECT_TRUE(journal && !journal->empty() && (*journal)[0] != 0) << "SQLCipher 4 left no hot journal";
  EXPECT_NE(file_bytes(copy), original) << "SQLCipher 4 wrote nothing into the file";
  return copy.parent_path();
}

}  // namespace journals

// A library beside a rollback journal that is damaged (flipped bytes in a
// record or in the header, cut short inside a record) or that another
// library or another state of this one left. SQLite would roll such a
// journal back as far as it reads well, or write another file's pages into
// the library, and delete it: the library would be half old, half new for
// good. Each command refuses it in its own form and leaves every byte as it
// was; a restore keeps the files aside and goes ahead. An intact hot journal
// is rolled back to exactly the state before the killed commit. The
// journals come from the tool's own writer and from SQLCipher 4 itself.
TEST(Faults, DamagedOrForeignJournalsAreRefusedAndLeftAsTheyAre) {
  using journals::journal_of;
  const fs::path& clean = journals::library_in_journal_mode(library());
  const fs::path hot = journals::killed_sync(clean, sync_input());
  const fs::path& other_clean = journals::library_in_journal_mode(other_library());
  const fs::path other_hot = journals::killed_sync(other_clean, test_support::every_pair_sync_input(other_clean));
  ASSERT_FALSE(hot.empty() || other_hot.empty());
  // The same left by SQLCipher 4 itself, as a killed rekordbox leaves them.
  const fs::path sqlcipher4_hot = journals::killed_sqlcipher4_writer(clean);
  const fs::path other_sqlcipher4_hot = journals::killed_sqlcipher4_writer(other_clean);
  const json before = test_support::writable_tables_dump(clean);

  // The library two commits past the state that the hot journal was taken
  // from: its journal is of an older state of the same library, with the
  // same keys.
  const ScopedTempDir moved_on_dir;
  const fs::path moved_on = test_support::copy_library(clean, moved_on_dir.path());
  {
    dblib::Connection connection(moved_on.string(), dblib::OpenMode::read_write);
    connection.exec("UPDATE djmdMyTag SET Name = Name || ' (1)' WHERE rowid = 5");
    connection.exec("UPDATE djmdMyTag SET Name = Name || ' (2)' WHERE rowid = 6");
    connection.close();
  }

  const auto flip = [](std::function<std::uintmax_t(const fs::path&)> where) {
    return [where](const fs::path& db) { damage::flip_byte(journal_of(db), where(journal_of(db))); };
  };
  const auto put_journal_of = [](const fs::path& folder) {
    return [folder](const fs::path& db) {
      fs::copy_file(journal_of(folder / "master.db"), journal_of(db), fs::copy_options::overwrite_existing);
    };
  };
  struct Case {
    const char* label;
    fs::path library;  // copied with its journal, if it has one
    std::function<void(const fs::path&)> apply;
    bool intact = false;
  };
  const std::vector<Case> cases = {
      {"an intact hot journal", hot / "master.db", [](const fs::path&) {}, true},
      {"a flipped byte in a record's image",
       hot / "master.db", flip([](const fs::path& j) {
         const auto [at, size] = journals::record_at(j, journals::middle_record(j));
         return at + size - 4 - 200;  // a byte the record's checksum sums
       })},
      {"a flipped byte in a record's image outside its checksum",
       hot / "master.db", flip([](const fs::path& j) {
         return journals::record_at(j, journals::middle_record(j)).first + 4 + 100;  // no byte it sums
       })},
      {"a flipped byte in the header's magic", hot / "master.db", flip([](const fs::path&) { return 3; })},
      {"a flipped byte in the header's nonce", hot / "master.db", flip([](const fs::path&) { return 15; })},
      {"a flipped byte in the header's page count", hot / "master.db", flip([](const fs::path&) { return 19; })},
      {"cut short inside a record", hot / "master.db",
       [](const fs::path& db) {
         const auto [at, size] = journals::record_at(journal_of(db), journals::middle_record(journal_of(db)));
         fs::resize_file(journal_of(db), at + size / 2);
       }},
      {"another library's hot journal beside it", clean, put_journal_of(other_hot)},
      {"the hot journal of an older state beside it", moved_on, put_journal_of(hot)},
      {"an intact hot journal that SQLCipher 4 left", sqlcipher4_hot / "master.db", [](const fs::path&) {}, true},
      {"a flipped byte in a record of SQLCipher 4's hot journal",
       sqlcipher4_hot / "master.db", flip([](const fs::path& j) {
         const auto [at, size] = journals::record_at(j, journals::middle_record(j));
         return at + size - 4 - 200;
       })},
      {"SQLCipher 4's hot journal cut short inside a record", sqlcipher4_hot / "master.db",
       [](const fs::path& db) {
         const auto [at, size] = journals::record_at(journal_of(db), journals::middle_record(journal_of(db)));
         fs::resize_file(journal_of(db), at + size / 2);
       }},
      {"another library's hot journal, left by SQLCipher 4, beside it", clean, put_journal_of(other_sqlcipher4_hot)},
  };
  const std::string restored = "master.db.backup.20240101_120000";
  std::vector<Command> commands = library_commands();
  commands.push_back({"rollback", {"rollback", "lib/backups/" + restored}, "yes\n"});
  const json other = test_support::backup_dump(other_library());
  for (const Case& c : cases) {
    for (const Command& command : commands) {
      const std::string label = std::string(command.label) + " on " + c.label;
      SCOPED_TRACE(label);
      const Sandbox ws = workspace();
      test_support::copy_library(c.library, ws.library_folder());
      if (fs::exists(journal_of(c.library))) fs::copy_file(journal_of(c.library), journal_of(ws.db()));
      c.apply(ws.db());
      const bool restore = command.arguments[0] == "rollback";
      if (restore) {
        fs::create_directories(ws.backups());
        fs::copy_file(other_library(), ws.backups() / restored);
        ws.root().write_file(ws.backups() / (restored + ".json"), R"({"operation": "pre-write"})");
      }
      const auto bytes = library_bytes(ws.db());
      ASSERT_TRUE(bytes.at("-journal").has_value());
      const ProcessResult r = test_support::run_process(ws.invocation(command.arguments, command.input));

      EXPECT_EQ(r.signal, 0) << r.err;
      json error = last_json_line(r.err);
      if (!error.is_object()) error = json::object();
      if (command.arguments[0] == "verify") {
        // A preview opens the library read-only and cannot roll a journal
        // back, intact or not.
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_TRUE(error.value("error", "").starts_with("Failed to load Rekordbox data: ")) << r.err;
        EXPECT_EQ(journals::changes_to(bytes, ws.db()), "");
        continue;
      }
      std::set<std::string> kept;
      std::set<std::string> backups;
      for (const std::string& name : names_in(ws.backups())) {
        (name.starts_with("damaged-") ? kept : backups).insert(name);
      }
      if (restore) {
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_EQ(test_support::writable_tables_dump(ws.db()), other);
        EXPECT_FALSE(fs::exists(journal_of(ws.db())));
        if (c.intact) {
          EXPECT_EQ(kept, std::set<std::string>{});
        } else {
          // The damaged library's files, kept aside byte for byte.
          EXPECT_EQ(kept.size(), 2U) << r.out;
          const auto main = std::find_if(kept.begin(), kept.end(), [](const std::string& name) {
            return name.ends_with("master.db");
          });
          if (main != kept.end()) {
            EXPECT_TRUE(file_bytes(ws.backups() / *main) == bytes.at(""));
            EXPECT_TRUE(file_bytes(journal_of(ws.backups() / *main)) == bytes.at("-journal"));
          }
        }
        backups.erase(restored);
        backups.erase(restored + ".json");
      } else if (c.intact) {
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_FALSE(fs::exists(journal_of(ws.db())));
        const json dump = test_support::writable_tables_dump(ws.db());
        if (command.arguments[0] == "auto_setup") {
          EXPECT_NE(dump, before);
        } else {
          EXPECT_EQ(dump, before);
        }
        EXPECT_EQ(test_support::oracle_check(ws.db()).value("integrity", ""), "ok");
      } else {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.exit_status, 10) << r.err;
        EXPECT_EQ(error.value("error", ""), "DATABASE_CORRUPTED") << r.err;
        EXPECT_TRUE(error.value("message", "").starts_with("Rekordbox database is corrupted: ")) << r.err;
        EXPECT_EQ(journals::changes_to(bytes, ws.db()), "");
      }
      // Every backup taken holds the state before the killed commit: the
      // rolled-back library, never a half-written one.
      for (const std::string& name : backups) {
        if (name.ends_with(".json")) continue;
        EXPECT_TRUE(c.intact) << "a backup of a library that was refused: " << name;
        EXPECT_EQ(test_support::backup_dump(ws.backups() / name), before) << name;
      }
    }
  }
}

// A sync's backup that fails while the lookups run beside it (no room for
// its copy, the fold of the library's WAL into it, or its sidecar) ends the
// run as on the plain path, which takes the backup before it opens the
// library: the same status and standard error, nothing left beside the
// library or in the backups folder, and the library's files byte for byte
// as they were, its WAL with its frames (the connection opened for the
// write must not fold them in as it closes).
TEST(Faults, ASyncWhoseBackupFailsBesideItsLookupsEndsAsBefore) {
  if (const std::string reason = SmallDisk::unavailable(); !reason.empty()) GTEST_SKIP() << reason;
  const Sandbox ws = workspace();
  const fs::path staged = ws.root().make_dir("staged");
  test_support::copy_library(library(), staged);
  ASSERT_TRUE(fs::file_size(test_support::wal_of(staged / "master.db")) > 0);
  std::uintmax_t used = 0;
  for (const auto& entry : fs::directory_iterator(staged)) used += fs::file_size(entry.path());
  const auto before = library_bytes(staged / "master.db");
  std::set<std::string> failures;  // the messages of the backups that failed
  for (const std::uintmax_t extra : std::vector<std::uintmax_t>{40, 280, 296, 304, 312, 320, 336, 360, 440}) {
    std::map<bool, ProcessResult> runs;  // plain path → its result
    for (const bool plain : {true, false}) {
      const std::string label =
          std::string(plain ? "plain" : "beside") + " with " + std::to_string(extra) + " KiB to spare";
      const fs::path after = ws.root().make_dir(std::string(plain ? "plain-" : "beside-") + std::to_string(extra));
      Invocation call = ws.invocation({"sync"}, sync_input());
      if (plain) {
        call.environment.set("REKORDBOX_CLI_SHORTCUTS", "off");
      } else {
        call.environment.unset("REKORDBOX_CLI_SHORTCUTS");
      }
      const ProcessResult r = SmallDisk::run(call, staged, ws.library_folder(), after, used + extra * 1024);
      ASSERT_NE(r.exit_status, 125) << label << ": the small disk could not be set up\n" << r.err;
      runs[plain] = r;
      if (r.exit_status != 11) continue;
      only_library_files(after, label + "\n" + r.err);
      EXPECT_EQ(whole_backups(after / "backups", label), std::set<std::string>()) << label;
      EXPECT_EQ(library_bytes(after / "master.db"), before) << label;
      if (plain) failures.insert(last_json_line(r.err).value("message", ""));
    }
    EXPECT_EQ(runs[false].exit_status, runs[true].exit_status) << extra << " KiB\n" << runs[false].err;
    if (runs[true].exit_status == 11) {
      EXPECT_EQ(runs[false].err, runs[true].err) << extra << " KiB";
    }
  }
  // The sweep reaches both kinds of the backup's failures: the room refused
  // before the copy, and the volume full once it began.
  const auto refused_before = [](const std::string& message) {
    return message.find(" free on the volume") != std::string::npos;
  };
  EXPECT_TRUE(std::any_of(failures.begin(), failures.end(), refused_before)) << testing::PrintToString(failures);
  EXPECT_FALSE(std::all_of(failures.begin(), failures.end(), refused_before)) << testing::PrintToString(failures);
}
