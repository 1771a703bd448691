// The host's side of every command, end to end with the real binary: a stop
// requested by a signal at each stage boundary, a result that cannot be
// written, and the JSON progress lines.

#include "dblib/rekordbox/integrity_check.h"
#include "support/background_process.h"
#include "support/build_kind.h"
#include "support/folder_contents.h"
#include "support/library_fixtures.h"
#include "support/run_process.h"
#include "support/sandbox.h"
#include "support/spawn.h"
#include "support/stoppable_process.h"
#include "support/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::FolderContents;
using test_support::Invocation;
using test_support::ProcessResult;
using test_support::Sandbox;

const fs::path& library() {
  return test_support::built_once({.tracks = 200, .seed = 29, .associations_per_track = 1, .leave_wal_rows = 3});
}

// An older library, restored in the restore trials.
const fs::path& older_library() { return test_support::built_once({.tracks = 20, .seed = 30}); }

const std::string k_auto_setup_input =
    R"({"genres": ["House", "Techno"], "regions": ["UK"], "eras": ["90s"], "confirm": true})";
const std::string k_backup_name = "master.db.backup.20240101_120000";

std::string cancelled_line(int signal) {
  const std::string name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
  return R"({"error": "CANCELLED", "message": "Cancelled by )" + name +
         R"( before anything was changed: nothing was written"})";
}

// The library folder without its backups folder and the -shm (SQLite's
// index of the WAL, which every reader writes to): what a cancelled run must
// leave byte for byte as it was.
FolderContents library_files(const Sandbox& ws) {
  FolderContents contents = test_support::folder_contents(ws.library_folder());
  std::erase_if(contents, [](const auto& entry) {
    return entry.first.starts_with("backups") || entry.first.ends_with("-shm");
  });
  return contents;
}

// Files in the backups folder that are neither a backup nor its sidecar.
std::vector<std::string> strays_in_backups(const Sandbox& ws) {
  std::vector<std::string> strays;
  for (const std::string& name : test_support::names_in(ws.backups())) {
    if (!name.starts_with("master.db.backup.") || name.ends_with("-wal") || name.ends_with("-shm") ||
        name.ends_with("-journal")) {
      strays.push_back(name);
    }
  }
  return strays;
}

std::size_t backups_taken(const Sandbox& ws) {
  std::size_t count = 0;
  for (const std::string& name : test_support::names_in(ws.backups())) {
    if (name.starts_with("master.db.backup.") && !name.ends_with(".json") && name != k_backup_name) ++count;
  }
  return count;
}

struct Trial {
  std::string label;
  std::vector<std::string> arguments;
  std::string input;
  const char* stop_at;
  bool finishes;               // the stop point lies past the point of no return
  std::size_t backups_kept;    // backups the run took that stay when it is cancelled
};

// Sends `signal` to the run held at its stop point and checks how it ends:
// cancelled with the library as it was, or finished with its whole result.
void run_trial(const Trial& trial, int signal) {
  SCOPED_TRACE(trial.label + " at " + trial.stop_at + ", signal " + std::to_string(signal));
  const Sandbox ws(library());
  const bool restore = trial.arguments[0] == "rollback" || trial.input.find("restore") != std::string::npos;
  if (restore) {
    fs::create_directories(ws.backups());
    fs::copy_file(older_library(), ws.backups() / k_backup_name);
  }
  const FolderContents before = library_files(ws);
  Invocation call = ws.invocation(trial.arguments, trial.input);
  call.environment.set("REKORDBOX_CLI_STOP_AT", trial.stop_at);
  test_support::StoppableProcess tool(call, ws.root().path());
  ASSERT_TRUE(tool.wait_until_stopped()) << testing::PrintToString(tool.finish());
  ASSERT_EQ(::kill(tool.pid(), signal), 0);
  const ProcessResult r = tool.finish();
  const bool console = trial.arguments[0] == "rollback";

  EXPECT_EQ(strays_in_backups(ws), std::vector<std::string>());
  EXPECT_FALSE(fs::exists(ws.library_folder() / "master.db.pre-restore")) << "a safety copy stayed";
  if (!trial.finishes) {
    EXPECT_EQ(r.exit_status, 128 + signal) << testing::PrintToString(r);
    if (console) {
      EXPECT_EQ(test_support::lines_of(r.out).back(), "Restore cancelled") << r.out;
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(test_support::lines_of(r.err).back(), cancelled_line(signal)) << r.err;
    }
    EXPECT_EQ(test_support::differences(before, library_files(ws)), "");
    EXPECT_EQ(backups_taken(ws), trial.backups_kept);
    return;
  }
  EXPECT_EQ(r.exit_status, 0) << testing::PrintToString(r);
  const std::string late = "came too late";
  EXPECT_NE((console ? r.out : r.err).find(late), std::string::npos) << r.out << r.err;
  if (!console) {
    const json result = json::parse(r.out);
    EXPECT_EQ(result.at("success"), true);
  }
  EXPECT_TRUE(test_support::sound_in_sqlcipher4(ws.db()));
  if (trial.arguments[0] == "auto_setup") {
    // Never a half-set tree: every slot carries its category.
    const ProcessResult again = ws.run({"auto_setup"}, R"({"genres": [], "regions": [], "eras": []})");
    EXPECT_EQ(json::parse(again.out).at("status"), "already_setup") << again.out << again.err;
  }
}

