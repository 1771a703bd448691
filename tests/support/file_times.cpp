/*
 * Builds timestamps, puts them on files, reads them back and formats them as local time. The
 * conversions use the process's time zone at the moment of the call, so a test that needs fixed
 * results has to set TZ before making or formatting any time.
 */
#include "support/file_times.h"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace test_support {

namespace fs = std::filesystem;

std::timespec march(int day, int hour, int minute, long nanos) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 stand for March 2024.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // With -1 mktime works out itself whether summer time applies; a fixed 0 would put noon on 31
  // March an hour late under k_zone.
  tm.tm_isdst = -1;
  std::timespec time{};
  time.tv_sec = std::mktime(&tm);
  time.tv_nsec = nanos;
  return time;
}

std::timespec now_plus(std::time_t seconds) {
  std::timespec time{};
  time.tv_sec = std::time(nullptr) + seconds;
  return time;
}

void set_times(const fs::path& path, std::timespec accessed, std::timespec modified) {
  const std::timespec times[2] = {accessed, modified};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

bool same_time(const std::timespec& a, const std::timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::tm local_tm(std::time_t seconds) {
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return tm;
}

// 5 March 2024 at 14:07:09 local time gives "20240305_140709".
std::string stamp_of(std::time_t seconds) {
  const std::tm tm = local_tm(seconds);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d_%H%M%S", &tm);
  return buffer;
}

std::string iso_of(std::time_t seconds) {
  const std::tm tm = local_tm(seconds);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
  return buffer;
}

std::timespec january(int day) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return {std::mktime(&tm), 0};
}

void set_times(const fs::path& path, std::timespec time) {
  const std::timespec times[2] = {time, time};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace test_support
