// The running check and the access check, with a stand-in pgrep first on
// PATH so that the outcome does not depend on what else runs here.

#include "rekordbox_common.h"

#include "support/in_process.h"
#include "support/stand_in_pgrep.h"
#include "support/temp_dir.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::CapturedDescriptors;
using test_support::CapturedStreams;
using test_support::PgrepAnswer;
using test_support::ScopedEnvVar;
using test_support::ScopedTempDir;

// Checks what the running check and the access check make of pgrep's answers. The fixture gives
// each test a new directory tree whose bin_ leads PATH and whose home_ is HOME. A test writes a
// pgrep script into bin_ and calls a check, then compares the returned value, or the exit status
// and captured text where the check ends the process.
class RunningCheck : public ::testing::Test {
 protected:
  // Members are initialised in the order declared: root_ must stay before bin_ and home_, and
  // those before the variables built from them.
  ScopedTempDir root_;
  fs::path bin_ = root_.make_dir("bin");
  fs::path home_ = root_.make_dir("home");
  ScopedEnvVar path_{"PATH", bin_.string() + ":/usr/bin:/bin"};
  ScopedEnvVar home_variable_{"HOME", home_.string()};
  ScopedEnvVar override_variable_{"REKORDBOX_DB_PATH", std::nullopt};

  // Runs the check with descriptors 1 and 2 captured: pgrep's own output
  // must not reach them.
  bool running() {
    CapturedDescriptors descriptors;
    const bool result = running_check::is_rekordbox_running();
    // EXPECT_EQ rather than ASSERT_EQ, which does not compile in a function that returns a value.
    EXPECT_EQ(descriptors.out(), "");
    EXPECT_EQ(descriptors.err(), "");
    return result;
  }

  std::string make_database() {
    return root_.write_file(home_ / "Library/Pioneer/rekordbox/master.db", "db").string();
  }
};

TEST_F(RunningCheck, AnswerOfPgrep) {
  struct Case {
    const char* label;
    PgrepAnswer answer;
    bool running;
  };
  const std::vector<Case> cases = {
      {"no match", PgrepAnswer::not_running, false},
      {"a process outside the caller's ancestry", PgrepAnswer::running, true},
      {"only the caller and its ancestors", PgrepAnswer::ancestors_only, false},
  };
  // The answers go false, true, false, so a result remembered from an earlier call would fail the
  // next row.
  for (const Case& c : cases) {
    test_support::write_stand_in_pgrep(bin_, c.answer);
    EXPECT_EQ(running(), c.running) << c.label;
  }
}

TEST_F(RunningCheck, RunsPgrepCaseInsensitivelyForTheWord) {
  test_support::write_stand_in_pgrep(bin_, PgrepAnswer::not_running);
  running();
  // The whole argument list is compared, so an added or reordered option fails too.
  EXPECT_EQ(test_support::stand_in_pgrep_arguments(bin_), (std::vector<std::string>{"-i", "rekordbox"}));
}

TEST_F(RunningCheck, OnlyExitStatusZeroCountsAsRunning) {
  struct Case {
    int status;
    std::string output;
    bool running;
  };
  // Running needs both status 0 and a PID in the output: 127 with "4242424" fails on the status, 0
  // with "not a pid" on the output. Blanks around the PID do no harm.
  const std::vector<Case> cases = {
      {2, "4242424\n", false},          // pgrep's own failure, even with output
      {3, "", false},                   // an odd status
      {127, "4242424", false},
      {0, "", false},                   // nothing left once the ancestry is dropped
      {0, "not a pid\n", false},
      {0, "4242424\n", true},           // no such PID is an ancestor
      {0, "  4242424  ", true},
  };
  for (const Case& c : cases) {
    test_support::write_stand_in_pgrep(bin_, c.status, c.output);
    EXPECT_EQ(running(), c.running) << "status " << c.status << " output \"" << c.output << '"';
  }
}

TEST_F(RunningCheck, PgrepKilledBySignalIsNotRunning) {
  // The PID is printed before the script kills itself, so the output alone would say running. On
  // Linux and macOS the raw wait status is then 9, whose exit code part is 0, so the signal has to
  // be told apart from a normal exit.
  root_.write_file(bin_ / "pgrep", "#!/bin/sh\necho 4242424\nkill -9 $$\n");
  fs::permissions(bin_ / "pgrep", fs::perms::owner_all);
  EXPECT_FALSE(running());
}

