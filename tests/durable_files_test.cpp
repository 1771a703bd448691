// Changes to files that a crash cannot leave half done: temporary files
// renamed into place, copies with their times, and what is removed.

#include "durable_files.h"

#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::ScopedTempDir;

// A temporary file goes with what SQLite may have made beside it, unless
// its rename committed it; a committed file is the caller's.
TEST(DurableFiles, TemporaryFileIsRemovedUnlessCommitted) {
  const ScopedTempDir dir;
  const std::string final_path = (dir / "master.db.backup.1").string();
  std::string temporary;
  {
    const durable_files::TemporaryFile file(final_path);
    temporary = file.path();
    EXPECT_EQ(temporary, (dir / ".partial-master.db.backup.1").string());
    for (const char* suffix : {"", "-wal", "-shm"}) dir.write_file(fs::path(temporary + suffix).filename(), "x");
  }
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(temporary + suffix)) << suffix;
  EXPECT_FALSE(fs::exists(final_path));

  {
    durable_files::TemporaryFile file(final_path);
    dir.write_file(fs::path(file.path()).filename(), "backup");
    file.commit();
  }
  EXPECT_FALSE(fs::exists(temporary));
  ASSERT_TRUE(fs::exists(final_path));

  // What is not a regular file was never made by this tool, and stays.
  fs::create_symlink(final_path, temporary);
  { const durable_files::TemporaryFile file(final_path); }
  EXPECT_TRUE(fs::is_symlink(temporary));
}

// What a run cut short left: the temporary files of one stem go; other
// stems, names without the prefix and whatever is not a regular file stay.
TEST(DurableFiles, OnlyTheRegularPartialFilesOfTheStemAreRemoved) {
  const ScopedTempDir dir;
  const std::vector<std::pair<std::string, bool>> files = {
      {".partial-master.db.backup.20240131_101500", false},
      {".partial-master.db.backup.20240131_101500-wal", false},
      {".partial-master.db", true},
      {".partial-other.db.backup.1", true},
      {"master.db.backup.20240131_101500", true},
      {"x.partial-master.db.backup.1", true},
  };
  for (const auto& [name, stays] : files) dir.write_file(name, "x");
  dir.make_dir(".partial-master.db.backup.folder");
  fs::create_symlink(dir / "master.db.backup.20240131_101500", dir / ".partial-master.db.backup.link");
  durable_files::remove_partial_files(dir.path().string(), "master.db.backup.");
  for (const auto& [name, stays] : files) EXPECT_EQ(fs::exists(dir / name), stays) << name;
  EXPECT_TRUE(fs::is_directory(dir / ".partial-master.db.backup.folder"));
  EXPECT_TRUE(fs::is_symlink(dir / ".partial-master.db.backup.link"));
}

// A copy takes the permission bits and both times, to the nanosecond where
// the file system keeps them, and replaces what was at its name.
TEST(DurableFiles, ACopyKeepsPermissionBitsAndTimes) {
  const ScopedTempDir dir;
  const fs::path from = dir.write_file("from", std::string(100000, 'a'));
  ASSERT_EQ(::chmod(from.c_str(), 0640), 0);
  const timespec times[2] = {{1700000000, 123456789}, {1600000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
  const fs::path to = dir.write_file("to", "old");
  durable_files::copy_with_times(from.string(), to.string());
  const struct stat copied = durable_files::stat_or_throw(to.string());
  EXPECT_EQ(copied.st_mode & 07777, 0640u);
  EXPECT_EQ(copied.st_size, 100000);
  // The times the source had before the copy read it (which may move its
  // access time).
  for (const auto& [copy, set] : {std::pair{durable_files::accessed_time(copied), times[0]},
                                  std::pair{durable_files::modified_time(copied), times[1]}}) {
    EXPECT_EQ(copy.tv_sec, set.tv_sec);
    EXPECT_EQ(copy.tv_nsec, set.tv_nsec);
  }
}

}  // namespace
