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

#include "dblib/connection.h"
#include "json_text.h"
#include "support/build_kind.h"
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
using json_text::Json;
using rekordbox_backup::RekordboxBackupManager;
using test_support::ProcessResult;
using test_support::ScopedTempDir;
using test_support::k_sanitized;

// Kill points per scenario (the sanitizer build runs a sample: its processes
// are several times slower), and how many test cases share them.
constexpr long k_points = k_sanitized ? 16 : 200;
constexpr int k_chunks = 4;
// Runs of one command differ by some changes (row and page sizes vary with
// the random IDs each run draws): 72 runs of the auto_setup scenario made
// 428 to 440 changes.
constexpr long k_change_drift = 16;
// Every k-th trial is followed by a normal run of the same command.
constexpr std::size_t k_follow_up_every = 5;

enum class Profile { v4, v3 };

const char* profile_name(Profile profile) { return profile == Profile::v4 ? "v4" : "v3"; }

// Parameter labels in test listings.
void PrintTo(Profile profile, std::ostream* os) { *os << profile_name(profile); }

// ---- Library states ----------------------------------------------------------
//
// What a run may change, row by row, with the values that every run draws at
// random (UUIDs, time stamps, new association IDs) left out and references
// given as the referenced row's rowid: two runs of the same command leave
// equal states. "T" djmdMyTag, "S" djmdSongMyTag, "R" agentRegistry (u:
// int_1), "C" the djmdContent count; u is rb_local_usn; p is a tag's parent.
// Plain SQL that SQLite 3.15 (SQLCipher 3.4.1) runs too.
constexpr const char* k_state_sql =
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

std::string describe(const State& state) {
  std::map<std::string, std::size_t> counts;
  std::optional<std::int64_t> counter;
  for (const Row& row : state) {
    ++counts[row.k];
    if (row.k == "R" && row.v.starts_with("'localUpdateCount'")) counter = row.u;
  }
  std::ostringstream text;
  text << "{tags " << counts["T"] << ", associations " << counts["S"] << ", localUpdateCount "
       << (counter ? std::to_string(*counter) : "null") << "}";
  return text.str();
}

// Rows of k_state_sql as the SQLCipher 4 shell answers them.
State state_of_rows(const nlohmann::json& rows) {
  State state;
  for (const auto& row : rows) {
    Row parsed{row.at("k").get<std::string>(), row.at("r").get<std::int64_t>(), std::nullopt,
               row.at("p").get<std::string>(), row.at("v").get<std::string>()};
    if (!row.at("u").is_null()) parsed.u = row.at("u").get<std::int64_t>();
    state.push_back(std::move(parsed));
  }
  return state;
}

// Lines of the sqlcipher shell in list mode: k|r|u|p|v (v last: it may hold
// anything).
State state_of_shell_lines(std::istream& lines) {
  State state;
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t at[4];
    std::size_t from = 0;
    for (std::size_t& bar : at) {
      bar = line.find('|', from);
      if (bar == std::string::npos) {
        ADD_FAILURE() << "not a state row: " << line;
        return state;
      }
      from = bar + 1;
    }
    Row row{line.substr(0, at[0]), std::stoll(line.substr(at[0] + 1, at[1] - at[0] - 1)), std::nullopt,
            line.substr(at[2] + 1, at[3] - at[2] - 1), line.substr(at[3] + 1)};
    const std::string u = line.substr(at[1] + 1, at[2] - at[1] - 1);
    if (!u.empty()) row.u = std::stoll(u);
    state.push_back(std::move(row));
  }
  return state;
}

State state_of_connection(const dblib::Connection& db) {
  State state;
  dblib::Statement select(db, k_state_sql);
  while (select.step()) {
    Row row{std::string(select.column_text(0)), select.column_int64(1), std::nullopt,
            std::string(select.column_text(3)), std::string(select.column_text(4))};
    if (!select.is_null(2)) row.u = select.column_int64(2);
    state.push_back(std::move(row));
  }
  return state;
}

