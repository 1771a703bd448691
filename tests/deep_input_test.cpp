// Hostile input end to end: nesting at and past the reader's limit of 1000
// levels.
// The real binary runs on small builder libraries; what it writes is read
// back through the independent SQLCipher implementation as hex, so that
// every byte is compared.

#include "support/byte_sandbox.h"
#include "support/library_fixtures.h"
#include "support/oracles.h"
#include "support/temp_dir.h"
#include "support/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::brief;
using test_support::ByteSandbox;
using test_support::error_exit_line;
using test_support::json_text_form_fault;
using test_support::Pair;
using test_support::parsed;
using test_support::preview_error_line;
using test_support::ProcessResult;
using test_support::Track;

// `levels` containers, alternately arrays and objects, closed or left open.
std::string nested(std::size_t levels, bool closed = true) {
  std::string text;
  text.reserve(levels * 8);
  for (std::size_t i = 0; i < levels; ++i) text += i % 2 == 0 ? "[" : "{\"k\": ";
  text += "1";
  if (!closed) return text;
  for (std::size_t i = levels; i-- > 0;) text += i % 2 == 0 ? "]" : "}";
  return text;
}

// The reader takes 1000 levels, counting the input object, and refuses any
// deeper document before it is built: iteratively, so 100,000 levels, closed
// or not, are no danger to the stack.
TEST(HostileInput, NestingBeyondOneThousandLevelsIsRefusedAsInputError) {
  struct Command {
    const char* word;
    std::string input_head;  // the input object up to the nested member's value
  };
  const std::vector<Command> commands = {
      {"sync", R"({"tracks": [], "deep": )"},
      {"verify", R"({"tracks": [], "deep": )"},
      {"auto_setup", R"({"genres": [], "regions": [], "eras": [], "deep": )"},
  };
  struct Depth {
    std::size_t levels;  // the input object included
    bool closed;
    bool accepted;
  };
  const std::vector<Depth> depths = {
      {1000, true, true}, {1001, true, false}, {100'000, true, false}, {100'000, false, false}};
  const std::string refusal = "Failed to read input: nesting too deep";
  for (const Command& command : commands) {
    for (const Depth& depth : depths) {
      const std::string label =
          fmt::format("{} at {} levels{}", command.word, depth.levels, depth.closed ? "" : ", never closed");
      const ByteSandbox ws;
      const std::string input = command.input_head + nested(depth.levels - 1, depth.closed) + (depth.closed ? "}" : "");
      const ProcessResult result = ws.run(command.word, input);
      EXPECT_EQ(result.signal, 0) << label;
      if (depth.accepted) {
        EXPECT_EQ(result.exit_status, 0) << label << "\n" << brief(result);
        EXPECT_EQ(parsed(result)["success"], true) << label;
        continue;
      }
      const bool preview = std::string_view(command.word) == "verify";
      EXPECT_EQ(result.exit_status, preview ? 1 : 6) << label;
      EXPECT_EQ(result.err, preview ? preview_error_line(refusal) : error_exit_line("INPUT_ERROR", refusal)) << label;
      EXPECT_EQ(result.out, "") << label;
      EXPECT_FALSE(ws.has_backup_folder()) << label;
    }
  }
}

// Deep values inside the input: sync echoes "dry_run" as it arrived, however
// deep, and never looks at the tags of an entry it cannot find; tags that are
// no names end the pass of a found entry with the command's general failure,
// and the preview's, which reads the names of every usable entry, with the
// dispatcher's generic error object.
TEST(HostileInput, DeepValuesInTheInputAreEchoedOrRefusedAsNoNames) {
  const ByteSandbox ws;
  const std::vector<Track> tracks = ws.tracks();
  // With the input object (and "tracks" and the entry): 1000 levels each.
  const std::string deep_flag = nested(999);
  const std::string deep_tags = nested(997);
  const auto input_with = [&](const std::string& path) {
    return R"({"tracks": [{"file_path": )" + json(path).dump() + R"(, "tags": )" + deep_tags + R"(}], "dry_run": )" +
           deep_flag + "}";
  };
  const std::string missing = "/Users/dj/Missing/deep.mp3";

  const ProcessResult echoed = ws.run("sync", input_with(missing));
  ASSERT_EQ(echoed.exit_status, 0) << brief(echoed);
  EXPECT_EQ(json_text_form_fault(echoed.out), "");
  json result = parsed(echoed);
  EXPECT_EQ(result["dry_run"], json::parse(deep_flag));
  EXPECT_EQ(result["warnings"]["not_found_tracks"], json::array({missing}));
  EXPECT_EQ(ws.backup_files(), 0u);

  struct Case {
    const char* command;
    std::string path;
    int status;
    std::string err_head;
    std::string err_tail;
  };
  const std::vector<Case> cases = {
      {"sync", tracks[0].path, 8, R"({"error": "SYNC_ERROR", "message": "Failed to sync tags: )", "\"}\n"},
      {"verify", tracks[0].path, 1, R"({"success": false, "error": ")", "\", \"command\": \"verify\"}\n"},
      {"verify", missing, 1, R"({"success": false, "error": ")", "\", \"command\": \"verify\"}\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult refused = ws.run(c.command, input_with(c.path));
    const std::string label = std::string(c.command) + " " + c.path;
    EXPECT_EQ(refused.exit_status, c.status) << label << "\n" << brief(refused);
    EXPECT_EQ(refused.out, "") << label;
    const std::string last_line = refused.err.substr(refused.err.rfind('\n', refused.err.size() - 2) + 1);
    EXPECT_EQ(last_line.substr(0, c.err_head.size()), c.err_head) << label << ": " << last_line;
    EXPECT_TRUE(last_line.size() > c.err_tail.size() &&
                last_line.compare(last_line.size() - c.err_tail.size(), c.err_tail.size(), c.err_tail) == 0)
        << label << ": " << last_line;
  }
  EXPECT_EQ(ws.associations(), std::set<Pair>{});
}

}  // namespace
