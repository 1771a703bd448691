#include "rekordbox_cli.h"
#include "rekordbox_common.h"

#include "support/in_process.h"
#include "support/run_process.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using test_support::CapturedStreams;

// The tail of the error object, closing brace included. The tests compare whole strings, so the
// order of the names matters as much as the names.
const std::string k_valid_commands = R"("valid_commands": ["auto_setup", "sync", "verify", "backup", "rollback"]})";

std::string unknown(const std::string& escaped_word) {
  return R"({"success": false, "error": "Unknown command: )" + escaped_word + "\", " + k_valid_commands + "\n";
}

// The real binary, in a folder of its own, with a stand-in pgrep that finds
// nothing and an empty home folder.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override { sandbox_.environment().unset("REKORDBOX_DB_PATH"); }

  test_support::ProcessResult run(const std::vector<std::string>& arguments, const std::string& input = "") const {
    return sandbox_.run(arguments, input);
  }

  test_support::Sandbox sandbox_;
};

TEST_F(Dispatcher, DispatchersOwnObjects) {
  struct Case {
    const char* label;
    std::vector<std::string> arguments;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no command word", {},
       R"({"success": false, "error": "No command specified", "usage": "rekordbox_cli <command> where command )"
       R"(is: auto_setup, sync, verify, backup, rollback"})"
       "\n"},
      {"empty word", {""}, unknown("")},
      {"unknown word", {"bogus"}, unknown("bogus")},
      {"unknown word in capitals is lower-cased", {"BOGUS"}, unknown("bogus")},
      {"leading blank names no command", {" sync"}, unknown(" sync")},
      {"trailing blank names no command", {"sync "}, unknown("sync ")},
      {"non-ASCII capitals", {"CAF\xc3\x89"}, unknown("caf\\u00e9")},
      {"dotted capital I, full case mapping", {"\xc4\xb0"}, unknown("i\\u0307")},
      {"final sigma", {"\xce\xa3\xce\x91\xce\xa3"}, unknown("\\u03c3\\u03b1\\u03c2")},
      {"bytes that are not UTF-8 are kept", {"x\xff"}, unknown("x\\udcff")},
      {"words after an unknown word", {"nope", "sync"}, unknown("nope")},
  };
  for (const Case& c : cases) {
    const test_support::ProcessResult result = run(c.arguments, "{}");
    EXPECT_EQ(result.exit_status, 1) << c.label;
    EXPECT_EQ(result.out, "") << c.label;
    EXPECT_EQ(result.err, c.err) << c.label;
  }
}

// Each spelling must reach the same entry point as the command word itself,
// whatever that command answers.
TEST_F(Dispatcher, SpellingsOfACommandWordRunThatCommand) {
  struct Case {
    std::vector<std::string> spelling;
    std::string word;
  };
  const std::vector<Case> cases = {
      {{"SYNC"}, "sync"},
      {{"Sync"}, "sync"},
      {{"sync", "verify", "--dry-run"}, "sync"},
      {{"AUTO_SETUP"}, "auto_setup"},
      {{"Verify"}, "verify"},
      {{"BAC\xe2\x84\xaaUP"}, "backup"},  // KELVIN SIGN lower-cases to k
      {{"RollBack"}, "rollback"},
  };
  for (const Case& c : cases) {
    const test_support::ProcessResult canonical = run({c.word}, "{}");
    // If the plain word were unknown too, both runs would fail with the same text and the
    // comparisons below would pass without any command having run.
    ASSERT_EQ(canonical.err.find("Unknown command"), std::string::npos) << c.word;
    ASSERT_FALSE(canonical.timed_out) << c.word;
    const test_support::ProcessResult result = run(c.spelling, "{}");
    EXPECT_EQ(result.exit_status, canonical.exit_status) << c.spelling[0];
    EXPECT_EQ(result.out, canonical.out) << c.spelling[0];
    EXPECT_EQ(result.err, canonical.err) << c.spelling[0];
  }
}

// Status 6 and an object without "success" or "command" show that the dispatcher did not rewrap
// the command's error as one of its own, which would end with status 1.
TEST_F(Dispatcher, ErrorExitKeepsItsOwnStatusAndObject) {
  const test_support::ProcessResult result = run({"Sync"}, "[]");
  EXPECT_EQ(result.exit_status, 6);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, R"({"error": "INVALID_INPUT", "message": "Input must be a JSON object"})" "\n");
}

// ---------------------------------------------------------------------------
// The guard, with a table of commands made for the test.

