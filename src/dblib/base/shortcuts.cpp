#include "dblib/base/shortcuts.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace dblib {
namespace {

// Atomic, as the codec's worker threads and the check's threads ask it.
std::atomic<bool>& state() {
  static std::atomic<bool> on{[] {
    const char* env = std::getenv("REKORDBOX_CLI_SHORTCUTS");
    return env == nullptr || std::string_view(env) != "off";
  }()};
  return on;
}

}  // namespace

bool shortcuts_on() { return state().load(std::memory_order_relaxed); }

void set_shortcuts_on(bool on) { state().store(on, std::memory_order_relaxed); }

}  // namespace dblib
