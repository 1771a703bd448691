/*
 * Lays out one test run on disk and in an environment, then starts the binary in it through
 * run_process. Each invocation copies the environment as it stands, so later changes reach only
 * later runs.
 */
#include "support/sandbox.h"

#include "support/library_fixtures.h"

namespace test_support {

// root_ is declared first, so it exists before the folders of bin_ and db_ are made in it.
Sandbox::Sandbox(const std::filesystem::path& library, PgrepAnswer answer)
    : bin_(root_.make_dir("bin")), db_(copy_library(library, root_.make_dir("library"))) {
  set_pgrep(answer);
  environment_.set("HOME", root_.make_dir("home").string()).set("REKORDBOX_DB_PATH", db_.string()).prepend_path(bin_);
}

void Sandbox::set_pgrep(PgrepAnswer answer) const { write_stand_in_pgrep(bin_, answer); }

Invocation Sandbox::invocation(const std::vector<std::string>& arguments, const std::string& input) const {
  Invocation call;
  call.arguments = arguments;
  call.input = input;
  call.environment = environment_;
  call.working_directory = root_.path();
  return call;
}

ProcessResult Sandbox::run(const std::vector<std::string>& arguments, const std::string& input) const {
  return run_process(invocation(arguments, input));
}

}  // namespace test_support