void run_trials(const std::vector<Trial>& trials) {
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  std::size_t n = 0;
  for (const Trial& trial : trials) run_trial(trial, signals[n++ % 3]);
}

TEST(HostCancel, SyncStopsBeforeItsCommitAndFinishesAfterIt) {
  if (test_support::k_thread_sanitizer) {
    GTEST_SKIP() << "ThreadSanitizer runs a signal's handler late, past the stop point the trial holds";
  }
  const std::string input = test_support::every_pair_sync_input(library());
  json dry_input = json::parse(input);
  dry_input["dry_run"] = true;
  const std::string dry = dry_input.dump();
  run_trials({
      {"sync", {"sync"}, input, "input", false, 0},
      {"sync", {"sync"}, input, "gate", false, 1},
      {"sync", {"sync"}, input, "opened", false, 1},
      {"sync", {"sync"}, input, "lookups", false, 1},
      {"sync", {"sync"}, input, "matched", false, 1},
      {"sync", {"sync"}, input, "staged", false, 1},
      {"sync", {"sync"}, input, "committed", true, 1},
      {"dry run", {"sync"}, dry, "opened", false, 0},
      {"dry run", {"sync"}, dry, "matched", false, 0},
  });
}

TEST(HostCancel, AutoSetupNeverLeavesAHalfSetTree) {
  if (test_support::k_thread_sanitizer) {
    GTEST_SKIP() << "ThreadSanitizer runs a signal's handler late, past the stop point the trial holds";
  }
  run_trials({
      {"auto_setup", {"auto_setup"}, k_auto_setup_input, "input", false, 0},
      {"auto_setup", {"auto_setup"}, k_auto_setup_input, "gate", false, 1},
      {"auto_setup", {"auto_setup"}, k_auto_setup_input, "opened", false, 1},
      {"auto_setup", {"auto_setup"}, k_auto_setup_input, "slot", true, 1},
  });
}

TEST(HostCancel, BackupCreateAndRestore) {
  if (test_support::k_thread_sanitizer) {
    GTEST_SKIP() << "ThreadSanitizer runs a signal's handler late, past the stop point the trial holds";
  }
  const std::string restore =
      R"({"action": "restore", "backup_file": "lib/backups/)" + k_backup_name + R"(", "confirm": true})";
  run_trials({
      {"backup create", {"backup"}, R"({"action": "create"})", "input", false, 0},
      {"backup create", {"backup"}, R"({"action": "create"})", "checked", false, 0},
      {"backup create", {"backup"}, R"({"action": "create"})", "listing", true, 1},
      {"restore", {"backup"}, restore, "input", false, 0},
      {"restore", {"backup"}, restore, "pre_restore_backup", false, 1},
      {"restore", {"backup"}, restore, "restore_checked", false, 1},
      {"restore", {"backup"}, restore, "replacing", false, 1},
      {"restore", {"backup"}, restore, "restored", true, 1},
      {"console", {"rollback", "lib/backups/" + k_backup_name}, "yes\n", "pre_restore_backup", false, 1},
      {"console", {"rollback", "lib/backups/" + k_backup_name}, "yes\n", "replacing", false, 1},
      {"console", {"rollback", "lib/backups/" + k_backup_name}, "yes\n", "restored", true, 1},
  });
}

