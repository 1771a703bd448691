#include "support/output_log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

namespace test_support {

LoggedRun describe_for_log(const Invocation& invocation) {
  LoggedRun run;
  std::error_code ec;
  run.of_the_tool = std::filesystem::equivalent(invocation.program, tool_binary(), ec);
  run.arguments = invocation.arguments;
  run.progress_mode = invocation.environment.get("REKORDBOX_CLI_PROGRESS").value_or("");
  run.loader_trace = invocation.environment.get("LD_TRACE_LOADED_OBJECTS").has_value();
  return run;
}

void log_outputs(const LoggedRun& run, const ProcessResult& result) {
  const char* folder = std::getenv("RBCLI_TEST_OUTPUT_LOG");
  if (folder == nullptr || *folder == '\0' || !run.of_the_tool) return;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "(no test)";
  // The suites run again with every shortcut off are CTest's "Plain." tests.
  if (const char* shortcuts = std::getenv("REKORDBOX_CLI_SHORTCUTS");
      shortcuts != nullptr && std::string_view(shortcuts) == "off") {
    name = "Plain." + name;
  }
  // The few outputs of the tests of huge inputs (hundreds of MB) would take
  // the check a minute: they are kept as their size alone, and the check
  // counts them as not checked, by name.
  constexpr std::size_t k_largest_kept = std::size_t{4} << 20;
  const auto kept = [](const std::string& text) {
    return text.size() <= k_largest_kept ? nlohmann::json(text) : nlohmann::json(nullptr);
  };
  nlohmann::json record = {
      {"test", name},
      {"arguments", run.arguments},
      {"progress", run.progress_mode},
      {"loader_trace", run.loader_trace},
      {"exit_status", result.exit_status},
      {"signal", result.signal},
      {"timed_out", result.timed_out},
      {"out", kept(result.out)},
      {"out_size", result.out.size()},
      {"err", kept(result.err)},
      {"err_size", result.err.size()},
  };
  // Bytes that are no UTF-8 (the echo of such an input) become U+FFFD; the
  // JSON the tool writes is ASCII and comes through unchanged.
  const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // One file per test process, appended to by one thread at a time.
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  std::filesystem::create_directories(folder);
  const std::string path = std::string(folder) + "/" + std::to_string(::getpid()) + ".jsonl";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = errno;
      ::close(fd);
      throw std::system_error(saved, std::generic_category(), path);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace test_support
