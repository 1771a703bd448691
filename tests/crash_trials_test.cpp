// The real binary killed (SIGKILL) at every instant of a writing run: a sync
// (one commit), an auto_setup of three slots (a category step and a tag step
// per slot) and a restore (through the backup command and through the
// rollback console). REKORDBOX_CLI_CRASH_AT stops the process just before its
// n-th change to a library or backup file; REKORDBOX_CLI_COUNT_CHANGES tells
// how many changes a whole run makes, so the kill points cover the run.
//
// After each kill the library must open in an independent implementation and
// in ours with a clean integrity check, in its own journal mode, holding
// exactly the state before or after one of the run's commits; every backup
// must have its sidecar and pass the manager's check; once something was
// written, the backup of the state before it must be there. A normal run
// after the crash must succeed, reach the state of an uninterrupted run and
// leave no temporary file behind.
//
// Both encryption profiles: version 4 (rekordbox's, WAL mode, checked with
// SQLCipher 4.5.5 itself, which recovers the WAL as rekordbox does on its
// next start) and version 3 (rollback journal, checked with Debian's
// SQLCipher 3.4.1, which rolls back the journal our writer leaves), the
// binary switched by REKORDBOX_CLI_CIPHER_PROFILE=3. The independent reader
// always gets the files first, exactly as the kill left them.

#include "rekordbox_backup.h"

#include "dblib/sql/statement.h"
#include "json_text.h"
#include "support/build_kind.h"
#include "support/crash_scenario.h"
#include "support/crash_trial_checks.h"
#include "support/in_process.h"
#include "support/library_fixtures.h"
#include "support/oracles.h"
#include "support/run_process.h"
#include "support/sqlcipher4.h"
#include "support/stand_in_pgrep.h"
#include "support/stoppable_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::ProcessResult;
using test_support::ScopedTempDir;
using test_support::k_sanitized;

using namespace test_support::crash;

class CrashTrials : public ::testing::TestWithParam<std::tuple<Command, Profile, int>> {};

// One chunk of a scenario's kill points; the checks after the kills share
// the trials, which are the costly part.
TEST_P(CrashTrials, LeaveTheLibraryAtACommitAndAVerifiedBackup) {
  const auto [command, profile, chunk] = GetParam();
  const Scenario scenario(command, profile);
  ASSERT_FALSE(HasFatalFailure());
  // sync: one commit; auto_setup: slot 1 keeps "Genre" (its tag step only),
  // slots 2 and 3 are renamed and filled; a restore: one replacement.
  const std::size_t commits = command == Command::auto_setup ? 5 : 1;
  ASSERT_EQ(scenario.states().size(), commits + 1);

  RecordProperty("changes", static_cast<int>(scenario.changes()));
  // A restore runs through two front-ends, which share its trials.
  const std::vector<long> all_points = kill_points(scenario.changes(), is_restore(command) ? k_points / 2 : k_points);
  if (!is_restore(command)) {
    // A restore is mostly whole-file copies and renames and may have fewer
    // instants than that (each of them is then a kill point).
    EXPECT_GE(scenario.changes(), k_points) << "the run has too few instants for the trials wanted";
  }

  const ScopedTempDir root;
  const std::vector<Trial> trials = run_trials(scenario, chunk_points(all_points, chunk), root.path());
  const auto indexes = expect_libraries_at_a_commit(scenario, trials);
  expect_whole_backups(scenario, trials, indexes);
  if (profile == Profile::v4) expect_backups_sound_in_sqlcipher4(scenario, trials);
  expect_normal_run_finishes(scenario, trials);
}

std::string trial_name(const testing::TestParamInfo<CrashTrials::ParamType>& info) {
  const auto [command, profile, chunk] = info.param;
  return std::string(command_name(command)) + "_" + profile_name(profile) + "_" + std::to_string(chunk);
}

INSTANTIATE_TEST_SUITE_P(Commands, CrashTrials,
                         testing::Combine(testing::Values(Command::sync, Command::auto_setup,
                                                          Command::restore_by_backup_command,
                                                          Command::restore_by_console),
                                          testing::Values(Profile::v4, Profile::v3),
                                          testing::Range(0, k_chunks)),
                         trial_name);

// ---- The revert of a failed restore ------------------------------------------

