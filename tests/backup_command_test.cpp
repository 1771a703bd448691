// The 'backup' command end to end: the real binary on real encrypted
// libraries, with a stand-in pgrep first on PATH.

#include "rekordbox_backup.h"

#include "testlib/library_builder.h"
#include "json_text.h"
#include "support/backup_sandbox.h"
#include "support/folder_contents.h"
#include "support/library_damage.h"
#include "support/library_fixtures.h"
#include "support/run_process.h"
#include "support/sandbox.h"
#include "support/stand_in_pgrep.h"
#include "support/temp_dir.h"
#include "support/text.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using json_text::Json;
using test_support::backup_dump;
using test_support::file_bytes;
using test_support::PgrepAnswer;
using test_support::ProcessResult;
using test_support::ScopedTempDir;

// One library per test process, its last commits still in the -wal file;
// every test works on a copy.
const fs::path& library() {
  // The two rows left in the -wal file matter to the dump comparisons: a backup made from the main
  // file alone would lack them.
  return test_support::built_once({.tracks = 10, .associations_per_track = 2, .leave_wal_rows = 2});
}

// What an earlier backup holds: a different library.
const fs::path& other_library() {
  // The track count, seed and associations differ from library(), so a dump tells which of the two
  // is in place. RestoreAndUndo asserts that difference before relying on it.
  return test_support::built_once({.tracks = 7, .seed = 11, .associations_per_track = 1});
}

// Gives the whole line expected on standard error: compact JSON, "error" before "message", then a
// newline. Callers compare it as text, so spacing and member order count as well as content.
std::string error_object(const std::string& code, const std::string& message) {
  Json object = Json::object();
  object["error"] = code;
  object["message"] = message;
  return json_text::dump_compact(object) + "\n";
}

// The result object as the channel writes it.
std::string result_text(const Json& members) {
  // "success" is set before the caller's members are added in their own order, because the answer
  // is compared as text. A member that is itself called "success" would overwrite the true set
  // here.
  Json result = Json::object();
  result["success"] = true;
  // Explicit iterators are used because a plain range-for over a JSON object yields the values
  // without their keys.
  for (auto member = members.cbegin(); member != members.cend(); ++member) result[member.key()] = member.value();
  return json_text::dump_indented(result) + "\n";
}

// A failed call's answer: `status`, nothing on standard output, and on
// standard error text from `err_start` on that ends as an error object ends.
void expect_error_answer(const ProcessResult& result, int status, const std::string& err_start,
                         const std::string& label) {
  EXPECT_EQ(result.exit_status, status) << label;
  EXPECT_EQ(result.out, "") << label;
  // Only the start is compared, since some messages end in a detail that the case tables leave
  // open. Where `err_start` is a complete error_object, the prefix already takes in the closing
  // brace and newline.
  EXPECT_TRUE(test_support::without_found_line(result.err).starts_with(err_start)) << label << "\n" << result.err;
  EXPECT_TRUE(result.err.ends_with("\"}\n")) << label << "\n" << result.err;
}

// Ties the sandbox to library() and sends each request to the real binary. Tests that need another
// environment or a file limit take an invocation(), alter it and run it themselves; the others
// call run().
class BackupCommand : public test_support::BackupSandboxTest {
 protected:
  BackupCommand() : BackupSandboxTest(library()) {}

  test_support::Invocation invocation(const std::string& input) const {
    // The JSON request travels as the process's input; "backup" is the only argument, so the
    // action has to come from the request.
    return sandbox_.invocation({"backup"}, input);
  }

  ProcessResult run(std::string input) const { return test_support::run_process(invocation(std::move(input))); }