// The states a run that commits `before` → `after` may leave: before, and the
// state after each commit. A commit is a run of changes of one kind in
// rb_local_usn order (new associations; new tags under one parent; a change
// to one existing row), which is how sync (one commit) and auto_setup (a
// category step and a tag step per slot) write. The state after a commit
// holds every change numbered up to its last usn and agentRegistry's counter
// at that number.
std::vector<State> commit_states(const State& before, const State& after) {
  std::map<std::pair<std::string, std::int64_t>, const Row*> old_rows;
  for (const Row& row : before) old_rows[{row.k, row.r}] = &row;

  struct Change {
    std::int64_t usn;
    std::string kind;
  };
  std::vector<Change> changes;
  for (const Row& row : after) {
    if (row.k != "T" && row.k != "S") continue;
    const auto old = old_rows.find({row.k, row.r});
    if (old != old_rows.end() && *old->second == row) continue;
    if (!row.u) {
      ADD_FAILURE() << "a changed row without rb_local_usn: " << row.k << " " << row.r;
      continue;
    }
    const std::string kind = old == old_rows.end() ? row.k + " new under " + row.p : row.k + " changed " + std::to_string(row.r);
    changes.push_back({*row.u, kind});
  }
  std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.usn < b.usn; });

  const auto prefix = [&](std::optional<std::int64_t> last_usn) {
    std::map<std::pair<std::string, std::int64_t>, Row> rows;
    for (const Row& row : before) rows[{row.k, row.r}] = row;
    for (const Row& row : after) {
      const auto old = old_rows.find({row.k, row.r});
      if (row.k == "R") {
        if (old != old_rows.end() && old->second->u != row.u && last_usn) rows[{row.k, row.r}].u = last_usn;
        continue;
      }
      if (row.k != "T" && row.k != "S") continue;
      if (row.u && last_usn && *row.u <= *last_usn) rows[{row.k, row.r}] = row;
    }
    State state;
    for (auto& [key, row] : rows) state.push_back(std::move(row));
    return state;
  };

  std::vector<State> states{before};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i + 1 == changes.size() || changes[i + 1].kind != changes[i].kind) states.push_back(prefix(changes[i].usn));
  }
  EXPECT_EQ(states.back(), after) << "the changes do not add up to the state after the run";
  return states;
}

// Index of `state` in `states`, or nullopt.
std::optional<std::size_t> find_state(const std::vector<State>& states, const State& state) {
  const auto found = std::find(states.begin(), states.end(), state);
  if (found == states.end()) return std::nullopt;
  return static_cast<std::size_t>(found - states.begin());
}

// ---- Files ---------------------------------------------------------------------

// Copies a folder tree with the files' modification times, which the backup
// listing and the retention pass order by.
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(entry.path(), from);
    if (entry.is_directory()) {
      fs::create_directories(target);
    } else {
      fs::copy_file(entry.path(), target);
      fs::last_write_time(target, fs::last_write_time(entry.path()));
    }
  }
}

// Copies a database with the files beside it that hold part of its state.
fs::path copy_database_files(const fs::path& db, const fs::path& dir) {
  fs::create_directories(dir);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const fs::path from = db.string() + suffix;
    if (fs::exists(from)) fs::copy_file(from, dir / (db.filename().string() + suffix));
  }
  return dir / db.filename();
}

std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool is_backup_name(const std::string& name) {
  if (!name.starts_with(rekordbox_backup::k_backup_prefix)) return false;
  for (const std::string_view suffix : {".json", "-wal", "-shm", "-journal"}) {
    if (name.ends_with(suffix)) return false;
  }
  return true;
}

// Temporary files of the manager (".partial-…") or a restore's safety copy,
// anywhere below `dir`.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".partial-") || name.find(".pre-restore") != std::string::npos) {
      found.push_back(fs::relative(entry.path(), dir).string());
    }
  }
  return found;
}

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
std::vector<Reading> read_independently(Profile profile, const std::vector<fs::path>& dbs) {
  std::vector<Reading> readings;
  if (profile == Profile::v4) {
    for (const test_support::Sqlcipher4Reading& result : test_support::sqlcipher4_survey(dbs, k_state_sql)) {
      Reading reading;
      if (result.error) {
        reading.error = *result.error;
      } else {
        reading.integrity = result.check.sound() ? "ok" : result.describe();
        reading.journal_mode = result.check.journal_mode;
        reading.state = state_of_rows(result.rows);
      }
      readings.push_back(std::move(reading));
    }
    return readings;
  }
  for (const fs::path& db : dbs) {
    const ProcessResult r = test_support::run_sqlcipher(
        db, std::string("PRAGMA integrity_check;\nPRAGMA journal_mode;\n") + k_state_sql + ";");
    Reading reading;
    std::istringstream lines(r.out);
    if (r.exit_status != 0 || !r.err.empty() || !std::getline(lines, reading.integrity) ||
        !std::getline(lines, reading.journal_mode)) {
      reading.error = "sqlcipher: " + r.err + r.out;
    } else {
      reading.state = state_of_shell_lines(lines);
    }
    readings.push_back(std::move(reading));
  }
  return readings;
}

