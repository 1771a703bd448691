#include "dblib/base/shortcuts.h"

#include "dblib/base/settings.h"

#include <atomic>

namespace dblib {
namespace {

// Atomic, as the codec's worker threads and the check's threads ask it.
std::atomic<bool>& state() {
  static std::atomic<bool> on{!settings().shortcuts_off};
  return on;
}

}  // namespace

bool shortcuts_on() { return state().load(std::memory_order_relaxed); }

void set_shortcuts_on(bool on) { state().store(on, std::memory_order_relaxed); }

}  // namespace dblib