  // Plants a file as if an earlier run had left it, under a name and time the test chooses. Only
  // `source` itself is copied, so a -wal file beside it is not taken along.
  fs::path add_backup(const std::string& name, const fs::path& source, const std::timespec& modified) const {
    // This does nothing when the directory is already there, so a test can plant several backups
    // in a row.
    fs::create_directories(sandbox_.backups());
    const fs::path path = sandbox_.backups() / name;
    // copy_file throws when the target exists, so a test must use each name once.
    fs::copy_file(source, path);
    // Access and modification time are both set, because the copy would otherwise carry the time
    // of the test run and the order of a listing would depend on it.
    const std::timespec times[2] = {modified, modified};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  Json entry_of(const std::string& path) const {
    for (const Json& entry : listed()) {
      if (entry["path"] == path) return entry;
    }
    ADD_FAILURE() << "not listed: " << path;
    return nullptr;
  }
};

// Gives noon UTC on the given day of January: tm_year counts from 1900 and tm_mon 0 is January.
// timegm reads the fields as UTC, so the machine's time zone plays no part. Day 3 becomes
// 1704283200, which is 2024-01-03 12:00:00 UTC and matches the 20240103_120000 in the planted
// name.
std::timespec day_in_2024(int day) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  return {timegm(&tm), 0};
}

// ---------------------------------------------------------------------------
// create

TEST_F(BackupCommand, CreateTakesAManualBackupAndAnswersWithItsEntry) {
  // Dumped before the first run, so it serves both as the content each backup must have and as
  // proof at the end that the library was not altered.
  const nlohmann::json live = live_dump();
  // All five inputs mean "create": empty or blank input counts as an empty object, a missing
  // action falls back to create, and an unknown member such as "note" is ignored.
  for (const std::string input :
       {"", " \n\t\r\n", "{}", R"({"action": "create"})", R"({"action": "create", "note": [1, 2]})"}) {
    // Each round starts without backups, so the single entry listed afterwards must be the one
    // this run made.
    fs::remove_all(sandbox_.backups());
    const ProcessResult result = run(input);
    ASSERT_EQ(result.exit_status, 0) << input << result.err;
    const Json backups = listed();
    ASSERT_EQ(backups.size(), 1u) << input;
    const Json& entry = backups[0];
    EXPECT_EQ(result.err,
              "Creating database backup...\n✓ Backup created: " + entry["filename"].get<std::string>() + "\n");
    // The expected answer is built from the listing, so "create" has to describe the backup
    // exactly as the listing does.
    Json expected = Json::object();
    expected["action"] = "create";
    expected["backup"] = entry;
    EXPECT_EQ(result.out, result_text(expected)) << input;
    EXPECT_EQ(entry["metadata"]["operation"], "manual");
    EXPECT_EQ(entry["metadata"]["script"], test_support::tool_binary().string());
    EXPECT_EQ(backup_dump(entry["path"].get<std::string>()), live) << input;
  }
  EXPECT_EQ(live_dump(), live);
}

