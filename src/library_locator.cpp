#include "library_locator.h"

#include "command_io.h"
#include "dblib/base/interruption.h"
#include "dblib/base/settings.h"
#include "dblib/rekordbox/library_upkeep.h"
#include "dblib/rekordbox/rekordbox6_database.h"
#include "exit_status.h"
#include "library_files.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace library_locator {

using command_io::error_exit;
namespace {

constexpr std::array<std::string_view, 2> k_default_locations = {
    "Library/Pioneer/rekordbox/master.db",
    "Library/Application Support/Pioneer/rekordbox/master.db",
};

}  // namespace

std::optional<std::string> home_folder() {
  if (const std::optional<std::string>& home = dblib::settings().home) return *home;

  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr) return std::nullopt;
    return std::string(entry.pw_dir);
  }
}

std::optional<std::string> find_rekordbox_db() {
  if (const std::optional<std::string>& override_path = dblib::settings().db_path) {
    std::string candidate = library_files::tidy_path(*override_path);
    if (library_files::leads_somewhere(candidate)) return candidate;
  }
  const std::optional<std::string> home = home_folder();
  if (!home) return std::nullopt;
  for (const std::string_view location : k_default_locations) {
    std::string candidate = library_files::tidy_path(*home + "/" + std::string(location));
    if (library_files::leads_somewhere(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string locate_rekordbox_db_or_exit(std::string_view message) {
  std::optional<std::string> path = find_rekordbox_db();
  if (!path) error_exit("DB_NOT_FOUND", message, exit_status::k_db_not_found);
  return std::move(*path);
}

KeyAhead::KeyAhead() {
  try {
    const dblib::StopSignalsBlocked helpers_take_no_stop_signal;
    thread_ = std::thread([] {
      try {
        if (const std::optional<std::string> path = find_rekordbox_db()) dblib::derive_library_key_ahead(*path);
      } catch (...) {
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: the open derives the key itself.
  }
}

KeyAhead::~KeyAhead() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace library_locator
