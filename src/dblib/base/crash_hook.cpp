#include "dblib/base/crash_hook.h"

#include "dblib/base/settings.h"

#include <atomic>
#include <csignal>
#include <cstdlib>

namespace dblib {
namespace {

long g_crash_at = settings().crash_at;
// Counted from every thread that changes files (a backup taken beside a
// command's reads).
std::atomic<long> g_changes{0};

}  // namespace

void crash_at_change(long n) {
  g_crash_at = n;
  g_changes = 0;
}

long changes_made() { return g_changes; }

void count_file_change() {
  if (++g_changes == g_crash_at) std::raise(SIGKILL);
}

}  // namespace dblib