// A library larger than one chunk of a byte copy, so that a copy stopped
// after its first chunk is one cut off midway.
const fs::path& large_library() { return test_support::built_once({.tracks = 20000, .seed = 31}); }

// The files of `folder` that a run is writing: its temporary files and a
// restore's safety copy.
std::vector<fs::path> files_being_written(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const std::string& name : test_support::names_in(folder)) {
    if (name.starts_with(".partial-") || name.starts_with("master.db.pre-restore")) found.push_back(folder / name);
  }
  return found;
}

// A stop request that comes while a file is copied byte by byte is answered
// after the chunk in hand: the run ends cancelled, the partial copy goes,
// and the library is as it was. Each case stops the run's n-th copy after
// its first chunk, on a library larger than a chunk (the shortcuts are off,
// so that no volume clones instead; the sync whose backup is taken beside
// its reads runs with them on where the volume does not clone).
TEST(HostCancel, ACopyIsCancelledBetweenItsChunks) {
  if (test_support::k_thread_sanitizer) {
    GTEST_SKIP() << "ThreadSanitizer runs a signal's handler late, past the stop point the trial holds";
  }
  const std::string restore =
      R"({"action": "restore", "backup_file": "lib/backups/)" + k_backup_name + R"(", "confirm": true})";
  struct Case {
    std::string label;
    std::vector<std::string> arguments;
    std::string input;
    int copy;
    std::size_t backups_kept;
    bool shortcuts = false;
    // The case whose standard error this one's must equal.
    std::string same_as = {};
  };
  const std::vector<Case> cases = {
      {"backup create: the backup", {"backup"}, R"({"action": "create"})", 1, 0},
      {"sync: its backup", {"sync"}, R"({"tracks": []})", 1, 0},
      {"sync: its backup, taken beside the lookups", {"sync"}, R"({"tracks": []})", 1, 0, true, "sync: its backup"},
      {"restore: the pre-restore backup", {"backup"}, restore, 1, 0},
      {"restore: the safety copy", {"backup"}, restore, 2, 1},
      {"restore: the replacement", {"backup"}, restore, 3, 1},
  };
  const auto source_size = static_cast<std::uintmax_t>(fs::file_size(large_library()));
  ASSERT_GT(source_size, std::uintmax_t{8} << 20);
  std::map<std::string, std::string> errors;  // case → its standard error
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Sandbox ws(large_library());
    fs::create_directories(ws.backups());
    fs::copy_file(large_library(), ws.backups() / k_backup_name);
    if (c.shortcuts) {
      Invocation clone;
      clone.program = "/bin/cp";
      clone.arguments = {"--reflink=always", ws.db().string(), (ws.root().path() / "clone-probe").string()};
      if (test_support::run_process(clone).exit_status == 0) {
        std::cout << "[ SKIPPED  ] " << c.label << ": the test's volume clones, so no byte copy is taken\n";
        continue;
      }
    }
    const FolderContents before = library_files(ws);
    Invocation call = ws.invocation(c.arguments, c.input);
    call.environment.set("REKORDBOX_CLI_STOP_AT", "copying " + std::to_string(c.copy));
    if (c.shortcuts) {
      call.environment.unset("REKORDBOX_CLI_SHORTCUTS");
    } else {
      call.environment.set("REKORDBOX_CLI_SHORTCUTS", "off");
    }
    test_support::StoppableProcess tool(call, ws.root().path());
    ASSERT_TRUE(tool.wait_until_stopped()) << testing::PrintToString(tool.finish());
    // The one copy cut off midway (a restore's safety copy, once made, is
    // whole).
    std::vector<fs::path> partial;
    for (const fs::path& folder : {ws.library_folder(), ws.backups()}) {
      for (const fs::path& file : files_being_written(folder)) {
        if (fs::file_size(file) < source_size) partial.push_back(file);
      }
    }
    ASSERT_EQ(partial.size(), 1U) << "no file, or more than one, copied in part";
    const std::uintmax_t at_stop = fs::file_size(partial[0]);
    EXPECT_GT(at_stop, 0U);
    // A second name keeps the copy's file after the run removes its own,
    // to show where the copy ended.
    const fs::path held = ws.root().path() / "copy-as-it-ended";
    fs::create_hard_link(partial[0], held);
    ASSERT_EQ(::kill(tool.pid(), SIGTERM), 0);
    const ProcessResult r = tool.finish();
    EXPECT_EQ(r.exit_status, 128 + SIGTERM) << testing::PrintToString(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(test_support::lines_of(r.err).back(), cancelled_line(SIGTERM)) << r.err;
    errors[c.label] = r.err;
    if (!c.same_as.empty()) {
      EXPECT_EQ(r.err, errors.at(c.same_as));
    }
    EXPECT_FALSE(fs::exists(partial[0])) << "the partial copy stayed";
    EXPECT_EQ(fs::file_size(held), at_stop) << "the copy went on after the stop request";
    EXPECT_EQ(files_being_written(ws.library_folder()), std::vector<fs::path>());
    EXPECT_EQ(strays_in_backups(ws), std::vector<std::string>());
    EXPECT_EQ(test_support::differences(before, library_files(ws)), "");
    EXPECT_EQ(backups_taken(ws), c.backups_kept);
  }
}

