// The SQLite versions the tool runs on: the range check, and the real binary
// refusing a real SQLite outside it before it reads or writes anything.

#include "dblib/sql/sqlite_version.h"

#include "support/folder_contents.h"
#include "support/library_fixtures.h"
#include "support/run_process.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::ProcessResult;

const std::string k_range = "(only 3.40.1 to 3.53.2); nothing was read or written";

TEST(SqliteVersion, OnlyTheProvenRangeIsAccepted) {
  struct Case {
    int version;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {3015002, "this build runs on SQLite 3.15.2, which it has not been proven with " + k_range},
      {3040000, "this build runs on SQLite 3.40.0, which it has not been proven with " + k_range},
      {3040001, std::nullopt},
      {3046001, std::nullopt},
      {3053002, std::nullopt},
      {3053003, "this build runs on SQLite 3.53.3, which it has not been proven with " + k_range},
      {3054000, "this build runs on SQLite 3.54.0, which it has not been proven with " + k_range},
      {4000000, "this build runs on SQLite 4.0.0, which it has not been proven with " + k_range},
  };
  for (const Case& c : cases) EXPECT_EQ(dblib::unproven_sqlite(c.version), c.refusal) << c.version;
}

// Debian's SQLCipher 3 library is a real SQLite, 3.15.2: put first on the
// loader's path under SQLite's own name, it is what a binary linked to the
// system's SQLite runs on, as it would on a machine that offers an older one.
// A binary with SQLite built in (the pinned amalgamation) cannot be given
// another; the range check above is all that can differ for it.
std::optional<fs::path> old_sqlite_library() {
#ifdef __linux__
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/usr/lib", error)) {
    const fs::path candidate = entry.path() / "libsqlcipher.so.0";
    if (fs::exists(candidate)) return candidate;
  }
#endif
  return std::nullopt;
}

class OldSqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::optional<fs::path> library = old_sqlite_library();
    if (!library) GTEST_SKIP() << "no older SQLite here (Debian's libsqlcipher0) to load in place of the system's";
    fs::create_symlink(*library, loader_dir_ / "libsqlite3.so.0");
    // What the loader would map, without running the program (glibc's ldd).
    test_support::Invocation trace;
    trace.environment.set("LD_TRACE_LOADED_OBJECTS", "1").set("LD_LIBRARY_PATH", loader_dir_.path().string());
    const ProcessResult traced = test_support::run_process(trace);
    if (traced.out.find((loader_dir_ / "libsqlite3.so.0").string()) == std::string::npos) {
      GTEST_SKIP() << "this binary has SQLite built in: there is no libsqlite3.so.0 of the system to replace";
    }
  }

  test_support::ScopedTempDir loader_dir_;
};

TEST_F(OldSqlite, EveryCommandRefusesBeforeTouchingTheLibrary) {
  const fs::path& library = test_support::built_once({.tracks = 6, .associations_per_track = 1, .leave_wal_rows = 2});
  test_support::Sandbox sandbox(library);
  const std::string sync_input = test_support::every_pair_sync_input(sandbox.db());
  struct Case {
    std::vector<std::string> arguments;
    std::string input;
  };
  const std::vector<Case> cases = {
      {{"sync"}, sync_input},
      {{"auto_setup"}, R"({"genres": ["Techno"], "regions": [], "eras": []})"},
      {{"verify"}, R"({"file_paths": []})"},
      {{"backup"}, R"({"action": "create"})"},
      {{"rollback", "--latest"}, "yes\n"},
  };
  const test_support::FolderContents before = test_support::folder_contents(sandbox.root().path());

  sandbox.environment().set("LD_LIBRARY_PATH", loader_dir_.path().string());
  for (const Case& c : cases) {
    const ProcessResult result = sandbox.run(c.arguments, c.input);
    EXPECT_EQ(result.exit_status, 5) << c.arguments[0];
    EXPECT_EQ(result.out, "") << c.arguments[0];
    EXPECT_EQ(result.err,
              R"({"error": "DATABASE_ERROR", "message": "Failed to open Rekordbox database: this build runs on )"
              R"(SQLite 3.15.2, which it has not been proven with (only 3.40.1 to 3.53.2); nothing was read or )"
              R"(written"})"
              "\n")
        << c.arguments[0];
    EXPECT_EQ(test_support::differences(before, test_support::folder_contents(sandbox.root().path())), "")
        << c.arguments[0];
  }

  // The same sync on the system's SQLite writes the library: what the runs
  // above left alone was theirs to change.
  const test_support::FolderContents library_before = test_support::folder_contents(sandbox.library_folder());
  sandbox.environment().unset("LD_LIBRARY_PATH");
  const ProcessResult written = sandbox.run({"sync"}, sync_input);
  EXPECT_EQ(written.exit_status, 0) << written.err;
  const test_support::FolderContents library_after = test_support::folder_contents(sandbox.library_folder());
  EXPECT_NE(library_after.at("master.db"), library_before.at("master.db"));
}

}  // namespace
