/*
 * Turns environment variables into one Settings value, kept in a function-local static that is
 * filled on first use. settings() hands out a reference to that object and reload_settings()
 * assigns over it, so a reference taken earlier shows the new values after a reload.
 */
#include "dblib/base/settings.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace dblib {
namespace {

// A variable set to empty text still counts as set, which is enough to turn on the settings that
// test has_value().
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

bool is(const std::optional<std::string>& value, std::string_view wanted) { return value && *value == wanted; }

Settings read_environment() {
  Settings s;
  s.db_path = variable("REKORDBOX_DB_PATH");
  s.home = variable("HOME");
  s.db_key = variable("REKORDBOX_DB_KEY");
  s.progress_json = is(variable("REKORDBOX_CLI_PROGRESS"), "json");
  s.timing = variable("REKORDBOX_CLI_TIMING").has_value();
  s.shortcuts_off = is(variable("REKORDBOX_CLI_SHORTCUTS"), "off");
  s.stop_at = variable("REKORDBOX_CLI_STOP_AT");
  // atol gives 0 for text that does not start with a number, which leaves the hook off.
  if (const auto crash_at = variable("REKORDBOX_CLI_CRASH_AT")) s.crash_at = std::atol(crash_at->c_str());
  s.count_changes = variable("REKORDBOX_CLI_COUNT_CHANGES").has_value();
  s.cipher_profile_3 = is(variable("REKORDBOX_CLI_CIPHER_PROFILE"), "3");
  if (const auto parts = variable("REKORDBOX_CLI_SCAN_PARTS")) {
    // Text without a number reads as 0 and is raised to 1; 40 is lowered to 16.
    s.scan_parts = std::clamp<std::size_t>(std::strtoul(parts->c_str(), nullptr, 10), 1, 16);
  }
  return s;
}

Settings& current() {
  static Settings s = read_environment();
  return s;
}

}  // namespace

const Settings& settings() { return current(); }

void reload_settings() { current() = read_environment(); }

}  // namespace dblib
