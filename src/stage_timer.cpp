/*
 * Reports elapsed time and memory on standard error at points the caller marks. Each enabled mark
 * measures from the one before it through a shared time point without a lock.
 */
#include "stage_timer.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace stage_timer {
namespace {

using Clock = std::chrono::steady_clock;
// Read once at start-up, so a later change to the environment has no effect.
const bool g_enabled = std::getenv("REKORDBOX_CLI_TIMING") != nullptr;
const Clock::time_point g_start = Clock::now();
Clock::time_point g_last = g_start;

// Resident memory now and at its peak, in MB, from /proc/self/status.
std::string memory_now() {
  std::ifstream status("/proc/self/status");
  std::string line;
  long rss = -1;
  long peak = -1;
  while (std::getline(status, line)) {
    // The number after the six-character prefix is in kB, so 204800 prints as 200 MB.
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
  }
  return fmt::format("rss {} MB, peak {} MB", rss / 1024, peak / 1024);
}

}  // namespace

void mark(std::string_view stage) {
  if (!g_enabled) return;
  const auto now = Clock::now();
  const double step = std::chrono::duration<double>(now - g_last).count();
  const double total = std::chrono::duration<double>(now - g_start).count();
  g_last = now;
  std::fputs(fmt::format("[timing] {} {:.3f} s (at {:.3f} s; {})\n", stage, step, total, memory_now()).c_str(),
             stderr);
}

}  // namespace stage_timer
