/*
 * Counts file changes and ends the process with SIGKILL at a chosen one, so no destructor or exit
 * handler runs.
 */
#include "dblib/crash_hook.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace dblib {
namespace {

long g_crash_at = [] {
  const char* env = std::getenv("REKORDBOX_CLI_CRASH_AT");
  return env != nullptr ? std::atol(env) : 0L;
}();
long g_changes = 0;

[[maybe_unused]] const bool g_report_changes = [] {
  if (std::getenv("REKORDBOX_CLI_COUNT_CHANGES") == nullptr) return false;
  std::atexit([] { std::fprintf(stderr, "[crash hook] changes: %ld\n", g_changes); });
  return true;
}();

}  // namespace

void crash_at_change(long n) {
  g_crash_at = n;
  g_changes = 0;
}

long changes_made() { return g_changes; }

void count_file_change() {
  // The count rises before the compare, so a target of 1 kills at the first call and 0 turns the
  // hook off.
  if (++g_changes == g_crash_at) std::raise(SIGKILL);
}

}  // namespace dblib
