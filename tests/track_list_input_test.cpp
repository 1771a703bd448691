/*
 * Checks how sync takes in its track list, from raw bytes on standard input to normalised paths.
 * Input bytes go through a temporary file that stands in for standard input, read_input() runs
 * inside the test process, and its exit status, error line and result are compared with tables.
 * Single entries and single paths are then checked by direct calls. Standard input, HOME and the
 * working directory belong to the whole process, so scoped guards replace them and put them back;
 * a guard has to be alive while the code under test runs.
 */
#include "track_list_input.h"

#include "rekordbox_sync_tags.h"
#include "rekordbox_verify.h"

#include "support/in_process.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using json_text::Json;
using test_support::ScopedEnvVar;
using test_support::ScopedTempDir;
using test_support::ScopedWorkingDirectory;

// Puts an open descriptor in place of standard input; restores it.
class ScopedStdin {
 public:
  // Keeps a duplicate of the present standard input, then puts fd in its place. The caller still
  // owns fd and closes it. If the duplicate cannot be made, standard input is left alone.
  explicit ScopedStdin(int fd) : saved_(::dup(STDIN_FILENO)) {
    if (saved_ < 0 || ::dup2(fd, STDIN_FILENO) < 0) throw std::runtime_error("cannot replace standard input");
  }
  // The old descriptor must be put back before its duplicate is closed, or there would be nothing
  // left to restore from.
  ~ScopedStdin() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  ScopedStdin(const ScopedStdin&) = delete;
  ScopedStdin& operator=(const ScopedStdin&) = delete;

 private:
  int saved_;
};

struct ReadOutcome {
  // Empty when read_input() returned normally; holds the status when it ended the run.
  std::optional<int> orderly_status;
  std::string err;
  // Filled only when read_input() returns; otherwise as default-constructed.
  rekordbox_sync_tags::Input input;
};

// Sync's read_input() on a standard input that holds `bytes`.
ReadOutcome read_input_from(const std::string& bytes) {
  // A real file is needed because the guard works on descriptors. It disappears when it is closed.
  std::FILE* file = std::tmpfile();
  if (file == nullptr) throw std::runtime_error("no temporary file");
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fflush(file);
  // The duplicated descriptor shares the file's offset, which stands at the end after writing.
  // Without going back, read_input() would find no bytes.
  std::rewind(file);
  ReadOutcome outcome;
  {
    ScopedStdin stdin_from_file(::fileno(file));
    test_support::CapturedStreams streams;
    outcome.orderly_status =
        test_support::orderly_exit_status([&] { outcome.input = rekordbox_sync_tags::read_input(); });
    // Fetched while the capture is still alive; the end of the block then restores the streams
    // first and standard input after them.
    outcome.err = streams.err();
  }
  std::fclose(file);
  return outcome;
}

// The whole expected error output, newline included, so any further text written there fails the
// comparison.
std::string error_line(const std::string& code, const std::string& message) {
  Json object = Json::object();
  object["error"] = code;
  object["message"] = message;
  return json_text::dump_compact(object) + "\n";
}

// The reader's own words for input it refuses.
std::string reader_reason(const std::string& bytes) {
  const json_text::ReadResult read = json_text::read_json(bytes);
  // Guards the table: a case the reader accepts has no reason to quote, so the mistake stops the
  // test here.
  if (read.ok()) throw std::logic_error("the reader accepts " + bytes);
  return read.failure().reason;
}

