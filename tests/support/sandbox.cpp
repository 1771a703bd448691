/*
 * Lays out a temporary root with bin, home and library folders and points the child's environment
 * at them. Each invocation copies the environment and timeout as they stand, so later changes
 * don't touch one already built.
 */
#include "support/sandbox.h"

#include "support/library_fixtures.h"

namespace test_support {

// root_ is declared before the paths, so it exists when they are made under it.
Sandbox::Sandbox(PgrepAnswer answer, std::string_view folder)
    : bin_(root_.make_dir("bin")), home_(root_.make_dir("home")), db_(root_.make_dir(folder) / "master.db") {
  set_pgrep(answer);
  environment_.set("HOME", home_.string()).set("REKORDBOX_DB_PATH", db_.string()).prepend_path(bin_);
}

Sandbox::Sandbox(const std::filesystem::path& library, PgrepAnswer answer, std::string_view folder)
    : Sandbox(answer, folder) {
  // The delegated constructor has already made this folder.
  copy_library(library, db_.parent_path());
}

void Sandbox::set_pgrep(PgrepAnswer answer) const { write_stand_in_pgrep(bin_, answer); }

void Sandbox::set_pgrep(int status, std::string_view output) const { write_stand_in_pgrep(bin_, status, output); }

Invocation Sandbox::invocation(const std::vector<std::string>& arguments, const std::string& input) const {
  Invocation call;
  call.arguments = arguments;
  call.input = input;
  call.environment = environment_;
  call.working_directory = root_.path();
  call.timeout = timeout_;
  return call;
}

ProcessResult Sandbox::run(const std::vector<std::string>& arguments, const std::string& input) const {
  return run_process(invocation(arguments, input));
}

}  // namespace test_support
