/*
 * Brings library contents from JSON results, shell output or an open connection to one ordered
 * vector of rows, so that states compare with plain equality. From the states before and after a
 * run, commit_states derives the sequence a killed run may leave, and find_state places a state
 * read after a crash in that sequence. The copy helpers give the readers files they may change,
 * while kill_points and chunk_points choose where runs die and share those points among test
 * cases.
 */
#include "support/crash_scenario.h"

#include "rekordbox_backup.h"

#include "support/library_fixtures.h"
#include "support/oracles.h"
#include "support/sqlcipher4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace test_support::crash {

namespace fs = std::filesystem;
using rekordbox_backup::RekordboxBackupManager;

const char* profile_name(Profile profile) { return profile == Profile::v4 ? "v4" : "v3"; }

void PrintTo(Profile profile, std::ostream* os) { *os << profile_name(profile); }

std::string describe(const State& state) {
  std::map<std::string, std::size_t> counts;
  std::optional<std::int64_t> counter;
  for (const Row& row : state) {
    ++counts[row.k];
    // The query puts quote(registry_id) first in v, so the name is matched with its SQL quotes;
    // int_1, the counter itself, arrives in u.
    if (row.k == "R" && row.v.starts_with("'localUpdateCount'")) counter = row.u;
  }
  std::ostringstream text;
  text << "{tags " << counts["T"] << ", associations " << counts["S"] << ", localUpdateCount "
       << (counter ? std::to_string(*counter) : "null") << "}";
  return text.str();
}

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

// Splits at the first four bars only, so bars inside v survive. For "S|7|1203||12,'55',1" the bars
// are at 1, 3, 8 and 9, which gives r 7, u 1203, an empty p and the rest as v.
State state_of_shell_lines(std::istream& lines) {
  State state;
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t at[4];
    std::size_t from = 0;
    for (std::size_t& bar : at) {
      bar = line.find('|', from);
      if (bar == std::string::npos) {
        // A malformed line fails the test without throwing; the caller gets the rows read so far.
        ADD_FAILURE() << "not a state row: " << line;
        return state;
      }
      from = bar + 1;
    }
    Row row{line.substr(0, at[0]), std::stoll(line.substr(at[0] + 1, at[1] - at[0] - 1)), std::nullopt,
            line.substr(at[2] + 1, at[3] - at[2] - 1), line.substr(at[3] + 1)};
    const std::string u = line.substr(at[1] + 1, at[2] - at[1] - 1);
    // List mode prints NULL as empty text, which stays nullopt here; std::stoll would throw on it.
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
    // SQLite converts NULL to 0 when read as an integer, so the null check keeps an absent number
    // apart from a real 0.
    if (!select.is_null(2)) row.u = select.column_int64(2);
    state.push_back(std::move(row));
  }
  return state;
}

// Finds the new and changed tag and association rows, orders them by usn, cuts that order wherever
// the kind changes, and rebuilds the library as of each cut. With usn 101 a new tag under 3, and
// 102 and 103 new tags under 40, the cuts fall at 101 and 103, giving three states with `before`.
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
    // The kind stands for one commit. New associations have an empty p and so share a kind, new
    // tags are grouped by parent, and a change to an existing row carries its rowid, which sets it
    // apart from other rows' changes.
    const std::string kind = old == old_rows.end() ? row.k + " new under " + row.p : row.k + " changed " + std::to_string(row.r);
    changes.push_back({*row.u, kind});
  }
  std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.usn < b.usn; });

  // Starts from `before` and overlays the rows of `after` numbered up to last_usn. Unchanged rows
  // may be overlaid too, which alters nothing.
  const auto prefix = [&](std::optional<std::int64_t> last_usn) {
    std::map<std::pair<std::string, std::int64_t>, Row> rows;
    for (const Row& row : before) rows[{row.k, row.r}] = row;
    for (const Row& row : after) {
      const auto old = old_rows.find({row.k, row.r});
      if (row.k == "R") {
        // The counter takes the commit's last usn, not its final value, and only where the run
        // moved it. The entry's other columns stay as they were before.
        if (old != old_rows.end() && old->second->u != row.u && last_usn) rows[{row.k, row.r}].u = last_usn;
        continue;
      }
      if (row.k != "T" && row.k != "S") continue;
      if (row.u && last_usn && *row.u <= *last_usn) rows[{row.k, row.r}] = row;
    }
    State state;
    // The map's key order is the query's ORDER BY 1, 2; equality with a state read from a library
    // depends on it.
    for (auto& [key, row] : rows) state.push_back(std::move(row));
    return state;
  };

  std::vector<State> states{before};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i + 1 == changes.size() || changes[i + 1].kind != changes[i].kind) states.push_back(prefix(changes[i].usn));
  }
  // The rebuilding removes no row, adds no registry entry and leaves the track count alone, so a
  // run that does any of these is reported here.
  EXPECT_EQ(states.back(), after) << "the changes do not add up to the state after the run";
  return states;
}