// Each case gets its own directory and database path, so what one case damages or leaves behind
// cannot reach the next.
TEST_F(BackupCommand, CreateFailures) {
  struct Case {
    const char* label;
    PgrepAnswer answer;
    bool database;
    bool corrupt;
    bool small_file_limit;
    int status;
    std::string err_start;
  };
  // Where the message is fixed, `err_start` is the complete error object. The last two cases stop
  // in the middle of the message, because the detail that follows comes from deeper down.
  const std::vector<Case> cases = {
      {"rekordbox running", PgrepAnswer::running, true, false, false, 1,
       error_object("REKORDBOX_RUNNING",
                    "Rekordbox is currently running. Please close it before accessing the database.")},
      {"no database", PgrepAnswer::not_running, false, false, false, 3,
       error_object("DB_NOT_FOUND",
                    "Could not locate Rekordbox database. Expected at ~/Library/Pioneer/rekordbox/master.db")},
      {"corrupted database", PgrepAnswer::not_running, true, true, false, 10,
       R"({"error": "DATABASE_CORRUPTED", "message": "Rekordbox database is corrupted: Database verification )"
       R"(failed: )"},
      {"the copy cannot be written", PgrepAnswer::not_running, true, false, true, 11,
       "Creating database backup...\n"
       R"({"error": "BACKUP_FAILED", "message": "Failed to create backup: Backup failed: )"},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    // For "no database" the path names a file that is never made in the fresh directory.
    const fs::path db = c.database ? test_support::copy_library(library(), dir.path()) : dir / "missing.db";
    if (c.corrupt) {
      // 8192 bytes of 'x' replace the database. The -wal and -shm files of the copied library go
      // too, so that the broken file is judged by itself and not together with pages committed
      // earlier.
      dir.write_file("master.db", std::string(8192, 'x'));
      fs::remove(test_support::wal_of(db));
      fs::remove(test_support::shm_of(db));
    }
    const auto bytes = file_bytes(db);
    sandbox_.set_pgrep(c.answer);
    test_support::Invocation call = invocation("{}");
    // Pointing the variable at the case's own database also moves the backup directory, which is
    // looked for below as "backups" beside it.
    call.environment.set("REKORDBOX_DB_PATH", db.string());
    if (c.small_file_limit) test_support::with_small_file_limit(call);
    expect_error_answer(test_support::run_process(call), c.status, c.err_start, c.label);
    EXPECT_EQ(file_bytes(db), bytes) << c.label;
    // No backup is left behind; the directory exists only once the
    // manager was built.
    EXPECT_EQ(test_support::names_in(dir / "backups"), std::set<std::string>{}) << c.label;
    // The statuses split the cases: 1 (running) and 3 (not found) end before the directory is
    // made, while 10 (corrupted) and 11 (copy failed) end after it. A new case whose status does
    // not follow that split needs its own expectation here.
    EXPECT_EQ(fs::exists(dir / "backups"), c.status >= 10) << c.label;
  }
}

// ---------------------------------------------------------------------------
// list

TEST_F(BackupCommand, ListGivesTheEntriesNewestFirstEvenWhileRekordboxRuns) {
  // Planted in the order 1, 3, 2, so the expected 3, 2, 1 cannot come from the order of creation
  // or its reverse.
  add_backup("master.db.backup.20240101_120000", other_library(), day_in_2024(1));
  add_backup("master.db.backup.20240103_120000", library(), day_in_2024(3));
  add_backup("master.db.backup.20240102_120000", other_library(), day_in_2024(2));
  sandbox_.set_pgrep(PgrepAnswer::running);
  const std::set<std::string> before = backup_names();

  const ProcessResult result = run(R"({"action": "list"})");
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const Json backups = listed();
  Json expected = Json::object();
  expected["action"] = "list";
  expected["backups"] = backups;
  EXPECT_EQ(result.out, result_text(expected));
  // This has to be an ASSERT, since the lines below index three entries.
  ASSERT_EQ(backups.size(), 3u);
  EXPECT_EQ(backups[0]["filename"], "master.db.backup.20240103_120000");
  EXPECT_EQ(backups[1]["filename"], "master.db.backup.20240102_120000");
  EXPECT_EQ(backups[2]["filename"], "master.db.backup.20240101_120000");
  EXPECT_EQ(backup_names(), before);
}

// Having no backups is a success with an empty array, whereas a missing database is an error with
// status 3 even though "list" only reads the backup directory.
TEST_F(BackupCommand, ListWithoutBackupsOrWithoutDatabase) {
  const ProcessResult empty = run(R"({"action": "list"})");
  EXPECT_EQ(empty.exit_status, 0);
  // Written out as a literal, not through result_text, so it pins the indentation, the member
  // order and the form of an empty array independently of the helper.
  EXPECT_EQ(empty.out, "{\n  \"success\": true,\n  \"action\": \"list\",\n  \"backups\": []\n}\n");

  test_support::Invocation call = invocation(R"({"action": "list"})");
  call.environment.set("REKORDBOX_DB_PATH", (sandbox_.root() / "missing.db").string());
  const ProcessResult missing = test_support::run_process(call);
  EXPECT_EQ(missing.exit_status, 3);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            error_object("DB_NOT_FOUND",
                         "Could not locate Rekordbox database. Expected at ~/Library/Pioneer/rekordbox/master.db"));
}

// ---------------------------------------------------------------------------
// restore

