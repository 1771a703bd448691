// The library shared with another process: rekordbox (here SQLCipher 4.5.5
// itself, which rekordbox embeds) may open the library at any moment of a
// run, after the running check. Whatever it commits, before, during or after
// the tool's own work, must survive its death, and the tool must never remove
// or replace files that it uses.

#include "json_text.h"
#include "support/library_fixtures.h"
#include "support/sandbox.h"
#include "support/sqlcipher4.h"
#include "support/stoppable_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using json_text::Json;
using test_support::PgrepAnswer;
using test_support::ProcessResult;
using test_support::Sandbox;
using test_support::Sqlcipher4Session;

// 40 tracks with two tags each, the last commits still in the -wal file as
// rekordbox leaves them.
const fs::path& library() {
  return test_support::built_once({.tracks = 40, .seed = 17, .associations_per_track = 2, .leave_wal_rows = 3});
}

std::int64_t count_of(const fs::path& db, const std::string& sql) {
  const auto rows = test_support::sqlcipher4_query(db, sql);
  return rows.size() == 1 && rows[0].begin()->is_number() ? rows[0].begin()->get<std::int64_t>() : -1;
}

constexpr const char* k_associations = "SELECT count(*) FROM djmdSongMyTag WHERE rb_local_deleted = 0";

// Five tracks, each with the library's first three tag names.
std::string make_sync_input(bool dry_run) {
  const test_support::ScopedTempDir scratch;
  const fs::path probe = test_support::copy_library(library(), scratch.path());
  Json tracks = Json::array();
  const auto tags = test_support::sqlcipher4_query(probe, "SELECT Name FROM djmdMyTag WHERE Attribute = 0 AND "
                                                          "rb_local_deleted = 0 ORDER BY ID LIMIT 3");
  Json names = Json::array();
  for (const auto& tag : tags) names.push_back(tag["Name"].get<std::string>());
  for (const auto& track : test_support::sqlcipher4_query(probe, "SELECT FolderPath FROM djmdContent ORDER BY "
                                                                 "rowid LIMIT 5")) {
    Json entry = Json::object();
    entry["file_path"] = track["FolderPath"].get<std::string>();
    entry["tags"] = names;
    tracks.push_back(entry);
  }
  Json input = Json::object();
  input["tracks"] = tracks;
  input["dry_run"] = dry_run;
  return input.dump();
}

const std::string& sync_input(bool dry_run) {
  static const std::string real = make_sync_input(false);
  static const std::string dry = make_sync_input(true);
  return dry_run ? dry : real;
}

// The library's associations before any run.
std::int64_t associations_before() {
  static const std::int64_t count = [] {
    const test_support::ScopedTempDir scratch;
    return count_of(test_support::copy_library(library(), scratch.path()), k_associations);
  }();
  return count;
}

// The other process's mark on the library: a title only it writes.
constexpr const char* k_their_commit = "UPDATE djmdContent SET Title = 'theirs' WHERE rowid = 1";
constexpr const char* k_their_mark = "SELECT count(*) FROM djmdContent WHERE Title = 'theirs'";

// SQLCipher 4 opens the library before the tool runs and keeps it open; the
// tool does its work; the other process commits and dies. SQLCipher 4 then
// finds both processes' commits in a sound library, the other process never
// held a removed file, and the tool's own next run (a dry run, with its
// integrity check) finds the library sound.
TEST(SharedLibrary, CommitsOfAProcessThatHadTheLibraryOpenSurvive) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string input;
    bool adds_associations;
  };
  const std::vector<Case> cases = {
      {"sync", {"sync"}, sync_input(false), true},
      {"dry run", {"sync"}, sync_input(true), false},
      {"auto_setup", {"auto_setup"}, R"({"genres": ["Techno"], "regions": ["Detroit"], "eras": ["1990s"]})", false},
      {"backup create", {"backup"}, R"({"action": "create"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sandbox sandbox(library());
    const std::int64_t before = associations_before();
    Sqlcipher4Session other(sandbox.db());
    other.run("SELECT count(*) FROM djmdSongMyTag");

    const ProcessResult result = sandbox.run(c.arguments, c.input);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(other.removed_files_held(), std::vector<std::string>{});
    other.run(k_their_commit);
    EXPECT_EQ(other.removed_files_held(), std::vector<std::string>{});
    other.kill();

    const auto check = test_support::sqlcipher4_check(sandbox.db());
    EXPECT_TRUE(check.sound()) << check.integrity;
    EXPECT_EQ(count_of(sandbox.db(), k_their_mark), 1);
    const std::int64_t added = c.adds_associations ? Json::parse(result.out)["new_associations_count"].get<std::int64_t>() : 0;
    if (c.adds_associations) {
      EXPECT_GT(added, 0);
    }
    EXPECT_EQ(count_of(sandbox.db(), k_associations), before + added);
    if (std::string(c.name) == "auto_setup") {
      EXPECT_EQ(count_of(sandbox.db(), "SELECT count(*) FROM djmdMyTag WHERE Name = 'Techno'"), 1);
    }
    const ProcessResult next = sandbox.run({"sync"}, sync_input(true));
    EXPECT_EQ(next.exit_status, 0) << next.err;
  }
}

