#pragma once

// The machinery of the crash trials: a scenario (a library folder with
// backups from earlier runs, a command's call, and the states an
// uninterrupted run goes through), the kill points spread over a run, the
// library states compared row by row, and the readers that take them: the
// independent implementation of each cipher profile and this tool's own
// layer.

#include "rekordbox_backup.h"

#include "dblib/sql/connection.h"
#include "json_text.h"
#include "support/build_kind.h"
#include "support/in_process.h"
#include "support/library_fixtures.h"
#include "support/oracles.h"
#include "support/run_process.h"
#include "support/stand_in_pgrep.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace test_support::crash {

namespace fs = std::filesystem;

using json_text::Json;

// Kill points per scenario (the sanitizer build runs a sample: its processes
// are several times slower), and how many test cases share them.
inline constexpr long k_points = k_sanitized ? 16 : 200;
inline constexpr int k_chunks = 4;
// Runs of one command differ by some changes (row and page sizes vary with
// the random IDs each run draws): 72 runs of the auto_setup scenario made
// 428 to 440 changes.
inline constexpr long k_change_drift = 16;
// Every k-th trial is followed by a normal run of the same command.
inline constexpr std::size_t k_follow_up_every = 5;

enum class Profile { v4, v3 };

const char* profile_name(Profile profile);

// Parameter labels in test listings.
void PrintTo(Profile profile, std::ostream* os);

// ---- Library states ----------------------------------------------------------
//
// What a run may change, row by row, with the values that every run draws at
// random (UUIDs, time stamps, new association IDs) left out and references
// given as the referenced row's rowid: two runs of the same command leave
// equal states. "T" djmdMyTag, "S" djmdSongMyTag, "R" agentRegistry (u:
// int_1), "C" the djmdContent count; u is rb_local_usn; p is a tag's parent.
// Plain SQL that SQLite 3.15 (SQLCipher 3.4.1) runs too.
inline constexpr const char* k_state_sql =
    "SELECT 'C' AS k, 0 AS r, NULL AS u, '' AS p, CAST(count(*) AS TEXT) AS v FROM djmdContent "
    "UNION ALL SELECT 'R', rowid, int_1, '', quote(registry_id)||','||quote(id_1)||','||quote(id_2)||','||"
    "quote(int_2)||','||quote(str_1)||','||quote(str_2)||','||quote(text_1)||','||quote(text_2) "
    "FROM agentRegistry "
    "UNION ALL SELECT 'T', t.rowid, t.rb_local_usn, quote(COALESCE(p.rowid, t.ParentID)), "
    "quote(t.ID)||','||quote(t.Seq)||','||quote(t.Name)||','||quote(t.Attribute)||','||"
    "quote(t.rb_data_status)||','||quote(t.rb_local_data_status)||','||quote(t.rb_local_deleted)||','||"
    "quote(t.rb_local_synced)||','||quote(t.usn) "
    "FROM djmdMyTag AS t LEFT JOIN djmdMyTag AS p ON p.ID = t.ParentID "
    "UNION ALL SELECT 'S', s.rowid, s.rb_local_usn, '', "
    "quote(m.rowid)||','||quote(s.ContentID)||','||quote(s.TrackNo)||','||quote(s.rb_data_status)||','||"
    "quote(s.rb_local_data_status)||','||quote(s.rb_local_deleted)||','||quote(s.rb_local_synced)||','||"
    "quote(s.usn) "
    "FROM djmdSongMyTag AS s LEFT JOIN djmdMyTag AS m ON m.ID = s.MyTagID "
    "ORDER BY 1, 2";

struct Row {
  std::string k;
  std::int64_t r = 0;
  std::optional<std::int64_t> u;
  std::string p;
  std::string v;
  bool operator==(const Row&) const = default;
};
using State = std::vector<Row>;  // ordered by (k, r)

std::string describe(const State& state);

// Rows of k_state_sql as the SQLCipher 4 shell answers them.
State state_of_rows(const nlohmann::json& rows);

