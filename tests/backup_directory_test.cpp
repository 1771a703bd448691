// What the backup directory holds and how it is read: the times and names
// backups are given, their sidecars, the order of a listing and the files a
// run cut short leaves behind.

#include "backup_directory.h"

#include "support/fixed_time_zone.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <utility>
#include <string>
#include <tuple>
#include <vector>

namespace {

class BackupDirectory : public ::testing::Test {
 protected:
  test_support::FixedTimeZone zone_;
  test_support::ScopedTempDir dir_;
};

TEST_F(BackupDirectory, OmitsZeroMicrosecondsAndRoundsHalvesToEven) {
  const std::time_t winter = 1706692500;  // 2024-01-31 09:15:00 UTC
  const std::time_t summer = 1719835200;  // 2024-07-01 12:00:00 UTC
  const std::vector<std::tuple<std::time_t, long, std::string>> cases = {
      {winter, 0, "2024-01-31T10:15:00"},
      {winter, 123456000, "2024-01-31T10:15:00.123456"},
      {winter, 1, "2024-01-31T10:15:00"},
      {winter, 499, "2024-01-31T10:15:00"},
      {winter, 500, "2024-01-31T10:15:00"},
      {winter, 501, "2024-01-31T10:15:00.000001"},
      {winter, 1500, "2024-01-31T10:15:00.000002"},
      {winter, 2500, "2024-01-31T10:15:00.000002"},
      {winter, 999999499, "2024-01-31T10:15:00.999999"},
      {winter, 999999500, "2024-01-31T10:15:01"},
      {summer, 0, "2024-07-01T14:00:00"},
      {summer - 14 * 3600 - 1, 999999500, "2024-07-01T00:00:00"},
  };
  for (const auto& [seconds, nanos, expected] : cases) {
    std::timespec time{};
    time.tv_sec = seconds;
    time.tv_nsec = nanos;
    EXPECT_EQ(rekordbox_backup::local_iso_time(time), expected) << seconds << " s " << nanos << " ns";
  }
}

// The names create_backup gives, and the numbers a later backup within the
// same second takes after them.
TEST_F(BackupDirectory, NamesOfOursAndTheNumbersTheyUse) {
  const std::vector<std::pair<std::string, bool>> names = {
      {"master.db.backup.20240131_101500", true},     {"master.db.backup.20240131_101500_02", true},
      {"master.db.backup.20240131_101500_999999", true}, {"master.db.backup.20240131_101500_1", false},
      {"master.db.backup.20240131_101500_1234567", false}, {"master.db.backup.20240131_10150", false},
      {"master.db.backup.20240131-101500", false},    {"master.db.backup.2024013x_101500", false},
      {"master.db.backup.20240131_101500.json", false}, {"master.db.backup.20240131_101500_02x", false},
      {"master.backup.20240131_101500", false},       {"", false},
  };
  for (const auto& [name, ours] : names) EXPECT_EQ(rekordbox_backup::is_backup_name_of_ours(name), ours) << name;

  const std::string first = "master.db.backup.20240131_101500";
  const std::string dir = dir_.path().string();
  EXPECT_EQ(rekordbox_backup::last_number_used(dir, first), 0);
  dir_.write_file(first + ".json", "{}");
  EXPECT_EQ(rekordbox_backup::last_number_used(dir, first), 1) << "a sidecar holds its name too";
  dir_.write_file(first + "_07", "");
  dir_.write_file(first + "_12.json", "{}");
  dir_.write_file(first + "_1x", "");
  dir_.write_file("master.db.backup.20240131_101501_99", "");
  EXPECT_EQ(rekordbox_backup::last_number_used(dir, first), 12);
}

// The newest backup taken is told by its name, not by its time: a backup
// keeps the library's modification time.
TEST_F(BackupDirectory, TheNewestTakenIsToldByItsName) {
  const std::string dir = dir_.path().string();
  EXPECT_FALSE(rekordbox_backup::newest_backup_taken(dir).has_value());
  const std::vector<std::pair<std::string, std::time_t>> files = {
      {"master.db.backup.20240131_101500", 300},   {"master.db.backup.20240131_101500_03", 100},
      {"master.db.backup.20240131_101500_02", 200}, {"master.db.backup.20240130_235959", 400},
  };
  for (const auto& [name, seconds] : files) {
    const std::filesystem::path path = dir_.write_file(name, "x");
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // Later names that are no backup of ours: a folder, a link, another name.
  dir_.make_dir("master.db.backup.20240131_101501");
  std::filesystem::create_symlink(dir_ / files[0].first, dir_ / "master.db.backup.20240131_101502");
  dir_.write_file("master.db.backup.20240131_101503.json", "{}");
  dir_.write_file("master.db.backup.20240131_1015030", "x");
  EXPECT_EQ(rekordbox_backup::newest_backup_taken(dir), (dir_ / "master.db.backup.20240131_101500_03").string());

  // A listing goes by time, newest first, the later name first at equal times.
  const timespec same[2] = {{100, 0}, {100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / files[0].first).c_str(), same, 0), 0);
  std::vector<std::string> listed;
  for (const auto& backup : rekordbox_backup::backups_newest_first(dir, rekordbox_backup::Vanished::an_error,
                                                                   rekordbox_backup::BackupNames::ours_only)) {
    listed.push_back(backup.name);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"master.db.backup.20240130_235959", "master.db.backup.20240131_101500_02",
                                              "master.db.backup.20240131_101500_03",
                                              "master.db.backup.20240131_101500"}));
  listed.clear();
  for (const auto& backup : rekordbox_backup::backups_newest_first(dir, rekordbox_backup::Vanished::an_error,
                                                                   rekordbox_backup::BackupNames::any)) {
    listed.push_back(backup.name);
  }
  EXPECT_EQ(listed.size(), 5u) << "with the backup of a name not of ours, but no folder, link or sidecar";
}