// The other process opens the library after the tool's gate and commits
// without pause while the tool reads, commits and closes, then a few times
// more, and dies. Every one of its commits and the tool's is there.
TEST(SharedLibrary, AWriterThatKeepsCommittingBesideASyncLosesNothing) {
  const Sandbox sandbox(library());
  const std::int64_t before = associations_before();
  auto call = sandbox.invocation({"sync"}, sync_input(false));
  call.environment.set("REKORDBOX_CLI_STOP_AT", "opened");
  test_support::StoppableProcess tool(call, sandbox.root().path());
  ASSERT_TRUE(tool.wait_until_stopped());

  Sqlcipher4Session other(sandbox.db());
  const std::string commit =
      "UPDATE agentRegistry SET int_2 = coalesce(int_2, 0) + 1 WHERE registry_id = 'localUpdateCount'";
  std::atomic<bool> tool_done{false};
  int committed = 0;
  std::thread writer([&] {
    while (!tool_done.load()) {
      if (!other.try_run(commit).error) ++committed;
    }
  });
  const ProcessResult result = tool.finish();
  tool_done = true;
  writer.join();
  for (int i = 0; i < 5; ++i) {
    if (!other.try_run(commit).error) ++committed;
  }
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_GT(committed, 5);
  EXPECT_EQ(other.removed_files_held(), std::vector<std::string>{});
  other.kill();

  const auto check = test_support::sqlcipher4_check(sandbox.db());
  EXPECT_TRUE(check.sound()) << check.integrity;
  EXPECT_EQ(count_of(sandbox.db(), "SELECT int_2 FROM agentRegistry WHERE registry_id = 'localUpdateCount'"),
            committed);
  const std::int64_t added = Json::parse(result.out)["new_associations_count"].get<std::int64_t>();
  EXPECT_GT(added, 0);
  EXPECT_EQ(count_of(sandbox.db(), k_associations), before + added);
  const ProcessResult next = sandbox.run({"sync"}, sync_input(true));
  EXPECT_EQ(next.exit_status, 0) << next.err;
}

// A library that rekordbox closed last has no -wal: a dry run's read-only
// open creates it and its index. rekordbox opening the library while the dry
// run reads goes on with those files, so the dry run must leave them.
TEST(SharedLibrary, ADryRunLeavesTheFilesOfAProcessThatOpenedTheLibraryMeanwhile) {
  const dblib::LibrarySpec spec{.tracks = 40, .seed = 17, .associations_per_track = 2};
  const Sandbox sandbox(test_support::built_once(spec));
  ASSERT_FALSE(fs::exists(test_support::wal_of(sandbox.db())));
  auto call = sandbox.invocation({"sync"}, sync_input(true));
  call.environment.set("REKORDBOX_CLI_STOP_AT", "opened");
  test_support::StoppableProcess tool(call, sandbox.root().path());
  ASSERT_TRUE(tool.wait_until_stopped());
  Sqlcipher4Session other(sandbox.db());
  other.run("SELECT count(*) FROM djmdContent");
  const ProcessResult result = tool.finish();
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(other.removed_files_held(), std::vector<std::string>{});
  other.run(k_their_commit);
  other.kill();
  EXPECT_EQ(count_of(sandbox.db(), k_their_mark), 1);
  EXPECT_TRUE(test_support::sqlcipher4_check(sandbox.db()).sound());
}

