/*
 * Makes library files, copies them with their side files and reads the copies back through
 * SQLCipher 4. For dumps, sqlcipher4_read_copies clones each library into a folder of its own and
 * surveys the clones, k_dump_sql packs the writable tables into one row, and dump_of unpacks that
 * row into JSON that tests compare. built_once and changed_once keep their files in static folders
 * with a map from key to path, so their results are shared and must not be written to.
 */
#include "support/library_fixtures.h"

#include "support/oracles.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <regex>

namespace test_support {

namespace fs = std::filesystem;

ProcessResult run_make_library(const fs::path& db, const std::vector<std::string>& options) {
  Invocation call;
  call.program = RBCLI_MAKE_LIBRARY;
  call.arguments = {db.string()};
  call.arguments.insert(call.arguments.end(), options.begin(), options.end());
  call.timeout = std::chrono::milliseconds(120000);
  return run_process(call);
}

void make_library(const fs::path& db, const std::vector<std::string>& options) {
  const ProcessResult result = run_make_library(db, options);
  // ASSERT_EQ leaves just this function, so a caller that must stop on failure has to check for
  // it.
  ASSERT_EQ(result.exit_status, 0) << result.err;
}

fs::path wal_of(const fs::path& db) { return db.string() + "-wal"; }
fs::path shm_of(const fs::path& db) { return db.string() + "-shm"; }

fs::path copy_library(const fs::path& db, const fs::path& dir, const std::string& name) {
  const fs::path target = dir / name;
  fs::copy_file(db, target, fs::copy_options::overwrite_existing);
  // Commits not yet checkpointed live only in the -wal file, so a copy without it would show an
  // older state.
  if (fs::exists(wal_of(db))) {
    fs::copy_file(wal_of(db), wal_of(target), fs::copy_options::overwrite_existing);
  }
  if (fs::exists(shm_of(db))) {
    fs::copy_file(shm_of(db), shm_of(target), fs::copy_options::overwrite_existing);
  }
  return target;
}

std::optional<std::string> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // The flush brings a late write error out here; the stream's destructor would drop it.
  ASSERT_TRUE(out.flush()) << path;
}

::testing::AssertionResult same_bytes(const std::optional<std::string>& actual,
                                      const std::optional<std::string>& expected) {
  // Two missing files compare equal, while a missing file and an empty one differ.
  if (actual == expected) return ::testing::AssertionSuccess();
  const auto describe = [](const std::optional<std::string>& bytes) {
    return bytes ? std::to_string(bytes->size()) + " bytes" : std::string("no file");
  };
  return ::testing::AssertionFailure() << "contents differ: " << describe(actual) << ", expected "
                                       << describe(expected);
}

bool is_uuid_v4(std::string_view text) {
  static const std::regex pattern("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text.begin(), text.end(), pattern);
}

bool is_timestamp(std::string_view text) {
  // Ranges are checked field by field, not against the calendar: February 30 passes, month 13 or
  // hour 24 does not.
  static const std::regex pattern(
      R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01]) ([01]\d|2[0-3]):[0-5]\d:[0-5]\d\.\d{3} \+00:00)");
  return std::regex_match(text.begin(), text.end(), pattern);
}

// The number 42 and the text "42" both become "42", so IDs compare equal in either form. Other
// values, a fraction for instance, fail the test and come back as JSON text.
std::optional<std::string> id_text(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  ADD_FAILURE() << "not an ID: " << value.dump();
  return value.dump();
}

namespace {

// Each table subquery folds its rows into one JSON text, so the answer is a single row. The inner
// ORDER BY rowid fixes the order of the folded rows; without it equal tables could give unequal
// dumps. A column not listed here goes unnoticed when it changes.
const char* const k_dump_sql =
    "SELECT "
    "(SELECT json_group_array(json_array(ID, Seq, Name, Attribute, ParentID, UUID, "
    "rb_data_status, rb_local_data_status, rb_local_deleted, rb_local_synced, usn, "
    "rb_local_usn, created_at, updated_at)) FROM (SELECT * FROM djmdMyTag ORDER BY rowid)) "
    "AS my_tag, "
    "(SELECT json_group_array(json_array(ID, MyTagID, ContentID, TrackNo, UUID, "
    "rb_data_status, rb_local_data_status, rb_local_deleted, rb_local_synced, usn, "
    "rb_local_usn, created_at, updated_at)) FROM (SELECT * FROM djmdSongMyTag ORDER BY rowid)) "
    "AS song_my_tag, "
    "(SELECT json_group_array(json_array(registry_id, id_1, id_2, int_1, int_2, str_1, str_2, "
    "date_1, date_2, text_1, text_2, created_at, updated_at)) "
    "FROM (SELECT * FROM agentRegistry ORDER BY rowid)) AS registry, "
    "(SELECT count(*) FROM djmdContent) AS content_count";

nlohmann::json dump_of(const nlohmann::json& rows, const fs::path& db) {
  // The dump query yields one row even for empty tables, so another count means the reading
  // failed; the test then fails and the dump is null.
  if (rows.size() != 1) {
    ADD_FAILURE() << "no dump of " << db;
    return {};
  }
  const nlohmann::json& row = rows[0];
  return {{"my_tag", nlohmann::json::parse(row.at("my_tag").get<std::string>())},
          {"song_my_tag", nlohmann::json::parse(row.at("song_my_tag").get<std::string>())},
          {"registry", nlohmann::json::parse(row.at("registry").get<std::string>())},
          {"content_count", row.at("content_count")}};
}

// The dump in `reading`; fails the test unless SQLCipher 4 found the library
// sound.
nlohmann::json checked_dump(const Sqlcipher4Reading& reading, const fs::path& db) {
  if (reading.error || !reading.check.sound()) {
    ADD_FAILURE() << "SQLCipher 4 on " << db << ": " << reading.describe();
    return {};
  }
  return dump_of(reading.rows, db);
}

}  // namespace