// A restore whose check of the restored file fails puts the library back as
// it was. The tool stops once the backup is in place (REKORDBOX_CLI_STOP_AT
// "restored"); the test flips a byte of the restored file's first page, so
// that the check fails, and lets it go on. Killed at every change of the
// revert, the tool must never leave the backup's file beside the library's
// WAL (both have the same keys: SQLite would replay the one on top of the
// other) nor lose a commit that WAL held: the library holds the backup's
// state or its own, WAL commits included, and while it holds the backup's
// the safety copy holds its own.
TEST(RevertOfAFailedRestore, KilledAtEveryChangeLeavesTheBackupOrTheLibraryAsItWas) {
  const Scenario scenario(Command::restore_by_backup_command, Profile::v4);
  ASSERT_FALSE(HasFatalFailure());
  const ScopedTempDir root;
  constexpr std::uintmax_t k_flipped = 1000;  // inside page 1's encrypted part

  struct RevertTrial {
    long n = 0;
    fs::path dir;
    bool stopped = false;
    std::string restored;  // the restored file before the flip
    ProcessResult result;
  };
  // Runs the restore killed at change n (0: never), flipping the byte when
  // it stops.
  const auto run_trial = [&](long n, const std::string& name, bool count_changes = false) {
    RevertTrial trial;
    trial.n = n;
    trial.dir = root / (name + "-" + std::to_string(n));
    scenario.copy_template(trial.dir);
    test_support::Invocation call = scenario.invocation(trial.dir, n, count_changes);
    call.environment.set("REKORDBOX_CLI_STOP_AT", "restored");
    test_support::StoppableProcess tool(call, trial.dir);
    trial.stopped = tool.wait_until_stopped();
    if (trial.stopped) {
      const fs::path live = trial.dir / "lib" / "master.db";
      trial.restored = test_support::file_bytes(live).value_or("");
      std::string flipped = trial.restored;
      flipped.at(k_flipped) = static_cast<char>(flipped.at(k_flipped) ^ 0x5a);
      std::ofstream(live, std::ios::binary | std::ios::trunc) << flipped;
    }
    trial.result = tool.finish();
    return trial;
  };

  // A whole run: the check fails and the restore is reverted.
  const RevertTrial whole = run_trial(0, "whole", /*count_changes=*/true);
  ASSERT_TRUE(whole.stopped);
  EXPECT_EQ(whole.result.exit_status, 1) << testing::PrintToString(whole.result);
  EXPECT_NE(whole.result.err.find(R"({"error": "RESTORE_FAILED", "message": "Failed to restore backup: Restore )"
                                  R"(verification failed, reverted: )"),
            std::string::npos)
      << whole.result.err;
  static const std::regex k_count(R"(\[crash hook\] changes: (\d+))");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(whole.result.err, match, k_count)) << whole.result.err;
  const long changes = std::stol(match[1]);

  // The changes made before the stop: the last n at which the tool dies
  // before it gets there.
  long low = 0;
  long high = changes;
  while (low + 1 < high) {
    const long middle = (low + high) / 2;
    (run_trial(middle, "probe").stopped ? high : low) = middle;
  }
  const long before_stop = low;
  ASSERT_GT(changes - before_stop, 10) << "a revert makes more changes than that";

  // Every change of the revert; the sanitizer build, whose processes are
  // several times slower, takes every fourth and each of the last ones (the
  // renames and removals that put the library back).
  std::vector<RevertTrial> trials;
  for (long n = before_stop + 1; n <= changes + 1; ++n) {
    if (k_sanitized && n <= changes - 8 && (n - before_stop) % 4 != 1) continue;
    trials.push_back(run_trial(n, "trial"));
  }

  // Each library as the kill left it, with the test's own flip undone when
  // the revert had not yet replaced the restored file; and each safety copy.
  std::vector<fs::path> libraries;
  std::vector<fs::path> safety_copies;
  for (const RevertTrial& trial : trials) {
    EXPECT_TRUE(trial.stopped) << "change " << trial.n;
    const fs::path lib = trial.dir / "lib";
    const fs::path copy = copy_database_files(lib / "master.db", trial.dir / "library");
    std::string bytes = test_support::file_bytes(copy).value_or("");
    if (!trial.restored.empty() && bytes.size() == trial.restored.size() && bytes != trial.restored) {
      bytes.at(k_flipped) = static_cast<char>(bytes.at(k_flipped) ^ 0x5a);
      if (bytes == trial.restored) std::ofstream(copy, std::ios::binary | std::ios::trunc) << bytes;
    }
    libraries.push_back(copy);
    const fs::path safety = lib / "master.db.pre-restore";
    safety_copies.push_back(fs::exists(safety) ? copy_database_files(safety, trial.dir / "safety") : fs::path());
  }
  const std::vector<Reading> readings = read_independently(Profile::v4, libraries);
  ASSERT_EQ(readings.size(), trials.size());
  std::size_t backup_states = 0;
  for (std::size_t i = 0; i < trials.size(); ++i) {
    const RevertTrial& trial = trials[i];
    SCOPED_TRACE("killed at change " + std::to_string(trial.n) + " of " + std::to_string(changes));
    ASSERT_EQ(readings[i].error, "");
    EXPECT_EQ(readings[i].integrity, "ok");
    EXPECT_EQ(readings[i].journal_mode, "wal");
    const bool as_it_was = readings[i].state == scenario.before();
    const bool the_backup = readings[i].state == scenario.after();
    EXPECT_TRUE(as_it_was || the_backup) << "neither state: " << describe(readings[i].state);
    if (trial.result.signal != SIGKILL) {
      EXPECT_EQ(trial.result.exit_status, 1) << testing::PrintToString(trial.result);
      EXPECT_TRUE(as_it_was);
      EXPECT_EQ(safety_copies[i], fs::path()) << "the safety copy outlived the revert";
    }
    if (the_backup) {
      ++backup_states;
      ASSERT_NE(safety_copies[i], fs::path()) << "the library as it was is gone";
      const auto safety = read_independently(Profile::v4, {safety_copies[i]});
      EXPECT_EQ(safety.at(0).error, "");
      EXPECT_TRUE(safety.at(0).state == scenario.before()) << describe(safety.at(0).state);
    }
  }
  // The kills span the revert: before the old file is back and after.
  EXPECT_GT(backup_states, 0U);
  EXPECT_LT(backup_states, trials.size());
}

