#pragma once

// One run's surroundings for the real binary: a copy of a library in a
// folder of its own (with its -wal and -shm), an empty home folder and a
// stand-in pgrep first on PATH, all under a temporary root.

#include "support/run_process.h"
#include "support/stand_in_pgrep.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <string>

namespace test_support {

class Sandbox {
 public:
  explicit Sandbox(const std::filesystem::path& library, PgrepAnswer answer = PgrepAnswer::not_running);

  const ScopedTempDir& root() const noexcept { return root_; }
  // The library's copy, which REKORDBOX_DB_PATH names.
  const std::filesystem::path& db() const noexcept { return db_; }
  std::filesystem::path backups() const { return db_.parent_path() / "backups"; }
  // The folder of the stand-in pgrep.
  const std::filesystem::path& bin() const noexcept { return bin_; }
  Environment& environment() noexcept { return environment_; }

  void set_pgrep(PgrepAnswer answer) const;

  // The binary with `arguments`, `input` on standard input, run in the root.
  Invocation invocation(const std::vector<std::string>& arguments, const std::string& input = {}) const;
  ProcessResult run(const std::vector<std::string>& arguments, const std::string& input = {}) const;

 private:
  ScopedTempDir root_;
  std::filesystem::path bin_;
  std::filesystem::path db_;
  Environment environment_ = Environment::clean();
};

}  // namespace test_support
