// The rollback console end to end: the real binary on real encrypted
// libraries, with a stand-in pgrep first on PATH, driven through a pipe and
// through a terminal (tmux).

#include "rekordbox_backup.h"

#include "testlib/library_builder.h"
#include "json_text.h"
#include "support/backup_sandbox.h"
#include "support/library_fixtures.h"
#include "support/oracles.h"
#include "support/run_process.h"
#include "support/sandbox.h"
#include "support/stand_in_pgrep.h"
#include "support/temp_dir.h"
#include "support/text.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using json_text::Json;
using test_support::backup_dump;
using test_support::file_bytes;
using test_support::PgrepAnswer;
using test_support::ProcessResult;
using test_support::ScopedTempDir;
using test_support::screen_lines_of;

// Compared for equality with the text on standard error, so the spaces inside the JSON and the
// closing newline count too.
const std::string k_running =
    R"({"error": "REKORDBOX_RUNNING", "message": "Rekordbox is currently running. Please close it before )"
    R"(restoring a backup."})"
    "\n";
// The prompt is kept in two pieces because the path of the backup stands between them: the tests
// join k_prompt_block, the path and k_prompt_tail. This piece therefore ends without a newline.
const std::string k_prompt_block =
    "\n"
    "⚠️  WARNING: This will replace your current Rekordbox database!\n"
    "Backup to restore: ";
// The first newline ends the line with the path, the second makes the empty line. The text stops
// after a blank with no newline, so through a pipe, where no typed answer is echoed, the next
// output follows on the same line: "Continue? (yes/no): Restore cancelled".
const std::string k_prompt_tail =
    "\n"
    "\n"
    "Current database will be backed up before restore.\n"
    "\n"
    "Continue? (yes/no): ";
const std::string k_restored_tail =
    "✓ Database restored successfully\n"
    "\n"
    "⚠️  Important: Close and reopen Rekordbox to see the changes\n";

// One library per test process, with its last commits still in the -wal
// file as rekordbox leaves them; every test works on a copy.
const fs::path& library() {
  return test_support::built_once({.tracks = 12, .associations_per_track = 2, .leave_wal_rows = 3});
}

// A second, different library: what a backup taken before a change holds.
const fs::path& other_library() {
  // The restore tests tell success by comparing dumps, so this library has to differ from
  // library() in content; AnswersThatRestore asserts that before it relies on it.
  return test_support::built_once({.tracks = 9, .seed = 7, .associations_per_track = 1});
}

// A UTC time; the child runs with TZ=UTC, so this is also its local time.
std::timespec utc(int year, int month, int day, int hour, int minute, long micros = 0) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2024-01-31 is stored as 124, 0, 31.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // timegm reads the fields as UTC whatever zone the test process runs in, where mktime would
  // apply the local one. Microseconds become nanoseconds: 250000 gives 250000000. utimensat takes
  // less than a full second there, so micros must stay below 1000000.
  return {timegm(&tm), micros * 1000};
}