std::vector<Sqlcipher4Reading> sqlcipher4_read_copies(const std::vector<fs::path>& dbs, const std::string& sql) {
  const ScopedTempDir dir;
  std::vector<fs::path> copies;
  for (std::size_t i = 0; i < dbs.size(); ++i) {
    // Libraries may share a file name such as master.db, so each gets a numbered folder; the side
    // files keep matching names because SQLite finds them by the main file's name.
    const fs::path folder = dir.make_dir(std::to_string(i));
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      const fs::path from = dbs[i].string() + suffix;
      if (fs::exists(from)) fs::copy_file(from, folder / (dbs[i].filename().string() + suffix));
    }
    copies.push_back(folder / dbs[i].filename());
  }
  return sqlcipher4_survey(copies, sql);
}

::testing::AssertionResult sound_in_sqlcipher4(const fs::path& db) {
  const Sqlcipher4Reading reading = sqlcipher4_read_copies({db}).at(0);
  if (!reading.error && reading.check.sound()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "SQLCipher 4 on " << db << ": " << reading.describe();
}

nlohmann::json writable_tables_dump(const fs::path& db) {
  return checked_dump(sqlcipher4_read_copies({db}, k_dump_sql).at(0), db);
}

std::vector<LibrarySurvey> survey_libraries(const std::vector<fs::path>& dbs) {
  std::vector<LibrarySurvey> surveys(dbs.size());
  const std::vector<Sqlcipher4Reading> readings = sqlcipher4_read_copies(dbs, k_dump_sql);
  for (std::size_t i = 0; i < dbs.size(); ++i) {
    const Sqlcipher4Reading& reading = readings[i];
    if (reading.error) {
      surveys[i].error = *reading.error;
      continue;
    }
    // Damage is an answer here, not a test failure as in writable_tables_dump: an unsound library
    // gets its findings in integrity and is still dumped.
    surveys[i].integrity = reading.check.sound() ? "ok" : reading.describe();
    surveys[i].dump = dump_of(reading.rows, dbs[i]);
  }
  return surveys;
}

std::optional<std::int64_t> local_update_count(const fs::path& db) {
  const nlohmann::json rows =
      oracle_query(db, "SELECT int_1 FROM agentRegistry WHERE registry_id = 'localUpdateCount'");
  if (rows.empty() || rows[0].at("int_1").is_null()) return std::nullopt;
  return rows[0].at("int_1").get<std::int64_t>();
}

const fs::path& built_once(const dblib::LibrarySpec& spec) {
  static const ScopedTempDir dir;
  static std::map<std::string, fs::path> built;
  // Each field that shapes the file must be in the key, or specs that differ only there would
  // share one library. The prefix goes in as a hash, since the key is also a folder name and a
  // path's slashes would split it.
  const std::string key = std::to_string(spec.tracks) + "-" + std::to_string(spec.seed) + "-" +
                          std::to_string(spec.associations_per_track) + "-" +
                          std::to_string(spec.leave_wal_rows) + "-" + std::to_string(spec.missing_path_every) +
                          "-" + std::to_string(spec.deleted_every) + "-" + std::to_string(spec.extra_tags) + "-" +
                          std::to_string(spec.accented_every) + "-" +
                          std::to_string(static_cast<int>(spec.profile)) + "-" +
                          std::to_string(spec.local_update_count ? 1 : 0) + "-" +
                          std::to_string(std::hash<std::string>{}(spec.path_prefix));
  auto it = built.find(key);
  if (it == built.end()) {
    const fs::path path = dir.make_dir(key) / "master.db";
    dblib::build_library(path.string(), spec);
    // References into a std::map survive later insertions, so the returned path stays valid while
    // other libraries are added.
    it = built.emplace(key, path).first;
  }
  return it->second;
}

const fs::path& changed_once(const fs::path& library, const std::string& sql) {
  static const ScopedTempDir dir;
  static std::map<std::pair<fs::path, std::string>, fs::path> changed;
  auto it = changed.find({library, sql});
  if (it == changed.end()) {
    // Nothing leaves the map, so its size is an unused folder number: 0 for the first copy, 1 for
    // the next. The key holds the library's path, not its content, so that library must stay
    // unchanged.
    const fs::path copy = copy_library(library, dir.make_dir(std::to_string(changed.size())));
    sqlcipher4_exec(copy, sql);
    it = changed.emplace(std::pair{library, sql}, copy).first;
  }
  return it->second;
}

nlohmann::json backup_dump(const fs::path& backup) { return writable_tables_dump(backup); }

std::string every_pair_sync_input(const fs::path& db) {
  const ScopedTempDir scratch;
  const fs::path copy = copy_library(db, scratch.path());
  const nlohmann::json tracks = sqlcipher4_query(copy, "SELECT FolderPath FROM djmdContent ORDER BY rowid");
  // Rows right under 'root' are left out, and so are those with a null ParentID, for which SQL's
  // != is not true. With 20 tracks and 10 remaining tags the input asks for 200 pairs.
  const nlohmann::json tags = sqlcipher4_query(copy, "SELECT Name FROM djmdMyTag WHERE ParentID != 'root'");
  nlohmann::json names = nlohmann::json::array();
  for (const nlohmann::json& tag : tags) names.push_back(tag.at("Name"));
  nlohmann::json entries = nlohmann::json::array();
  for (const nlohmann::json& track : tracks) {
    entries.push_back({{"file_path", track.at("FolderPath")}, {"tags", names}});
  }
  return nlohmann::json{{"tracks", entries}, {"dry_run", false}}.dump();
}

}  // namespace test_support