// Our layer, as the tool opens a library after a crash: the manager's check
// (which rolls back a hot journal and checks the WAL first), then a
// read-only connection. Works on the file it is given.
Reading read_with_our_layer(const fs::path& db) {
  Reading reading;
  try {
    const RekordboxBackupManager manager(db.string(), (db.parent_path() / "checks").string());
    const auto check = manager.verify_db_integrity(db.string());
    if (!check.valid) {
      reading.error = check.message.value_or("invalid");
      return reading;
    }
    dblib::Connection db_read(db.string(), dblib::OpenMode::read_only);
    {
      dblib::Statement integrity(db_read, "PRAGMA integrity_check");
      while (integrity.step()) {
        if (!reading.integrity.empty()) reading.integrity += "\n";
        reading.integrity += integrity.column_text(0);
      }
    }
    {
      dblib::Statement mode(db_read, "PRAGMA journal_mode");
      if (mode.step()) reading.journal_mode = mode.column_text(0);
    }
    reading.state = state_of_connection(db_read);
  } catch (const std::exception& e) {
    reading.error = e.what();
  }
  return reading;
}

// ---- Scenarios -------------------------------------------------------------------

enum class Command { sync, auto_setup, restore_by_backup_command, restore_by_console };

const char* command_name(Command command) {
  switch (command) {
    case Command::sync: return "Sync";
    case Command::auto_setup: return "AutoSetup";
    case Command::restore_by_backup_command: return "RestoreByBackupCommand";
    case Command::restore_by_console: return "RestoreByConsole";
  }
  return "";
}

void PrintTo(Command command, std::ostream* os) { *os << command_name(command); }

bool is_restore(Command command) {
  return command == Command::restore_by_backup_command || command == Command::restore_by_console;
}

// Tag names of a slot for auto_setup: enough that each tag step spans many
// pages, so a commit has many instants.
Json tag_names(const std::string& stem) {
  Json names = Json::array();
  for (int i = 1; i <= 90; ++i) names.push_back(stem + " " + std::to_string(i));
  return names;
}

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
    const ScopedTempDir scratch;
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
    const ScopedTempDir scratch;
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
  ScopedTempDir template_;
  ScopedTempDir tools_;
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
std::vector<long> kill_points(long changes, long wanted) {
  std::vector<long> all;
  const long dense = changes < wanted ? changes : 24;
  const long spread_end = changes - dense;
  const long spread_points = wanted - dense;
  for (long i = 0; i < spread_points && spread_end > 0; ++i) all.push_back(1 + i * spread_end / spread_points);
  for (long n = spread_end + 1; n <= changes + 1; ++n) all.push_back(n);
  return all;
}

// The share of chunk `chunk`: every k_chunks-th point, so that each chunk
// spans the whole run.
std::vector<long> chunk_points(const std::vector<long>& all, int chunk) {
  std::vector<long> mine;
  for (std::size_t i = static_cast<std::size_t>(chunk); i < all.size(); i += k_chunks) mine.push_back(all[i]);
  return mine;
}

std::string operation_of(const Json& entry) {
  const auto metadata = entry.find("metadata");
  if (metadata == entry.end() || !metadata->is_object()) return "";
  return metadata->value("operation", "");
}

struct Trial {
  long n = 0;
  fs::path dir;
  bool killed = false;
};

class CrashTrials : public ::testing::TestWithParam<std::tuple<Command, Profile, int>> {};