// Sets the access and the modification time alike. Call it after the last write to the file, since
// writing or resizing moves the modification time to now. A failed ASSERT leaves just this helper;
// the calling test is marked failed but runs on.
void set_modified(const fs::path& path, const std::timespec& time) {
  const std::timespec times[2] = {time, time};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Starts from a sandbox filled with library(). Tests plant or take backups, run the console as a
// child process, then judge it by exit status, the two output streams and the state left on disk.
class RollbackConsole : public test_support::BackupSandboxTest {
 protected:
  RollbackConsole() : BackupSandboxTest(library()) {}

  // Puts the subcommand in front, so tests pass what follows "rollback". Nothing is started here,
  // which lets a test change the environment or set limits on the returned invocation before it
  // runs it.
  test_support::Invocation invocation(const std::vector<std::string>& arguments, std::string input = "") const {
    std::vector<std::string> all = {"rollback"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return sandbox_.invocation(all, input);
  }

  // `input` is what the child reads as its standard input. With the default empty text a
  // confirmation prompt meets the end of input at once.
  ProcessResult run(const std::vector<std::string>& arguments, std::string input = "") const {
    return test_support::run_process(invocation(arguments, std::move(input)));
  }

  // A backup of `source` in the backup directory under `name`, as the
  // manager would have left it, with `sidecar` beside it when given.
  fs::path add_backup(const std::string& name, const fs::path& source,
                      const std::optional<std::string>& sidecar = std::nullopt) const {
    fs::create_directories(sandbox_.backups());
    const fs::path path = sandbox_.backups() / name;
    // Copies this one file: commits still waiting in a -wal file beside `source` are not part of
    // the backup. copy_file throws when the target exists, so a name can be used once until the
    // directory is cleared.
    fs::copy_file(source, path);
    // The text is written as given, so a test can plant a sidecar that is not valid JSON.
    if (sidecar) sandbox_.root().write_file(rekordbox_backup::sidecar_path(path.string()), *sidecar);
    return path;
  }

  // Takes a real backup of the live library through the manager.
  fs::path take_backup(const std::string& operation) const {
    // Runs the manager inside the test process, not through the console, so a test gets a backup
    // with genuine metadata without answering a prompt.
    rekordbox_backup::RekordboxBackupManager manager(sandbox_.db().string());
    Json metadata = Json::object();
    metadata["operation"] = operation;
    const auto result = manager.create_backup(metadata);
    // An ASSERT cannot be used in a function that returns a value. On failure the test is marked
    // failed and an empty path comes back.
    EXPECT_TRUE(result.success) << result.message.value_or("");
    return result.path.value_or("");
  }
};

// ---------------------------------------------------------------------------
// Options

TEST_F(RollbackConsole, HelpGoesToStandardOutputBeforeAnythingElse) {
  // rekordbox running and no database: help still comes first.
  sandbox_.set_pgrep(PgrepAnswer::running);
  for (const std::string option : {"-h", "--help"}) {
    // The unknown option after the help flag would be a usage error on its own; status 0 shows
    // that help wins over it.
    const ProcessResult result = run({option, "--bogus-after-help"});
    EXPECT_EQ(result.exit_status, 0) << option;
    EXPECT_EQ(result.err, "") << option;
    EXPECT_NE(result.out.find("Usage: rekordbox_cli rollback [OPTIONS] [backup_file]\n"), std::string::npos);
    for (const std::string text : {"Restore Rekordbox database from backup", "backup_file",
                                   "Path to backup file to restore", "--list", "List all available backups",
                                   "--latest", "Restore from latest backup", "-h,--help"}) {
      EXPECT_NE(result.out.find(text), std::string::npos) << option << ": " << text;
    }
    // Exactly one newline at the end. ListingTable and WithoutBackups append two more to this text
    // to get the two empty lines that follow the help when no arguments are given.
    EXPECT_TRUE(result.out.ends_with("\n") && !result.out.ends_with("\n\n")) << result.out;
  }
  // Setting up the manager creates the backup directory, as WithoutBackups shows, so its absence
  // means the run ended before that point.
  EXPECT_FALSE(fs::exists(sandbox_.backups()));
}

TEST_F(RollbackConsole, UnrecognisedOptionOrSurplusArgumentIsAUsageError) {
  struct Case {
    std::vector<std::string> arguments;
    std::string offending;
  };
  // One positional argument is allowed, even beside --list, so the error names the second one: "b"
  // and not "a". Option names are case-sensitive, and a shortened form such as --lis is not taken
  // for --list.
  const std::vector<Case> cases = {
      {{"--bogus"}, "--bogus"},
      {{"-x"}, "-x"},
      {{"first.db", "second.db"}, "second.db"},
      {{"--list", "a", "b"}, "b"},
      {{"--LIST"}, "--LIST"},
      {{"--lis"}, "--lis"},
  };
  // The parser runs before the running check and the locator.
  sandbox_.set_pgrep(PgrepAnswer::running);
  for (const Case& c : cases) {
    const ProcessResult result = run(c.arguments, "yes\n");
    EXPECT_EQ(result.exit_status, 2) << c.offending;
    EXPECT_EQ(result.out, "") << c.offending;
    EXPECT_TRUE(result.err.starts_with("Usage: rekordbox_cli rollback [OPTIONS] [backup_file]\n"
                                       "rekordbox_cli rollback: error: "))
        << result.err;
    EXPECT_NE(result.err.find(c.offending), std::string::npos) << result.err;
    EXPECT_TRUE(result.err.ends_with("\n")) << result.err;
  }
  EXPECT_FALSE(fs::exists(sandbox_.backups()));
}

// ---------------------------------------------------------------------------
// Refusals before any work

TEST_F(RollbackConsole, RefusalsBeforeAnyWork) {
  // With a backup present, --list and --latest would have something to show or restore if a
  // refusal failed to stop them. The snapshot comes after it, so it counts as part of the starting
  // state.
  take_backup("pre-write");
  const Snapshot before = snapshot();
  // A PATH that holds nothing but this directory leaves no pgrep to start, which is a different
  // failure from a pgrep that finds no process.
  const fs::path empty = sandbox_.root().make_dir("empty");
  struct Case {
    const char* label;
    PgrepAnswer answer;
    std::optional<fs::path> path;  // replaces PATH
    std::optional<std::string> db;  // replaces REKORDBOX_DB_PATH
    int status;
    std::string err;
  };
  // The second case fixes the order of the checks: with rekordbox running and the database
  // missing, the answer is still status 1 and the running message, not status 3.
  const std::vector<Case> cases = {
      {"running", PgrepAnswer::running, std::nullopt, std::nullopt, 1, k_running},
      {"running without a database", PgrepAnswer::running, std::nullopt, (sandbox_.root() / "missing.db").string(), 1,
       k_running},
      {"pgrep cannot be started", PgrepAnswer::not_running, empty, std::nullopt, 2,
       R"({"error": "PROCESS_CHECK_FAILED", "message": "Failed to check if Rekordbox is running: No such file )"
       R"(or directory"})"
       "\n"},
      {"no database", PgrepAnswer::not_running, std::nullopt, (sandbox_.root() / "missing.db").string(), 3,
       R"({"error": "DB_NOT_FOUND", "message": "Could not locate Rekordbox database"})"
       "\n"},
  };
  for (const Case& c : cases) {
    sandbox_.set_pgrep(c.answer);
    // Four command lines: no arguments, the listing, the latest backup and a path. Each refusal
    // must come out the same for all of them, even for those that would change nothing.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{}, {"--list"}, {"--latest"}, {sandbox_.db().string()}}) {
      test_support::Invocation call = invocation(arguments, "yes\n");
      if (c.path) call.environment.set("PATH", c.path->string());
      if (c.db) call.environment.set("REKORDBOX_DB_PATH", *c.db);
      const ProcessResult result = test_support::run_process(call);
      const std::string label = std::string(c.label) + " with " + std::to_string(arguments.size()) + " words";
      EXPECT_EQ(result.exit_status, c.status) << label;
      EXPECT_EQ(result.out, "") << label;
      EXPECT_EQ(test_support::without_found_line(result.err), c.err) << label;
    }
  }
  // Checked once after the sixteen runs, four cases with four command lines each; the "yes" on
  // standard input must not have led to a restore in any of them.
  EXPECT_TRUE(unchanged_since(before));
}

