#include "stage_timer.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace stage_timer {
namespace {

using Clock = std::chrono::steady_clock;
const bool g_enabled = std::getenv("REKORDBOX_CLI_TIMING") != nullptr;
const Clock::time_point g_start = Clock::now();
Clock::time_point g_last = g_start;

}  // namespace

void mark(std::string_view stage) {
  if (!g_enabled) return;
  const auto now = Clock::now();
  const double step = std::chrono::duration<double>(now - g_last).count();
  const double total = std::chrono::duration<double>(now - g_start).count();
  g_last = now;
  std::fputs(fmt::format("[timing] {} {:.3f} s (at {:.3f} s)\n", stage, step, total).c_str(), stderr);
}

}  // namespace stage_timer
