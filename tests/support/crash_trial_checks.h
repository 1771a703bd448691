#pragma once

// The crash trials' runs and what is checked after them: the scenario run
// in a copy of its template for each kill point, then the libraries the
// kills left (each at one of the run's commits, in the independent
// implementation and in ours), the backups (whole, with their sidecars,
// holding the state before the write; sound in SQLCipher 4 alone) and a
// normal run after the crash (the state of an uninterrupted run, nothing
// temporary left).

#include "support/crash_scenario.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace test_support::crash {

// Runs the scenario in a copy of its template for each kill point; a run
// that was not killed must have succeeded.
std::vector<Trial> run_trials(const Scenario& scenario, const std::vector<long>& points, const fs::path& root);

std::string trial_label(const Scenario& scenario, const Trial& trial);

// Each library as the kill left it reads, in the independent implementation
// and in ours, as one of the states between the run's commits, never an
// earlier one than a kill before it left; a finished run left the last.
// Returns each trial's state index (nullopt where it matched none).
std::vector<std::optional<std::size_t>> expect_libraries_at_a_commit(const Scenario& scenario,
                                                                    const std::vector<Trial>& trials);

// Backups: each one whole, with its sidecar, passing the manager's check and
// holding the state it was taken of; once something was written, the backup
// of the state before it is there.
void expect_whole_backups(const Scenario& scenario, const std::vector<Trial>& trials,
                          const std::vector<std::optional<std::size_t>>& indexes);

// Every backup listed, read by SQLCipher 4 alone (version 4): sound, and
// holding the state the manager's check found.
void expect_backups_sound_in_sqlcipher4(const Scenario& scenario, const std::vector<Trial>& trials);

// A normal run after the crash (after every k_follow_up_every-th kill and
// after each run that finished) reaches the state of an uninterrupted run and
// leaves no temporary file.
void expect_normal_run_finishes(const Scenario& scenario, const std::vector<Trial>& trials);

}  // namespace test_support::crash
