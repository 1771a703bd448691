/*
 * Checks how the library file is looked up: the REKORDBOX_DB_PATH override first, then two default
 * places under the home folder, and null when none of them exists. The fixture points HOME and the
 * working directory into a temporary folder, so the results do not depend on the machine. A test
 * then creates files, sets variables for its own scope and compares the returned string exactly,
 * which also pins how the path is cleaned up.
 */
#include "rekordbox_common.h"

#include "library_files.h"

#include "support/in_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using library_locator::find_rekordbox_db;
using test_support::ScopedEnvVar;
using test_support::ScopedTempDir;
using test_support::ScopedWorkingDirectory;

// Both are relative to the home folder and listed in order of preference; a leading "/" would make
// home_ / location drop home_.
constexpr const char* k_first_default = "Library/Pioneer/rekordbox/master.db";
constexpr const char* k_second_default = "Library/Application Support/Pioneer/rekordbox/master.db";

// ".." stays because "a" may be a symbolic link, and then "a/../b" is not "b"; "~" and blanks are
// ordinary characters here. Only "." components, doubled separators and a trailing separator go.
TEST(NormalisePath, IsLexicalOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"/./", "/"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/", "a/b"},
      {"/home/u//Library/./x.db", "/home/u/Library/x.db"},
      {"a/../b", "a/../b"},
      {"~/x", "~/x"},
      {"dir with blanks/ f ", "dir with blanks/ f "},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(library_files::tidy_path(input), expected) << '"' << input << '"';
  }
}

// Each test gets a home folder and a working directory of its own, with
// REKORDBOX_DB_PATH unset unless the test sets it.
class Locator : public ::testing::Test {
 protected:
  // The order of these members matters: the folders are made inside root_, and the variables and
  // working directory then use them. Destruction runs in reverse, so root_ goes last.
  ScopedTempDir root_;
  fs::path home_ = root_.make_dir("home");
  fs::path work_ = root_.make_dir("work");
  ScopedEnvVar home_variable_{"HOME", home_.string()};
  ScopedEnvVar override_variable_{"REKORDBOX_DB_PATH", std::nullopt};
  ScopedWorkingDirectory working_directory_{work_};

  // Returns the path as a string, ready to be compared with the lookup's result.
  std::string make_default(const char* location) { return root_.write_file(home_ / location, "db").string(); }
};

TEST_F(Locator, NothingAnywhereGivesNull) { EXPECT_EQ(find_rekordbox_db(), std::nullopt); }

TEST_F(Locator, FirstDefaultLocation) {
  const std::string first = make_default(k_first_default);
  EXPECT_EQ(find_rekordbox_db(), first);
}

TEST_F(Locator, SecondDefaultLocationWhenTheFirstIsMissing) {
  const std::string second = make_default(k_second_default);
  EXPECT_EQ(find_rekordbox_db(), second);
}

TEST_F(Locator, BothDefaultsExistTheFirstWins) {
  const std::string first = make_default(k_first_default);
  make_default(k_second_default);
  EXPECT_EQ(find_rekordbox_db(), first);
}

// The first default exists as well, so this shows that the override comes before it.
TEST_F(Locator, OverrideThatExists) {
  make_default(k_first_default);
  const fs::path file = root_.write_file("elsewhere/my.db", "db");
  ScopedEnvVar variable("REKORDBOX_DB_PATH", file.string());
  EXPECT_EQ(find_rekordbox_db(), file.string());
}

TEST_F(Locator, OverrideNamingAMissingFileFallsBackSilently) {
  const std::string first = make_default(k_first_default);
  ScopedEnvVar variable("REKORDBOX_DB_PATH", (root_ / "missing.db").string());
  test_support::CapturedStreams streams;
  EXPECT_EQ(find_rekordbox_db(), first);
  EXPECT_EQ(streams.out(), "");
  EXPECT_EQ(streams.err(), "");
}

// Existence is enough: the override need not be a regular file. The trailing "/" is dropped from
// the result.
TEST_F(Locator, OverrideNamingAFolderIsTheResult) {
  make_default(k_first_default);
  const fs::path folder = root_.make_dir("a folder");
  ScopedEnvVar variable("REKORDBOX_DB_PATH", folder.string() + "/");
  EXPECT_EQ(find_rekordbox_db(), folder.string());
}

// The answer stays relative: ".//sub/./master.db" becomes "sub/master.db" and is not made
// absolute. It is found only because the fixture works in "work".
TEST_F(Locator, OverrideIsNormalisedAndRelativeToTheWorkingDirectory) {
  root_.write_file("work/sub/master.db", "db");
  ScopedEnvVar variable("REKORDBOX_DB_PATH", ".//sub/./master.db");
  EXPECT_EQ(find_rekordbox_db(), "sub/master.db");
}

// Set but empty differs from unset: the empty path tidies to ".", which exists and so beats the
// default.
TEST_F(Locator, EmptyOverrideIsTheWorkingDirectory) {
  make_default(k_first_default);
  ScopedEnvVar variable("REKORDBOX_DB_PATH", "");
  EXPECT_EQ(find_rekordbox_db(), ".");
}

TEST_F(Locator, TildeIsNotExpanded) {
  const std::string first = make_default(k_first_default);
  // With this file in place, an expanded "~" would find it and the expectation below would fail.
  root_.write_file(home_ / "my.db", "db");
  ScopedEnvVar variable("REKORDBOX_DB_PATH", "~/my.db");
  EXPECT_EQ(find_rekordbox_db(), first) << "~ must not stand for the home folder";

  root_.write_file("work/~/my.db", "db");
  EXPECT_EQ(find_rekordbox_db(), "~/my.db") << "a folder named ~ in the working directory counts";
}

// The link itself exists but its target is never created, so the existence check has to follow
// links.
TEST_F(Locator, DanglingSymbolicLinkIsNothing) {
  const std::string first = make_default(k_first_default);
  fs::create_symlink(root_ / "nowhere", root_ / "link.db");
  ScopedEnvVar variable("REKORDBOX_DB_PATH", (root_ / "link.db").string());
  EXPECT_EQ(find_rekordbox_db(), first);
}

TEST_F(Locator, HomeWithTrailingSeparatorsGivesACleanPath) {
  make_default(k_first_default);
  ScopedEnvVar variable("HOME", home_.string() + "//");
  EXPECT_EQ(find_rekordbox_db(), home_.string() + "/" + k_first_default);
}

// Asks home_folder directly, since a full lookup would depend on what the real account's home
// holds.
TEST_F(Locator, WithoutHomeTheAccountEntryGivesTheHomeFolder) {
  ScopedEnvVar variable("HOME", std::nullopt);
  const struct passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(library_locator::home_folder(), std::string(entry->pw_dir));
}

}  // namespace
