/*
 * Runs pgrep through a pipe, turns each line it prints into a PID, and takes this process's own
 * PID off the list before wording a reason to skip.
 */
#include "support/real_pgrep.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace test_support {

std::vector<pid_t> real_pgrep_listing() {
  std::vector<pid_t> pids;
  std::FILE* pgrep = ::popen("pgrep -i rekordbox", "r");
  if (pgrep == nullptr) return pids;
  std::array<char, 256> line{};
  while (std::fgets(line.data(), static_cast<int>(line.size()), pgrep) != nullptr) {
    // strtol stops at the line's newline, so "4321\n" gives 4321.
    pids.push_back(static_cast<pid_t>(std::strtol(line.data(), nullptr, 10)));
  }
  ::pclose(pgrep);
  return pids;
}

std::string others_named_like_rekordbox() {
  std::vector<pid_t> others = real_pgrep_listing();
  std::erase(others, ::getpid());
  if (others.empty()) return {};
  return "other processes named like rekordbox run here, e.g. PID " + std::to_string(others.front());
}

}  // namespace test_support