// Ctrl-C at the console's prompt, standard input still open: "Restore
// cancelled", nothing touched.
TEST(HostCancel, CtrlCAtTheConsolePromptCancelsTheRestore) {
  const Sandbox ws(library());
  fs::create_directories(ws.backups());
  fs::copy_file(older_library(), ws.backups() / k_backup_name);
  const FolderContents before = test_support::folder_contents(ws.library_folder());
  const std::array<int, 2> in = test_support::make_pipe();
  const std::array<int, 2> out = test_support::make_pipe();
  const pid_t pid = test_support::spawn(ws.invocation({"rollback", "lib/backups/" + k_backup_name}),
                                        {in[0], out[1], -1});
  ::close(in[0]);
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  while (text.find("Continue? (yes/no): ") == std::string::npos) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0) << text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  // Standard input ends too: a console that missed the signal would end on
  // that, not wait for ever.
  ::close(in[1]);
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(out[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(test_support::lines_of(text).back(), "Restore cancelled") << text;
  EXPECT_EQ(test_support::differences(before, test_support::folder_contents(ws.library_folder())), "");
}

// ---------------------------------------------------------------------------
// A result that cannot be written

enum class Stdout { closed, broken_pipe, full_disk };

// Runs with standard output closed, a pipe whose reader is gone, or
// /dev/full.
ProcessResult run_with_stdout(const Sandbox& ws, const std::vector<std::string>& arguments, const std::string& input,
                              Stdout kind) {
  const fs::path in_file = ws.root() / "stdout-trial.in";
  const fs::path err_file = ws.root() / "stdout-trial.err";
  {
    std::FILE* f = std::fopen(in_file.c_str(), "wb");
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
  }
  const int in_fd = ::open(in_file.c_str(), O_RDONLY | O_CLOEXEC);
  const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int out_fd = -1;
  std::array<int, 2> pipe_ends = {-1, -1};
  if (kind == Stdout::full_disk) out_fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (kind == Stdout::broken_pipe) {
    pipe_ends = test_support::make_pipe();
    ::close(pipe_ends[0]);
    out_fd = pipe_ends[1];
  }
  Invocation call = ws.invocation(arguments, input);
  pid_t pid = -1;
  if (kind == Stdout::closed) {
    // The child's standard output is closed before its exec: a shell's >&-.
    call.program = "/bin/sh";
    call.argv0.reset();
    std::vector<std::string> words = {"-c", "exec \"$0\" \"$@\" >&-", test_support::tool_binary().string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    call.arguments = words;
  }
  pid = test_support::spawn(call, {in_fd, out_fd, err_fd});
  for (const int fd : {in_fd, err_fd, out_fd}) {
    if (fd >= 0) ::close(fd);
  }
  ProcessResult result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  test_support::record_ending(status, result);
  result.err = test_support::file_bytes(err_file).value_or("");
  return result;
}

TEST(HostResult, AResultThatCannotBeWrittenIsNeverASuccess) {
  struct Case {
    std::vector<std::string> arguments;
    std::string input;
    bool changed;
    bool undo_backup;
  };
  const std::string restore =
      R"({"action": "restore", "backup_file": "lib/backups/)" + k_backup_name + R"(", "confirm": true})";
  const std::vector<Case> cases = {
      {{"sync"}, test_support::every_pair_sync_input(library()), true, false},
      {{"auto_setup"}, k_auto_setup_input, true, false},
      {{"verify"}, R"({"tracks": []})", false, false},
      {{"backup"}, R"({"action": "create"})", true, false},
      {{"backup"}, R"({"action": "list"})", false, false},
      {{"backup"}, restore, true, true},
      {{"rollback", "--list"}, "", false, false},
      {{"rollback", "lib/backups/" + k_backup_name}, "yes\n", true, true},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    const Stdout kind = static_cast<Stdout>(n++ % 3);
    SCOPED_TRACE(c.arguments[0] + " " + c.input.substr(0, 60) + ", stdout " + std::to_string(static_cast<int>(kind)));
    const Sandbox ws(library());
    fs::create_directories(ws.backups());
    fs::copy_file(older_library(), ws.backups() / k_backup_name);
    const ProcessResult r = run_with_stdout(ws, c.arguments, c.input, kind);
    EXPECT_EQ(r.exit_status, 12) << testing::PrintToString(r);
    const json error = test_support::last_json_line(r.err);
    EXPECT_EQ(error.value("error", ""), "RESULT_NOT_WRITTEN") << r.err;
    EXPECT_EQ(error.value("changed", !c.changed), c.changed) << r.err;
    EXPECT_EQ(error.contains("undo_backup"), c.undo_backup) << r.err;
    if (c.undo_backup) {
      const fs::path undo = error.at("undo_backup").get<std::string>();
      EXPECT_TRUE(fs::exists(ws.root() / undo) || fs::exists(undo)) << undo;
      EXPECT_NE(error.value("message", "").find(undo.string()), std::string::npos) << r.err;
    }
  }
}

// ---------------------------------------------------------------------------
// JSON progress

TEST(HostProgress, JsonModeWritesOnlyJsonLinesWithCommittedBeforeTheResult) {
  const Sandbox ws(library());
  Invocation call = ws.invocation({"sync"}, test_support::every_pair_sync_input(library()));
  call.environment.set("REKORDBOX_CLI_PROGRESS", "json");
  const ProcessResult r = test_support::run_process(call);
  ASSERT_EQ(r.exit_status, 0) << testing::PrintToString(r);
  const std::vector<std::string> lines = test_support::lines_of(r.err);
  ASSERT_FALSE(lines.empty());
  std::vector<json> events;
  for (const std::string& line : lines) events.push_back(json::parse(line));
  EXPECT_EQ(events.front().at("type"), "start");
  EXPECT_EQ(events.front().at("command"), "sync");
  EXPECT_EQ(events.front().at("protocol"), 1);
  std::size_t committed = 0;
  std::vector<std::string> stages;
  for (const json& event : events) {
    if (event.at("type") == "committed") ++committed;
    if (event.at("type") == "stage") stages.push_back(event.at("stage"));
  }
  EXPECT_EQ(committed, 1U) << r.err;
  EXPECT_EQ(stages, (std::vector<std::string>{"input", "check", "backup", "backup_check", "read", "match", "stage", "commit",
                                              "final_check"}));
  EXPECT_EQ(json::parse(r.out).at("success"), true);

  // Without the variable the same run writes its plain lines.
  const Sandbox plain(library());
  const ProcessResult text = plain.run({"sync"}, test_support::every_pair_sync_input(library()));
  ASSERT_EQ(text.exit_status, 0);
  EXPECT_EQ(text.err.find('{'), std::string::npos) << text.err;
}

// In JSON mode the lines of the developer hooks (REKORDBOX_CLI_TIMING's
// stage times, REKORDBOX_CLI_COUNT_CHANGES' count at the end) are message
// lines too; an input read from a file has its size as the input stage's
// total, and the commit counts pages, with no total known ahead.
TEST(HostProgress, HookLinesAreMessagesAndAFileInputHasItsSize) {
  const Sandbox ws(library());
  const std::string input = test_support::every_pair_sync_input(library());
  const fs::path file = ws.root().write_file("input.json", input);
  Invocation call = ws.invocation({"-c", R"(exec "$0" sync <"$1")", test_support::tool_binary().string(), file});
  call.program = "/bin/sh";
  call.environment.set("REKORDBOX_CLI_PROGRESS", "json")
      .set("REKORDBOX_CLI_TIMING", "1")
      .set("REKORDBOX_CLI_COUNT_CHANGES", "1");
  const ProcessResult r = test_support::run_process(call);
  ASSERT_EQ(r.exit_status, 0) << testing::PrintToString(r);
  std::vector<json> events;
  for (const std::string& line : test_support::lines_of(r.err)) {
    events.push_back(json::parse(line, nullptr, /*allow_exceptions=*/false));
    ASSERT_FALSE(events.back().is_discarded()) << "not JSON: " << line;
  }
  std::size_t timing = 0;
  std::optional<json> input_stage;
  std::optional<json> commit_stage;
  for (const json& event : events) {
    if (event.at("type") == "message" && event.at("text").get<std::string>().starts_with("[timing] ")) ++timing;
    if (event.at("type") == "stage" && event.at("stage") == "input") input_stage = event;
    if (event.at("type") == "stage" && event.at("stage") == "commit") commit_stage = event;
  }
  EXPECT_GT(timing, 3U) << r.err;
  ASSERT_TRUE(input_stage && commit_stage) << r.err;
  EXPECT_EQ(input_stage->at("total"), input.size());
  EXPECT_EQ(commit_stage->at("unit"), "pages");
  EXPECT_EQ(commit_stage->at("total"), nullptr);
  ASSERT_EQ(events.back().at("type"), "message");
  EXPECT_TRUE(events.back().at("text").get<std::string>().starts_with("[crash hook] changes: ")) << r.err;
}

TEST(HostVersion, PrintsOneObject) {
  const Sandbox ws;
  const ProcessResult r = ws.run({"--version"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  const json version = json::parse(r.out);
  EXPECT_EQ(version.at("tool"), "rekordbox_cli");
  EXPECT_EQ(version.at("protocol"), 1);
  EXPECT_EQ(version.at("cipher_format").at("name"), "SQLCipher 4");
  EXPECT_FALSE(version.at("sqlite").get<std::string>().empty());
}

// ---------------------------------------------------------------------------
// Nothing beside a backup

namespace leftovers {

struct RowCounter final : dblib::TrackObserver {
  fs::path backup;
  std::vector<std::string> beside;  // what lay beside the backup while it was read
  void start(std::size_t) override {}
  void add(std::size_t, const dblib::ContentView&) override {
    if (!beside.empty()) return;
    for (const char* side : {"-wal", "-shm", "-journal"}) {
      if (fs::exists(backup.string() + side)) beside.push_back(side);
    }
    if (beside.empty()) beside.push_back("none");
  }
};

}  // namespace leftovers

// The check of a backup (of a WAL-mode library) makes no file beside it,
// not even while it reads: a run killed in the middle leaves none.
TEST(HostLeftovers, ACheckOfABackupMakesNothingBesideIt) {
  const Sandbox ws(library());
  fs::create_directories(ws.backups());
  const fs::path backup = ws.backups() / k_backup_name;
  fs::copy_file(older_library(), backup);
  leftovers::RowCounter observer;
  observer.backup = backup;
  dblib::IntegrityCheckOptions options;
  options.tracks = &observer;
  options.self_contained = true;
  const dblib::IntegrityResult result = dblib::check_integrity(backup.string(), backup.string(), options);
  EXPECT_TRUE(result.valid) << result.message.value_or("");
  EXPECT_EQ(observer.beside, std::vector<std::string>{"none"});

  // Held right after the backup's check and killed there: nothing beside it.
  const std::string restore =
      R"({"action": "restore", "backup_file": "lib/backups/)" + k_backup_name + R"(", "confirm": true})";
  Invocation call = ws.invocation({"backup"}, restore);
  call.environment.set("REKORDBOX_CLI_STOP_AT", "restore_checked");
  test_support::StoppableProcess tool(call, ws.root().path());
  ASSERT_TRUE(tool.wait_until_stopped());
  ::kill(tool.pid(), SIGKILL);
  tool.finish();
  EXPECT_EQ(strays_in_backups(ws), std::vector<std::string>());
}

// What an older version's killed check left beside a backup (its -shm, an
// empty -wal) goes with the next run that takes a backup, unless another
// process has that backup open; a -wal with frames, and files beside
// anything that is not a backup, stay.
TEST(HostLeftovers, FilesLeftBesideABackupAreRemovedWhenNothingHasThemOpen) {
  const Sandbox ws(library());
  fs::create_directories(ws.backups());
  const std::string a = (ws.backups() / "master.db.backup.20240101_120000").string();
  const std::string b = (ws.backups() / "master.db.backup.20240102_120000").string();
  const std::string held = (ws.backups() / "master.db.backup.20240103_120000").string();
  const std::string other = (ws.backups() / "notes.txt").string();
  for (const std::string& path : {a, b, held, other}) fs::copy_file(older_library(), path);
  const auto write = [](const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  };
  write(a + "-shm", std::string(32768, '\0'));
  write(a + "-wal", "");
  write(b + "-wal", "frames");
  write(b + "-shm", std::string(32768, '\0'));
  write(held + "-shm", std::string(32768, '\0'));
  write(other + "-shm", std::string(32768, '\0'));

  // Another process holds the shared lock that every reader of `held` holds.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open((held + "-shm").c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 128;
    lock.l_len = 1;
    const char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  const ProcessResult r = ws.run({"backup"}, R"({"action": "create"})");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(r.exit_status, 0) << testing::PrintToString(r);
  EXPECT_FALSE(fs::exists(a + "-shm"));
  EXPECT_FALSE(fs::exists(a + "-wal"));
  EXPECT_TRUE(fs::exists(b + "-wal")) << "a -wal with frames is someone's write";
  EXPECT_TRUE(fs::exists(held + "-shm")) << "in use by another process";
  EXPECT_TRUE(fs::exists(other + "-shm")) << "not beside a backup";
}

// ---------------------------------------------------------------------------
// The stated contract: every kind of output holds to its schema in
// docs/schemas, checked by an independent validator (python3-jsonschema).

class SchemaCases {
 public:
  void add(const std::string& schema, const std::string& text) {
    cases_ += schema + "\t" + json::parse(text).dump() + "\n";
  }
  // The result on standard output and every line of standard error: JSON
  // lines in JSON mode, else the error object when the run failed.
  void add_run(const std::string& result_schema, const ProcessResult& r, bool json_mode) {
    if (r.exit_status == 0 && !r.out.empty()) add(result_schema, r.out);
    for (const std::string& line : test_support::lines_of(r.err)) {
      if (json_mode) {
        add("progress.schema.json", line);
      } else if (line.starts_with("{")) {
        add("error.schema.json", line);
      }
    }
  }
  const std::string& text() const { return cases_; }

 private:
  std::string cases_;
};

TEST(HostSchemas, EveryKindOfOutputHoldsToItsSchema) {
  SchemaCases cases;
  const std::string sync_input = test_support::every_pair_sync_input(library());
  const std::string restore =
      R"({"action": "restore", "backup_file": "lib/backups/)" + k_backup_name + R"(", "confirm": true})";
  struct Run {
    std::vector<std::string> arguments;
    std::string input;
    std::string result_schema;
    std::string input_schema;  // empty: the input is not JSON of ours
  };
  const std::vector<Run> runs = {
      {{"sync"}, sync_input, "sync.result.schema.json", "sync.input.schema.json"},
      {{"sync"}, R"({"tracks": [{"file_path": "/a.mp3"}, 3], "dry_run": true})", "sync.result.schema.json",
       "sync.input.schema.json"},
      {{"sync"}, "[1]", "", ""},
      {{"sync"}, "{", "", ""},
      {{"verify"}, sync_input, "verify.result.schema.json", "sync.input.schema.json"},
      {{"verify"}, "[]", "", ""},
      {{"auto_setup"}, R"({"genres": ["House"], "regions": [], "eras": []})", "auto_setup.result.schema.json",
       "auto_setup.input.schema.json"},
      {{"auto_setup"}, k_auto_setup_input, "auto_setup.result.schema.json", "auto_setup.input.schema.json"},
      {{"auto_setup"}, R"({"genres": [], "regions": [], "eras": []})", "auto_setup.result.schema.json",
       "auto_setup.input.schema.json"},
      {{"backup"}, R"({"action": "create"})", "backup.result.schema.json", "backup.input.schema.json"},
      {{"backup"}, R"({"action": "list"})", "backup.result.schema.json", "backup.input.schema.json"},
      {{"backup"}, R"({"action": "restore", "backup_file": "lib/backups/)" + k_backup_name + "\"}",
       "backup.result.schema.json", "backup.input.schema.json"},
      {{"backup"}, restore, "backup.result.schema.json", "backup.input.schema.json"},
      {{"backup"}, R"({"action": "restore", "backup_file": "nowhere"})", "", ""},
      {{}, "", "", ""},
      {{"nothing"}, "", "", ""},
      {{"--version"}, "", "version.schema.json", ""},
  };
  for (const bool json_mode : {false, true}) {
    Sandbox ws(library());
    fs::create_directories(ws.backups());
    fs::copy_file(older_library(), ws.backups() / k_backup_name);
    if (json_mode) ws.environment().set("REKORDBOX_CLI_PROGRESS", "json");
    for (const Run& run : runs) {
      const ProcessResult r = ws.run(run.arguments, run.input);
      cases.add_run(run.result_schema, r, json_mode);
      if (!run.input_schema.empty()) cases.add(run.input_schema, run.input);
    }
    // A cancelled run, a refused one, a library that is no database and a
    // result that could not be written.
    Invocation call = ws.invocation({"sync"}, sync_input);
    call.environment.set("REKORDBOX_CLI_STOP_AT", "lookups");
    test_support::StoppableProcess tool(call, ws.root().path());
    ASSERT_TRUE(tool.wait_until_stopped());
    ::kill(tool.pid(), SIGTERM);
    cases.add_run("", tool.finish(), json_mode);
    cases.add_run("", run_with_stdout(ws, {"backup"}, restore, Stdout::broken_pipe), json_mode);
    ws.set_pgrep(test_support::PgrepAnswer::running);
    cases.add_run("", ws.run({"sync"}, sync_input), json_mode);
    ws.set_pgrep(test_support::PgrepAnswer::not_running);
    Sandbox folder;
    fs::create_directory(folder.db());
    if (json_mode) folder.environment().set("REKORDBOX_CLI_PROGRESS", "json");
    cases.add_run("", folder.run({"auto_setup"}, k_auto_setup_input), json_mode);
  }
  Invocation check;
  // Debian's python3-jsonschema is installed for the system's Python, which
  // another python3 first on PATH need not see.
#ifdef __linux__
  check.program = "/usr/bin/python3";
  check.arguments = {std::string(RBCLI_SOURCE_DIR) + "/tests/schema/validate.py",
                     std::string(RBCLI_SOURCE_DIR) + "/docs/schemas"};
#else
  check.program = "/usr/bin/env";
  check.arguments = {"python3", std::string(RBCLI_SOURCE_DIR) + "/tests/schema/validate.py",
                     std::string(RBCLI_SOURCE_DIR) + "/docs/schemas"};
#endif
  check.input = cases.text();
  const ProcessResult verdict = test_support::run_process(check);
  EXPECT_EQ(verdict.exit_status, 0) << verdict.out << verdict.err;
  EXPECT_NE(verdict.out.find("documents checked, 0 failed"), std::string::npos) << verdict.out;
}

// A refusal names what the running check found, on a progress line before
// the error object, which stays as it is.
TEST(HostRefusal, NamesTheProcessItFound) {
  test_support::BackgroundProcess found("/bin/cat", {});
  const Sandbox ws(library());
  const std::string pid = std::to_string(found.pid());
  ws.set_pgrep(0, pid + "\n");
  const ProcessResult r = ws.run({"sync"}, R"({"tracks": []})");
  std::string rest;
  found.finish(rest);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Received 0 tracks from Quilm\n  Found: cat (pid " + pid +
                       ")\n" R"({"error": "REKORDBOX_RUNNING", "message": "Rekordbox is currently running. )"
                       R"(Please close it before accessing the database."})" "\n");
}

}  // namespace
