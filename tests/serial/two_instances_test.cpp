// Two writing instances of the real binary at once, with the real pgrep:
// while one is held between its gate and its write, a second one sees it
// (its name holds "rekordbox") and refuses. Runs one at a time with the
// other serial tests, since it must see no other rekordbox-named process.

#include "support/library_fixtures.h"
#include "support/real_pgrep.h"
#include "support/run_process.h"
#include "support/stoppable_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(TwoInstances, ASecondWriterRefusesWhileTheFirstIsBetweenItsGateAndItsWrite) {
  if (const std::string others = test_support::others_named_like_rekordbox(); !others.empty()) {
    GTEST_SKIP() << others;
  }
  const dblib::LibrarySpec spec{.tracks = 20, .associations_per_track = 1};
  const test_support::ScopedTempDir root;
  const fs::path db = test_support::copy_library(test_support::built_once(spec), root.make_dir("lib"));
  const auto call = [&](const std::string& command, const std::string& input) {
    test_support::Invocation c;
    c.arguments = {command};
    c.input = input;
    c.environment.set("HOME", root.make_dir("home").string()).set("REKORDBOX_DB_PATH", db.string());
    c.working_directory = root.path();
    return c;
  };
  const std::string auto_setup_input = R"({"genres": ["Techno"], "regions": [], "eras": [], "confirm": true})";

  test_support::Invocation first_call = call("auto_setup", auto_setup_input);
  first_call.environment.set("REKORDBOX_CLI_STOP_AT", "gate");
  test_support::StoppableProcess first(first_call, root.path());
  ASSERT_TRUE(first.wait_until_stopped()) << ::testing::PrintToString(first.finish());
  const nlohmann::json held = test_support::writable_tables_dump(db);

  const std::vector<std::pair<std::string, std::string>> seconds = {
      {"sync", R"({"tracks": []})"},
      {"auto_setup", auto_setup_input},
      {"backup", R"({"action": "create"})"},
  };
  for (const auto& [command, input] : seconds) {
    const test_support::ProcessResult second = test_support::run_process(call(command, input));
    EXPECT_EQ(second.exit_status, 1) << command << "\n" << second.err;
    EXPECT_EQ(second.out, "") << command;
    // sync says first how many tracks it received; the error is the end.
    EXPECT_TRUE(second.err.ends_with(
        R"({"error": "REKORDBOX_RUNNING", "message": "Rekordbox is currently running. Please close it )"
        R"(before accessing the database."})"
        "\n"))
        << command << "\n" << second.err;
  }
  EXPECT_EQ(test_support::writable_tables_dump(db), held) << "the second instances wrote";

  const test_support::ProcessResult done = first.finish();
  EXPECT_EQ(done.exit_status, 0) << done.err;
  EXPECT_NE(test_support::writable_tables_dump(db), held) << "the first instance did not write";
}

}  // namespace
