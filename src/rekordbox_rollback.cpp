#include "rekordbox_rollback.h"

#include "exit_status.h"
#include "rekordbox_common.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace rekordbox_rollback {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using rekordbox_backup::RekordboxBackupManager;
using rekordbox_common::error_exit;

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
  if (status == exit_status::k_success) return;
  std::cout.flush();
  throw rekordbox_common::OrderlyExit{status};
}

// Anything at the path counts, a dangling symbolic link included, as in the
// manager's own check.
bool exists(const std::string& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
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
      rekordbox_common::exit_success();
    } catch (const CLI::ParseError& error) {
      std::cout.flush();
      std::cerr << CLI::Formatter().make_usage(&app_, std::string(k_program_name))
                << fmt::format("{}: error: {}\n", k_program_name, error.what()) << std::flush;
      throw rekordbox_common::OrderlyExit{exit_status::k_process_check};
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

namespace {

// Copies the live database and the files beside it that hold part of its
// state into the backup directory, as "damaged-<time>-<name>"; returns the
// copy's path.
std::string keep_damaged_copy(const RekordboxBackupManager& manager) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  const fs::path live(manager.db_path());
  const fs::path kept = fs::path(manager.backup_dir()) /
                        ("damaged-" + std::string(stamp) + "-" + live.filename().string());
  for (const char* side : {"", "-wal", "-journal"}) {
    const fs::path from = manager.live_file() + side;
    if (fs::exists(from)) fs::copy_file(from, kept.string() + side, fs::copy_options::overwrite_existing);
  }
  return kept.string();
}

}  // namespace

SafeRestoreResult restore_with_safety_backup(RekordboxBackupManager& manager, const std::string& backup_path,
                                             const std::function<void(const std::string&)>& report) {
  using Failure = SafeRestoreResult::Failure;
  // The manager's own first checks, made before the pre-restore backup: a
  // restore that cannot succeed must not take a backup and run a retention
  // pass for nothing.
  if (!exists(backup_path)) {
    return {Failure::restore, std::nullopt, "Backup file not found: " + rekordbox_common::normalise_path(backup_path)};
  }
  const auto check = manager.verify_db_integrity(backup_path);
  if (!check.valid) return {Failure::restore, std::nullopt, "Backup is corrupted: " + check.message.value_or("")};

  // The retention pass compares paths in the manager's own spelling, so the
  // file being restored is named as the listing names it, too.
  std::vector<std::string> keep{backup_path};
  for (const Json& entry : manager.list_backups()) {
    std::error_code ec;
    const std::string path = entry["path"].get<std::string>();
    if (fs::equivalent(path, backup_path, ec)) keep.push_back(path);
  }

  // A damaged live database cannot pass a backup's check, and refusing to
  // restore over it would leave the user stuck exactly when a rollback is
  // needed. Its files are kept as they are, under a name that the listing and
  // the retention pass never take for a backup, and the restore goes on.
  const auto live = manager.verify_db_integrity();
  if (!live.valid) {
    const std::string kept = keep_damaged_copy(manager);
    report("⚠️  The current database fails its integrity check: " + live.message.value_or(""));
    report("⚠️  It is kept as it was in " + kept);
    if (rekordbox_common::is_rekordbox_running()) return {Failure::running, std::nullopt, std::string(k_running_message)};
    const auto restored = manager.restore_backup(backup_path);
    if (!restored.success) return {Failure::restore, std::nullopt, restored.message.value_or("")};
    return {Failure::none, std::nullopt, std::nullopt};
  }

  report("Creating database backup...");
  Json metadata = Json::object();
  metadata["operation"] = "pre-restore";
  const auto& arguments = rekordbox_common::program_arguments();
  metadata["script"] = arguments.empty() ? std::string() : arguments.front();
  const auto backup = manager.create_backup(metadata, keep);
  if (!backup.success) return {Failure::backup, std::nullopt, backup.message.value_or("")};
  report("✓ Backup created: " + fs::path(*backup.path).filename().string());

  if (rekordbox_common::is_rekordbox_running()) return {Failure::running, backup.path, std::string(k_running_message)};
  const auto restored = manager.restore_backup(backup_path);
  if (!restored.success) return {Failure::restore, backup.path, restored.message.value_or("")};
  return {Failure::none, backup.path, std::nullopt};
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
  if (!std::getline(std::cin, answer)) {
    throw std::runtime_error("Standard input ended before an answer to the confirmation prompt");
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
  const SafeRestoreResult result = restore_with_safety_backup(manager, backup_path, say);
  if (result.failure != SafeRestoreResult::Failure::none) {
    say("❌ Restore failed: " + result.message.value_or(""));
    return exit_status::k_general;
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
    const std::string path = rekordbox_common::normalise_path(*options.backup_file);
    if (!exists(*options.backup_file)) {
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
  const Options options = parser.parse(rekordbox_common::program_arguments());

  // Checked before the listing and the prompt, and again right before a
  // restore (restore_with_safety_backup).
  if (rekordbox_common::is_rekordbox_running()) {
    error_exit("REKORDBOX_RUNNING", std::string(k_running_message), exit_status::k_general);
  }
  const std::optional<std::string> db_path = rekordbox_common::find_rekordbox_db();
  if (!db_path) error_exit("DB_NOT_FOUND", "Could not locate Rekordbox database", exit_status::k_db_not_found);

  RekordboxBackupManager manager(*db_path);
  end_with(run_console(options, parser, manager));
}

}  // namespace rekordbox_rollback
