/*
 * Runs one command again and again, each time in its own copy of a template library with a kill
 * requested at a chosen change, then checks what the runs left on disk. The trials from run_trials
 * feed the other checks, and the state indexes from expect_libraries_at_a_commit tell
 * expect_whole_backups whether a backup of the earlier state is required. Databases are read from
 * copies placed under each trial's folder. expect_normal_run_finishes instead runs the command
 * again in that folder itself, so it has to come after the checks of what the kill left.
 */
#include "support/crash_trial_checks.h"

#include "rekordbox_backup.h"

#include <algorithm>
#include <csignal>
#include <utility>

namespace test_support::crash {

using rekordbox_backup::RekordboxBackupManager;

// Trials keep the order of `points`, which the state comparison later relies on. The folder name
// comes from n alone, so a repeated point would give two trials the same folder.
std::vector<Trial> run_trials(const Scenario& scenario, const std::vector<long>& points, const fs::path& root) {
  std::vector<Trial> trials;
  for (const long n : points) {
    const fs::path dir = root / ("trial-" + std::to_string(n));
    const ProcessResult r = scenario.run_in_copy(dir, n);
    // Only SIGKILL counts as the planned kill; a run ended by another signal takes the branch for
    // finished runs and has to meet its exit status check.
    Trial trial{n, dir, r.signal == SIGKILL};
    if (!trial.killed) {
      // Changes can vary by a few between runs (row sizes differ with the
      // random IDs); a run that ends first must have succeeded.
      EXPECT_EQ(r.exit_status, 0) << "change " << n << ": " << testing::PrintToString(r);
      // Had the scenario 500 changes and the drift been 4, a run could finish unkilled only for n
      // of 496 or more, and be killed only for n up to 504.
      EXPECT_GE(n, scenario.changes() - k_change_drift)
          << "finished before change " << n << " of " << scenario.changes();
    } else {
      EXPECT_LE(n, scenario.changes() + k_change_drift);
    }
    trials.push_back(std::move(trial));
  }
  return trials;
}

std::string trial_label(const Scenario& scenario, const Trial& trial) {
  return std::string(command_name(scenario.command())) + " " + profile_name(scenario.profile()) +
         ", killed at change " + std::to_string(trial.n) + " of " + std::to_string(scenario.changes());
}

// The result runs parallel to `trials`, with an empty entry for a library that could not be read
// or matched no state. If the number of readings is wrong it comes back empty, and
// expect_whole_backups, whose loop stops at the shorter list, then checks nothing.
std::vector<std::optional<std::size_t>> expect_libraries_at_a_commit(const Scenario& scenario,
                                                                    const std::vector<Trial>& trials) {
  const std::vector<State>& states = scenario.states();
  std::vector<fs::path> copies;
  for (const Trial& trial : trials) {
    // Opening a SQLite database can replay its WAL or roll back its journal, so the readers get
    // copies and the trial's own files stay as the kill left them for the follow-up run.
    copies.push_back(copy_database_files(trial.dir / "lib" / "master.db", trial.dir / "independent"));
  }
  const std::vector<Reading> independent = read_independently(scenario.profile(), copies);
  std::vector<std::optional<std::size_t>> indexes;
  EXPECT_EQ(independent.size(), trials.size());
  if (independent.size() != trials.size()) return indexes;

  std::vector<std::pair<long, std::size_t>> seen;  // (kill point, state index)
  for (std::size_t i = 0; i < trials.size(); ++i) {
    const Trial& trial = trials[i];
    SCOPED_TRACE(trial_label(scenario, trial));
    const Reading& theirs = independent[i];
    EXPECT_EQ(theirs.error, "");
    if (!theirs.error.empty()) {
      // The placeholder keeps later indexes lined up with their trials.
      indexes.emplace_back();
      continue;
    }
    EXPECT_EQ(theirs.integrity, "ok");
    EXPECT_EQ(theirs.journal_mode, scenario.journal_mode());
    const auto index = find_state(states, theirs.state);
    EXPECT_TRUE(index.has_value()) << "a state between commits: " << describe(theirs.state);
    if (!trial.killed) {
      // With four states a finished run must be at index 3. An empty optional equals no number, so
      // a finished run that matched no state fails here too.
      EXPECT_EQ(index, states.size() - 1) << "a finished run left " << describe(theirs.state);
    }
    if (index) {
      // Later kill points never see an earlier state. Each trial is its own
      // run, and runs differ by a few changes, so only points further apart
      // than that drift are compared.
      for (const auto& [earlier_n, earlier_index] : seen) {
        // With a drift of 4, points 100 and 104 are not compared, but 100 and 105 are. Close
        // neighbours get skipped, so the loop goes through all earlier points instead of just the
        // last one.
        if (earlier_n + k_change_drift < trial.n) {
          EXPECT_GE(*index, earlier_index) << "change " << earlier_n << " already left state " << earlier_index;
        }
      }
      seen.emplace_back(trial.n, *index);
    }
    indexes.push_back(index);

    const Reading ours =
        read_with_our_layer(copy_database_files(trial.dir / "lib" / "master.db", trial.dir / "ours"));
    EXPECT_EQ(ours.error, "");
    EXPECT_EQ(ours.integrity, "ok");
    EXPECT_EQ(ours.journal_mode, scenario.journal_mode());
    // Comparing the two readings directly shows a disagreement between the implementations even
    // when neither state is one of the run's commits.
    EXPECT_TRUE(ours.state == theirs.state) << "ours " << describe(ours.state) << ", theirs " << describe(theirs.state);
  }
  return indexes;
}

// What a backup must hold depends on the command. For a write, each listed backup holds the state
// before it. For a restore, only the pre-restore backup does; the others must hold the state the
// restore ends in.
void expect_whole_backups(const Scenario& scenario, const std::vector<Trial>& trials,
                          const std::vector<std::optional<std::size_t>>& indexes) {
  const Command command = scenario.command();
  for (std::size_t i = 0; i < trials.size() && i < indexes.size(); ++i) {
    const Trial& trial = trials[i];
    SCOPED_TRACE(trial_label(scenario, trial));
    const std::optional<std::size_t>& index = indexes[i];
    const fs::path backups = trial.dir / "lib" / "backups";
    std::optional<State> newest;
    std::optional<State> pre_restore;
    const RekordboxBackupManager manager((trial.dir / "lib" / "master.db").string());
    const Json listed = manager.list_backups();
    const auto names = file_names(backups);
    for (const std::string& name : names) {
      if (!is_backup_name(name)) continue;
      // The binary search needs file_names to return sorted names; unsorted ones would make
      // present sidecars look missing.
      EXPECT_TRUE(std::binary_search(names.begin(), names.end(), name + ".json")) << name << " has no sidecar";
    }
    EXPECT_FALSE(listed.empty());
    // An empty list has already failed the expectation above; going on would reach listed[0]
    // further down.
    if (listed.empty()) continue;
    for (std::size_t b = 0; b < listed.size(); ++b) {
      const fs::path path = listed[b]["path"].get<std::string>();
      const fs::path copy = copy_database_files(path, trial.dir / ("backup-" + std::to_string(b)));
      const Reading backup = read_with_our_layer(copy);
      EXPECT_EQ(backup.error, "") << path;
      EXPECT_EQ(backup.integrity, "ok") << path;
      // Taking entry 0 as the newest relies on list_backups putting the latest backup first.
      if (b == 0) newest = backup.state;
      const bool made_here = operation_of(listed[b]) == "pre-restore";
      if (made_here) pre_restore = backup.state;
      if (!is_restore(command)) {
        EXPECT_TRUE(backup.state == scenario.before()) << path << " holds " << describe(backup.state);
      } else {
        EXPECT_TRUE(backup.state == (made_here ? scenario.before() : scenario.after())) << path << " holds " << describe(backup.state);
      }
    }
    // Index 0 is the state before the first commit, so a run killed that early owes no backup of
    // its own. A trial without a matched state is skipped as well, since nothing tells whether it
    // wrote.
    if (index && *index > 0) {
      // Something was written: the backup of the state before it is there.
      if (is_restore(command)) {
        EXPECT_TRUE(pre_restore.has_value()) << "restored without a pre-restore backup";
      } else {
        EXPECT_EQ(operation_of(listed[0]), "pre-write");
        EXPECT_TRUE(newest == scenario.before());
      }
    }
  }
}

// Collects the backups of all trials first and reads them in one call, so `backup_copies`,
// `expected` and `readings` must stay in step. `expected` holds pointers to the scenario's states,
// which have to stay valid until the last loop ends.
void expect_backups_sound_in_sqlcipher4(const Scenario& scenario, const std::vector<Trial>& trials) {
  std::vector<fs::path> backup_copies;
  std::vector<std::pair<std::string, const State*>> expected;
  for (const Trial& trial : trials) {
    const RekordboxBackupManager manager((trial.dir / "lib" / "master.db").string());
    const Json listed = manager.list_backups();
    for (std::size_t b = 0; b < listed.size(); ++b) {
      const fs::path path = listed[b]["path"].get<std::string>();
      backup_copies.push_back(copy_database_files(path, trial.dir / ("sqlcipher4-backup-" + std::to_string(b))));
      const bool before = !is_restore(scenario.command()) || operation_of(listed[b]) == "pre-restore";
      expected.emplace_back("killed at change " + std::to_string(trial.n) + ": " + path.filename().string(),
                            before ? &scenario.before() : &scenario.after());
    }
  }
  const std::vector<Reading> readings = read_independently(scenario.profile(), backup_copies);
  // A wrong count leaves the function here, before the loop indexes `readings` by the number of
  // copies.
  ASSERT_EQ(readings.size(), backup_copies.size());
  for (std::size_t k = 0; k < backup_copies.size(); ++k) {
    SCOPED_TRACE(expected[k].first);
    EXPECT_EQ(readings[k].error, "");
    EXPECT_EQ(readings[k].integrity, "ok");
    EXPECT_TRUE(readings[k].state == *expected[k].second) << describe(readings[k].state);
  }
}

void expect_normal_run_finishes(const Scenario& scenario, const std::vector<Trial>& trials) {
  std::vector<std::size_t> followed;
  for (std::size_t i = 0; i < trials.size(); ++i) {
    // If k_follow_up_every were 5, trials 0, 5, 10 and so on would be followed, plus any other
    // that finished unkilled.
    if (i % k_follow_up_every == 0 || !trials[i].killed) followed.push_back(i);
  }
  std::vector<fs::path> finished;
  for (const std::size_t i : followed) {
    const Trial& trial = trials[i];
    SCOPED_TRACE("normal run after the kill at change " + std::to_string(trial.n));
    // This works on the trial's real folder, so the run has to cope with whatever the kill left
    // there, and that evidence is changed afterwards.
    const ProcessResult r = scenario.run(trial.dir, 0);
    EXPECT_EQ(r.exit_status, 0) << testing::PrintToString(r);
    EXPECT_EQ(leftovers(trial.dir / "lib"), std::vector<std::string>{});
    const auto names = file_names(trial.dir / "lib" / "backups");
    for (const std::string& name : names) {
      if (!is_backup_name(name)) continue;
      EXPECT_TRUE(std::binary_search(names.begin(), names.end(), name + ".json")) << name << " has no sidecar";
    }
    finished.push_back(copy_database_files(trial.dir / "lib" / "master.db", trial.dir / "finished"));
  }
  const std::vector<Reading> final_readings = read_independently(scenario.profile(), finished);
  for (std::size_t j = 0; j < final_readings.size(); ++j) {
    // Reading j belongs to trial followed[j], not to trial j, because only some trials were run
    // again.
    SCOPED_TRACE("normal run after the kill at change " + std::to_string(trials[followed[j]].n));
    EXPECT_EQ(final_readings[j].error, "");
    EXPECT_EQ(final_readings[j].integrity, "ok");
    EXPECT_EQ(final_readings[j].journal_mode, scenario.journal_mode());
    EXPECT_TRUE(final_readings[j].state == scenario.after()) << describe(final_readings[j].state);
  }
}

}  // namespace test_support::crash
