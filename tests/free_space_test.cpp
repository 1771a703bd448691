// A volume without room for a copy: a backup that cannot fit is refused
// before anything is copied, with what it needs and what is free, and a copy
// that still runs short says that the disk is full. Each runs in a child
// process with a small tmpfs mounted in a mount namespace of its own.

#include "rekordbox_backup.h"

#include "testlib/library_builder.h"
#include "support/build_kind.h"
#include "support/in_process.h"
#include "support/library_fixtures.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using rekordbox_backup::RekordboxBackupManager;
using test_support::ScopedTempDir;

// The text `body` returns, run in a child process in a mount namespace of
// its own with a tmpfs of `kib` KiB on `mount_point`; "skip: ..." when this
// machine gives no such namespace (only Linux has them).
std::string on_small_disk(const fs::path& mount_point, int kib, const std::function<std::string()>& body) {
#ifndef __linux__
  (void)mount_point;
  (void)kib;
  (void)body;
  return "skip: needs a mount namespace of its own, which only Linux has";
#else
  if (test_support::k_thread_sanitizer) return "skip: ThreadSanitizer cannot start threads in the child of a threaded fork";
  return test_support::in_child([&] {
    const std::string options = "size=" + std::to_string(kib) + "k";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      return std::string("skip: no tmpfs in a mount namespace here: ") + std::strerror(errno);
    }
    return body();
  });
#endif
}

std::uintmax_t size_or_zero(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

TEST(FreeSpace, ABackupThatCannotFitIsRefusedWithWhatItNeedsAndWhatIsFree) {
  struct Case {
    const char* label;
    dblib::LibrarySpec spec;
  };
  const std::vector<Case> cases = {
      {"a library in one file", {.tracks = 300, .seed = 41, .associations_per_track = 2}},
      {"a library with a WAL", {.tracks = 300, .seed = 42, .associations_per_track = 2, .leave_wal_rows = 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ScopedTempDir dir;
    const fs::path live = test_support::copy_library(test_support::built_once(c.spec), dir.path());
    const fs::path backups = dir / "backups";
    fs::create_directory(backups);
    const std::uintmax_t needed = fs::file_size(live) + size_or_zero(live.string() + "-wal");
    ASSERT_GT(needed, 256u * 1024) << "the library should not fit on the small disk";
    const double mib = static_cast<double>(needed) / (1 << 20);
    const std::string needs = mib >= 1 ? fmt::format("{:.1f} MB", mib) : fmt::format("{:.1f} KB", mib * 1024);
    const std::string expected =
        "Backup failed: needs " + needs + ", 256.0 KB free on the volume of " + backups.string();
    const std::string message = on_small_disk(backups, 256, [&] {
      RekordboxBackupManager manager(live.string());
      const auto result = manager.create_backup();
      // Nothing was copied: the small disk is as empty as it was.
      return result.message.value_or("success") + (fs::is_empty(backups) ? "" : " (and files were left)");
    });
    if (message.starts_with("skip: ")) GTEST_SKIP() << message;
    EXPECT_EQ(message, expected);
  }
}

// A restore's safety copy beside the live file, on a volume with room for
// less than that copy: the disk is reported full, and the library stays.
TEST(FreeSpace, ACopyThatRunsShortSaysTheDiskIsFull) {
  const ScopedTempDir dir;
  const fs::path source =
      test_support::built_once({.tracks = 300, .seed = 43, .associations_per_track = 2});
  const fs::path backups = dir / "backups";
  fs::create_directory(backups);
  const fs::path backup = test_support::copy_library(source, backups, "master.db.backup.20240101_120000");
  const fs::path folder = dir / "library";
  fs::create_directory(folder);
  const auto kib = static_cast<int>(fs::file_size(source) / 1024 + 64);
  const std::string message = on_small_disk(folder, kib, [&] {
    const fs::path live = test_support::copy_library(source, folder);
    const auto before = test_support::file_bytes(live);
    RekordboxBackupManager manager(live.string(), backups.string());
    const auto result = manager.restore_backup(backup.string());
    return result.message.value_or("success") + (test_support::file_bytes(live) == before ? "" : " (library changed)");
  });
  if (message.starts_with("skip: ")) GTEST_SKIP() << message;
  // The C++ libraries word the rest of a copy's error each their own way.
  EXPECT_TRUE(message.starts_with("Restore failed: filesystem error: ")) << message;
  EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
  EXPECT_EQ(message.find("(library changed)"), std::string::npos) << message;
}

}  // namespace