TEST_F(BackupCommand, RestoreWithoutATrueConfirmChangesNothing) {
  const fs::path backup = add_backup("master.db.backup.20240101_120000", other_library(), day_in_2024(1));
  const Snapshot before = snapshot();
  // The closing brace is left off so that each confirm variant can be appended before it. The
  // empty variant gives a request with no "confirm" at all.
  const std::string request = R"({"action": "restore", "backup_file": ")" + backup.string() + "\"";
  // Only the JSON value true confirms. The text "true" and the number 1 are treated like false,
  // null or a missing member: the call succeeds with status 0 but reports "restored" as false.
  for (const std::string confirm : {"", R"(, "confirm": false)", R"(, "confirm": "yes")", R"(, "confirm": 1)",
                                    R"(, "confirm": null)", R"(, "confirm": "true")"}) {
    const ProcessResult result = run(request + confirm + "}");
    EXPECT_EQ(result.exit_status, 0) << confirm;
    EXPECT_EQ(result.err, "") << confirm;
    // The answer is parsed here instead of being compared as text, because the wording of
    // "message" is left open apart from having to name the backup.
    const auto answer = json_text::read_json(result.out);
    ASSERT_TRUE(answer.ok()) << result.out;
    EXPECT_EQ(answer.value()["success"], true);
    EXPECT_EQ(answer.value()["action"], "restore");
    EXPECT_EQ(answer.value()["backup_file"], backup.string());
    EXPECT_EQ(answer.value()["restored"], false) << confirm;
    EXPECT_NE(answer.value()["message"].get<std::string>().find(backup.string()), std::string::npos);
  }
  // One check after the loop covers all six requests, since none of them may change anything.
  EXPECT_TRUE(unchanged_since(before));
}

// A restore, then a restore of the backup it took first: the library is back
// where it was.
TEST_F(BackupCommand, RestoreAndUndo) {
  const nlohmann::json original = live_dump();
  const nlohmann::json earlier = backup_dump(other_library());
  // If the two dumps were equal, the comparisons after the restore and the undo would pass without
  // showing that anything had moved.
  ASSERT_NE(original, earlier);
  add_backup("master.db.backup.20240101_120000", other_library(), day_in_2024(1));

  // A path spelt loosely and relative to the working directory.
  const std::string spelt = "./lib//backups/master.db.backup.20240101_120000";
  const ProcessResult restore =
      run(R"({"action": "restore", "backup_file": ")" + spelt + R"(", "confirm": true})");
  ASSERT_EQ(restore.exit_status, 0) << restore.err;
  EXPECT_EQ(live_dump(), earlier);
  // The listing is newest first and the planted backup is dated January 2024, so index 0 is the
  // backup taken just before the restore.
  const Json newest = listed()[0];
  EXPECT_EQ(newest["metadata"]["operation"], "pre-restore");
  EXPECT_EQ(newest["metadata"]["script"], test_support::tool_binary().string());
  EXPECT_EQ(restore.err, "Restoring from backup...\nCreating database backup...\n✓ Backup created: " +
                             newest["filename"].get<std::string>() + "\n✓ Database restored successfully\n");
  Json expected = Json::object();
  expected["action"] = "restore";
  // The answer gives the path tidied but still relative: "./" and the doubled slash are gone, and
  // it is not made absolute.
  expected["backup_file"] = "lib/backups/master.db.backup.20240101_120000";
  expected["restored"] = true;
  expected["pre_restore_backup"] = newest;
  EXPECT_EQ(restore.out, result_text(expected));
  // The safety backup must hold the library as it was before the restore; the undo below depends
  // on that.
  EXPECT_EQ(backup_dump(newest["path"].get<std::string>()), original);

  const ProcessResult undo =
      run(R"({"action": "restore", "backup_file": ")" + newest["path"].get<std::string>() + R"(", "confirm": true})");
  ASSERT_EQ(undo.exit_status, 0) << undo.err;
  EXPECT_EQ(live_dump(), original);
  // Both restores' safety backups and the original backup are listed.
  EXPECT_EQ(listed().size(), 3u) << listed().dump(2);
}