TEST(TrackListInput, ChecksEndTheRunWithTheirCodeWordAndStatus6) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string code;
    std::string message;
  };
  // Three code words share status 6. Text that does not parse gives INVALID_JSON, bytes that are
  // not UTF-8 give INPUT_ERROR with a different lead-in, and valid JSON of the wrong shape gives
  // INVALID_INPUT. The reader's reasons are asked for, not copied, so rewording them does not
  // break the cases.
  const std::vector<Case> cases = {
      {"empty input", "", "INVALID_JSON", "Failed to parse JSON input: " + reader_reason("")},
      {"white space only", " \n\t", "INVALID_JSON", "Failed to parse JSON input: " + reader_reason(" \n\t")},
      {"truncated", R"({"tracks": [)", "INVALID_JSON",
       "Failed to parse JSON input: " + reader_reason(R"({"tracks": [)")},
      {"two values", R"({"tracks": []} {})", "INVALID_JSON",
       "Failed to parse JSON input: " + reader_reason(R"({"tracks": []} {})")},
      {"not UTF-8", "{\"tracks\": [], \"x\": \"\xff\"}", "INPUT_ERROR",
       "Failed to read input: " + reader_reason("{\"tracks\": [], \"x\": \"\xff\"}")},
      {"array", R"([{"tracks": []}])", "INVALID_INPUT", "Input must be a JSON object"},
      {"text", R"("tracks")", "INVALID_INPUT", "Input must be a JSON object"},
      {"null", "null", "INVALID_INPUT", "Input must be a JSON object"},
      {"no tracks", R"({"dry_run": true})", "INVALID_INPUT", "Input must contain 'tracks' array"},
      {"tracks null", R"({"tracks": null})", "INVALID_INPUT", "Input must contain 'tracks' array"},
      {"tracks an object", R"({"tracks": {}})", "INVALID_INPUT", "Input must contain 'tracks' array"},
      {"tracks a text", R"({"tracks": "[]"})", "INVALID_INPUT", "Input must contain 'tracks' array"},
      {"later key counts", R"({"tracks": [], "tracks": 1})", "INVALID_INPUT", "Input must contain 'tracks' array"},
  };
  for (const Case& c : cases) {
    const ReadOutcome outcome = read_input_from(c.bytes);
    // An empty status is unequal to 6, so a run that wrongly accepts the input fails here too.
    EXPECT_EQ(outcome.orderly_status, 6) << c.label;
    EXPECT_EQ(outcome.err, error_line(c.code, c.message)) << c.label;
  }
  // The expected messages quote the reader, so an empty reason would match itself unnoticed in the
  // table.
  EXPECT_NE(reader_reason(""), "");
}

TEST(TrackListInput, AFailingReadIsAnInputError) {
  const ScopedTempDir dir;
  // A directory can be opened for reading, but read() on it fails with EISDIR, which gives a
  // dependable read error.
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ReadOutcome outcome;
  {
    ScopedStdin stdin_from_directory(fd);
    test_support::CapturedStreams streams;
    outcome.orderly_status = test_support::orderly_exit_status([] { rekordbox_sync_tags::read_input(); });
    outcome.err = streams.err();
  }
  ::close(fd);
  EXPECT_EQ(outcome.orderly_status, 6);
  EXPECT_EQ(outcome.err, error_line("INPUT_ERROR", "Failed to read input: " + std::generic_category().message(EISDIR)));
}

// The dry-run value is handed on exactly as it arrived; the object keeps
// everything, further keys included.
TEST(TrackListInput, AcceptedInputAndItsDryRunValue) {
  struct Case {
    std::string bytes;
    Json dry_run;
  };
  // A missing "dry_run" arrives as false. Any other value keeps its type: the text "false" stays
  // text and null stays null. Of repeated keys the last counts, so false followed by "yes" gives
  // "yes".
  const std::vector<Case> cases = {
      {R"({"tracks": []})", false},
      {R"(  {"tracks": [], "dry_run": true, "extra": 1}  )" "\n", true},
      {R"({"tracks": [], "dry_run": "false"})", "false"},
      {R"({"tracks": [], "dry_run": null})", nullptr},
      {R"({"tracks": [], "dry_run": 0})", 0},
      {R"({"tracks": [], "dry_run": [0]})", Json::array({0})},
      {R"({"tracks": [1, {"tags": []}], "dry_run": false, "dry_run": "yes"})", "yes"},
  };
  for (const Case& c : cases) {
    const ReadOutcome outcome = read_input_from(c.bytes);
    // Stops here on a refusal, because the input would not have been filled in.
    ASSERT_EQ(outcome.orderly_status, std::nullopt) << c.bytes << outcome.err;
    EXPECT_EQ(outcome.err, "") << c.bytes;
    EXPECT_EQ(outcome.input.dry_run, c.dry_run) << c.bytes;
    // Checked besides equality, so a value that merely compares equal under another type does not
    // pass.
    EXPECT_EQ(outcome.input.dry_run.type(), c.dry_run.type()) << c.bytes;
    EXPECT_EQ(outcome.input.object, json_text::read_json(c.bytes).value()) << c.bytes;
  }
}

