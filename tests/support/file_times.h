#pragma once

// Files' times as tests set and compare them, and the local times tests
// give them: the tool orders backups by their times and names them after
// their local time.

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>

namespace test_support {

// A local time in March 2024.
std::timespec march(int day, int hour, int minute = 0, long nanos = 0);

std::timespec now_plus(std::time_t seconds);

// Sets the times of `path`, or of its target when it is a link.
void set_times(const std::filesystem::path& path, std::timespec accessed, std::timespec modified);

struct stat stat_of(const std::filesystem::path& path);

bool same_time(const std::timespec& a, const std::timespec& b);

std::tm local_tm(std::time_t seconds);

// The backup name's stamp for a time.
std::string stamp_of(std::time_t seconds);

// Local ISO time of a whole second.
std::string iso_of(std::time_t seconds);

// A local time in January 2024, long before any backup a run takes.
std::timespec january(int day);

// Sets a path's own times (a link's, not its target's).
void set_times(const std::filesystem::path& path, std::timespec time);

}  // namespace test_support