// ---------------------------------------------------------------------------
// The listing

TEST_F(RollbackConsole, ListingTable) {
  // The sidecars cover what the listing has to cope with: a complete one, one without an
  // operation, an operation that is a number, a db_info that is not an object, text that is not
  // JSON, JSON that is an array, and none at all. A bad sidecar costs the backup its detail lines,
  // never its row.
  struct Backup {
    std::string name;
    std::uintmax_t size;
    std::timespec modified;
    std::optional<std::string> sidecar;
  };
  // Listed newest first whatever the order of creation.
  const std::vector<Backup> backups = {
      {"master.db.backup.20240129_080000", 0, utc(2024, 1, 29, 8, 0), R"({"db_info": {"size_mb": 100.0}})"},
      {"master.db.backup.20240131_101500", 524288, utc(2024, 1, 31, 10, 15),
       R"({"timestamp": "20240131_101500", "db_info": {"size_bytes": 524288, "size_mb": 0.5},)"
       R"( "operation": "pre-write", "script": "rekordbox_cli"})"},
      {"master.db.backup.20240127_060000", 10485760, utc(2024, 1, 27, 6, 0),
       R"({"operation": 7, "db_info": "not an object"})"},
      {"master.db.backup.20240130_090000_with_a_name_longer_than_forty", 12582912, utc(2024, 1, 30, 9, 0, 250000),
       std::nullopt},
      {"master.db.backup.20240128_070000", 129453015, utc(2024, 1, 28, 7, 0), "{not json"},
      {"master.db.backup.20240126_050000", 1572864, utc(2024, 1, 26, 5, 0), R"(["operation", "pre-write"])"},
  };
  fs::create_directories(sandbox_.backups());
  for (const Backup& backup : backups) {
    const fs::path path = sandbox_.backups() / backup.name;
    sandbox_.root().write_file(path, "");
    // Gives the file its size without writing the content, so the large entries are cheap to make.
    // The listing needs no readable database behind a row.
    fs::resize_file(path, backup.size);
    // Has to follow the write and the resize, both of which would set the time to now.
    set_modified(path, backup.modified);
    if (backup.sidecar) sandbox_.root().write_file(rekordbox_backup::sidecar_path(path.string()), *backup.sidecar);
  }
  // The size column comes from the file, the detail line from the sidecar: row 3 shows 0.0 MB for
  // an empty file beside an original size of 100.0 MB. Sizes are divided by 1048576 and rounded to
  // two places, so 129453015 bytes give 123.46. A name over 40 characters is not cut but pushes
  // the rest of its row to the right. A fraction of a second is printed when there is one, as in
  // row 2.
  const std::string table =
      "\n"
      "Available backups (6):\n"
      "\n"
      "#    Filename                                 Size       Created             \n"
      "--------------------------------------------------------------------------------\n"
      "1    master.db.backup.20240131_101500            0.5 MB  2024-01-31T10:15:00\n"
      "     └─ Operation: pre-write\n"
      "     └─ Original DB size: 0.5 MB\n"
      "2    master.db.backup.20240130_090000_with_a_name_longer_than_forty   12.0 MB  2024-01-30T09:00:00.250000\n"
      "3    master.db.backup.20240129_080000            0.0 MB  2024-01-29T08:00:00\n"
      "     └─ Original DB size: 100.0 MB\n"
      "4    master.db.backup.20240128_070000         123.46 MB  2024-01-28T07:00:00\n"
      "5    master.db.backup.20240127_060000           10.0 MB  2024-01-27T06:00:00\n"
      "     └─ Operation: 7\n"
      "6    master.db.backup.20240126_050000            1.5 MB  2024-01-26T05:00:00\n"
      "\n";

  const ProcessResult list = run({"--list"});
  EXPECT_EQ(list.exit_status, 0);
  EXPECT_EQ(list.err, "");
  EXPECT_EQ(list.out, table);

  // The flags together: only the listing, nothing is offered.
  const ProcessResult both = run({"--list", "--latest"}, "yes\n");
  EXPECT_EQ(both.exit_status, 0);
  EXPECT_EQ(both.out, table);

  // No arguments: the help text, two empty lines, the table.
  const ProcessResult help = run({"--help"});
  const ProcessResult bare = run({});
  EXPECT_EQ(bare.exit_status, 0);
  EXPECT_EQ(bare.err, "");
  EXPECT_EQ(bare.out, help.out + "\n\n" + table);
}