// A sidecar is read only when it is a regular file of a bounded size; a
// link, a FIFO (whose open would wait) or a large file is none of ours.
TEST_F(BackupDirectory, ReadsOnlyASidecarThatIsARegularFileOfBoundedSize) {
  const std::string text = R"({"note": "kept"})";
  const std::filesystem::path sidecar = dir_.write_file("sidecar.json", text);
  EXPECT_EQ(rekordbox_backup::read_sidecar(sidecar.string()), text);
  std::filesystem::create_symlink(sidecar, dir_ / "link.json");
  EXPECT_FALSE(rekordbox_backup::read_sidecar((dir_ / "link.json").string()).has_value());
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  EXPECT_FALSE(rekordbox_backup::read_sidecar((dir_ / "fifo.json").string()).has_value());
  const std::string bound(rekordbox_backup::k_max_sidecar_bytes, ' ');
  EXPECT_EQ(rekordbox_backup::read_sidecar(dir_.write_file("bound.json", bound).string()), bound);
  EXPECT_FALSE(rekordbox_backup::read_sidecar(dir_.write_file("large.json", bound + ' ').string()).has_value());
  EXPECT_FALSE(rekordbox_backup::read_sidecar((dir_ / "missing.json").string()).has_value());
}

// What a run cut short leaves: sidecars without their backup go, those of
// a backup stay, and so does anything not named as ours or not a file.
TEST_F(BackupDirectory, OnlyLoneSidecarsOfOurNamesAreRemoved) {
  const std::string taken = "master.db.backup.20240131_101500";
  dir_.write_file(taken, "backup");
  const std::vector<std::pair<std::string, bool>> sidecars = {
      {taken + ".json", true},
      {"master.db.backup.20240131_101501.json", false},
      {"master.db.backup.20240131_101502_02.json", false},
      {"master.db.backup.elsewhere.json", true},
      {"notes.json", true},
  };
  for (const auto& [name, stays] : sidecars) dir_.write_file(name, "{}");
  dir_.make_dir("master.db.backup.20240131_101503.json");
  rekordbox_backup::remove_lone_sidecars(dir_.path().string());
  for (const auto& [name, stays] : sidecars) EXPECT_EQ(std::filesystem::exists(dir_ / name), stays) << name;
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "master.db.backup.20240131_101503.json"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / taken));
}

}  // namespace