TEST_F(BackupCommand, RestoreOverADamagedLibraryKeepsItAndHasNoPreRestoreBackup) {
  const nlohmann::json earlier = backup_dump(other_library());
  add_backup("master.db.backup.20240101_120000", other_library(), day_in_2024(1));
  // A flipped byte in page 1: the library fails its check and cannot be
  // backed up.
  test_support::flip_file_byte(sandbox_.db(), 100);
  // Read after the byte is flipped, so that the file set aside can be compared with the damaged
  // state exactly.
  const std::optional<std::string> damaged = test_support::file_bytes(sandbox_.db());
  const ProcessResult restore = run(R"({"action": "restore", "backup_file": "lib/backups/master.db.backup.20240101_120000", "confirm": true})");
  ASSERT_EQ(restore.exit_status, 0) << restore.err;
  const Json result = Json::parse(restore.out);
  EXPECT_EQ(result["restored"], true);
  // A null here tells the caller that no safety backup could be taken, although the restore itself
  // succeeded.
  EXPECT_TRUE(result["pre_restore_backup"].is_null()) << restore.out;
  EXPECT_EQ(live_dump(), earlier);
  std::vector<fs::path> kept;
  for (const auto& item : fs::directory_iterator(sandbox_.backups())) {
    const std::string name = item.path().filename().string();
    // Matches names of the form damaged-...-master.db. The suffix has 10 characters, and the size
    // test comes first so that `size() - 10` cannot wrap around on a shorter name.
    if (name.rfind("damaged-", 0) == 0 && name.size() > 10 && name.substr(name.size() - 10) == "-master.db") {
      kept.push_back(item.path());
    }
  }
  ASSERT_EQ(kept.size(), 1U) << restore.err;
  // The damaged library is kept byte for byte and not repaired, so nothing that might still be
  // recovered from it is lost.
  EXPECT_EQ(test_support::file_bytes(kept[0]), damaged);
}

TEST_F(BackupCommand, RestoreFailures) {
  const fs::path good = add_backup("master.db.backup.20240101_120000", other_library(), day_in_2024(1));
  const fs::path corrupt = sandbox_.root().write_file(sandbox_.backups() / "master.db.backup.20240102_120000", "plain text");
  struct Case {
    const char* label;
    std::string request;
    PgrepAnswer answer;
    bool database;
    bool small_file_limit;
    int status;
    std::string err_start;
  };
  // Builds a confirmed request. The cases that leave out "confirm" or lack a usable path are spelt
  // out in full instead.
  const auto request = [](const std::string& path) {
    return R"({"action": "restore", "backup_file": ")" + path + R"(", "confirm": true})";
  };
  // The cases also fix the order of the checks. A missing file gives status 3 even when
  // unconfirmed, so the file is looked for before "confirm" matters. A corrupted backup fails
  // without "Creating database backup..." being printed, so it is verified before the safety
  // backup starts. When the safety backup of a sound library cannot be written, the restore is
  // given up with status 11.
  const std::vector<Case> cases = {
      {"no backup_file", R"({"action": "restore", "confirm": true})", PgrepAnswer::not_running, true, false, 6,
       error_object("INVALID_INPUT", "Input must contain 'backup_file' text")},
      {"backup_file not text", R"({"action": "restore", "backup_file": 5, "confirm": true})",
       PgrepAnswer::not_running, true, false, 6, error_object("INVALID_INPUT", "Input must contain 'backup_file' text")},
      {"missing file", request("./nowhere//x.db"), PgrepAnswer::not_running, true, false, 3,
       error_object("BACKUP_NOT_FOUND", "Backup file not found: nowhere/x.db")},
      {"missing file, unconfirmed", R"({"action": "restore", "backup_file": "nowhere.db"})",
       PgrepAnswer::not_running, true, false, 3, error_object("BACKUP_NOT_FOUND", "Backup file not found: nowhere.db")},
      {"corrupted backup", request(corrupt.string()), PgrepAnswer::not_running, true, false, 1,
       "Restoring from backup...\n"
       R"({"error": "RESTORE_FAILED", "message": "Failed to restore backup: Backup is corrupted: Database )"
       R"(verification failed: )"},
      {"rekordbox running", request(good.string()), PgrepAnswer::running, true, false, 1,
       error_object("REKORDBOX_RUNNING", "Rekordbox is currently running. Please close it before restoring a backup.")},
      {"no database", request(good.string()), PgrepAnswer::not_running, false, false, 3,
       error_object("DB_NOT_FOUND",
                    "Could not locate Rekordbox database. Expected at ~/Library/Pioneer/rekordbox/master.db")},
      {"pre-restore backup fails", request(good.string()), PgrepAnswer::not_running, true, true, 11,
       "Restoring from backup...\nCreating database backup...\n"
       R"({"error": "BACKUP_FAILED", "message": "Failed to create backup: Backup failed: )"},
  };
  // Taken after both backups are planted and shared by all cases, so a change made by one case
  // would also show up in those after it.
  const Snapshot before = snapshot();
  for (const Case& c : cases) {
    sandbox_.set_pgrep(c.answer);
    test_support::Invocation call = invocation(c.request);
    // Only this one call is pointed at a missing file; the sandbox's own library stays in place
    // and is still compared with the snapshot.
    if (!c.database) call.environment.set("REKORDBOX_DB_PATH", (sandbox_.root() / "missing.db").string());
    if (c.small_file_limit) test_support::with_small_file_limit(call);
    expect_error_answer(test_support::run_process(call), c.status, c.err_start, c.label);
    EXPECT_TRUE(unchanged_since(before)) << c.label;
  }
}

