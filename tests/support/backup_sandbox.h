#pragma once

// What the end-to-end tests of the backup and rollback commands share: a
// sandbox with a copy of a library whose runs have TZ=UTC (so that the
// tool's local times are UTC times), and what those tests ask of its
// backups; and a sandbox that lays backups in the backups folder by hand,
// as people leave them, and tells what the folders hold apart from the
// tool's own surroundings.

#include "json_text.h"
#include "support/folder_contents.h"
#include "support/run_process.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace test_support {

class BackupSandboxTest : public ::testing::Test {
 protected:
  explicit BackupSandboxTest(const std::filesystem::path& library);

  // The names in the backup directory; none when it does not exist.
  std::set<std::string> backup_names() const;
  // The backup manager's listing, newest first.
  json_text::Json listed() const;
  // The live library as the independent reader sees it.
  nlohmann::json live_dump() const;

  // The live library's main file and -wal byte for byte and the names in
  // the backup directory: what a run that changes nothing leaves as it was.
  struct Snapshot {
    std::optional<std::string> db;
    std::optional<std::string> wal;
    std::set<std::string> backups;
  };
  Snapshot snapshot() const;
  // Success when the live library and the backup directory are as `before`
  // found them; else what changed, without the bytes (they are binary).
  ::testing::AssertionResult unchanged_since(const Snapshot& before) const;

  Sandbox sandbox_;
};

// Makes `call` run the binary under a 50 KiB file size limit with SIGXFSZ
// ignored, so that writing a copy of the library fails with EFBIG.
void with_small_file_limit(Invocation& call);

// A sandbox with the library folder `lib` and helpers for the backups in it.
class BackupsSandbox : public Sandbox {
 public:
  BackupsSandbox() {
    // Long enough for any of these runs; a run that waits on a FIFO ends
    // here, killed, instead of holding the suite.
    set_timeout(std::chrono::milliseconds(20000));
  }

  // Everything but the tool's surroundings (its home and the stand-in pgrep,
  // which notes its arguments).
  FolderContents contents() const {
    FolderContents contents = test_support::folder_contents(root().path());
    std::erase_if(contents, [](const auto& entry) {
      return entry.first == "bin" || entry.first.starts_with("bin/") || entry.first == "home" ||
             entry.first.starts_with("home/");
    });
    return contents;
  }

  // A backup of `source` in the backups folder as create_backup names one,
  // with a sidecar and both dated `day` of January 2024.
  std::filesystem::path add_backup(const std::string& tail, const std::filesystem::path& source, int day) const;
};

}  // namespace test_support