void fails_ordinarily() { throw std::runtime_error("could not create \"backups\": Permission denied"); }
void throws_no_exception() { throw 42; }
void exits_with_error() {
  try {
    command_io::error_exit("INVALID_INPUT", "Input must be a JSON object", 6);
  } catch (const std::exception&) {
    command_io::progress("a command's own handler must not see an orderly exit");
  }
}
void succeeds() {
  json_text::Json data = json_text::Json::object();
  data["tag"] = "Caf\xc3\xa9";
  data["errors"] = json_text::Json::array();
  command_io::progress("  working \xe2\x9c\x93");
  command_io::success_response(data);
}
void exits_after_writing() {
  command_io::success_response(json_text::Json::object());
  command_io::exit_success();
}

// Names are in lower case because dispatch lower-cases the word before the lookup: "FAIL" finds
// "fail". Their order is also the order the usage text and valid_commands must show.
constexpr std::array<rekordbox_cli::Command, 5> k_test_table = {{
    {"fail", &fails_ordinarily},
    {"odd", &throws_no_exception},
    {"error", &exits_with_error},
    {"ok", &succeeds},
    {"done", &exits_after_writing},
}};

// For an orderly exit returned_status is not compared, so the 0 in those rows is only a filler.
struct GuardCase {
  const char* word;
  std::optional<int> orderly_status;  // set when the run ends by an orderly exit
  int returned_status;                // otherwise, what dispatch returns
  std::string out;
  std::string err;
};

TEST(DispatcherGuard, FailuresAndOrderlyExits) {
  const std::vector<GuardCase> cases = {
      {"FAIL", std::nullopt, 1, "",
       R"({"success": false, "error": "could not create \"backups\": Permission denied", "command": "fail"})"
       "\n"},
      {"odd", std::nullopt, 1, "", R"({"success": false, "error": "unknown failure", "command": "odd"})" "\n"},
      {"error", 6, 0, "", R"({"error": "INVALID_INPUT", "message": "Input must be a JSON object"})" "\n"},
      {"ok", std::nullopt, 0,
       "{\n  \"success\": true,\n  \"tag\": \"Caf\\u00e9\",\n  \"errors\": []\n}\n", "  working \xe2\x9c\x93\n"},
      {"done", 0, 0, "{\n  \"success\": true\n}\n", ""},
  };
  for (const GuardCase& c : cases) {
    // Made anew for each case, so that no output carries over into the next comparison.
    CapturedStreams streams;
    // No case expects -1, so a dispatch that never assigned its result cannot pass for one that
    // returned.
    int returned = -1;
    const std::optional<int> orderly = test_support::orderly_exit_status(
        [&] { returned = rekordbox_cli::dispatch(k_test_table, {"prog", c.word}); });
    EXPECT_EQ(orderly, c.orderly_status) << c.word;
    if (!orderly) {
      EXPECT_EQ(returned, c.returned_status) << c.word;
    }
    EXPECT_EQ(streams.out(), c.out) << c.word;
    EXPECT_EQ(streams.err(), c.err) << c.word;
  }
}

// Both calls write into one capture, so the expected text is the two objects in call order, each
// with its newline.
TEST(DispatcherGuard, UsageAndValidCommandsComeFromTheTable) {
  CapturedStreams streams;
  EXPECT_EQ(rekordbox_cli::dispatch(k_test_table, {"prog"}), 1);
  EXPECT_EQ(rekordbox_cli::dispatch(k_test_table, {"prog", "x"}), 1);
  EXPECT_EQ(streams.err(),
            R"({"success": false, "error": "No command specified", "usage": "rekordbox_cli <command> where )"
            R"(command is: fail, odd, error, ok, done"})"
            "\n"
            R"({"success": false, "error": "Unknown command: x", "valid_commands": ["fail", "odd", "error", "ok", )"
            R"("done"]})"
            "\n");
}

TEST(DispatcherEntry, KeepsTheCommandLineAsGiven) {
  std::array<std::string, 3> words = {"./relative/prog", "NO_SUCH", "--list"};
  std::array<char*, 3> argv = {words[0].data(), words[1].data(), words[2].data()};
  CapturedStreams streams;
  EXPECT_EQ(rekordbox_cli::main(static_cast<int>(argv.size()), argv.data()), 1);
  EXPECT_EQ(command_io::program_arguments(),
            (std::vector<std::string>{"./relative/prog", "NO_SUCH", "--list"}));
  EXPECT_EQ(streams.err(), unknown("no_such"));
}

TEST(ResponseChannel, SuccessMemberComesFirstEvenWhenDataSetsIt) {
  json_text::Json data = json_text::Json::object();
  data["count"] = 2;
  data["success"] = "kept in first place";
  CapturedStreams streams;
  command_io::success_response(data);
  EXPECT_EQ(streams.out(), "{\n  \"success\": \"kept in first place\",\n  \"count\": 2\n}\n");
  EXPECT_EQ(streams.err(), "");
}

}  // namespace
