#pragma once

// One run's surroundings for the real binary: a folder for the library (with
// a copy of one, its -wal and -shm, when given), an empty home folder and a
// stand-in pgrep first on PATH, all under a temporary root. Runs start in the
// root, with HOME and REKORDBOX_DB_PATH pointing into it.

#include "support/run_process.h"
#include "support/stand_in_pgrep.h"
#include "support/temp_dir.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class Sandbox {
 public:
  // `folder` is the library folder's name under the root; paths the tool
  // prints relative to its working directory start with it.
  static constexpr std::string_view k_default_folder = "lib";

  // An empty library folder: db() names where a library would be.
  explicit Sandbox(PgrepAnswer answer = PgrepAnswer::not_running, std::string_view folder = k_default_folder);
  // A copy of `library` at db().
  explicit Sandbox(const std::filesystem::path& library, PgrepAnswer answer = PgrepAnswer::not_running,
                   std::string_view folder = k_default_folder);

  const ScopedTempDir& root() const noexcept { return root_; }
  // The library (or where it goes), which REKORDBOX_DB_PATH names.
  const std::filesystem::path& db() const noexcept { return db_; }
  std::filesystem::path library_folder() const { return db_.parent_path(); }
  std::filesystem::path backups() const { return db_.parent_path() / "backups"; }
  const std::filesystem::path& home() const noexcept { return home_; }
  // The folder of the stand-in pgrep.
  const std::filesystem::path& bin() const noexcept { return bin_; }
  // What every run gets; change it before the runs it is for.
  Environment& environment() noexcept { return environment_; }
  const Environment& environment() const noexcept { return environment_; }
  void set_timeout(std::chrono::milliseconds timeout) noexcept { timeout_ = timeout; }

  void set_pgrep(PgrepAnswer answer) const;
  void set_pgrep(int status, std::string_view output) const;

  // The binary with `arguments`, `input` on standard input, run in the root.
  Invocation invocation(const std::vector<std::string>& arguments, const std::string& input = {}) const;
  ProcessResult run(const std::vector<std::string>& arguments, const std::string& input = {}) const;

 private:
  ScopedTempDir root_;
  std::filesystem::path bin_;
  std::filesystem::path home_;
  std::filesystem::path db_;
  Environment environment_ = Environment::clean();
  std::chrono::milliseconds timeout_ = Invocation{}.timeout;
};

}  // namespace test_support
