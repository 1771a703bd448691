#pragma once

// The locator: where the library database is, and the key derived ahead
// for it.

#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace library_locator {

// The refusal when the locator finds nothing, for the commands that name
// the default location...
inline constexpr std::string_view k_db_not_found_message =
    "Could not locate Rekordbox database. Expected at ~/Library/Pioneer/rekordbox/master.db";
// ...and for the rollback console and the preview, which do not.
inline constexpr std::string_view k_db_not_found_short_message = "Could not locate Rekordbox database";

// HOME when set, else the home folder of the account entry; nullopt when
// neither is known.
std::optional<std::string> home_folder();

// The database file: REKORDBOX_DB_PATH when something exists there, else the
// first default location below the home folder that exists. Writes nothing.
std::optional<std::string> find_rekordbox_db();

// find_rekordbox_db(), or the end of the run with DB_NOT_FOUND, `message`
// and status 3.
std::string locate_rekordbox_db_or_exit(std::string_view message);

// Derives the library's key on a thread of its own while the command reads
// its input, so that the first open of the library finds it ready (the
// derivation is a deliberate tenth of a second of work). Locates the library
// as find_rekordbox_db() does and reads its first 16 bytes, nothing else;
// what fails is left to the command's own steps. Waits for the thread when
// destroyed.
class KeyAhead {
 public:
  KeyAhead();
  ~KeyAhead();
  KeyAhead(const KeyAhead&) = delete;
  KeyAhead& operator=(const KeyAhead&) = delete;

 private:
  std::thread thread_;
};

}  // namespace library_locator
