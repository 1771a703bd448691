/*
 * Generates the fake pgrep as a small shell script in a folder the caller chooses. Both public
 * writers only compose the script's last part, what it prints and its exit status; write_script
 * puts the common start before it, which records the arguments and writes the noise line. The
 * recorded arguments are read back from a file beside the script.
 */
#include "support/stand_in_pgrep.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

namespace {

// Written by the script and read by stand_in_pgrep_arguments, both in the script's own folder.
const char* const k_arguments_file = "pgrep.args";

std::filesystem::path write_script(const std::filesystem::path& directory, const std::string& body) {
  const std::filesystem::path script = directory / "pgrep";
  std::ostringstream text;
  // Builtins only, so that the script runs whatever PATH holds.
  text << "#!/bin/sh\n"
       << "printf '%s\\n' \"$@\" > '" << (directory / k_arguments_file).string() << "'\n"
       << "echo '" << k_stand_in_pgrep_noise << "' >&2\n"
       << body;
  {
    // The inner scope closes the file before the script is made executable. Linux refuses to run a
    // file that is still open for writing.
    std::ofstream file(script, std::ios::trunc);
    file << text.str();
    if (!file.flush()) throw std::runtime_error("cannot write " + script.string());
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
  return script;
}

// $PPID is the caller of pgrep; this test process and its parent are the
// caller's ancestors (or the caller itself when the check runs in-process).
std::string ancestry_lines() {
  return "echo \"$PPID\"\necho " + std::to_string(::getpid()) + "\necho " + std::to_string(::getppid()) + "\n";
}

}  // namespace

std::filesystem::path write_stand_in_pgrep(const std::filesystem::path& directory, PgrepAnswer answer) {
  switch (answer) {
    case PgrepAnswer::not_running: return write_script(directory, "exit 1\n");
    case PgrepAnswer::running: return write_script(directory, ancestry_lines() + "echo \"$$\"\nexit 0\n");
    case PgrepAnswer::ancestors_only: return write_script(directory, ancestry_lines() + "exit 0\n");
    case PgrepAnswer::starts_after_first_check: {
      // The first run finds no marker, creates it and ends with 1; later runs find it and answer
      // as running. The marker belongs to the folder, not to the script: writing the script anew
      // does not remove it.
      const std::string marker = (directory / "pgrep.ran").string();
      return write_script(directory, "if [ -e '" + marker + "' ]; then\n" + ancestry_lines() +
                                         "echo \"$$\"\nexit 0\nfi\n: > '" + marker + "'\nexit 1\n");
    }
  }
  throw std::logic_error("unknown PgrepAnswer");
}

std::filesystem::path write_stand_in_pgrep(const std::filesystem::path& directory, int status,
                                           std::string_view output) {
  std::string body;
  if (!output.empty()) {
    std::string quoted;  // single-quoted for the shell: ' becomes '\''
    for (const char c : output) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    body += "printf '%s\\n' '" + quoted + "'\n";
  }
  body += "exit " + std::to_string(status) + "\n";
  return write_script(directory, body);
}

std::optional<std::vector<std::string>> stand_in_pgrep_arguments(const std::filesystem::path& directory) {
  std::ifstream file(directory / k_arguments_file);
  // The script makes this file on every run, so its absence means no run yet.
  if (!file) return std::nullopt;
  std::vector<std::string> arguments;
  // One argument a line. A run without arguments still leaves one empty line, since printf applies
  // its format once, and so gives one empty string.
  for (std::string line; std::getline(file, line);) arguments.push_back(line);
  return arguments;
}

}  // namespace test_support
