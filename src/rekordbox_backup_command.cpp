// The 'backup' command: the host application's way to take, list and
// restore backups. One JSON object on standard input, one result object on
// standard output, progress lines and error objects on standard error.
//
//   {"action": "create"}  (also empty input, or no "action")
//   {"action": "list"}
//   {"action": "restore", "backup_file": path, "confirm": true}

#include "rekordbox_backup.h"

#include "command_io.h"
#include "dblib/base/interruption.h"
#include "exit_status.h"
#include "host_channel.h"
#include "library_files.h"
#include "library_locator.h"
#include "rekordbox_common.h"
#include "running_check.h"

#include <stdexcept>
#include <string_view>

namespace rekordbox_backup {
namespace {

using command_io::error_exit;
using command_io::progress;

// Code words of this command beyond those it shares with the others.
constexpr std::string_view k_backup_not_found = "BACKUP_NOT_FOUND";
constexpr std::string_view k_restore_failed = "RESTORE_FAILED";
// A restore that fails leaves the live database as it was (the manager
// reverts), so the failure is not the live database's corruption (status
// 10); it shares status 1 with the rollback console's "Restore failed".
constexpr int k_restore_failed_status = exit_status::k_general;

enum class Action { create, list, restore };

bool only_white_space(std::string_view text) {
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

[[noreturn]] void invalid_input(std::string_view message) {
  error_exit("INVALID_INPUT", message, exit_status::k_invalid_input);
}

// The request object; input that holds nothing but white space asks for a
// backup.
Json read_request() {
  json_text::StdinBytes input = json_text::read_stdin_bytes();
  if (!input.error.empty()) command_io::input_failure_exit(command_io::failure_of_stdin(input.error));
  if (only_white_space(input.bytes)) return Json::object();
  json_text::ReadResult read = json_text::read_json(input.bytes);
  if (!read.ok()) command_io::input_failure_exit(command_io::failure_of_reading(read.failure()));
  Json request = std::move(read).value();
  if (!request.is_object()) invalid_input("Input must be a JSON object");
  return request;
}

Action action_of(const Json& request) {
  const auto action = request.find("action");
  if (action == request.end()) return Action::create;
  if (action->is_string()) {
    const std::string& word = action->get_ref<const std::string&>();
    if (word == "create") return Action::create;
    if (word == "list") return Action::list;
    if (word == "restore") return Action::restore;
  }
  invalid_input(R"('action' must be "create", "list" or "restore")");
}

// The locator with the JSON channel's message; no running check.
std::string locate_database() {
  return library_locator::locate_rekordbox_db_or_exit(library_locator::k_db_not_found_message);
}

// The backup's entry as list_backups gives it.
Json entry_of(const RekordboxBackupManager& manager, const std::string& backup_path) {
  for (const Json& entry : manager.list_backups()) {
    if (entry["path"] == backup_path) return entry;
  }
  throw std::runtime_error("Backup disappeared after it was taken: " + backup_path);
}

void create() {
  const std::string db_path = rekordbox_common::check_rekordbox_access();
  RekordboxBackupManager manager(db_path);
  host_channel::stage("check", dblib::WorkUnit::pages, host_channel::pages_of(manager.live_file()));
  const auto integrity = manager.verify_db_integrity();
  if (!integrity.valid) rekordbox_common::database_corrupted_exit(integrity.message.value_or(""));
  command_io::stage_boundary("checked");
  const std::string backup =
      *rekordbox_common::take_backup_or_exit(manager, "manual", rekordbox_common::BackupKind::new_backup,
                                             integrity.proof ? &*integrity.proof : nullptr)
           .path;
  // Taken, the backup is the run's result: a stop request from here on is
  // answered by the result.
  command_io::point_of_no_return();
  command_io::note_work_done("the backup was taken: " + backup);
  host_channel::committed("the backup " + backup + " was taken");

  Json result = Json::object();
  result["action"] = "create";
  result["backup"] = entry_of(manager, backup);
  command_io::success_response(result);
}

// Allowed while rekordbox runs: it only reads the backup directory.
void list() {
  RekordboxBackupManager manager(locate_database());
  Json result = Json::object();
  result["action"] = "list";
  result["backups"] = manager.list_backups();
  command_io::success_response(result);
}

// Only the literal true confirms: a restore replaces the library, and a
// value such as "false" or "no" that merely counts as true as a flag must
// not set it off.
void restore(const Json& request) {
  const auto backup_file = request.find("backup_file");
  if (backup_file == request.end() || !backup_file->is_string()) {
    invalid_input("Input must contain 'backup_file' text");
  }
  const auto confirm = request.find("confirm");
  const bool confirmed = confirm != request.end() && confirm->is_boolean() && confirm->get<bool>();

  if (running_check::is_rekordbox_running()) {
    running_check::rekordbox_running_exit(running_check::k_running_restore_message);
  }
  RekordboxBackupManager manager(locate_database());

  const std::string path = library_files::tidy_path(backup_file->get_ref<const std::string&>());
  if (!library_files::name_taken(path)) {
    error_exit(k_backup_not_found, "Backup file not found: " + path, exit_status::k_db_not_found);
  }

  Json result = Json::object();
  result["action"] = "restore";
  result["backup_file"] = path;
  if (!confirmed) {
    result["restored"] = false;
    result["message"] = "Nothing was restored. Send \"confirm\": true to replace the database with " + path;
    command_io::success_response(result);
    return;
  }

  progress("Restoring from backup...");
  const auto outcome = restore_with_safety_backup(manager, path, [](const std::string& line) { progress(line); });
  if (outcome.failure == SafeRestoreResult::Failure::none) {
    command_io::note_work_done("the backup " + path + " was restored", outcome.pre_restore_backup);
    host_channel::committed("the backup " + path + " was restored");
  }
  using Failure = SafeRestoreResult::Failure;
  if (outcome.failure == Failure::running) running_check::rekordbox_running_exit(outcome.message.value_or(""));
  if (outcome.failure == Failure::backup) rekordbox_common::backup_failed_exit(outcome.message.value_or(""));
  if (outcome.failure == Failure::restore) {
    error_exit(k_restore_failed, "Failed to restore backup: " + outcome.message.value_or(""),
               k_restore_failed_status);
  }
  progress("✓ Database restored successfully");
  result["restored"] = true;
  // A damaged library cannot be backed up: its files were kept as they were
  // (the progress lines say where), and there is no pre-restore backup.
  result["pre_restore_backup"] =
      outcome.pre_restore_backup ? entry_of(manager, *outcome.pre_restore_backup) : Json(nullptr);
  command_io::success_response(result);
}

}  // namespace

void command_main() {
  Json request;
  {
    const host_channel::StopsAtOnce at_once(host_channel::StopsAtOnce::Say::cancelled_object);
    request = read_request();
  }
  using dblib::WorkUnit;
  const Action action = action_of(request);
  switch (action) {
    case Action::create:
      host_channel::begin("backup create", {{"check", WorkUnit::pages},
                                            {"backup", WorkUnit::bytes},
                                            {"backup_check", WorkUnit::pages}});
      break;
    case Action::list: host_channel::begin("backup list", {}); break;
    case Action::restore:
      host_channel::begin("backup restore", {{"restore_check", WorkUnit::pages},
                                             {"live_check", WorkUnit::pages},
                                             {"backup", WorkUnit::bytes},
                                             {"backup_check", WorkUnit::pages},
                                             {"safety_copy", WorkUnit::bytes},
                                             {"replace", WorkUnit::bytes},
                                             {"restored_check", WorkUnit::pages}});
      break;
  }
  command_io::stage_boundary("input");
  switch (action) {
    case Action::create:
      create();
      return;
    case Action::list:
      list();
      return;
    case Action::restore:
      restore(request);
      return;
  }
}

}  // namespace rekordbox_backup