TEST_F(RollbackConsole, WithoutBackups) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    bool help_first;
  };
  // Having nothing to list is a success, but having nothing to restore is status 1. A path given
  // along with --latest does not stand in for the missing backup.
  const std::vector<Case> cases = {
      {{"--list"}, 0, false},
      {{}, 0, true},
      {{"--latest"}, 1, false},
      {{"--latest", sandbox_.db().string()}, 1, false},
  };
  // Can be taken first because asking for help does not create the backup directory.
  const std::string help = run({"--help"}).out;
  const auto live = file_bytes(sandbox_.db());
  for (const Case& c : cases) {
    const ProcessResult result = run(c.arguments, "yes\n");
    EXPECT_EQ(result.exit_status, c.status) << c.arguments.size();
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, (c.help_first ? help + "\n\n" : std::string()) + "No backups found\n");
    // The manager made the backup directory, and nothing else happened.
    EXPECT_TRUE(fs::is_directory(sandbox_.backups()));
    EXPECT_EQ(backup_names(), std::set<std::string>{});
  }
  EXPECT_EQ(file_bytes(sandbox_.db()), live);
}

// ---------------------------------------------------------------------------
// Restoring

TEST_F(RollbackConsole, BackupFileThatDoesNotExist) {
  struct Case {
    std::string argument;
    std::string shown;
  };
  // The path is shown in normal form: in the second case the leading dot, the inner dot, the
  // doubled slashes and the trailing slash are gone. A relative path stays relative.
  const std::vector<Case> cases = {
      {"missing.db", "missing.db"},
      {".//lib/./backups//master.db.backup.20240101_000000/", "lib/backups/master.db.backup.20240101_000000"},
      {(sandbox_.root() / "nowhere" / "x").string(), (sandbox_.root() / "nowhere" / "x").string()},
  };
  const auto live = file_bytes(sandbox_.db());
  for (const Case& c : cases) {
    const ProcessResult result = run({c.argument}, "yes\n");
    EXPECT_EQ(result.exit_status, 1) << c.argument;
    EXPECT_EQ(result.err, "") << c.argument;
    // This is the whole output, so the file is looked for before the question is asked, and the
    // waiting "yes" is never used.
    EXPECT_EQ(result.out, "Error: Backup file not found: " + c.shown + "\n");
  }
  EXPECT_EQ(file_bytes(sandbox_.db()), live);
  EXPECT_EQ(backup_names(), std::set<std::string>{});
}

TEST_F(RollbackConsole, AnswersThatCancel) {
  const fs::path backup = add_backup("master.db.backup.20240101_000000", other_library());
  const Snapshot before = snapshot();
  // The answer is matched as it stands, without trimming: a blank before or after "yes", or the
  // carriage return of "yes\r\n", makes it something else. One line is read, so a "yes" on the
  // second line comes too late. An empty line is an answer too, and cancels.
  for (const std::string input : {"no\n", "n\n", "\n", " yes\n", "yes \n", "y es\n", "yess\n", "\tY\n",
                                  "{\"confirm\": true}\nyes\n", "no\nyes\n", "yes\r\n"}) {
    const ProcessResult result = run({"--latest"}, input);
    EXPECT_EQ(result.exit_status, 0) << input;
    EXPECT_EQ(result.err, "") << input;
    EXPECT_EQ(result.out, k_prompt_block + backup.string() + k_prompt_tail + "Restore cancelled\n") << input;
  }
  EXPECT_TRUE(unchanged_since(before));
}