TEST(TrackListInput, AnEntryIsUsableWhenBothKeysArePresent) {
  struct Case {
    const char* entry;
    bool usable;
  };
  // Key names must match exactly, so "File_Path" does not count. An array holding a path and a tag
  // list is not usable either, as it has no keys.
  const std::vector<Case> cases = {
      {R"({"file_path": "/a.mp3", "tags": ["Techno"]})", true},
      {R"({"file_path": "/a.mp3", "tags": []})", true},
      {R"({"file_path": null, "tags": null, "more": 1})", true},  // presence only; values fail later
      {R"({"file_path": "/a.mp3"})", false},
      {R"({"tags": ["Techno"]})", false},
      {R"({"File_Path": "/a.mp3", "tags": []})", false},
      {R"({})", false},
      {R"("/a.mp3")", false},
      {R"(["/a.mp3", ["Techno"]])", false},
      {R"(null)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(track_list_input::is_usable_entry(Json::parse(c.entry)), c.usable) << c.entry;
  }
}

// ---------------------------------------------------------------------------
// absolute_normal_path

std::optional<std::string> account_home(const passwd* entry) {
  if (entry == nullptr || entry->pw_dir == nullptr) return std::nullopt;
  // Copied at once, because the user database functions may reuse their storage on the next call.
  return std::string(entry->pw_dir);
}

struct PathCase {
  std::string path;
  std::string expected;
};

// The setting is only a label for failure messages; the caller has to put HOME and the working
// directory in place first.
void expect_normalised(const std::vector<PathCase>& cases, const std::string& setting) {
  for (const PathCase& c : cases) {
    EXPECT_EQ(track_list_input::absolute_normal_path(c.path), c.expected) << setting << ": \"" << c.path << "\"";
  }
}

TEST(NormalizePath, HomeExpansion) {
  // Makes the results of relative paths predictable: "a~/b" becomes "/a~/b".
  const ScopedWorkingDirectory cwd("/");
  struct Setting {
    std::optional<std::string> home;
    std::vector<PathCase> cases;
  };
  // The home folder is put in first and the result normalised after, so with HOME=/Users/u the
  // path "~/../v/a.mp3" goes through "/Users/u/../v/a.mp3" to "/Users/v/a.mp3". Trailing slashes
  // of HOME vanish, and an empty HOME acts like "/".
  const std::vector<Setting> settings = {
      {"/Users/u",
       {{"~/Music/a.mp3", "/Users/u/Music/a.mp3"},
        {"~", "/Users/u"},
        {"~/", "/Users/u"},
        {"~//Music//a.mp3", "/Users/u/Music/a.mp3"},
        {"~/../v/a.mp3", "/Users/v/a.mp3"},
        {"/Users/u/~/a.mp3", "/Users/u/~/a.mp3"},  // "~" elsewhere is an ordinary character
        {"a~/b", "/a~/b"}}},
      {"/Users/u///", {{"~/a.mp3", "/Users/u/a.mp3"}, {"~", "/Users/u"}}},
      {"/", {{"~", "/"}, {"~/a.mp3", "/a.mp3"}}},
      {"//", {{"~", "/"}, {"~/a.mp3", "/a.mp3"}}},
      {"", {{"~", "/"}, {"~/a.mp3", "/a.mp3"}}},
      // Two leading slashes of the home folder survive like any others.
      {"//srv/u", {{"~/a.mp3", "//srv/u/a.mp3"}}},
  };
  for (const Setting& s : settings) {
    // Lives for one round of the loop, so each setting starts from the original HOME.
    const ScopedEnvVar home("HOME", s.home);
    expect_normalised(s.cases, "HOME=" + s.home.value_or("(unset)"));
  }
}

TEST(NormalizePath, HomeFromTheUserDatabase) {
  const std::optional<std::string> own_home = account_home(::getpwuid(::getuid()));
  const std::optional<std::string> root_home = account_home(::getpwnam("root"));
  ASSERT_TRUE(own_home && root_home) << "the user database has no entry for this user or for root";
  // Builds the expected path for a home folder not known in advance. A home of "/" is stripped to
  // nothing, so "/Music/a.mp3" does not get a second slash, and with no rest either the result is
  // "/".
  const auto joined = [](std::string home, const std::string& rest) {
    while (!home.empty() && home.back() == '/') home.pop_back();
    return home.empty() && rest.empty() ? std::string("/") : home + rest;
  };

  const ScopedTempDir dir;
  const ScopedWorkingDirectory cwd(dir.path());
  // Asked of the system after the change, since the temporary folder's own path may lead through
  // symbolic links.
  const std::string here = fs::current_path().string();
  {
    const ScopedEnvVar home("HOME", std::nullopt);
    expect_normalised({{"~/Music/a.mp3", joined(*own_home, "/Music/a.mp3")}, {"~", joined(*own_home, "")}},
                      "HOME unset");
  }
  // The unknown-user cases below mean nothing on a machine that has such an account.
  ASSERT_EQ(::getpwnam("nosuchuser"), nullptr);
  const ScopedEnvVar home("HOME", "/Users/u");
  expect_normalised(
      {
          // A user's name takes that user's folder, whatever HOME says.
          {"~root/Music/a.mp3", joined(*root_home, "/Music/a.mp3")},
          {"~root", joined(*root_home, "")},
          // An unknown user leaves the path as it is, and it is then relative.
          {"~nosuchuser/a.mp3", here + "/~nosuchuser/a.mp3"},
          {"~nosuchuser", here + "/~nosuchuser"},
      },
      "HOME=/Users/u");
}

TEST(NormalizePath, RelativePathsAndLexicalRules) {
  const ScopedEnvVar home("HOME", "/Users/u");
  const ScopedTempDir dir;
  const ScopedWorkingDirectory cwd(dir.path());
  const std::string here = fs::current_path().string();
  const std::string parent = fs::current_path().parent_path().string();
  // Exactly two leading slashes are kept, while one, three or more become one: "//Users/u/a.mp3"
  // stays, "///Users/u/a.mp3" loses two. Going up from the root stays at the root. A URL is just a
  // relative path whose repeated slashes collapse, and a backslash separates nothing.
  expect_normalised(
      {
          {"Music/a.mp3", here + "/Music/a.mp3"},
          {"./Music/./a.mp3", here + "/Music/a.mp3"},
          {"", here},
          {".", here},
          {"..", parent},
          {"../x/a.mp3", parent + "/x/a.mp3"},
          {"/Users/u/Music/../Music/./a.mp3", "/Users/u/Music/a.mp3"},
          {"/Users/u//Music/a.mp3", "/Users/u/Music/a.mp3"},
          {"/Users/u/Music/", "/Users/u/Music"},
          {"/Users/u/Music/.", "/Users/u/Music"},
          {"/Users/u/Music/..", "/Users/u"},
          {"/../a.mp3", "/a.mp3"},
          {"/../../..", "/"},
          {"/", "/"},
          {"/.", "/"},
          {"///Users/u/a.mp3", "/Users/u/a.mp3"},
          {"////", "/"},
          {"//Users/u/a.mp3", "//Users/u/a.mp3"},
          {"//", "//"},
          {"//../a.mp3", "//a.mp3"},
          {"/Users/u/...", "/Users/u/..."},
          // No case folding, no Unicode normalisation, no decoding of any kind.
          {"/Users/u/A.mp3", "/Users/u/A.mp3"},
          {"/Users/u/Caf\xc3\xa9.mp3", "/Users/u/Caf\xc3\xa9.mp3"},
          {"/Users/u/Cafe\xcc\x81.mp3", "/Users/u/Cafe\xcc\x81.mp3"},
          {"/Users/u/My%20Music/a.mp3", "/Users/u/My%20Music/a.mp3"},
          {"file:///Users/u/a.mp3", here + "/file:/Users/u/a.mp3"},
          {"C:\\Music\\a.mp3", here + "/C:\\Music\\a.mp3"},
          {"/Users/u/a\\..\\b.mp3", "/Users/u/a\\..\\b.mp3"},
      },
      "cwd=" + here);

  // At the root, joining must not double the slash, and ".." has nowhere to go. The guards end in
  // reverse order, so the process has left the temporary folder before it is removed.
  const ScopedWorkingDirectory root("/");
  expect_normalised({{"Music/a.mp3", "/Music/a.mp3"}, {"", "/"}, {"..", "/"}}, "cwd=/");
}

// Nothing is looked up on disk: a path through a symbolic link stays that
// path, and files that do not exist are no different from files that do.
TEST(NormalizePath, NeverLooksAtTheFileSystem) {
  const ScopedTempDir dir;
  const fs::path target = dir.make_dir("target");
  dir.write_file("target/a.mp3", "");
  fs::create_directory_symlink(target, dir / "link");
  // Resolved beforehand, so that the only symbolic link in the expected paths is the one made
  // here. Following it would turn "link/a.mp3" into a path under "target".
  const std::string base = fs::canonical(dir.path()).string();
  const ScopedWorkingDirectory cwd(base);
  expect_normalised(
      {
          {base + "/link/a.mp3", base + "/link/a.mp3"},
          {"link/a.mp3", base + "/link/a.mp3"},
          {"link/../a.mp3", base + "/a.mp3"},  // lexically, not the link target's parent
          {base + "/target/missing.mp3", base + "/target/missing.mp3"},
      },
      "symbolic link");
}

}  // namespace
