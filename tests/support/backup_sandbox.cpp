#include "support/backup_sandbox.h"

#include "rekordbox_backup.h"
#include "support/folder_contents.h"
#include "support/library_fixtures.h"

namespace test_support {

BackupSandboxTest::BackupSandboxTest(const std::filesystem::path& library) : sandbox_(library) {
  sandbox_.environment().set("TZ", "UTC");
}

std::set<std::string> BackupSandboxTest::backup_names() const { return names_in(sandbox_.backups()); }

json_text::Json BackupSandboxTest::listed() const {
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
  call.arguments.insert(call.arguments.begin(),
                        {"-c", "ulimit -f 100; trap '' XFSZ; exec \"$0\" \"$@\"", tool_binary()});
  call.program = "/bin/sh";
}

}  // namespace test_support
