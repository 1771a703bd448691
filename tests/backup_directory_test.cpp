// What the backup directory holds and how it is read: the times and names
// backups are given, their sidecars, the order of a listing and the files a
// run cut short leaves behind.

#include "backup_directory.h"

#include "support/fixed_time_zone.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <ctime>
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

}  // namespace