TEST_F(RollbackConsole, InputThatEndsBeforeAnAnswer) {
  add_backup("master.db.backup.20240101_000000", other_library());
  const Snapshot before = snapshot();
  // No input at all is not a "no": cancelling ends with status 0, while this ends with status 1
  // and a JSON error on standard error, after the prompt has already been written.
  const ProcessResult result = run({"--latest"}, "");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(result.out.ends_with("Continue? (yes/no): ")) << result.out;
  EXPECT_EQ(result.err,
            R"({"success": false, "error": "Standard input ended before an answer to the confirmation prompt", )"
            R"("command": "rollback"})"
            "\n");
  EXPECT_TRUE(unchanged_since(before));
}

// Each accepting answer restores and first backs up the live library.
TEST_F(RollbackConsole, AnswersThatRestore) {
  const nlohmann::json original = live_dump();
  const nlohmann::json restored = backup_dump(other_library());
  // If the two dumps were equal, the comparisons in the loop would pass without any restore having
  // happened.
  ASSERT_NE(original, restored);
  // Upper and lower case are both accepted. The last input has no newline: text followed by the
  // end of input still counts as an answer.
  for (const std::string input : {"yes\n", "Y\n", "YES\n", "y"}) {
    ScopedTempDir dir;
    // Outside the backup directory and not named by a timestamp: a path given on the command line
    // may point anywhere.
    const fs::path backup = dir / "master.db.backup.elsewhere";
    fs::copy_file(other_library(), backup);
    // The round before left a restored library and a pre-restore backup behind. Clearing both lets
    // each round start from library() and expect exactly one listed backup.
    fs::remove_all(sandbox_.backups());
    test_support::copy_library(library(), sandbox_.library_folder());

    const ProcessResult result = run({backup.string()}, input);
    EXPECT_EQ(result.exit_status, 0) << input;
    EXPECT_EQ(result.err, "") << input;
    const Json backups = listed();
    // Just the pre-restore backup; the file restored from lies elsewhere and is not listed. Being
    // an ASSERT, it also guards the access to backups[0].
    ASSERT_EQ(backups.size(), 1u) << input;
    const Json& taken = backups[0];
    EXPECT_EQ(result.out, k_prompt_block + backup.string() + k_prompt_tail +
                              "\n"
                              "Restoring from backup...\n"
                              "Creating database backup...\n"
                              "✓ Backup created: " +
                              taken["filename"].get<std::string>() + "\n" + k_restored_tail)
        << input;
    EXPECT_EQ(live_dump(), restored) << input;
    // The pre-restore backup holds the library as it was, and says so.
    EXPECT_EQ(backup_dump(taken["path"].get<std::string>()), original) << input;
    EXPECT_EQ(taken["metadata"]["operation"], "pre-restore") << input;
    EXPECT_EQ(taken["metadata"]["script"], test_support::tool_binary().string()) << input;
    // Restoring reads the backup and must leave it byte for byte as it was.
    EXPECT_EQ(file_bytes(backup), file_bytes(other_library())) << input;
  }
}

// A damaged live library cannot be backed up, yet it is exactly what a
// rollback is for: its files are kept aside and the restore goes ahead.
TEST_F(RollbackConsole, ADamagedLiveLibraryIsKeptAsideAndRestoredOver) {
  // Taken while the library is still whole, so its dump is what the restore has to bring back.
  const fs::path backup = take_backup("pre-write");
  const nlohmann::json expected = backup_dump(backup);
  const std::string damaged = "this library was cut short";
  // With the side files gone, the text written below is all that remains of the live library.
  // fs::remove accepts a file that is not there.
  for (const auto& side : {"-wal", "-shm"}) fs::remove(sandbox_.db().string() + side);
  {
    // The block around this stream closes the file before the console runs, so the child sees the
    // whole text.
    std::ofstream out(sandbox_.db(), std::ios::binary | std::ios::trunc);
    out << damaged;
  }

  const ProcessResult result = run({backup.string()}, "yes\n");

  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  // The reason after the colon is left open; the test looks for the fixed part of the line.
  EXPECT_NE(result.out.find("⚠️  The current database fails its integrity check: Database verification failed: "),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("✓ Database restored successfully"), std::string::npos) << result.out;
  EXPECT_EQ(live_dump(), expected);
  // The damaged file is kept byte for byte, and is never listed as a backup.
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(sandbox_.backups())) {
    if (entry.path().filename().string().starts_with("damaged-")) kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(file_bytes(kept[0]), damaged);
  // The one entry is the backup taken at the start: no pre-restore backup of the damaged library
  // appears in the list.
  EXPECT_EQ(listed().size(), 1u);
}