// ---------------------------------------------------------------------------
// Input

TEST_F(BackupCommand, InvalidInputIsRefusedBeforeAnythingElse) {
  const std::string action_message = R"('action' must be "create", "list" or "restore")";
  struct Case {
    std::string input;
    std::optional<std::string> message;  // nullopt: what the JSON reader says
  };
  // The first five are refused by the JSON reader, among them a byte order mark and a byte that is
  // not valid UTF-8. The next three are valid JSON but not objects. The last four have an unusable
  // action: matching is case-sensitive, and an explicit null is refused although a missing action
  // means "create".
  const std::vector<Case> cases = {
      {"not json", std::nullopt},
      {"{} {}", std::nullopt},
      {"{\"action\": ", std::nullopt},
      {"\xef\xbb\xbf{}", std::nullopt},
      {"{\"action\": \"caf\xff\"}", std::nullopt},
      {"[]", "Input must be a JSON object"},
      {"\"create\"", "Input must be a JSON object"},
      {"null", "Input must be a JSON object"},
      {R"({"action": "delete"})", action_message},
      {R"({"action": "LIST"})", action_message},
      {R"({"action": null})", action_message},
      {R"({"action": ["list"]})", action_message},
  };
  // Input is checked before the running check and the locator.
  sandbox_.set_pgrep(PgrepAnswer::running);
  for (const Case& c : cases) {
    std::string err;
    if (c.message) {
      err = error_object("INVALID_INPUT", *c.message);
    } else {
      // The expected reason comes from running the same input through read_json, so the test does
      // not repeat the reader's wording. The kind of failure decides between INVALID_JSON and
      // INPUT_ERROR.
      const auto read = json_text::read_json(c.input);
      ASSERT_FALSE(read.ok()) << c.input;
      err = read.failure().kind == json_text::ReadFailureKind::parse
                ? error_object("INVALID_JSON", "Failed to parse JSON input: " + read.failure().reason)
                : error_object("INPUT_ERROR", "Failed to read input: " + read.failure().reason);
    }
    const ProcessResult result = run(c.input);
    EXPECT_EQ(result.exit_status, 6) << c.input;
    EXPECT_EQ(result.out, "") << c.input;
    EXPECT_EQ(result.err, err) << c.input;
  }
  // Checked once after all the inputs: no refused request may get as far as making the backup
  // directory.
  EXPECT_FALSE(fs::exists(sandbox_.backups()));
}

}  // namespace
