// The check after a sync's commit rests on the gate's check before it: the
// main file's pages that the gate's check proved are not read again while
// the file is the one it proved; every other page, and the WAL, is
// authenticated. On real encrypted libraries, committed to through the real
// codec, and end to end with the real binary for the progress it reports.

#include "rekordbox_backup.h"

#include "dblib/base/shortcuts.h"
#include "dblib/rekordbox/bookkeeping.h"
#include "dblib/rekordbox/rekordbox6_database.h"
#include "durable_files.h"
#include "support/library_damage.h"
#include "support/library_fixtures.h"
#include "support/oracles.h"
#include "support/sandbox.h"
#include "support/sqlcipher4.h"
#include "support/temp_dir.h"
#include "support/text.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using rekordbox_backup::RekordboxBackupManager;
using test_support::ScopedTempDir;

// Everything checkpointed: the gate's check of it proves every page.
const fs::path& library() { return test_support::built_once({.tracks = 120, .seed = 61, .associations_per_track = 1}); }

std::uint64_t file_pages(const fs::path& db) { return fs::file_size(db) / test_support::k_v4_page_size; }

std::timespec modified(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return durable_files::modified_time(st);
}

void set_modified(const fs::path& file, std::timespec when) {
  const std::timespec times[2] = {{0, UTIME_OMIT}, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// A sync's commit of one association through the real codec; the
// connection stays open, as a sync keeps it until its check (closing the
// last one would checkpoint the WAL into the main file).
dblib::Rekordbox6Database sync_commit(const fs::path& live) {
  const nlohmann::json ids = test_support::oracle_query(
      live, "SELECT (SELECT ID FROM djmdContent LIMIT 1) AS content, (SELECT ID FROM djmdMyTag LIMIT 1) AS tag");
  dblib::Rekordbox6Database db(live.string());
  db.session().add(dblib::DjmdSongMyTag{dblib::random_uuid(), ids[0]["content"].get<std::string>(),
                                        ids[0]["tag"].get<std::string>(), false});
  db.commit();
  return db;
}

// What the check after the commit reads, and what it finds: the proven
// pages are left unread only while the main file is the one the gate's
// check proved (same stamp, no journal); damage past them is found, and so
// is a damaged proven page once the file changed.
TEST(CheckAfterCommit, ReadsOnlyTheMainFilePagesThatTheGateDidNotProve) {
  struct Case {
    std::string title;
    // Zero pages appended to the main file before the gate's check, past
    // the database's end, as a writer with a chunk size leaves them.
    std::uint64_t zero_pages;
    // Done after the commit, given the main file's time at the gate's
    // check; returns the damage the check must name, or "".
    std::function<std::string(const fs::path& live, std::timespec checked)> after_commit;
    bool proof_holds;  // the main file is still the one the gate's check proved
  };
  const auto nothing = [](const fs::path&, std::timespec) { return std::string(); };
  const auto moved = [](std::timespec t) { return std::timespec{t.tv_sec + 1, t.tv_nsec}; };
  const std::vector<Case> cases = {
      {"a sync's commit", 0, nothing, true},
      // The commit's size takes in the zeros, which SQLite would now read.
      {"zero pages past the database's end, then a sync's commit", 2, nothing, true},
      {"a sync's commit, then a frame of it damaged before it was summed", 0,
       [](const fs::path& live, std::timespec) {
         test_support::flip_frame_byte(test_support::wal_of(live), 1);
         test_support::reseal_wal(test_support::wal_of(live));
         return std::string("WAL frame 1 ");
       },
       true},
      {"a sync's commit, then a proven page damaged with its time moved", 0,
       [&](const fs::path& live, std::timespec checked) {
         test_support::flip_page_byte(live, 2);
         set_modified(live, moved(checked));
         return std::string("page 2 did not authenticate");
       },
       false},
      {"a sync's commit, then the main file touched", 0,
       [&](const fs::path& live, std::timespec checked) {
         set_modified(live, moved(checked));
         return std::string();
       },
       false},
      {"a sync's commit, then another client's commit checkpointed into the main file", 0,
       [](const fs::path& live, std::timespec) {
         test_support::sqlcipher4_exec(live,
                                       "UPDATE djmdContent SET Title = Title || ' (edit)' WHERE rowid = 7;"
                                       "PRAGMA wal_checkpoint(PASSIVE);",
                                       /*leave_wal=*/true);
         return std::string();
       },
       false},
  };
  const ScopedTempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const fs::path live = test_support::copy_library(library(), dir.make_dir("case" + std::to_string(++n)));
    const std::uint64_t database_pages = file_pages(live);
    if (c.zero_pages != 0) {
      std::ofstream(live, std::ios::binary | std::ios::app)
          << std::string(c.zero_pages * test_support::k_v4_page_size, '\0');
    }
    const RekordboxBackupManager manager(live.string());
    const rekordbox_backup::CheckResult gate = manager.verify_db_integrity();
    ASSERT_TRUE(gate.valid) << gate.message.value_or("");
    ASSERT_TRUE(gate.proof.has_value());
    ASSERT_EQ(gate.proof->proven_pages, database_pages);
    EXPECT_EQ(gate.file_pages_authenticated, database_pages + c.zero_pages);
    const std::timespec checked = modified(live);

    const dblib::Rekordbox6Database kept_open = sync_commit(live);
    std::string damage = c.after_commit(live, checked);
    // A page past the proven ones that does not authenticate: the first zero page.
    if (c.zero_pages != 0) damage = "page " + std::to_string(database_pages + 1) + " did not authenticate";
    const bool proven = c.proof_holds && dblib::shortcuts_on();
    EXPECT_EQ(manager.pages_taken_as_proven(&*gate.proof), proven ? database_pages : 0);

    const rekordbox_backup::CheckResult after = manager.verify_db_integrity({}, {.earlier = &*gate.proof});
    if (!damage.empty()) {
      EXPECT_FALSE(after.valid);
      EXPECT_NE(after.message.value_or("").find(damage), std::string::npos) << after.message.value_or("");
    } else {
      EXPECT_TRUE(after.valid) << after.message.value_or("");
      const std::uint64_t pages = file_pages(live);
      EXPECT_EQ(after.file_pages_authenticated, proven ? pages - database_pages : pages);
    }
  }
}

// The final check's progress counts what it authenticates: the commit's
// WAL frames, not the main file's pages that the gate's check proved.
TEST(CheckAfterCommit, ItsProgressTotalLeavesOutTheProvenPages) {
  const test_support::Sandbox ws(library());
  const std::uint64_t pages = file_pages(ws.db());
  const json track = test_support::sqlcipher4_query(ws.db(), "SELECT FolderPath FROM djmdContent LIMIT 1").at(0);
  const json tag = test_support::sqlcipher4_query(ws.db(), "SELECT Name FROM djmdMyTag WHERE ParentID != 'root' LIMIT 1")
                       .at(0);
  const json input = {{"tracks", {{{"file_path", track.at("FolderPath")}, {"tags", {tag.at("Name")}}}}},
                      {"dry_run", false}};
  test_support::Invocation call = ws.invocation({"sync"}, input.dump());
  call.environment.set("REKORDBOX_CLI_PROGRESS", "json");
  const test_support::ProcessResult r = test_support::run_process(call);
  ASSERT_EQ(r.exit_status, 0) << testing::PrintToString(r);
  std::optional<std::uint64_t> total;
  for (const std::string& line : test_support::lines_of(r.err)) {
    const json event = json::parse(line);
    if (event.at("type") == "stage" && event.at("stage") == "final_check") total = event.at("total");
  }
  ASSERT_TRUE(total.has_value()) << r.err;
  if (dblib::shortcuts_on()) {
    // The frames of one association's commit, a handful.
    EXPECT_GE(*total, 1U);
    EXPECT_LT(*total, pages);
  } else {
    EXPECT_GT(*total, pages);
  }
}

}  // namespace