TEST_F(RollbackConsole, LatestOffersTheNewestBackupAndIgnoresThePath) {
  const fs::path older = add_backup("master.db.backup.20240101_000000", library());
  const fs::path newer = add_backup("master.db.backup.20240102_000000", other_library());
  // The two files were copied moments apart, so their times are set explicitly to make clear which
  // is the newer.
  set_modified(older, utc(2024, 1, 1, 0, 0));
  set_modified(newer, utc(2024, 1, 2, 0, 0));
  // The path names the older backup. The prompt and the final dump must both show the newer one,
  // which has different content.
  const ProcessResult result = run({"--latest", older.string()}, "y\n");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(result.out.starts_with(k_prompt_block + newer.string() + k_prompt_tail)) << result.out;
  EXPECT_TRUE(result.out.ends_with(k_restored_tail)) << result.out;
  EXPECT_EQ(live_dump(), backup_dump(other_library()));
}

// A restore that is undone by restoring the backup the console took first
// brings the library back to where it was.
TEST_F(RollbackConsole, RestoringThePreRestoreBackupUndoesARestore) {
  const fs::path before_change = take_backup("pre-write");
  // Removes rows and changes values, so the two restores have to bring back both kinds of change.
  test_support::oracle_exec(sandbox_.db(),
                            "DELETE FROM djmdSongMyTag WHERE rowid % 3 = 0;"
                            "UPDATE djmdMyTag SET Name = Name || ' (edited)' WHERE ParentID <> 'root';");
  const nlohmann::json changed = live_dump();
  const nlohmann::json original = backup_dump(before_change);
  ASSERT_NE(changed, original);

  const ProcessResult restore = run({before_change.string()}, "yes\n");
  ASSERT_EQ(restore.exit_status, 0) << restore.out << restore.err;
  EXPECT_EQ(live_dump(), original);

  std::optional<std::string> pre_restore;
  for (const Json& entry : listed()) {
    // One restore has run so far, so a single entry carries this operation; its path is what the
    // undo restores from.
    if (entry["metadata"]["operation"] == "pre-restore") pre_restore = entry["path"].get<std::string>();
  }
  ASSERT_TRUE(pre_restore);
  const ProcessResult undo = run({*pre_restore}, "yes\n");
  ASSERT_EQ(undo.exit_status, 0) << undo.out << undo.err;
  EXPECT_TRUE(undo.out.ends_with(k_restored_tail)) << undo.out;
  EXPECT_EQ(live_dump(), changed);
  // Both restores' backups are kept and listed.
  EXPECT_EQ(listed().size(), 3u);
}

