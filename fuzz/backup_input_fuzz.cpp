// The backup command's request parsing, run through its real entry point in
// a home folder without a library and with no pgrep on PATH, so that every
// request ends at a known point right after its parsing: "list" at the
// locator (DB_NOT_FOUND), "create" and a well-formed "restore" at the running
// check (PROCESS_CHECK_FAILED), everything else at the input check. The
// expected end is worked out here from the reader and compared.

#include "exit_status.h"
#include "dblib/base/settings.h"
#include "fuzz_support.h"
#include "json_text.h"
#include "rekordbox_backup.h"
#include "rekordbox_common.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using json_text::Json;

int expected_status(std::string_view text) {
  if (text.find_first_not_of(" \t\n\r") == std::string_view::npos) return exit_status::k_process_check;
  const json_text::ReadResult read = json_text::read_json(text);
  if (!read.ok() || !read.value().is_object()) return exit_status::k_invalid_input;
  const Json& request = read.value();
  const auto action = request.find("action");
  if (action == request.end() || *action == "create") return exit_status::k_process_check;
  if (*action == "list") return exit_status::k_db_not_found;
  if (*action == "restore") {
    const auto file = request.find("backup_file");
    return file != request.end() && file->is_string() ? exit_status::k_process_check : exit_status::k_invalid_input;
  }
  return exit_status::k_invalid_input;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silence_tool_output();
  const std::string home = fuzz_support::scratch_dir() + "/home";
  const std::string no_programs = fuzz_support::scratch_dir() + "/bin";
  ::mkdir(home.c_str(), 0700);
  ::mkdir(no_programs.c_str(), 0700);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("PATH", no_programs.c_str(), 1);
  ::unsetenv("REKORDBOX_DB_PATH");
  dblib::reload_settings();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::feed_stdin(data, size);
  const int expected = expected_status(std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    rekordbox_backup::command_main();
    fuzz_support::fail("the command returned without a library to work on");
  } catch (const command_io::OrderlyExit& exit) {
    if (exit.status != expected) {
      fuzz_support::fail("ended with status " + std::to_string(exit.status) + ", expected " +
                         std::to_string(expected));
    }
  }
  return 0;
}
