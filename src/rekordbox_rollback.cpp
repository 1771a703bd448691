#include "rekordbox_rollback.h"

#include "command_io.h"
#include "dblib/base/interruption.h"
#include "exit_status.h"
#include "host_channel.h"
#include "library_files.h"
#include "library_locator.h"
#include "running_check.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <iostream>
#include <stdexcept>
#include <vector>

namespace rekordbox_rollback {
namespace {

using json_text::Json;
using rekordbox_backup::RekordboxBackupManager;

// How the console names itself in its help and usage lines.
constexpr std::string_view k_program_name = "rekordbox_cli rollback";

struct Options {
  std::optional<std::string> backup_file;
  bool list = false;
  bool latest = false;
};

void say(const std::string& line) { std::cout << line << '\n'; }

// Ends the run with `status` after what the console has printed; status 0
// simply returns so that the dispatcher ends normally.
void end_with(int status) {
  command_io::check_plain_output_written();
  if (status == exit_status::k_success) return;
  throw command_io::OrderlyExit{status};
}

// The console's options. Help ends the run with status 0; an unrecognised
// option or a surplus argument ends it with a usage line and the parser's
// complaint on standard error, status 2.
class Parser {
 public:
  Parser() {
    app_.add_option("backup_file", backup_file_, "Path to backup file to restore");
    app_.add_flag("--list", options_.list, "List all available backups");
    app_.add_flag("--latest", options_.latest, "Restore from latest backup");
  }

  // `arguments` is the whole command line; the words after the command word
  // are parsed.
  Options parse(const std::vector<std::string>& arguments) {
    // CLI11 takes the words last first.
    std::vector<std::string> words;
    for (std::size_t i = arguments.size(); i > 2; --i) words.push_back(arguments[i - 1]);
    try {
      app_.parse(words);
    } catch (const CLI::CallForHelp&) {
      std::cout << help();
      command_io::exit_success();
    } catch (const CLI::ParseError& error) {
      std::cout.flush();
      const std::string complaint = CLI::Formatter().make_usage(&app_, std::string(k_program_name)) +
                                    fmt::format("{}: error: {}\n", k_program_name, error.what());
      if (host_channel::json_mode()) {
        // Standard error carries JSON lines only: each line a message.
        for (std::size_t at = 0, end; at < complaint.size(); at = end + 1) {
          end = complaint.find('\n', at);
          command_io::progress(complaint.substr(at, end - at));
        }
      } else {
        std::cerr << complaint << std::flush;
      }
      throw command_io::OrderlyExit{exit_status::k_process_check};
    }
    if (app_.count("backup_file") > 0) options_.backup_file = backup_file_;
    return options_;
  }

  // A usage line, the description and the arguments with their help texts;
  // ends with a line end.
  std::string help() const {
    // CLI11 closes its help with an empty line; the console's layout wants
    // the text to end with its last line.
    std::string text = app_.help();
    while (text.ends_with("\n\n")) text.pop_back();
    return text;
  }