// The retention pass that follows the pre-restore backup must spare the file
// being restored, however its path is spelt.
TEST_F(RollbackConsole, TheBackupBeingRestoredSurvivesRetention) {
  std::vector<fs::path> backups;
  for (int i = 1; i <= 4; ++i) {
    // The names run over four days, but the times set next fall on one, at 01:00 to 04:00. They
    // put the four backups into a single day for the retention pass.
    backups.push_back(add_backup("master.db.backup.2024010" + std::to_string(i) + "_000000", other_library()));
    set_modified(backups.back(), utc(2024, 1, 1, i, 0));  // one day, oldest first
  }
  // Newest first the pass sees: the new backup (today), 4, 3, 2, 1. It keeps
  // the new one, 4 and 3 (the three newest) and the days' newest; 2 and 1
  // would go, but 1 is being restored.
  const std::string spelt = "./lib//backups/./" + backups[0].filename().string();
  const ProcessResult result = run({spelt}, "yes\n");
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  EXPECT_TRUE(result.out.ends_with(k_restored_tail)) << result.out;
  EXPECT_NE(result.out.find("Backup to restore: lib/backups/" + backups[0].filename().string() + "\n"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(backups[0]));
  // Backup 2 must be gone: this proves that the pass did delete files, without which the survival
  // of backup 1 would say nothing.
  EXPECT_FALSE(fs::exists(backups[1]));
  EXPECT_EQ(live_dump(), backup_dump(other_library()));
}

TEST_F(RollbackConsole, RestoreFailures) {
  struct Case {
    const char* label;
    std::string backup_contents;  // empty: a good backup
    bool limit_file_size;         // the pre-restore copy cannot be written
    std::string message_start;
  };
  // The two failures come at different steps. A corrupted backup is refused before the live
  // library is copied, so "Creating database backup..." is not printed; the file size limit
  // strikes during that copy, after the line has appeared.
  const std::vector<Case> cases = {
      {"corrupted backup", "not a database, just text", false,
       "❌ Restore failed: Backup is corrupted: Database verification failed: "},
      {"pre-restore backup fails", "", true, "❌ Restore failed: Backup failed: "},
  };
  for (const Case& c : cases) {
    // Leaves one candidate for --latest in each case, and frees the file name, which both cases
    // use.
    fs::remove_all(sandbox_.backups());
    const fs::path backup =
        c.backup_contents.empty()
            ? add_backup("master.db.backup.20240101_000000", other_library())
            : sandbox_.root().write_file(sandbox_.backups() / "master.db.backup.20240101_000000", c.backup_contents);
    const Snapshot before = snapshot();

    test_support::Invocation call = invocation({"--latest"}, "yes\n");
    if (c.limit_file_size) test_support::with_small_file_limit(call);
    const ProcessResult result = test_support::run_process(call);
    EXPECT_EQ(result.exit_status, 1) << c.label;
    EXPECT_EQ(result.err, "") << c.label;
    const std::string expected_head = k_prompt_block + backup.string() + k_prompt_tail +
                                      "\nRestoring from backup...\n" +
                                      (c.limit_file_size ? "Creating database backup...\n" : "") + c.message_start;
    EXPECT_TRUE(result.out.starts_with(expected_head)) << c.label << "\n" << result.out;
    // expected_head ends in the middle of the message line. The first newline after it must be the
    // last character of the output, so the message is one line and nothing follows it.
    EXPECT_EQ(result.out.find('\n', expected_head.size()), result.out.size() - 1) << result.out;
    // The snapshot was taken with the backup already planted, so a failed restore may neither
    // alter the live library nor leave a partial copy behind.
    EXPECT_TRUE(unchanged_since(before)) << c.label;
  }
}

// ---------------------------------------------------------------------------
// At a terminal

const std::optional<fs::path>& tmux_program() {
  // PATH is searched on the first call and the result kept, so the returned reference stays valid.
  // An empty result makes the terminal test skip itself.
  static const std::optional<fs::path> found = test_support::find_on_path("tmux");
  return found;
}

// A tmux server of the test's own, on a socket in the test's directory.
class Terminal {
 public:
  Terminal(const fs::path& socket, const std::string& command) : socket_(socket) {
    // The size is fixed because a detached session has no real terminal to take it from. A line
    // longer than 132 columns would wrap and upset the comparison line by line.
    tmux({"new-session", "-d", "-x", "132", "-y", "60", "-s", "console", command});
  }
  // Ending the server also ends the sleep that keeps the pane open. The result is ignored, unlike
  // in tmux(), so a server that is already gone does not fail the test.
  ~Terminal() {
    test_support::Invocation call = base({"kill-server"});
    test_support::run_process(call);
  }
  // A copy would end the same server a second time, while the first object might still be using
  // it.
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void type(const std::string& keys) {
    // With -l the text is sent character by character and never taken for the name of a key. Enter
    // has to be such a name, so it goes in a second call without -l.
    tmux({"send-keys", "-t", "console", "-l", keys});
    tmux({"send-keys", "-t", "console", "Enter"});
  }

  std::string screen() { return tmux({"capture-pane", "-p", "-t", "console"}); }

  // Polls the screen until `text` shows; the bound keeps a broken run from
  // hanging the suite, it is no measure of speed.
  std::string wait_for(const std::string& text) {
    std::string shown;
    // 600 rounds with a pause of 50 ms make at least 30 seconds before it gives up. The failure is
    // recorded without stopping the test, and the last screen is returned for the caller to
    // compare.
    for (int attempt = 0; attempt < 600; ++attempt) {
      shown = screen();
      if (shown.find(text) != std::string::npos) return shown;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "never showed \"" << text << "\":\n" << shown;
    return shown;
  }

 private:
  test_support::Invocation base(std::vector<std::string> arguments) const {
    test_support::Invocation call;
    // value() throws when tmux was not found, so a test has to check tmux_program() before it
    // makes a Terminal.
    call.program = tmux_program().value();
    // -S is an option of tmux itself and must stand before the subcommand.
    call.arguments = {"-S", socket_.string()};
    call.arguments.insert(call.arguments.end(), arguments.begin(), arguments.end());
    call.environment.set("TERM", "xterm-256color");
    return call;
  }

  std::string tmux(std::vector<std::string> arguments) {
    const ProcessResult result = test_support::run_process(base(std::move(arguments)));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return result.out;
  }

  fs::path socket_;
};

// Makes one shell word of any text. Nothing is special inside single quotes except the quote
// itself, which is written by closing, adding an escaped quote and opening again: it's becomes
// 'it'\''s'. Empty text becomes '', which is still a word.
std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

TEST_F(RollbackConsole, AtATerminal) {
  if (!tmux_program()) GTEST_SKIP() << "tmux is not on PATH";
  // The size in this sidecar is made up, so the listing at the end can show that the figure comes
  // from the sidecar and not from the file.
  const fs::path backup = add_backup("master.db.backup.20240101_000000", other_library(),
                                     R"({"db_info": {"size_mb": 0.25}, "operation": "pre-write"})");
  set_modified(backup, utc(2024, 1, 1, 12, 30));
  const nlohmann::json original = live_dump();

  struct Case {
    std::string answer;
    bool restores;
  };
  // The order matters: "no" leaves the library and the backups as they were, so the second round
  // starts from the same state. The restore in that round leaves the two backups that the listing
  // at the end expects.
  for (const Case& c : {Case{"no", false}, Case{"Yes", true}}) {
    test_support::Invocation call = invocation({"--latest"});
    // The command runs in a shell started by tmux. env -i drops whatever environment that shell
    // has, and the entries of the invocation are passed instead, so the console sees the same
    // settings as through a pipe. The change of directory gives relative paths their base.
    std::string command = "cd " + shell_quoted(sandbox_.root().path().string()) + " && env -i";
    for (const std::string& entry : call.environment.entries()) command += " " + shell_quoted(entry);
    // The exit status of the console is not visible from outside the pane, so it is printed; the
    // same text tells wait_for that the console has finished.
    command += " " + shell_quoted(test_support::tool_binary().string()) + " rollback --latest; echo \"[status $?]\"";
    // Keeps the pane alive after the console ends, as the session would otherwise close and take
    // the screen with it.
    command += "; exec sleep 600";

    // The answer is part of the socket's name, so the two rounds never share a server.
    Terminal terminal(sandbox_.root() / ("tmux-" + c.answer), command);
    const std::vector<std::string> asked = screen_lines_of(terminal.wait_for("Continue? (yes/no):"));
    const std::vector<std::string> prompt = {
        "",
        "⚠️  WARNING: This will replace your current Rekordbox database!",
        "Backup to restore: " + backup.string(),
        "",
        "Current database will be backed up before restore.",
        "",
        "Continue? (yes/no):",  // tmux drops trailing blanks
    };
    EXPECT_EQ(asked, prompt) << c.answer;

    terminal.type(c.answer);
    std::vector<std::string> expected = prompt;
    // Here the terminal echoes the typed answer and the Enter, so unlike through a pipe the answer
    // shows after the prompt and later output starts on a new line.
    expected.back() = "Continue? (yes/no): " + c.answer;
    const std::vector<std::string> done = screen_lines_of(terminal.wait_for("[status "));
    if (c.restores) {
      const Json backups = listed();
      // The planted backup and the pre-restore one. The planted one is dated 2024, so the new one
      // comes first and backups[0] is the name the console printed.
      ASSERT_EQ(backups.size(), 2u);
      for (const std::string& line :
           {std::string(), std::string("Restoring from backup..."), std::string("Creating database backup..."),
            "✓ Backup created: " + backups[0]["filename"].get<std::string>(),
            std::string("✓ Database restored successfully"), std::string(),
            std::string("⚠️  Important: Close and reopen Rekordbox to see the changes"), std::string("[status 0]")}) {
        expected.push_back(line);
      }
      EXPECT_EQ(live_dump(), backup_dump(other_library()));
    } else {
      expected.push_back("Restore cancelled");
      expected.push_back("[status 0]");
      EXPECT_EQ(live_dump(), original);
    }
    EXPECT_EQ(done, expected) << c.answer;
  }

  // The listing on the screen, as a person would read it.
  test_support::Invocation call = invocation({"--list"});
  std::string command = "cd " + shell_quoted(sandbox_.root().path().string()) + " && env -i";
  for (const std::string& entry : call.environment.entries()) command += " " + shell_quoted(entry);
  command += " " + shell_quoted(test_support::tool_binary().string()) + " rollback --list; echo \"[status $?]\"";
  command += "; exec sleep 600";
  Terminal terminal(sandbox_.root() / "tmux-list", command);
  const std::vector<std::string> shown = screen_lines_of(terminal.wait_for("[status "));
  const Json backups = listed();
  ASSERT_EQ(backups.size(), 2u);
  // A row as the table lays it out: the name in 40 columns, the size
  // right-aligned in 6.
  const auto row = [](int number, const Json& entry) {
    const std::string name = entry["filename"].get<std::string>();
    const std::string size = json_text::dump_compact(entry["size_mb"]);
    // Pads the name to 40 columns and adds the separating blank: a name of 32 characters gets 9
    // blanks, one of 40 or more gets a single one. The size is then filled from the left, so 0.25
    // gets two blanks.
    return std::to_string(number) + "    " + name + std::string(name.size() < 40 ? 41 - name.size() : 1, ' ') +
           std::string(size.size() < 6 ? 6 - size.size() : 0, ' ') + size + " MB  " +
           entry["created"].get<std::string>();
  };
  // The header has no blanks after "Created", unlike in ListingTable, because tmux drops them. Row
  // 1 takes its original size from the metadata the console wrote, row 2 from the sidecar planted
  // above.
  const std::vector<std::string> expected = {
      "",
      "Available backups (2):",
      "",
      "#    Filename                                 Size       Created",
      "--------------------------------------------------------------------------------",
      row(1, backups[0]),
      "     └─ Operation: pre-restore",
      "     └─ Original DB size: " + json_text::dump_compact(backups[0]["metadata"]["db_info"]["size_mb"]) + " MB",
      row(2, backups[1]),
      "     └─ Operation: pre-write",
      "     └─ Original DB size: 0.25 MB",
      "",
      "[status 0]",
  };
  EXPECT_EQ(shown, expected);
}

}  // namespace
