// The JSON progress lines as the reporter writes them, in this process: the
// run's standard error goes to a file while the test drives the channel.

#include "host_channel.h"

#include "dblib/base/settings.h"

#include "support/temp_dir.h"
#include "support/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The error object is the last line, however long the run takes to end
// after it (an unwinding that waits for a key being derived, say): no tick
// follows it, though the reporter ticks every quarter second until then.
TEST(HostChannel, NoTickFollowsTheErrorObject) {
  // The mode is read once per process; CTest runs each test in its own.
  ::setenv("REKORDBOX_CLI_PROGRESS", "json", 1);
  dblib::reload_settings();
  if (!host_channel::json_mode()) GTEST_SKIP() << "this process read the progress mode before the test set it";
  const test_support::ScopedTempDir dir;
  const std::string path = (dir.path() / "stderr").string();
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(saved, 0);
  ASSERT_GE(file, 0);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  host_channel::begin("sync", {{"input", dblib::WorkUnit::bytes}});
  host_channel::stage("input", dblib::WorkUnit::bytes, std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  host_channel::error_line(R"({"error": "INVALID_JSON", "message": "x"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  host_channel::finish();
  ::unsetenv("REKORDBOX_CLI_PROGRESS");
  dblib::reload_settings();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::vector<std::string> lines = test_support::lines_of(text.str());
  ASSERT_GE(lines.size(), 3U) << text.str();
  std::size_t ticks = 0;
  for (const std::string& line : lines) ticks += nlohmann::json::parse(line).value("type", "") == "progress";
  EXPECT_GT(ticks, 0U) << "the reporter never ticked: " << text.str();
  EXPECT_EQ(lines.back(), R"({"error": "INVALID_JSON", "message": "x"})") << text.str();
}

}  // namespace
