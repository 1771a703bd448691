/*
 * Reports the time between successive marks along with the process's memory; the clock starts at
 * static initialisation, and each enabled mark moves the shared g_last on, so the steps add up to
 * the total.
 */
#include "stage_timer.h"

#include "host_channel.h"
#include "dblib/base/settings.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#ifdef __APPLE__
#include <mach/mach.h>
#include <sys/resource.h>
#endif

namespace stage_timer {
namespace {

using Clock = std::chrono::steady_clock;
const bool g_enabled = dblib::settings().timing;
const Clock::time_point g_start = Clock::now();
// Must stay below g_start, which is initialised first; the first step then equals the total.
Clock::time_point g_last = g_start;

// Resident memory now and at its peak, in MB.
std::string memory_now() {
  // Both in KiB; a value that cannot be read stays -1, and -1 / 1024 truncates to 0 MB.
  long rss = -1;
  long peak = -1;
#ifdef __APPLE__
  // No /proc: the task's resident size, and getrusage's peak, which macOS
  // gives in bytes (Linux in KiB).
  mach_task_basic_info_data_t info{};
  mach_msg_type_number_t count = MACH_TASK_BASIC_INFO_COUNT;
  if (task_info(mach_task_self(), MACH_TASK_BASIC_INFO, reinterpret_cast<task_info_t>(&info), &count) ==
      KERN_SUCCESS) {
    rss = static_cast<long>(info.resident_size / 1024);
  }
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) peak = static_cast<long>(usage.ru_maxrss / 1024);
#else
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // atol skips blanks and stops at the unit: "VmRSS:  20480 kB" gives 20480, printed as 20 MB.
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
  }
#endif
  return fmt::format("rss {} MB, peak {} MB", rss / 1024, peak / 1024);
}

}  // namespace

void mark(std::string_view stage) {
  if (!g_enabled) return;
  const auto now = Clock::now();
  const double step = std::chrono::duration<double>(now - g_last).count();
  const double total = std::chrono::duration<double>(now - g_start).count();
  // The time was taken before memory_now and the write, so their cost falls into the next step.
  g_last = now;
  host_channel::message(fmt::format("[timing] {} {:.3f} s (at {:.3f} s; {})", stage, step, total, memory_now()));
}

}  // namespace stage_timer