// ---- A restore over a library with a journal beside it ----------------------

// A journal the tool will not roll back (its header is not a journal's: the
// library is taken for damaged, kept aside and restored over) goes into the
// restore's safety copy, so the revert puts two files back: the library's
// own file, then its journal after it. The tool stops once the backup is in
// place and the test flips a byte of it, so that the restore is reverted;
// killed at every change of the whole run (the removal of the journal
// before the backup takes the library's place, and the revert), the live
// files are always a pair that belongs together: the library's file with
// its journal or without it, or the backup's file alone, never the backup's
// file beside the library's journal. While the backup's file is in place
// the safety copy holds the library and its journal whole, and every state
// opens clean in SQLCipher 4.
TEST(RestoreOverALibraryWithAJournal, KilledAtEveryChangeLeavesOnlyPairsThatBelongTogether) {
  const ScopedTempDir root;
  const ScopedTempDir tools;
  const fs::path bin = tools.make_dir("bin");
  test_support::write_stand_in_pgrep(bin, test_support::PgrepAnswer::not_running);
  const fs::path template_dir = root / "template";
  const fs::path library = template_dir / "lib" / "master.db";
  fs::create_directories(template_dir / "home");
  fs::create_directories(library.parent_path() / "backups");
  test_support::make_library(library, {"--tracks", "60", "--associations-per-track", "2", "--seed", "31"});
  const fs::path backup = library.parent_path() / "backups" / "master.db.backup.20240101_120000";
  test_support::make_library(backup, {"--tracks", "40", "--associations-per-track", "1", "--seed", "32"});
  const std::string journal = "not a rollback journal, but the one this library had\n";
  std::ofstream(library.string() + "-journal", std::ios::binary) << journal;
  const std::string original = test_support::file_bytes(library).value();
  const std::string restored = test_support::file_bytes(backup).value();
  constexpr std::size_t k_flipped = 1000;  // inside page 1's encrypted part
  std::string flipped = restored;
  flipped.at(k_flipped) = static_cast<char>(flipped.at(k_flipped) ^ 0x5a);

  struct JournalTrial {
    long n = 0;
    fs::path dir;
    bool stopped = false;
    ProcessResult result;
  };
  const auto run_trial = [&](long n, const std::string& name, bool count_changes = false) {
    JournalTrial trial;
    trial.n = n;
    trial.dir = root / (name + "-" + std::to_string(n));
    copy_tree(template_dir, trial.dir);
    test_support::Invocation call;
    call.arguments = {"backup"};
    call.input = R"({"action": "restore", "backup_file": "lib/backups/master.db.backup.20240101_120000", )"
                 R"("confirm": true})";
    call.environment.set("HOME", (trial.dir / "home").string())
        .set("REKORDBOX_DB_PATH", (trial.dir / "lib" / "master.db").string())
        .set("REKORDBOX_CLI_STOP_AT", "restored")
        .prepend_path(bin);
    if (n > 0) call.environment.set("REKORDBOX_CLI_CRASH_AT", std::to_string(n));
    if (count_changes) call.environment.set("REKORDBOX_CLI_COUNT_CHANGES", "1");
    call.working_directory = trial.dir;
    test_support::StoppableProcess tool(call, trial.dir);
    trial.stopped = tool.wait_until_stopped();
    if (trial.stopped) std::ofstream(trial.dir / "lib" / "master.db", std::ios::binary | std::ios::trunc) << flipped;
    trial.result = tool.finish();
    return trial;
  };

  // A whole run: the check of the restored file fails, the restore is
  // reverted, and the library is back with its journal.
  const JournalTrial whole = run_trial(0, "whole", /*count_changes=*/true);
  ASSERT_TRUE(whole.stopped);
  EXPECT_EQ(whole.result.exit_status, 1) << testing::PrintToString(whole.result);
  EXPECT_NE(whole.result.err.find("Restore verification failed, reverted: "), std::string::npos) << whole.result.err;
  EXPECT_EQ(test_support::file_bytes(whole.dir / "lib" / "master.db"), original);
  EXPECT_EQ(test_support::file_bytes(whole.dir / "lib" / "master.db-journal"), journal);
  static const std::regex k_count(R"(\[crash hook\] changes: (\d+))");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(whole.result.err, match, k_count)) << whole.result.err;
  const long changes = std::stol(match[1]);

  std::vector<JournalTrial> trials;
  for (long n = 1; n <= changes + 1; ++n) {
    // The sanitizer build, whose processes are several times slower, takes
    // every fourth change and each of the last ones (the revert's renames).
    if (k_sanitized && n <= changes - 8 && n % 4 != 1) continue;
    trials.push_back(run_trial(n, "trial"));
  }

  std::size_t backup_in_place = 0;
  std::size_t library_without_journal = 0;
  std::vector<fs::path> copies;
  for (const JournalTrial& trial : trials) {
    SCOPED_TRACE("killed at change " + std::to_string(trial.n) + " of " + std::to_string(changes));
    const fs::path lib = trial.dir / "lib";
    const std::optional<std::string> main = test_support::file_bytes(lib / "master.db");
    const std::optional<std::string> live_journal = test_support::file_bytes(lib / "master.db-journal");
    const std::optional<std::string> wal = test_support::file_bytes(lib / "master.db-wal");
    ASSERT_TRUE(main.has_value());
    const bool the_library = main == original;
    const bool the_backup = main == restored || main == flipped;
    EXPECT_TRUE(the_library || the_backup) << "master.db is neither the library's file nor the backup's";
    if (the_library) {
      EXPECT_TRUE(!live_journal || live_journal == journal) << "a journal that is not the library's";
      if (!live_journal) ++library_without_journal;
    }
    if (the_backup) {
      ++backup_in_place;
      EXPECT_FALSE(live_journal.has_value()) << "the backup's file beside the library's journal";
      EXPECT_TRUE(!wal || wal->empty()) << "the backup's file beside a WAL with frames";
      EXPECT_EQ(test_support::file_bytes(lib / "master.db.pre-restore"), original) << "the safety copy is not whole";
      EXPECT_EQ(test_support::file_bytes(lib / "master.db.pre-restore-journal"), journal)
          << "the safety copy lacks its journal";
    }
    if (trial.result.signal != SIGKILL) {
      EXPECT_EQ(trial.result.exit_status, 1) << testing::PrintToString(trial.result);
      EXPECT_TRUE(the_library && live_journal == journal);
      EXPECT_FALSE(fs::exists(lib / "master.db.pre-restore"));
    }
    // What SQLCipher 4 opens, with the test's own flip undone.
    const fs::path copy = copy_database_files(lib / "master.db", trial.dir / "copy");
    if (main == flipped) std::ofstream(copy, std::ios::binary | std::ios::trunc) << restored;
    const test_support::Sqlcipher4Check check = test_support::sqlcipher4_check(copy);
    EXPECT_TRUE(check.sound()) << check.integrity;
  }
  // The kills span the run: the library before the backup's file took its
  // place and after the revert, and the backup's file in between.
  EXPECT_GT(backup_in_place, 0U);
  EXPECT_GT(library_without_journal, 0U);
  EXPECT_LT(backup_in_place, trials.size());
}

}  // namespace