// Lines of the sqlcipher shell in list mode: k|r|u|p|v (v last: it may hold
// anything).
State state_of_shell_lines(std::istream& lines);

State state_of_connection(const dblib::Connection& db);

// The states a run that commits `before` → `after` may leave: before, and the
// state after each commit. A commit is a run of changes of one kind in
// rb_local_usn order (new associations; new tags under one parent; a change
// to one existing row), which is how sync (one commit) and auto_setup (a
// category step and a tag step per slot) write. The state after a commit
// holds every change numbered up to its last usn and agentRegistry's counter
// at that number.
std::vector<State> commit_states(const State& before, const State& after);

// Index of `state` in `states`, or nullopt.
std::optional<std::size_t> find_state(const std::vector<State>& states, const State& state);

// ---- Files ---------------------------------------------------------------------

// Copies a folder tree with the files' modification times, which the backup
// listing and the retention pass order by.
void copy_tree(const fs::path& from, const fs::path& to);

// Copies a database with the files beside it that hold part of its state.
fs::path copy_database_files(const fs::path& db, const fs::path& dir);

std::vector<std::string> file_names(const fs::path& dir);

bool is_backup_name(const std::string& name);

// Temporary files of the manager (".partial-…") or a restore's safety copy,
// anywhere below `dir`.
std::vector<std::string> leftovers(const fs::path& dir);

// ---- Readers -------------------------------------------------------------------

struct Reading {
  std::string error;  // empty: read
  std::string integrity;
  std::string journal_mode;
  State state;
};

// The independent implementation of the profile: SQLCipher 4.5.5 itself for
// version 4 (all files in one process, each opened read-write as rekordbox
// opens it on its next start, and "ok" only when every page authenticates
// too), Debian's sqlcipher for version 3. Both change the files (a WAL is
// recovered, a hot journal rolled back): give them copies.
std::vector<Reading> read_independently(Profile profile, const std::vector<fs::path>& dbs);

// Our layer, as the tool opens a library after a crash: the manager's check
// (which rolls back a hot journal and checks the WAL first), then a
// read-only connection. Works on the file it is given.
Reading read_with_our_layer(const fs::path& db);

// ---- Scenarios -------------------------------------------------------------------

enum class Command { sync, auto_setup, restore_by_backup_command, restore_by_console };

const char* command_name(Command command);

void PrintTo(Command command, std::ostream* os);

bool is_restore(Command command);

// Tag names of a slot for auto_setup: enough that each tag step spans many
// pages, so a commit has many instants.
Json tag_names(const std::string& stem);

// One scenario, prepared once per test process: a library folder (with
// backups from earlier runs) that every trial starts from, the command's
// call, and the states an uninterrupted run goes through.
class Scenario {
 public:
  Scenario(Command command, Profile profile) : command_(command), profile_(profile) {
    if (profile_ == Profile::v3) profile_setting_.emplace("REKORDBOX_CLI_CIPHER_PROFILE", "3");
    test_support::write_stand_in_pgrep(bin_, test_support::PgrepAnswer::not_running);
    make_template();
  }

  Command command() const { return command_; }
  Profile profile() const { return profile_; }
  const std::vector<State>& states() const { return states_; }
  const State& before() const { return states_.front(); }
  const State& after() const { return states_.back(); }
  long changes() const { return changes_; }
  std::string journal_mode() const { return profile_ == Profile::v4 ? "wal" : "delete"; }

  // Copies the template to `dir` and runs the command there; crash_at 0 runs
  // it to its end.
  ProcessResult run_in_copy(const fs::path& dir, long crash_at) const {
    copy_tree(template_.path(), dir);
    return run(dir, crash_at);
  }

  ProcessResult run(const fs::path& dir, long crash_at, bool count_changes = false) const {
    return test_support::run_process(invocation(dir, crash_at, count_changes));
  }

