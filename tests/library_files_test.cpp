/*
 * Checks how library paths are classified and how a change to a library's files is noticed. The
 * first test runs three path predicates over one directory holding each kind of entry. The others
 * take a state of the files, alter something on disk, take a second state and compare the two,
 * earlier one first. Real files, links and timestamps are used throughout, so the results also
 * rest on how the file system treats inodes and modification times.
 */
#include "library_files.h"

#include "durable_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::ScopedTempDir;

// The two existence rules on every kind of entry: they differ only where a
// link leads nowhere.
TEST(LibraryFiles, ExistenceRulesPerKindOfEntry) {
  const ScopedTempDir dir;
  dir.write_file("file", "x");
  dir.make_dir("folder");
  fs::create_symlink(dir / "file", dir / "link_to_file");
  fs::create_symlink(dir / "gone", dir / "dangling");
  // The relative target is resolved in the link's own folder, so this link leads to itself and
  // following it fails.
  fs::create_symlink("loop", dir / "loop");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool leads_somewhere;
    bool name_taken;
    // False for link_to_file, because the link itself is judged and not the file it leads to.
    bool regular_itself;
  };
  // The entry file/below passes through a regular file as if it were a folder, so its lookup fails
  // with a different error from that of a missing name; both must count as absent.
  const std::vector<Case> cases = {
      {"file", true, true, true},        {"folder", true, true, false},
      {"link_to_file", true, true, false}, {"dangling", false, true, false},
      {"loop", false, true, false},      {"fifo", true, true, false},
      {"missing", false, false, false},  {"file/below", false, false, false},
  };
  for (const Case& c : cases) {
    const std::string path = (dir / c.name).string();
    EXPECT_EQ(library_files::leads_somewhere(path), c.leads_somewhere) << c.name;
    EXPECT_EQ(library_files::name_taken(path), c.name_taken) << c.name;
    EXPECT_EQ(library_files::is_regular_file_itself(path), c.regular_itself) << c.name;
  }
}

// What tells a written library from one that was only read or linked to.
TEST(LibraryFiles, FilesStateSeesWritesAndNothingElse) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> change;
    bool unchanged_but_for_an_opened_wal;
  };
  // Append mode creates a missing file, so appending no bytes still leaves an empty one. An ASSERT
  // in these helpers leaves only the helper, not the test.
  const auto append = [](const fs::path& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "ab");
    ASSERT_NE(file, nullptr);
    std::fputs(bytes.c_str(), file);
    std::fclose(file);
  };
  const auto set_modified = [](const fs::path& path, std::timespec when) {
    // The first entry is the access time, which is left alone; only the modification time is set.
    const std::timespec times[2] = {{0, UTIME_OMIT}, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  // A -wal counts as a change only once it holds bytes, while a -journal counts even when empty. A
  // -shm does not count.
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}, true},
      {"a hard link made", [](const fs::path& db) { fs::create_hard_link(db, db.string() + ".link"); }, true},
      {"permission bits changed", [](const fs::path& db) { fs::permissions(db, fs::perms::owner_read); }, true},
      {"an empty -wal appears", [&](const fs::path& db) { append(db.string() + "-wal", ""); }, true},
      {"a -shm appears", [&](const fs::path& db) { append(db.string() + "-shm", "index"); }, true},
      {"a -wal with frames appears", [&](const fs::path& db) { append(db.string() + "-wal", "frames"); }, false},
      {"a -journal appears", [&](const fs::path& db) { append(db.string() + "-journal", ""); }, false},
      {"written in place", [&](const fs::path& db) { append(db, "more"); }, false},
      {"written with its time put back",
       [&](const fs::path& db) {
         struct stat st {};
         ASSERT_EQ(::stat(db.c_str(), &st), 0);
         // This mode overwrites the first byte without truncating, so the size stays the same.
         std::FILE* file = std::fopen(db.c_str(), "r+b");
         ASSERT_NE(file, nullptr);
         std::fputs("Y", file);
         // Closing has to come before the time is put back: the buffered byte is written at the
         // latest here, and a later write would move the modification time again.
         std::fclose(file);
         set_modified(db, durable_files::modified_time(st));
         // Same size, same time: only the inode's change time shows it, and
         // that time is not part of the state (a hard link moves it too).
       },
       true},
      {"touched", [&](const fs::path& db) { set_modified(db, {1, 0}); }, false},
      {"replaced by a copy",
       [](const fs::path& db) {
         // The copy has the same bytes and size but is a new inode, which the rename then puts
         // under the old name.
         fs::copy_file(db, db.string() + ".new");
         fs::rename(db.string() + ".new", db);
       },
       false},
      {"removed", [](const fs::path& db) { fs::remove(db); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ScopedTempDir dir;
    const fs::path db = dir.write_file("master.db", "X database");
    const library_files::FilesState then = library_files::files_state(db.string());
    c.change(db);
    const library_files::FilesState now = library_files::files_state(db.string());
    EXPECT_EQ(library_files::unchanged_but_for_an_opened_wal(then, now), c.unchanged_but_for_an_opened_wal);
  }
}

// The -wal and -journal are found beside the file a link names, where SQLite
// keeps them; the database itself is stamped through the link, so that a link
// pointed elsewhere shows.
TEST(LibraryFiles, FilesStateThroughALink) {
  const ScopedTempDir dir;
  const fs::path target = dir.write_file("volume/master.db", "X");
  // The same length as the first target, so size alone cannot tell the two apart once the link is
  // moved.
  const fs::path other = dir.write_file("volume/other.db", "Y");
  const fs::path link = dir / "master.db";
  fs::create_symlink(target, link);
  const library_files::FilesState then = library_files::files_state(link.string());
  ASSERT_TRUE(then.database);
  EXPECT_FALSE(then.wal);

  // Written beside the target, not beside the link, where a search next to the given path would
  // miss it.
  dir.write_file("volume/master.db-wal", "frames");
  EXPECT_FALSE(library_files::unchanged_but_for_an_opened_wal(then, library_files::files_state(link.string())));
  // With the -wal gone the state must match again, so the mismatch at the end can come only from
  // the link's new target.
  fs::remove(dir / "volume/master.db-wal");
  EXPECT_TRUE(library_files::unchanged_but_for_an_opened_wal(then, library_files::files_state(link.string())));

  // Removes the link alone; its target stays in place and unchanged.
  fs::remove(link);
  fs::create_symlink(other, link);
  EXPECT_FALSE(library_files::unchanged_but_for_an_opened_wal(then, library_files::files_state(link.string())));
}

}  // namespace