// sync takes the tracks that its gate's check read when the library has not
// changed since; a commit of another process after the gate (here after the
// open, into the -wal) makes it read them again, so the track that the other
// process moved is found at its new path. The timing lines say which way the
// tracks came.
TEST(SharedLibrary, SyncReadsTheTracksAgainWhenAnotherProcessCommittedAfterTheCheck) {
  dblib::LibrarySpec spec;
  spec.tracks = 40;
  spec.seed = 17;
  spec.associations_per_track = 2;
  const fs::path& unshared = test_support::built_once(spec);
  const std::string moved = "/Users/dj/Moved/theirs.mp3";
  struct Case {
    const char* name;
    bool dry_run;
    bool other_commits;
  };
  for (const Case& c : {Case{"dry run, library unchanged", true, false}, Case{"sync, library unchanged", false, false},
                        Case{"dry run, a track moved meanwhile", true, true},
                        Case{"sync, a track moved meanwhile", false, true}}) {
    SCOPED_TRACE(c.name);
    const Sandbox sandbox(unshared);
    const std::string first_path =
        test_support::sqlcipher4_query(sandbox.db(), "SELECT FolderPath FROM djmdContent WHERE rowid = 1")
            .at(0)
            .at("FolderPath")
            .get<std::string>();
    const std::string tag =
        test_support::sqlcipher4_query(sandbox.db(), "SELECT Name FROM djmdMyTag WHERE Attribute = 0 AND "
                                                     "rb_local_deleted = 0 ORDER BY ID LIMIT 1")
            .at(0)
            .at("Name")
            .get<std::string>();
    Json input = Json::object();
    input["tracks"] = Json::array();
    for (const std::string& path : {first_path, moved}) {
      input["tracks"].push_back({{"file_path", path}, {"tags", {tag}}});
    }
    input["dry_run"] = c.dry_run;

    auto call = sandbox.invocation({"sync"}, input.dump());
    call.environment.set("REKORDBOX_CLI_STOP_AT", "opened").set("REKORDBOX_CLI_TIMING", "1");
    test_support::StoppableProcess tool(call, sandbox.root().path());
    ASSERT_TRUE(tool.wait_until_stopped());
    std::optional<Sqlcipher4Session> other;
    if (c.other_commits) {
      other.emplace(sandbox.db());
      other->run("UPDATE djmdContent SET FolderPath = '" + moved + "' WHERE rowid = 1");
    }
    const ProcessResult result = tool.finish();
    if (other) other->kill();
    ASSERT_EQ(result.exit_status, 0) << result.err;

    EXPECT_EQ(result.err.find("[timing] library read (tracks from the check) ") != std::string::npos,
              !c.other_commits)
        << result.err;
    const Json answer = Json::parse(result.out);
    EXPECT_EQ(answer["stats"]["tracks_found"], 1) << result.out;
    EXPECT_EQ(answer["warnings"]["not_found_tracks"], Json::array({c.other_commits ? first_path : moved}))
        << result.out;
  }
}

// A restore replaces the library's files. While another process has the
// library open it would go on with files that are no longer the library's,
// so nothing is restored; and rekordbox started while a person answered the
// console's prompt is found right before the restore. Either way the
// library stays as it was and the other process's commits survive.
TEST(SharedLibrary, NothingIsRestoredUnderAnotherProcess) {
  struct Case {
    const char* name;
    bool console;
    bool held_open;  // else rekordbox starts after the first running check
    int status;
    std::string expected;  // in standard output for the console, standard error otherwise
  };
  const std::string running = "Rekordbox is currently running. Please close it before restoring a backup.";
  const std::string open_elsewhere = "the database is open in another program; nothing was restored";
  for (const Case& c : {
           Case{"backup command, library held open", false, true, 1, "RESTORE_FAILED"},
           Case{"console, library held open", true, true, 1, "❌ Restore failed: "},
           Case{"backup command, rekordbox started", false, false, 1,
                R"({"error": "REKORDBOX_RUNNING", "message": ")" + running + "\"}\n"},
           Case{"console, rekordbox started at the prompt", true, false, 1, "❌ Restore failed: " + running + "\n"},
       }) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox(library());
    ASSERT_EQ(sandbox.run({"backup"}, R"({"action": "create"})").exit_status, 0);
    const auto listed = Json::parse(sandbox.run({"backup"}, R"({"action": "list"})").out);
    const std::string backup = listed["backups"][0]["path"].get<std::string>();
    // The library changes after the backup, so that a restore would show.
    test_support::sqlcipher4_exec(sandbox.db(), "UPDATE djmdContent SET Title = 'after the backup' WHERE rowid = 2",
                                  /*leave_wal=*/true);
    std::optional<Sqlcipher4Session> other;
    if (c.held_open) {
      other.emplace(sandbox.db());
      other->run("SELECT count(*) FROM djmdContent");
    } else {
      sandbox.set_pgrep(PgrepAnswer::starts_after_first_check);
    }

    const ProcessResult result =
        c.console ? sandbox.run({"rollback", "--latest"}, "yes\n")
                  : sandbox.run({"backup"}, Json{{"action", "restore"}, {"backup_file", backup}, {"confirm", true}}.dump());
    EXPECT_EQ(result.exit_status, c.status) << result.out << result.err;
    EXPECT_NE((c.console ? result.out : result.err).find(c.expected), std::string::npos) << result.out << result.err;
    if (c.held_open) {
      EXPECT_NE((result.out + result.err).find(open_elsewhere), std::string::npos);
    }
    EXPECT_EQ(result.out.find("restored successfully"), std::string::npos);
    if (other) {
      EXPECT_EQ(other->removed_files_held(), std::vector<std::string>{});
      other->run(k_their_commit);
      other->kill();
      EXPECT_EQ(count_of(sandbox.db(), k_their_mark), 1);
    }
    EXPECT_TRUE(test_support::sqlcipher4_check(sandbox.db()).sound());
    EXPECT_EQ(count_of(sandbox.db(), "SELECT count(*) FROM djmdContent WHERE Title = 'after the backup'"), 1);
  }
}

}  // namespace