  test_support::Invocation invocation(const fs::path& dir, long crash_at, bool count_changes = false) const {
    test_support::Invocation call;
    call.arguments = arguments_;
    call.input = input_;
    call.environment.set("HOME", (dir / "home").string())
        .set("REKORDBOX_DB_PATH", (dir / "lib" / "master.db").string())
        .prepend_path(bin_);
    if (crash_at > 0) call.environment.set("REKORDBOX_CLI_CRASH_AT", std::to_string(crash_at));
    if (count_changes) call.environment.set("REKORDBOX_CLI_COUNT_CHANGES", "1");
    if (profile_ == Profile::v3) call.environment.set("REKORDBOX_CLI_CIPHER_PROFILE", "3");
    call.working_directory = dir;
    return call;
  }

  void copy_template(const fs::path& dir) const { copy_tree(template_.path(), dir); }

 private:
  fs::path library() const { return template_ / "lib" / "master.db"; }

  void make_template() {
    fs::create_directories(template_ / "home");
    std::vector<std::string> options = {"--tracks", "120", "--associations-per-track", "2", "--extra-tags", "24"};
    if (profile_ == Profile::v3) {
      options.insert(options.end(), {"--profile", "v3"});
    } else {
      // rekordbox leaves its last changes in the WAL.
      options.insert(options.end(), {"--leave-wal-rows", "40"});
    }
    fs::create_directories(library().parent_path());
    test_support::make_library(library(), options);

    // Backups from earlier days: the retention pass of the run deletes some.
    arguments_ = {"backup"};
    input_ = R"({"action": "create"})";
    const ProcessResult created = run(template_.path(), 0);
    ASSERT_EQ(created.exit_status, 0) << testing::PrintToString(created);
    const Json listed = json_text::read_json(created.out).value();
    const fs::path first = listed["backup"]["path"].get<std::string>();
    const auto modified = fs::last_write_time(first);
    for (int day = 1; day <= 4; ++day) {
      const fs::path older = first.parent_path() / ("master.db.backup.2024010" + std::to_string(day) + "_120000");
      fs::copy_file(first, older);
      fs::copy_file(rekordbox_backup::sidecar_path(first.string()), rekordbox_backup::sidecar_path(older.string()));
      fs::last_write_time(older, modified - std::chrono::hours(24 * (10 - day)));
    }
    restored_backup_ = first;

    if (is_restore(command_)) make_restore_call();
    if (command_ == Command::sync) make_sync_call();
    if (command_ == Command::auto_setup) {
      arguments_ = {"auto_setup"};
      Json input = Json::object();
      input["genres"] = tag_names("Genre");
      input["regions"] = tag_names("Region");
      input["eras"] = tag_names("Era");
      input["confirm"] = true;
      input_ = json_text::dump_compact(input);
    }
    learn_states();
  }

  // The library changes after its backup, as rekordbox changes it (its last
  // commit left in the WAL, for version 4); the restore puts the backup back.
  void make_restore_call() {
    // A first change reaches the file itself, so that the library's pages
    // are no longer the backup's; the last one stays in the WAL, with enough
    // new rows that the WAL spans many pages, which the pre-restore backup
    // folds into its copy.
    const std::string checkpointed_change =
        "DELETE FROM djmdSongMyTag WHERE rowid % 3 = 0;"
        "UPDATE djmdMyTag SET Name = Name || ' (edited)' WHERE rowid % 4 = 0;";
    const std::string last_change =
        "INSERT INTO djmdSongMyTag (ID, MyTagID, ContentID, rb_local_usn, created_at, updated_at) "
        "SELECT 'copy-' || rowid, MyTagID, ContentID, 100000 + rowid, created_at, updated_at FROM djmdSongMyTag;"
        "UPDATE agentRegistry SET int_1 = int_1 + 1 WHERE registry_id = 'localUpdateCount';";
    if (profile_ == Profile::v4) {
      test_support::oracle_exec(library(), checkpointed_change);
      test_support::oracle_exec(library(), last_change, /*leave_wal=*/true);
      ASSERT_GT(fs::file_size(test_support::wal_of(library())), 0u);
    } else {
      const ProcessResult changed = test_support::run_sqlcipher(library(), checkpointed_change + last_change);
      ASSERT_EQ(changed.exit_status, 0) << changed.err;
    }
    const std::string relative = fs::relative(restored_backup_, template_.path()).string();
    if (command_ == Command::restore_by_backup_command) {
      arguments_ = {"backup"};
      Json input = Json::object();
      input["action"] = "restore";
      input["backup_file"] = relative;
      input["confirm"] = true;
      input_ = json_text::dump_compact(input);
    } else {
      arguments_ = {"rollback", relative};
      input_ = "yes\n";
    }
  }

