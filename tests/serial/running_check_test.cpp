// The running check against the real pgrep and real processes. These tests
// start processes named like rekordbox and must see no others, so they run
// one at a time.

#include "rekordbox_common.h"

#include "support/in_process.h"
#include "support/real_pgrep.h"
#include "support/temp_dir.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::others_named_like_rekordbox;
using test_support::real_pgrep_listing;
using test_support::ScopedTempDir;

// A copy of sleep under a chosen name, running until the object goes.
class NamedSleeper {
 public:
  NamedSleeper(const ScopedTempDir& dir, const std::string& name) {
    const fs::path program = dir / name;
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms::owner_all);
    std::string path = program.string();
    std::string seconds = "60";
    std::array<char*, 3> argv = {path.data(), seconds.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    // Wait until pgrep sees the new name, which the child has from its exec.
    for (int i = 0; i < 500; ++i) {
      const std::vector<pid_t> listed = real_pgrep_listing();
      if (std::find(listed.begin(), listed.end(), pid_) != listed.end()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~NamedSleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  NamedSleeper(const NamedSleeper&) = delete;
  NamedSleeper& operator=(const NamedSleeper&) = delete;

 private:
  pid_t pid_ = -1;
};

#ifdef __linux__
// Renames this process (as pgrep sees it) for the life of the object.
class ScopedProcessName {
 public:
  explicit ScopedProcessName(const char* name) {
    ::prctl(PR_GET_NAME, saved_.data());
    ::prctl(PR_SET_NAME, name);
  }
  ~ScopedProcessName() { ::prctl(PR_SET_NAME, saved_.data()); }
  ScopedProcessName(const ScopedProcessName&) = delete;
  ScopedProcessName& operator=(const ScopedProcessName&) = delete;

 private:
  std::array<char, 17> saved_{};
};
#endif

TEST(RealRunningCheck, NothingNamedLikeRekordboxIsNotRunning) {
  if (const std::string others = others_named_like_rekordbox(); !others.empty()) GTEST_SKIP() << others;
  EXPECT_FALSE(running_check::is_rekordbox_running());
}

TEST(RealRunningCheck, AProcessWithTheWordInItsNameInAnyCase) {
  if (const std::string others = others_named_like_rekordbox(); !others.empty()) GTEST_SKIP() << others;
  for (const char* name : {"RekordboxAgent", "REKORDBOX", "xxrekordboxyy"}) {
    ScopedTempDir dir;
    NamedSleeper sleeper(dir, name);
    EXPECT_TRUE(running_check::is_rekordbox_running()) << name;

    test_support::ScopedEnvVar home("HOME", dir.path().string());
    test_support::CapturedStreams streams;
    EXPECT_EQ(test_support::orderly_exit_status([] { rekordbox_common::check_rekordbox_access(); }), 1) << name;
    EXPECT_EQ(streams.out(), "");
    EXPECT_EQ(test_support::without_found_line(streams.err()),
              R"({"error": "REKORDBOX_RUNNING", "message": "Rekordbox is currently running. Please close it )"
              R"(before accessing the database."})"
              "\n");
  }
  EXPECT_FALSE(running_check::is_rekordbox_running()) << "the sleepers are gone";
}

// The caller named like rekordbox, and a child of it named so too: neither
// counts itself or its ancestors.
TEST(RealRunningCheck, NeverCountsItselfOrItsAncestors) {
#ifndef __linux__
  GTEST_SKIP() << "renames a running process, which only Linux's prctl can";
#else
  if (const std::string others = others_named_like_rekordbox(); !others.empty()) GTEST_SKIP() << others;
  ScopedProcessName parent_name("rekordbox_host");
  // pgrep itself does list this process: leaving it out is the tool's work.
  const std::vector<pid_t> listed = real_pgrep_listing();
  ASSERT_NE(std::find(listed.begin(), listed.end(), ::getpid()), listed.end());
  EXPECT_FALSE(running_check::is_rekordbox_running()) << "counted itself";

  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_NAME, "rekordbox_cli");
    const bool running = running_check::is_rekordbox_running();
    ::_exit(running ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child counted itself or its parent";
#endif
}

}  // namespace
