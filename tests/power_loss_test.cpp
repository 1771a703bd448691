// Power cuts at every instant of each writing command, as the real binary
// meets them: its file-system calls recorded by strace, and the states a
// power cut can leave built from them under the rule of support/power_cut.h
// (a sample of them, with a fixed seed). Each state is held to the tool's
// promises:
//   opens     SQLCipher 4.5.5 opens the library read-write, integrity_check
//             ok and cipher_integrity_check clean;
//   commit    its content is the state before or after one of the commits;
//   reported  a result the tool printed before the cut is there (the final
//             result: every commit; "✓ Backup created": that backup);
//   way back  when the library changed, a backup of the state before it is
//             there and sound;
//   backups   no file under a backup's name is damaged;
//   next run  the tool's next run of the same command succeeds, unless
//             SQLCipher itself cannot recover the library.
// The figures of each command are printed.

#include "support/crash_scenario.h"
#include "support/power_cut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace crash = test_support::crash;
namespace cut = test_support::power_cut;
using test_support::ProcessResult;
using test_support::ScopedTempDir;

enum class Kind {
  sync,
  first_sync,
  auto_setup,
  backup_create,
  backup_create_checkpointed,
  restore_by_backup_command,
  restore_by_console
};

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::sync: return "Sync";
    case Kind::first_sync: return "SyncTakingTheFirstBackup";
    case Kind::auto_setup: return "AutoSetup";
    case Kind::backup_create: return "BackupCreate";
    case Kind::backup_create_checkpointed: return "BackupCreateOfALibraryWithoutWal";
    case Kind::restore_by_backup_command: return "RestoreOverAWalWithCommits";
    case Kind::restore_by_console: return "RollbackOverAWalWithCommits";
  }
  return "?";
}

crash::Command command_of(Kind kind) {
  switch (kind) {
    case Kind::auto_setup: return crash::Command::auto_setup;
    case Kind::restore_by_backup_command: return crash::Command::restore_by_backup_command;
    case Kind::restore_by_console: return crash::Command::restore_by_console;
    default: return crash::Command::sync;
  }
}

// States drawn per command: fewer on a machine with fewer cores and under
// the sanitizers, the same rule for each; RBCLI_POWER_CUT_STATES sets it.
std::size_t states_wanted() {
  if (const char* set = std::getenv("RBCLI_POWER_CUT_STATES"); set != nullptr && *set != '\0') {
    return static_cast<std::size_t>(std::stoul(set));
  }
  const std::size_t cores = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  const std::size_t full = test_support::k_sanitized ? 48 : 480;
  return std::max<std::size_t>(16, full * cores / 8);
}

const std::vector<std::string> k_promises = {"opens", "commit", "reported", "way back", "backups", "next run"};

class PowerLoss : public ::testing::TestWithParam<Kind> {};