// Since `before` has index 0, the index tells how many commits survived. Of equal states the first
// is found.
std::optional<std::size_t> find_state(const std::vector<State>& states, const State& state) {
  const auto found = std::find(states.begin(), states.end(), state);
  if (found == states.end()) return std::nullopt;
  return static_cast<std::size_t>(found - states.begin());
}

// The iterator yields a folder before its contents, so each file's parent exists by the time it is
// copied. A file already present at the target makes copy_file throw.
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(entry.path(), from);
    if (entry.is_directory()) {
      fs::create_directories(target);
    } else {
      fs::copy_file(entry.path(), target);
      // Copying gives the file a new time, so the source's time has to be set afterwards.
      fs::last_write_time(target, fs::last_write_time(entry.path()));
    }
  }
}

// SQLite finds a WAL or journal by the database's name plus a suffix, so the copies keep their
// names. Without them, commits still in the WAL would be lost and a hot journal could not be
// rolled back.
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
  // Directory iteration has no specified order; sorting lets callers compare lists.
  std::sort(names.begin(), names.end());
  return names;
}

bool is_backup_name(const std::string& name) {
  if (!name.starts_with(rekordbox_backup::k_backup_prefix)) return false;
  // Files that accompany a backup share its prefix, so only the ending tells them apart.
  for (const std::string_view suffix : {".json", "-wal", "-shm", "-journal"}) {
    if (name.ends_with(suffix)) return false;
  }
  return true;
}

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
    // Anything on stderr counts as a failed read, even with exit status 0.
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

// The manager's check must come before the read-only connection, since it may have to write to
// recover the file. A failed check or an exception ends up in `error`, so the caller can report it
// with the trial.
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

Json tag_names(const std::string& stem) {
  Json names = Json::array();
  for (int i = 1; i <= 90; ++i) names.push_back(stem + " " + std::to_string(i));
  return names;
}

// With 430 changes and 200 wanted, dense is 24 and spread_end 406: 176 points run 1, 3, 5, 7 up to
// 404, then 407 to 431 follow one by one, 201 in all. With 10 changes there is no spread and the
// points are 1 to 11.
std::vector<long> kill_points(long changes, long wanted) {
  std::vector<long> all;
  const long dense = changes < wanted ? changes : 24;
  const long spread_end = changes - dense;
  const long spread_points = wanted - dense;
  for (long i = 0; i < spread_points && spread_end > 0; ++i) all.push_back(1 + i * spread_end / spread_points);
  for (long n = spread_end + 1; n <= changes + 1; ++n) all.push_back(n);
  return all;
}

// Chunk 1 of 4 takes indexes 1, 5, 9 and so on; chunks 0 to 3 together cover each point once. A
// chunk number past the list's end gets no points.
std::vector<long> chunk_points(const std::vector<long>& all, int chunk) {
  std::vector<long> mine;
  for (std::size_t i = static_cast<std::size_t>(chunk); i < all.size(); i += k_chunks) mine.push_back(all[i]);
  return mine;
}

std::string operation_of(const Json& entry) {
  const auto metadata = entry.find("metadata");
  // value() throws on anything but an object, so missing or non-object metadata is answered with
  // an empty string first, the same answer as for an absent operation.
  if (metadata == entry.end() || !metadata->is_object()) return "";
  return metadata->value("operation", "");
}

}  // namespace test_support::crash
