#pragma once

// A shell script named `pgrep` that stands in for the real one, so that the
// running check can be tested without depending on what else runs on the
// machine. Put its folder first on PATH.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

enum class PgrepAnswer {
  not_running,     // prints nothing and ends with 1, as pgrep does on no match
  running,         // prints the caller's ancestry and its own PID (never an
                   // ancestor of the caller), then ends with 0
  ancestors_only,  // prints only the caller's own PID and this test process's
                   // PID and parent PID, then ends with 0
  starts_after_first_check,  // not_running on its first run, running on every
                             // run after it: rekordbox started meanwhile
};

// Writes `directory`/pgrep giving `answer`; returns the script's path.
std::filesystem::path write_stand_in_pgrep(const std::filesystem::path& directory, PgrepAnswer answer);

// Writes `directory`/pgrep that prints `output` and ends with `status`.
std::filesystem::path write_stand_in_pgrep(const std::filesystem::path& directory, int status,
                                           std::string_view output = {});

// Every stand-in also prints a line on its standard error, which must never
// reach the caller's streams.
inline constexpr std::string_view k_stand_in_pgrep_noise = "stand-in pgrep: noise on standard error";

// The arguments the stand-in in `directory` got on its last run, or nullopt
// if it has not run.
std::optional<std::vector<std::string>> stand_in_pgrep_arguments(const std::filesystem::path& directory);

}  // namespace test_support
