#pragma once

// The response channel shared by every command, command-line access, and the
// database locator and running check.

#include "dblib/rekordbox6_database.h"
#include "json_text.h"
#include "rekordbox_backup.h"

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace rekordbox_common {

using json_text::Json;

// Thrown to end the run with `status` once its answer is written. Not derived
// from std::exception on purpose: a command's `catch (const std::exception&)`
// and the dispatcher's guard let it pass, and only the entry point catches it,
// so destructors (database handles above all) still run on the way out.
struct OrderlyExit {
  int status;
};

// Writes {"error": error_code, "message": message} in the compact form and a
// newline on standard error, then ends the run with `exit_code`.
[[noreturn]] void error_exit(std::string_view error_code, std::string_view message, int exit_code);

// Ends the run with status 0 at once, for a command that has written its own
// result and must not return to code that would write more.
[[noreturn]] void exit_success();

// Writes {"success": true, <members of data in their order>} in the indented
// form and a newline on standard output. `data` must be an object; a
// "success" member in it changes the value, not the place.
void success_response(const Json& data);

// success_response for an answer with one array too long to be held twice
// (a million issues, say): the member of `data` at `where` is replaced by
// the array, whose `count` elements are written one by one as they are
// made. `element(i, out, pad)` appends
// element i to `out` in the indented form, `pad` being the blanks that
// start its lines after the first. The bytes are those success_response
// would write for the whole answer.
void success_response_with_array(
    const Json& data, const Json::json_pointer& where, std::size_t count,
    const std::function<void(std::size_t, std::string&, std::string_view)>& element);

// One progress line (a newline is added) on standard error.
void progress(std::string_view line);

// The command line as given, argv[0] included.
void set_program_arguments(std::vector<std::string> arguments);
const std::vector<std::string>& program_arguments();

// The pattern the running check looks for, in any case.
inline constexpr std::string_view k_process_pattern = "rekordbox";

// Lexical clean-up of a path: repeated separators, "." components and a
// trailing separator go; ".." stays; an empty result is ".".
std::string normalise_path(std::string_view path);

// HOME when set, else the home folder of the account entry; nullopt when
// neither is known.
std::optional<std::string> home_folder();

// The database file: REKORDBOX_DB_PATH when something exists there, else the
// first default location below the home folder that exists. Writes nothing.
std::optional<std::string> find_rekordbox_db();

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

// What a library read whose steps ran at the same time met. Each failure is
// kept, so that the caller reports it where a read in order would have met
// it: after the progress lines of the steps before it.
struct ReadFailures {
  std::exception_ptr tracks;
  std::exception_ptr tags;
  std::exception_ptr associations;
};

// Runs read_tracks on `db` and, at the same time, read_tags then
// read_associations on a second read-only handle of the same library (not
// read_associations when read_tags failed). Returns when all have ended.
ReadFailures read_library_concurrently(dblib::Rekordbox6Database& db,
                                       const std::function<void(dblib::Rekordbox6Database&)>& read_tracks,
                                       const std::function<void(dblib::Rekordbox6Database&)>& read_tags,
                                       const std::function<void(dblib::Rekordbox6Database&)>& read_associations);

// Runs `pgrep -i rekordbox` from PATH. True when it finds a process other
// than this one and its ancestors. Ends the run with PROCESS_CHECK_FAILED
// (status 2) when pgrep cannot be started.
bool is_rekordbox_running();

// The running check, then the locator: returns the database's path, or ends
// the run with REKORDBOX_RUNNING (status 1) or DB_NOT_FOUND (status 3).
std::string check_rekordbox_access();

// Test hook: when REKORDBOX_CLI_STOP_AT names `point`, the process stops
// itself (SIGSTOP) there and goes on when it is continued, so that a test can
// change the files at that instant. Points: "gate" (the gate's checks and
// backup are done, the library is not open yet), "opened" (the gate has
// opened the library, read-only for a dry run, and nothing is read yet),
// "listing" (the backup directory has been read, the backups themselves not
// yet) and "restored" (a restore has put the backup in place and not yet
// checked it).
void stop_point(std::string_view point);

// What the database gate hands a writing command: the open library and the
// backup manager built on it. The command owns both until it ends.
struct GateResult {
  dblib::Rekordbox6Database db;
  rekordbox_backup::RekordboxBackupManager manager;
};

// The one way a writing command opens the library: running check, locator,
// backup directory, integrity check (after rolling back a journal a crashed
// writer left), and unless `read_only` counts as true a verified pre-write
// backup; then the open, which must reach the very file that was checked
// and backed up. A read-only open writes nothing and leaves nothing beside
// the file. Ends the run with the gate's code words on failure; a
// backup directory that cannot be created propagates as an ordinary failure.
// `tracks`, when given, receives the content rows that the gate's check of
// the library reads (see RekordboxBackupManager::observe_live_tracks).
GateResult get_rekordbox_db(const Json& read_only = false, rekordbox_backup::TrackObserver* tracks = nullptr);

}  // namespace rekordbox_common