TEST_P(CrashTrials, LeaveTheLibraryAtACommitAndAVerifiedBackup) {
  const auto [command, profile, chunk] = GetParam();
  const Scenario scenario(command, profile);
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<State>& states = scenario.states();
  // sync: one commit; auto_setup: slot 1 keeps "Genre" (its tag step only),
  // slots 2 and 3 are renamed and filled; a restore: one replacement.
  const std::size_t commits = command == Command::auto_setup ? 5 : 1;
  ASSERT_EQ(states.size(), commits + 1);

  RecordProperty("changes", static_cast<int>(scenario.changes()));
  // A restore runs through two front-ends, which share its trials.
  const std::vector<long> all_points = kill_points(scenario.changes(), is_restore(command) ? k_points / 2 : k_points);
  if (!is_restore(command)) {
    // A restore is mostly whole-file copies and renames and may have fewer
    // instants than that (each of them is then a kill point).
    EXPECT_GE(scenario.changes(), k_points) << "the run has too few instants for the trials wanted";
  }

  const ScopedTempDir root;
  std::vector<Trial> trials;
  for (const long n : chunk_points(all_points, chunk)) {
    const fs::path dir = root / ("trial-" + std::to_string(n));
    const ProcessResult r = scenario.run_in_copy(dir, n);
    Trial trial{n, dir, r.signal == SIGKILL};
    if (!trial.killed) {
      // Changes can vary by a few between runs (row sizes differ with the
      // random IDs); a run that ends first must have succeeded.
      EXPECT_EQ(r.exit_status, 0) << "change " << n << ": " << testing::PrintToString(r);
      EXPECT_GE(n, scenario.changes() - k_change_drift)
          << "finished before change " << n << " of " << scenario.changes();
    } else {
      EXPECT_LE(n, scenario.changes() + k_change_drift);
    }
    trials.push_back(std::move(trial));
  }

  // The independent reader on copies of every library as the crash left it.
  std::vector<fs::path> copies;
  for (const Trial& trial : trials) {
    copies.push_back(copy_database_files(trial.dir / "lib" / "master.db", trial.dir / "independent"));
  }
  const std::vector<Reading> independent = read_independently(profile, copies);
  ASSERT_EQ(independent.size(), trials.size());

  std::vector<std::pair<long, std::size_t>> seen;  // (kill point, state index)
  std::vector<std::size_t> followed;
  for (std::size_t i = 0; i < trials.size(); ++i) {
    const Trial& trial = trials[i];
    SCOPED_TRACE(std::string(command_name(command)) + " " + profile_name(profile) + ", killed at change " +
                 std::to_string(trial.n) + " of " + std::to_string(scenario.changes()));
    const Reading& theirs = independent[i];
    ASSERT_EQ(theirs.error, "");
    EXPECT_EQ(theirs.integrity, "ok");
    EXPECT_EQ(theirs.journal_mode, scenario.journal_mode());
    const auto index = find_state(states, theirs.state);
    EXPECT_TRUE(index.has_value()) << "a state between commits: " << describe(theirs.state);
    if (!trial.killed) {
      EXPECT_EQ(index, states.size() - 1) << "a finished run left " << describe(theirs.state);
    }
    if (index) {
      // Later kill points never see an earlier state. Each trial is its own
      // run, and runs differ by a few changes, so only points further apart
      // than that drift are compared.
      for (const auto& [earlier_n, earlier_index] : seen) {
        if (earlier_n + k_change_drift < trial.n) {
          EXPECT_GE(*index, earlier_index) << "change " << earlier_n << " already left state " << earlier_index;
        }
      }
      seen.emplace_back(trial.n, *index);
    }

    const Reading ours =
        read_with_our_layer(copy_database_files(trial.dir / "lib" / "master.db", trial.dir / "ours"));
    EXPECT_EQ(ours.error, "");
    EXPECT_EQ(ours.integrity, "ok");
    EXPECT_EQ(ours.journal_mode, scenario.journal_mode());
    EXPECT_TRUE(ours.state == theirs.state) << "ours " << describe(ours.state) << ", theirs " << describe(theirs.state);

    // Backups: each one whole, with its sidecar, passing the manager's check.
    const fs::path backups = trial.dir / "lib" / "backups";
    std::optional<State> newest;
    std::optional<State> pre_restore;
    const RekordboxBackupManager manager((trial.dir / "lib" / "master.db").string());
    const Json listed = manager.list_backups();
    const auto names = file_names(backups);
    for (const std::string& name : names) {
      if (!is_backup_name(name)) continue;
      EXPECT_TRUE(std::binary_search(names.begin(), names.end(), name + ".json")) << name << " has no sidecar";
    }
    ASSERT_FALSE(listed.empty());
    for (std::size_t b = 0; b < listed.size(); ++b) {
      const fs::path path = listed[b]["path"].get<std::string>();
      const fs::path copy = copy_database_files(path, trial.dir / ("backup-" + std::to_string(b)));
      const Reading backup = read_with_our_layer(copy);
      EXPECT_EQ(backup.error, "") << path;
      EXPECT_EQ(backup.integrity, "ok") << path;
      if (b == 0) newest = backup.state;
      const bool made_here = operation_of(listed[b]) == "pre-restore";
      if (made_here) pre_restore = backup.state;
      if (!is_restore(command)) {
        EXPECT_TRUE(backup.state == scenario.before()) << path << " holds " << describe(backup.state);
      } else {
        EXPECT_TRUE(backup.state == (made_here ? scenario.before() : scenario.after())) << path << " holds " << describe(backup.state);
      }
    }
    if (index && *index > 0) {
      // Something was written: the backup of the state before it is there.
      if (is_restore(command)) {
        EXPECT_TRUE(pre_restore.has_value()) << "restored without a pre-restore backup";
      } else {
        EXPECT_EQ(operation_of(listed[0]), "pre-write");
        EXPECT_TRUE(newest == scenario.before());
      }
    }
    if (i % k_follow_up_every == 0 || !trial.killed) followed.push_back(i);
  }

  // Every backup listed, read by SQLCipher 4 alone (version 4): sound, and
  // holding the state the manager's check found above.
  if (profile == Profile::v4) {
    std::vector<fs::path> backup_copies;
    std::vector<std::pair<std::string, const State*>> expected;
    for (const Trial& trial : trials) {
      const RekordboxBackupManager manager((trial.dir / "lib" / "master.db").string());
      const Json listed = manager.list_backups();
      for (std::size_t b = 0; b < listed.size(); ++b) {
        const fs::path path = listed[b]["path"].get<std::string>();
        backup_copies.push_back(copy_database_files(path, trial.dir / ("sqlcipher4-backup-" + std::to_string(b))));
        const bool before = !is_restore(command) || operation_of(listed[b]) == "pre-restore";
        expected.emplace_back("killed at change " + std::to_string(trial.n) + ": " + path.filename().string(),
                              before ? &scenario.before() : &scenario.after());
      }
    }
    const std::vector<Reading> readings = read_independently(profile, backup_copies);
    ASSERT_EQ(readings.size(), backup_copies.size());
    for (std::size_t k = 0; k < backup_copies.size(); ++k) {
      SCOPED_TRACE(expected[k].first);
      EXPECT_EQ(readings[k].error, "");
      EXPECT_EQ(readings[k].integrity, "ok");
      EXPECT_TRUE(readings[k].state == *expected[k].second) << describe(readings[k].state);
    }
  }

  // A normal run after the crash reaches the state of an uninterrupted run
  // and leaves no temporary file.
  std::vector<fs::path> finished;
  for (const std::size_t i : followed) {
    const Trial& trial = trials[i];
    SCOPED_TRACE("normal run after the kill at change " + std::to_string(trial.n));
    const ProcessResult r = scenario.run(trial.dir, 0);
    EXPECT_EQ(r.exit_status, 0) << testing::PrintToString(r);
    EXPECT_EQ(leftovers(trial.dir / "lib"), std::vector<std::string>{});
    const auto names = file_names(trial.dir / "lib" / "backups");
    for (const std::string& name : names) {
      if (!is_backup_name(name)) continue;
      EXPECT_TRUE(std::binary_search(names.begin(), names.end(), name + ".json")) << name << " has no sidecar";
    }
    finished.push_back(copy_database_files(trial.dir / "lib" / "master.db", trial.dir / "finished"));
  }
  const std::vector<Reading> final_readings = read_independently(profile, finished);
  for (std::size_t j = 0; j < final_readings.size(); ++j) {
    SCOPED_TRACE("normal run after the kill at change " + std::to_string(trials[followed[j]].n));
    EXPECT_EQ(final_readings[j].error, "");
    EXPECT_EQ(final_readings[j].integrity, "ok");
    EXPECT_EQ(final_readings[j].journal_mode, scenario.journal_mode());
    EXPECT_TRUE(final_readings[j].state == scenario.after()) << describe(final_readings[j].state);
  }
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