TEST_F(RunningCheck, PgrepThatCannotBeStarted) {
  struct Case {
    const char* label;
    std::string path;
    std::string reason;
  };
  const fs::path not_executable = root_.make_dir("not_executable");
  root_.write_file(not_executable / "pgrep", "#!/bin/sh\nexit 0\n");
  // Without an execute bit the file is found but exec refuses it, unlike the first case, where no
  // file is found.
  fs::permissions(not_executable / "pgrep", fs::perms::owner_read | fs::perms::owner_write);
  const std::vector<Case> cases = {
      {"missing from PATH", (root_ / "empty").string(), "No such file or directory"},
      {"not executable", not_executable.string(), "Permission denied"},
  };
  for (const Case& c : cases) {
    // Replaces the fixture's whole PATH, /usr/bin included, or a real pgrep there could be started
    // instead.
    ScopedEnvVar path("PATH", c.path);
    CapturedStreams streams;
    // Failing to start is not "not running": the check ends with status 2 instead of returning
    // false.
    EXPECT_EQ(test_support::orderly_exit_status([] { running_check::is_rekordbox_running(); }), 2) << c.label;
    EXPECT_EQ(streams.out(), "") << c.label;
    EXPECT_EQ(streams.err(), R"({"error": "PROCESS_CHECK_FAILED", "message": "Failed to check if Rekordbox is )"
                             "running: " +
                                 c.reason + "\"}\n")
        << c.label;
  }
}

TEST_F(RunningCheck, AccessCheckOutcomes) {
  struct Case {
    const char* label;
    PgrepAnswer answer;
    bool database;
    // No value means that the call returned instead of exiting.
    std::optional<int> status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"running wins over a missing database", PgrepAnswer::running, false, 1,
       R"({"error": "REKORDBOX_RUNNING", "message": "Rekordbox is currently running. Please close it before )"
       R"(accessing the database."})"
       "\n"},
      {"running with a database", PgrepAnswer::running, true, 1,
       R"({"error": "REKORDBOX_RUNNING", "message": "Rekordbox is currently running. Please close it before )"
       R"(accessing the database."})"
       "\n"},
      {"no database", PgrepAnswer::not_running, false, 3,
       R"({"error": "DB_NOT_FOUND", "message": "Could not locate Rekordbox database. Expected at )"
       R"(~/Library/Pioneer/rekordbox/master.db"})"
       "\n"},
      {"clear to go", PgrepAnswer::ancestors_only, true, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // A new home for each row: the database written for the second row would otherwise be found in
    // the third, which expects status 3.
    ScopedTempDir home;
    ScopedEnvVar home_variable("HOME", home.path().string());
    const std::string database =
        c.database ? home.write_file("Library/Pioneer/rekordbox/master.db", "db").string() : std::string();
    test_support::write_stand_in_pgrep(bin_, c.answer);
    CapturedStreams streams;
    std::string path;
    // path is set only if the call returns, so it is compared below only for rows without a
    // status.
    EXPECT_EQ(test_support::orderly_exit_status([&] { path = rekordbox_common::check_rekordbox_access(); }),
              c.status)
        << c.label;
    EXPECT_EQ(streams.out(), "") << c.label;
    EXPECT_EQ(test_support::without_found_line(streams.err()), c.err) << c.label;
    if (!c.status) {
      EXPECT_EQ(path, database) << c.label;
    }
  }
}

TEST_F(RunningCheck, AccessCheckStopsAtAPgrepThatCannotStart) {
  // With a database in place, going on past the failed check would return its path, so status 2
  // can only come from pgrep.
  make_database();
  ScopedEnvVar path("PATH", (root_ / "empty").string());
  CapturedStreams streams;
  EXPECT_EQ(test_support::orderly_exit_status([] { rekordbox_common::check_rekordbox_access(); }), 2);
  EXPECT_EQ(streams.err(), R"({"error": "PROCESS_CHECK_FAILED", "message": "Failed to check if Rekordbox is )"
                           R"(running: No such file or directory"})"
                           "\n");
}

}  // namespace