TEST_P(PowerLoss, EveryStateAPowerCutLeavesKeepsThePromises) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  const Kind kind = GetParam();
  const crash::Scenario scenario(command_of(kind), crash::Profile::v4);
  const ScopedTempDir work;

  // The run, recorded.
  const fs::path run_dir = work / "run";
  scenario.copy_template(run_dir);
  if (kind == Kind::first_sync) fs::remove_all(run_dir / "lib" / "backups");
  const bool backup_create = kind == Kind::backup_create || kind == Kind::backup_create_checkpointed;
  if (kind == Kind::backup_create_checkpointed) {
    // The last connection folds the WAL in and removes it: the backup is a
    // copy of the file alone.
    dblib::Connection((run_dir / "lib" / "master.db").string(), dblib::OpenMode::read_write).close();
    ASSERT_FALSE(fs::exists(run_dir / "lib" / "master.db-wal"));
  }
  const auto invocation_in = [&](const fs::path& dir) {
    test_support::Invocation call = scenario.invocation(dir, 0);
    if (backup_create) {
      call.arguments = {"backup"};
      call.input = R"({"action": "create"})";
    }
    return call;
  };
  const cut::Record before = cut::snapshot(run_dir);
  test_support::Invocation traced = invocation_in(run_dir);
  std::vector<std::string> arguments = cut::strace_arguments(work / "strace.log");
  arguments.push_back("--");
  arguments.push_back(traced.program.string());
  arguments.insert(arguments.end(), traced.arguments.begin(), traced.arguments.end());
  traced.program = "/usr/bin/strace";
  traced.argv0 = "strace";
  traced.arguments = std::move(arguments);
  traced.timeout = std::chrono::milliseconds(300000);
  // LeakSanitizer cannot run under ptrace; the runs that are not traced
  // still look for leaks.
  traced.environment.set("ASAN_OPTIONS", "detect_leaks=0");
  const ProcessResult recorded = test_support::run_process(traced);
  ASSERT_EQ(recorded.exit_status, 0) << testing::PrintToString(recorded);
  const cut::Record record = cut::read_strace_log(work / "strace.log", run_dir, run_dir, before);
  // RBCLI_POWER_CUT_STEPS lists the steps read from the record.
  if (std::getenv("RBCLI_POWER_CUT_STEPS") != nullptr) {
    for (std::size_t i = 0; i < record.steps.size(); ++i) {
      const cut::Step& s = record.steps[i];
      std::cout << i << " " << static_cast<int>(s.kind) << " inode " << s.inode << " at " << s.offset << " "
                << s.bytes.size() << " bytes " << s.name << " " << s.other << "\n";
    }
  }
  ASSERT_FALSE(record.steps.empty());

  // The states: at every instant, as many of the fates below as the budget
  // gives each (drawn with a fixed seed); the same state twice counts once.
  const std::vector<std::size_t> points = cut::cut_points(record);
  const std::vector<cut::Fate> fates = {cut::Fate::all_lost,   cut::Fate::all_kept, cut::Fate::newest_entry_kept,
                                        cut::Fate::newer_kept, cut::Fate::torn,     cut::Fate::drawn,
                                        cut::Fate::older_kept, cut::Fate::torn,     cut::Fate::newer_kept,
                                        cut::Fate::drawn};
  const std::size_t per_point = std::clamp<std::size_t>(states_wanted() / points.size(), 2, fates.size());
  // Each state is written to a folder of its own as it is drawn (only its
  // cut and how it was drawn stay in memory); the libraries and backups are
  // copied for SQLCipher 4, which changes what it opens.
  struct Drawn {
    std::size_t cut = 0;
    std::string what;
  };
  std::vector<Drawn> states;
  std::set<std::size_t> seen;
  struct Files {
    fs::path dir;
    std::size_t live = 0;                              // index in `checked`
    std::map<std::string, std::size_t> backups;        // name → index in `checked`
  };
  std::vector<Files> files;
  std::vector<fs::path> checked;
  for (std::size_t p = 0; p < points.size(); ++p) {
    for (std::size_t f = 0; f < per_point; ++f) {
      std::mt19937_64 random(p * fates.size() + f + 1);
      const cut::CutState state = cut::cut_state(record, points[p], fates[f], random);
      std::string key;
      for (const auto& [name, bytes] : state.files) key += name + '\0' + bytes + '\0';
      for (const std::string& folder : state.folders) key += folder + '\0';
      if (!seen.insert(std::hash<std::string>{}(key)).second) continue;
      states.push_back({state.cut, state.what});
      files.push_back({work / "states" / std::to_string(states.size() - 1), 0, {}});
      cut::materialize(state, files.back().dir);
    }
  }
  for (std::size_t i = 0; i < states.size(); ++i) {
    const fs::path copies = work / "checked" / std::to_string(i);
    files[i].live = checked.size();
    checked.push_back(crash::copy_database_files(files[i].dir / "lib" / "master.db", copies / "live"));
    if (fs::exists(files[i].dir / "lib" / "backups")) {
      for (const std::string& name : crash::file_names(files[i].dir / "lib" / "backups")) {
        if (!crash::is_backup_name(name)) continue;
        files[i].backups[name] = checked.size();
        checked.push_back(crash::copy_database_files(files[i].dir / "lib" / "backups" / name, copies / name));
      }
    }
  }
  const std::vector<crash::Reading> readings = crash::read_independently(crash::Profile::v4, checked);
  ASSERT_EQ(readings.size(), checked.size());

  // The next runs, a few at a time.
  std::vector<ProcessResult> next(states.size());
  {
    std::atomic<std::size_t> taken{0};
    std::vector<std::future<void>> lanes;
    // One at a time under the sanitizers, whose processes are large.
    for (int lane = 0; lane < (test_support::k_sanitized ? 1 : 4); ++lane) {
      lanes.push_back(std::async(std::launch::async, [&] {
        for (std::size_t i; (i = taken.fetch_add(1)) < states.size();) {
          next[i] = test_support::run_process(invocation_in(files[i].dir));
        }
      }));
    }
    for (auto& lane : lanes) lane.get();
  }

  const bool restore = crash::is_restore(scenario.command());
  std::vector<crash::State> commits = scenario.states();
  if (backup_create) commits = {scenario.before()};
  const crash::State& done = backup_create ? scenario.before() : scenario.after();
  std::vector<crash::State> backup_states = {scenario.before()};
  if (restore) backup_states.push_back(scenario.after());
  const auto sound = [&](std::size_t index) {
    return readings[index].error.empty() && readings[index].integrity == "ok";
  };

  std::map<std::string, std::size_t> broken;
  std::map<std::string, std::string> example;
  const auto fail = [&](const std::string& promise, std::size_t i, const std::string& why) {
    if (broken[promise]++ == 0) example[promise] = states[i].what + ": " + why;
  };
  for (std::size_t i = 0; i < states.size(); ++i) {
    const crash::Reading& live = readings[files[i].live];
    const bool opens = sound(files[i].live);
    if (!opens) fail("opens", i, live.error + live.integrity);
    if (opens && !crash::find_state(commits, live.state)) fail("commit", i, crash::describe(live.state));
    // A backup under its name, sound and of one of the states a backup holds.
    const auto whole_backup = [&](const std::string& name, const crash::State& of) {
      const auto found = files[i].backups.find(name);
      return found != files[i].backups.end() && sound(found->second) && readings[found->second].state == of;
    };
    for (const auto& [name, index] : files[i].backups) {
      if (!sound(index) || !crash::find_state(backup_states, readings[index].state)) {
        fail("backups", i, name + ": " + readings[index].error + readings[index].integrity);
      }
    }
    const std::string out = cut::output_before(record, states[i].cut, 1);
    const std::string err = cut::output_before(record, states[i].cut, 2);
    // The final result, or the line that reports the commit or the restore.
    const bool result_printed = out.find("\"success\": true") != std::string::npos ||
                                (out + err).find("✓ Database restored successfully") != std::string::npos ||
                                err.find("✓ Changes committed successfully") != std::string::npos;
    if (result_printed && opens && live.state != done) fail("reported", i, "the result was printed");
    static const std::regex k_created("Backup created: (\\S+)");
    for (std::sregex_iterator m(err.begin(), err.end(), k_created), end; m != end; ++m) {
      if (!whole_backup((*m)[1], scenario.before())) fail("reported", i, "backup " + (*m)[1].str() + " was printed");
    }
    if (backup_create && !out.empty()) {
      const auto reported = json_text::read_json(out);
      const std::string name =
          reported.ok() ? reported.value()["backup"]["filename"].get<std::string>() : std::string("?");
      if (!whole_backup(name, scenario.before())) fail("reported", i, "backup " + name + " was printed");
    }
    if (opens && live.state != scenario.before()) {
      const bool way_back = std::any_of(files[i].backups.begin(), files[i].backups.end(), [&](const auto& b) {
        return sound(b.second) && readings[b.second].state == scenario.before();
      });
      if (!way_back) fail("way back", i, "the library changed and no backup holds it as it was");
    }
    if (opens && next[i].exit_status != 0) {
      const std::string& text = next[i].err;
      const auto last_line = text.size() < 2 ? std::string::npos : text.rfind('\n', text.size() - 2);
      fail("next run", i, last_line == std::string::npos ? text : text.substr(last_line + 1));
    }
  }

  std::ostringstream figures;
  figures << "power cut: " << kind_name(kind) << ": " << record.steps.size() << " steps, " << points.size()
          << " instants, " << states.size() << " distinct states; broken:";
  for (const std::string& promise : k_promises) figures << " " << promise << " " << broken[promise];
  std::cout << figures.str() << "\n";
  for (const std::string& promise : k_promises) {
    EXPECT_EQ(broken[promise], 0u) << figures.str() << "\n" << promise << ", first: " << example[promise];
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, PowerLoss,
                         ::testing::Values(Kind::sync, Kind::first_sync, Kind::auto_setup, Kind::backup_create,
                                           Kind::backup_create_checkpointed, Kind::restore_by_backup_command,
                                           Kind::restore_by_console),
                         [](const ::testing::TestParamInfo<Kind>& param_info) { return kind_name(param_info.param); });

}  // namespace
