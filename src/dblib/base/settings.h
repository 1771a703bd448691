#pragma once

// Every setting and test hook the tool takes from its environment, read in
// this one place. The variables are read together at the first call of
// settings(), which the process makes before its work starts (static
// initialisers ask it before main); the product never changes its own
// environment. A test that changes a variable inside its process calls
// reload_settings() afterwards (test_support::ScopedEnvVar does), while no
// other thread of the process reads a setting.
//
// Some users keep what they read for the rest of the process, as they did
// before this unit existed: the timing lines, the progress mode, the crash
// hook, the number of scan parts and the shortcuts' switch (which a test
// sets through set_shortcuts_on).

#include <cstddef>
#include <optional>
#include <string>

namespace dblib {

struct Settings {
  // REKORDBOX_DB_PATH: the path of master.db, tried before the default
  // locations.
  std::optional<std::string> db_path;
  // HOME: the home folder; unset means the account's.
  std::optional<std::string> home;
  // REKORDBOX_DB_KEY: the library's passphrase; unset means rekordbox's.
  std::optional<std::string> db_key;
  // REKORDBOX_CLI_PROGRESS=json: standard error carries JSON lines only.
  bool progress_json = false;
  // REKORDBOX_CLI_TIMING, when set: each stage writes its duration.
  bool timing = false;
  // REKORDBOX_CLI_SHORTCUTS=off: every performance shortcut is off.
  bool shortcuts_off = false;
  // REKORDBOX_CLI_STOP_AT: the point at which the process stops itself.
  std::optional<std::string> stop_at;
  // REKORDBOX_CLI_CRASH_AT: the change before which the process kills
  // itself (as atol reads it); 0 is off.
  long crash_at = 0;
  // REKORDBOX_CLI_COUNT_CHANGES, when set: the number of changes is written
  // as the process ends.
  bool count_changes = false;
  // REKORDBOX_CLI_CIPHER_PROFILE=3: every open uses SQLCipher 3's profile.
  bool cipher_profile_3 = false;
  // REKORDBOX_CLI_SCAN_PARTS: the number of parts of a whole-table read, as
  // strtoul reads it, within 1 to 16; unset means the machine decides.
  std::optional<std::size_t> scan_parts;
};

// The settings of this process, read at the first call.
const Settings& settings();

// Reads the environment again; for tests that change it in their process.
void reload_settings();

}  // namespace dblib
