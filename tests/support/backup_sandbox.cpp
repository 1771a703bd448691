/*
 * Gives backup tests a sandboxed library and ways to tell what a run changed. A test takes a
 * snapshot, runs the tool and passes the snapshot to unchanged_since, which takes a second one and
 * names each part that differs. Backups laid by hand get a sidecar and a fixed date.
 */
#include "support/backup_sandbox.h"

#include "rekordbox_backup.h"
#include "support/backup_fixtures.h"
#include "support/file_times.h"
#include "support/folder_contents.h"
#include "support/library_fixtures.h"

namespace test_support {

namespace fs = std::filesystem;
using backup_fixtures::k_prefix;

BackupSandboxTest::BackupSandboxTest(const std::filesystem::path& library) : sandbox_(library) {
  sandbox_.environment().set("TZ", "UTC");
}

std::set<std::string> BackupSandboxTest::backup_names() const { return names_in(sandbox_.backups()); }

json_text::Json BackupSandboxTest::listed() const {
  // The manager runs inside the test process, so the TZ set for the sandbox's runs does not reach
  // it.
  return rekordbox_backup::RekordboxBackupManager(sandbox_.db().string()).list_backups();
}

nlohmann::json BackupSandboxTest::live_dump() const { return writable_tables_dump(sandbox_.db()); }

BackupSandboxTest::Snapshot BackupSandboxTest::snapshot() const {
  return {file_bytes(sandbox_.db()), file_bytes(wal_of(sandbox_.db())), backup_names()};
}

::testing::AssertionResult BackupSandboxTest::unchanged_since(const Snapshot& before) const {
  const Snapshot now = snapshot();
  std::string changes;
  if (now.db != before.db) changes += "; the library's main file changed";
  if (now.wal != before.wal) changes += "; the library's -wal file changed";
  if (now.backups != before.backups) {
    changes += "; the backup directory held " + ::testing::PrintToString(before.backups) + ", now " +
               ::testing::PrintToString(now.backups);
  }
  if (changes.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << changes.substr(2);
}

void with_small_file_limit(Invocation& call) {
  // ulimit counts blocks of 512 bytes, so 100 are 50 KiB. After `-c` and the script, sh takes the
  // next word as $0, here the tool, and the call's own arguments as "$@". The ignored signal stays
  // ignored across exec, so an oversized write returns an error instead of killing the tool.
  call.arguments.insert(call.arguments.begin(),
                        {"-c", "ulimit -f 100; trap '' XFSZ; exec \"$0\" \"$@\"", tool_binary()});
  call.program = "/bin/sh";
}

fs::path BackupsSandbox::add_backup(const std::string& tail, const fs::path& source, int day) const {
  fs::create_directories(backups());
  const fs::path path = backups() / (k_prefix + tail);
  fs::copy_file(source, path);
  write_bytes(path.string() + ".json", R"({"operation": "pre-write", "day": )" + std::to_string(day) + "}");
  // The times are set last, since writing the files would date them now.
  set_times(path, january(day));
  set_times(path.string() + ".json", january(day));
  return path;
}

}  // namespace test_support