 private:
  CLI::App app_{"Restore Rekordbox database from backup", std::string(k_program_name)};
  Options options_;
  std::string backup_file_;
};

// A text value as it is; any other JSON value in its compact form (numbers
// in their shortest form).
std::string plain(const Json& value) {
  return value.is_string() ? value.get<std::string>() : json_text::dump_compact(value);
}

}  // namespace

void list_backups(const RekordboxBackupManager& manager) {
  const Json backups = manager.list_backups();
  if (backups.empty()) {
    say("No backups found");
    return;
  }
  say("");
  say(fmt::format("Available backups ({}):", backups.size()));
  say("");
  say(fmt::format("{:<4} {:<40} {:<10} {:<20}", "#", "Filename", "Size", "Created"));
  say(std::string(80, '-'));
  std::size_t number = 0;
  for (const Json& entry : backups) {
    ++number;
    say(fmt::format("{:<4} {:<40} {:>6} MB  {}", number, plain(entry["filename"]), plain(entry["size_mb"]),
                    plain(entry["created"])));
    const auto metadata = entry.find("metadata");
    if (metadata == entry.end() || !metadata->is_object()) continue;
    if (const auto operation = metadata->find("operation"); operation != metadata->end()) {
      say("     └─ Operation: " + plain(*operation));
    }
    if (const auto db_info = metadata->find("db_info"); db_info != metadata->end() && db_info->is_object()) {
      if (const auto size = db_info->find("size_mb"); size != db_info->end()) {
        say("     └─ Original DB size: " + plain(*size) + " MB");
      }
    }
  }
  say("");
}

int restore_backup(RekordboxBackupManager& manager, const std::string& backup_path) {
  say("");
  say("⚠️  WARNING: This will replace your current Rekordbox database!");
  say("Backup to restore: " + backup_path);
  say("");
  say("Current database will be backed up before restore.");
  say("");
  std::cout << "Continue? (yes/no): " << std::flush;

  std::string answer;
  {
    // A person's Ctrl-C at the prompt is their "no".
    const host_channel::StopsAtOnce at_once(host_channel::StopsAtOnce::Say::restore_cancelled);
    if (!std::getline(std::cin, answer)) {
      throw std::runtime_error("Standard input ended before an answer to the confirmation prompt");
    }
  }
  std::string lowered = answer;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered != "yes" && lowered != "y") {
    say("Restore cancelled");
    return exit_status::k_success;
  }

  say("");
  say("Restoring from backup...");
  std::optional<rekordbox_backup::SafeRestoreResult> restored;
  try {
    restored = rekordbox_backup::restore_with_safety_backup(manager, backup_path, say);
  } catch (const dblib::Interrupted& stop) {
    // Stopped before the live files were touched; a backup taken stays.
    say("Restore cancelled");
    return exit_status::k_cancelled_base + stop.signal;
  }
  const rekordbox_backup::SafeRestoreResult& result = *restored;
  if (result.failure != rekordbox_backup::SafeRestoreResult::Failure::none) {
    say("❌ Restore failed: " + result.message.value_or(""));
    return exit_status::k_general;
  }
  command_io::note_work_done("the backup " + backup_path + " was restored", result.pre_restore_backup);
  if (dblib::stop_requested() != 0) {
    say("Cancel request (" + host_channel::signal_name(dblib::stop_requested()) +
        ") came too late: the live database was already being replaced, so the restore was finished");
  }
  say("✓ Database restored successfully");
  say("");
  say("⚠️  Important: Close and reopen Rekordbox to see the changes");
  return exit_status::k_success;
}

namespace {

// Step 5 of the console: the first case that applies decides. Returns the
// exit status.
int run_console(const Options& options, const Parser& parser, RekordboxBackupManager& manager) {
  if (options.list) {
    list_backups(manager);
    return exit_status::k_success;
  }
  if (options.latest) {
    const Json backups = manager.list_backups();
    if (backups.empty()) {
      say("No backups found");
      return exit_status::k_general;
    }
    return restore_backup(manager, backups.front()["path"].get<std::string>());
  }
  if (options.backup_file) {
    const std::string path = library_files::tidy_path(*options.backup_file);
    if (!library_files::name_taken(*options.backup_file)) {
      say("Error: Backup file not found: " + path);
      return exit_status::k_general;
    }
    return restore_backup(manager, path);
  }
  std::cout << parser.help() << "\n\n";
  list_backups(manager);
  return exit_status::k_success;
}

}  // namespace

void main() {
  Parser parser;
  const Options options = parser.parse(command_io::program_arguments());

  // Checked before the listing and the prompt, and again right before a
  // restore (rekordbox_backup::restore_with_safety_backup).
  if (running_check::is_rekordbox_running()) {
    running_check::rekordbox_running_exit(running_check::k_running_restore_message);
  }
  RekordboxBackupManager manager(
      library_locator::locate_rekordbox_db_or_exit(library_locator::k_db_not_found_short_message));
  end_with(run_console(options, parser, manager));
}

}  // namespace rekordbox_rollback
