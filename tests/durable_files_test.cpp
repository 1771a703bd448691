// Changes to files that a crash cannot leave half done: temporary files
// renamed into place, copies with their times, and what is removed.

#include "durable_files.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

}  // namespace