  // Every track with six of the tags (a fifth of the pairs already there).
  void make_sync_call() {
    const test_support::ScopedTempDir scratch;
    const dblib::Connection db(copy_database_files(library(), scratch.path()).string(), dblib::OpenMode::read_only);
    std::vector<std::string> tags;
    dblib::Statement tag_rows(db, "SELECT Name FROM djmdMyTag WHERE Attribute = 0 AND rb_local_deleted = 0 ORDER BY rowid");
    while (tag_rows.step()) tags.emplace_back(tag_rows.column_text(0));
    Json tracks = Json::array();
    dblib::Statement track_rows(db, "SELECT FolderPath FROM djmdContent ORDER BY rowid");
    for (std::size_t i = 0; track_rows.step(); ++i) {
      Json track = Json::object();
      track["file_path"] = std::string(track_rows.column_text(0));
      Json names = Json::array();
      for (std::size_t j = 0; j < 6; ++j) names.push_back(tags[(i * 7 + j * 5) % tags.size()]);
      track["tags"] = std::move(names);
      tracks.push_back(std::move(track));
    }
    arguments_ = {"sync"};
    Json input = Json::object();
    input["tracks"] = std::move(tracks);
    input["dry_run"] = false;
    input_ = json_text::dump_compact(input);
  }

  // One uninterrupted run that counts its changes; the states come from the
  // independent reader.
  void learn_states() {
    const test_support::ScopedTempDir scratch;
    const State before = read_state(library(), scratch / "before");
    const fs::path dir = scratch / "run";
    copy_tree(template_.path(), dir);
    const ProcessResult done = run(dir, 0, /*count_changes=*/true);
    ASSERT_EQ(done.exit_status, 0) << testing::PrintToString(done);
    static const std::regex k_count(R"(\[crash hook\] changes: (\d+))");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(done.err, match, k_count)) << done.err;
    changes_ = std::stol(match[1]);
    const State after = read_state(dir / "lib" / "master.db", scratch / "after");
    if (is_restore(command_)) {
      EXPECT_EQ(after, read_state(restored_backup_, scratch / "backup"));
      states_ = {before, after};
    } else {
      states_ = commit_states(before, after);
    }
    ASSERT_NE(before, after);
  }

  State read_state(const fs::path& db, const fs::path& scratch) const {
    const auto readings = read_independently(profile_, {copy_database_files(db, scratch)});
    EXPECT_TRUE(readings.at(0).error.empty()) << readings.at(0).error;
    return readings.at(0).state;
  }

  Command command_;
  Profile profile_;
  std::optional<test_support::ScopedEnvVar> profile_setting_;
  test_support::ScopedTempDir template_;
  test_support::ScopedTempDir tools_;
  fs::path bin_ = tools_.make_dir("bin");
  fs::path restored_backup_;
  std::vector<std::string> arguments_;
  std::string input_;
  std::vector<State> states_;
  long changes_ = 0;
};

// About `wanted` kill points of a run of `changes` changes: every instant
// when there are few enough, else an even spread with every one of the last 24 instants
// (the commit's end, the checkpoint, the journal's removal); then one past
// the end, where the run completes.
std::vector<long> kill_points(long changes, long wanted);

// The share of chunk `chunk`: every k_chunks-th point, so that each chunk
// spans the whole run.
std::vector<long> chunk_points(const std::vector<long>& all, int chunk);

std::string operation_of(const Json& entry);

struct Trial {
  long n = 0;
  fs::path dir;
  bool killed = false;
};

}  // namespace test_support::crash
