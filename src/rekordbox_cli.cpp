#include "rekordbox_cli.h"

#include "command_io.h"
#include "dblib/base/interruption.h"
#include "dblib/rekordbox/library_upkeep.h"
#include "exit_status.h"
#include "host_channel.h"
#include "json_text.h"
#include "rekordbox_auto_setup.h"
#include "rekordbox_backup.h"
#include "rekordbox_common.h"
#include "rekordbox_rollback.h"
#include "rekordbox_sync_tags.h"
#include "rekordbox_verify.h"

#include <sqlite3.h>
#include <unicode/ucasemap.h>

#include <array>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>

namespace rekordbox_cli {

namespace {

using json_text::Json;

// Words here must be lower case: dispatch lower-cases what the user typed but not the table, so an
// entry with a capital would never match. The order also shows in the usage text and in
// "valid_commands".
constexpr std::array<Command, 5> k_commands = {{
    {"auto_setup", &rekordbox_auto_setup::main},
    {"sync", &rekordbox_sync_tags::main},
    {"verify", &rekordbox_verify::main},
    {"backup", &rekordbox_backup::command_main},
    {"rollback", &rekordbox_rollback::main},
}};

// The tool's own version, which --version reports beside the protocol's.
constexpr std::string_view k_tool_version = "1.0.0";

void write_error_object(const Json& object) { host_channel::error_line(json_text::dump_compact(object)); }

// What a host checks before it relies on the tool: one object, status 0.
int print_version() {
  const dblib::LibraryFormat cipher = dblib::library_format();
  Json object = Json::object();
  object["tool"] = "rekordbox_cli";
  object["version"] = std::string(k_tool_version);
  object["protocol"] = host_channel::k_protocol_version;
  object["sqlite"] = std::string(sqlite3_libversion());
  Json format = Json::object();
  format["name"] = "SQLCipher 4";
  format["page_size"] = cipher.page_size;
  format["kdf"] = "PBKDF2-HMAC-SHA512";
  format["kdf_iterations"] = cipher.kdf_iterations;
  format["cipher"] = "AES-256-CBC";
  format["hmac"] = "HMAC-SHA512";
  object["cipher_format"] = std::move(format);
  std::cout << json_text::dump_indented(object) + "\n";
  command_io::check_plain_output_written();
  return exit_status::k_success;
}

// Lower-cases text that is known to be UTF-8.
std::string lower_utf8(std::string_view text) {
  // Empty runs are common, since lower_command_word passes one between two neighbouring bad bytes
  // and after a trailing one.
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> case_map(ucasemap_open("", 0, &status),
                                                                       &ucasemap_close);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU case map: ") + u_errorName(status));
  const auto length = static_cast<std::int32_t>(text.size());
  // Lower-casing can lengthen text: "İ" takes 2 bytes, its lower case 3. Twenty of them are 40
  // bytes, so the buffer holds 56 while 60 are needed; the first attempt reports 60 and the second
  // fits.
  std::string lowered(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions return at once when handed a failure status, so the overflow of the first
    // attempt must be cleared.
    status = U_ZERO_ERROR;
    const std::int32_t needed = ucasemap_utf8ToLower(case_map.get(), lowered.data(),
                                                     static_cast<std::int32_t>(lowered.size()), text.data(),
                                                     length, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lowered.resize(static_cast<std::size_t>(needed));
      continue;
    }
    if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU lower-casing: ") + u_errorName(status));
    lowered.resize(static_cast<std::size_t>(needed));
    return lowered;
  }
  throw std::runtime_error("ICU lower-casing: result does not fit");
}

std::string usage_text(std::span<const Command> table) {
  std::string usage = "rekordbox_cli <command> where command is: ";
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (i > 0) usage += ", ";
    usage += table[i].word;
  }
  return usage;
}

}  // namespace

std::span<const Command> command_table() { return k_commands; }

std::string lower_command_word(std::string_view word) {
  std::string lowered;
  std::size_t run_start = 0;
  for (std::size_t pos = 0; pos < word.size();) {
    const std::size_t start = pos;
    // A negative result marks a byte that is not UTF-8. The valid run before it is lowered, the
    // byte is copied unchanged and a new run starts at pos. Runs are lowered whole because a final
    // sigma depends on its neighbours.
    if (json_text::next_code_point(word, pos) < 0) {
      lowered += lower_utf8(word.substr(run_start, start - run_start));
      lowered += word[start];
      run_start = pos;
    }
  }
  lowered += lower_utf8(word.substr(run_start));
  return lowered;
}

int dispatch(std::span<const Command> table, const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) {
    Json object = Json::object();
    object["success"] = false;
    object["error"] = "No command specified";
    object["usage"] = usage_text(table);
    write_error_object(object);
    return exit_status::k_general;
  }

  const std::string command = lower_command_word(arguments[1]);
  for (const Command& entry : table) {
    if (entry.word != command) continue;
    // Every command touches the library: on a SQLite the codec is not proven
    // with, none runs.
    if (const std::optional<std::string> why = dblib::unfit_sqlite()) {
      command_io::error_exit("DATABASE_ERROR", "Failed to open Rekordbox database: " + *why,
                                   exit_status::k_database_error);
    }
    // The guard: ordinary failures become the generic error object; an
    // orderly exit is no failure and goes on to the entry point.
    std::string failure;
    try {
      entry.run();
      return exit_status::k_success;
    } catch (const command_io::OrderlyExit&) {
      throw;
    } catch (const dblib::Interrupted& stop) {
      // Every destructor on the way has run: what was staged is rolled
      // back, temporary files are gone, the backups taken stay.
      host_channel::error_line(host_channel::cancelled_object(stop.signal));
      return exit_status::k_cancelled_base + stop.signal;
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
      failure = "unknown failure";
    }
    Json object = Json::object();
    object["success"] = false;
    object["error"] = failure;
    object["command"] = command;
    write_error_object(object);
    return exit_status::k_general;
  }

  Json object = Json::object();
  object["success"] = false;
  object["error"] = "Unknown command: " + command;
  Json words = Json::array();
  for (const Command& entry : table) words.push_back(std::string(entry.word));
  object["valid_commands"] = std::move(words);
  write_error_object(object);
  return exit_status::k_general;
}

int main(int argc, char** argv) {
  host_channel::install();
  command_io::set_program_arguments(std::vector<std::string>(argv, argv + argc));
  int status = exit_status::k_success;
  try {
    const std::vector<std::string>& arguments = command_io::program_arguments();
    status = arguments.size() == 2 && arguments[1] == "--version" ? print_version()
                                                                  : dispatch(command_table(), arguments);
  } catch (const command_io::OrderlyExit& orderly) {
    status = orderly.status;
  }
  std::cout.flush();
  host_channel::finish();
  return status;
}

}  // namespace rekordbox_cli
