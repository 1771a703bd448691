// The encrypted file format, checked against independent implementations:
// SQLCipher 4.5.5 itself (files, WAL and rollback journals), SQLCipher 4
// files through the npm oracle, SQLCipher 3 files (and their rollback
// journals) through Debian's sqlcipher.

#include "dblib/sql/connection.h"
#include "dblib/base/crash_hook.h"
#include "dblib/codec/library_key.h"
#include "dblib/checks/page_check.h"
#include "dblib/codec/page_cipher.h"
#include "dblib/checks/preopen_checks.h"
#include "dblib/base/shortcuts.h"
#include "dblib/sql/statement.h"
#include "rekordbox_backup.h"
#include "support/codec_pages.h"
#include "support/in_process.h"
#include "support/library_damage.h"
#include "support/library_fixtures.h"
#include "support/oracles.h"
#include "support/sqlcipher4.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dblib::CipherProfile;
using dblib::Connection;
using dblib::DbError;
using dblib::OpenMode;
using test_support::ScopedTempDir;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Rows 1..n with a 700-byte text each, so that every table spans many pages.
void fill(Connection& c, int n, const std::string& version = "v1") {
  c.exec("CREATE TABLE IF NOT EXISTS t(a INTEGER PRIMARY KEY, b TEXT)");
  c.exec("BEGIN");
  dblib::Statement insert(c, "INSERT INTO t VALUES(?, ? || printf('%0700d', ?))");
  for (int i = 1; i <= n; ++i) {
    insert.bind(1, std::int64_t{i}).bind(2, version).bind(3, std::int64_t{i});
    insert.run();
  }
  c.exec("COMMIT");
}

// "count/sum of a/rows at version v2": the state of the table.
std::string state(Connection& c) {
  dblib::Statement s(c,
                     "SELECT count(*) || '/' || total(a) || '/' || "
                     "total(b LIKE 'v2%') || '/' || total(length(b)) FROM t");
  EXPECT_TRUE(s.step());
  return std::string(s.column_text(0));
}

const char* k_state_sql =
    "SELECT count(*) || '/' || total(a) || '/' || total(b LIKE 'v2%') || '/' || "
    "total(length(b)) AS s FROM t";

// Runs `work` in a child process that kills itself at its n-th file change.
// Returns true when the child finished its work before that.
bool run_until_crash(long n, const std::function<void()>& work) {
  const pid_t pid = fork();
  if (pid == 0) {
    dblib::crash_at_change(n);
    try {
      work();
    } catch (...) {
      _exit(3);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the writer failed at change " << n;
    return true;
  }
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  return false;
}

// Commits that another implementation left in its WAL, never checkpointed:
// the npm oracle's, and SQLCipher 4's own, as a running rekordbox leaves them.
TEST(CodecOracle, ReadsCommittedRowsThatTheOracleLeftInTheWal) {
  using Exec = void (*)(const fs::path&, const std::string&, bool);
  const std::vector<std::pair<const char*, Exec>> writers = {{"the npm oracle", test_support::oracle_exec},
                                                             {"SQLCipher 4", test_support::sqlcipher4_exec}};
  for (const auto& [writer, exec] : writers) {
    SCOPED_TRACE(writer);
    ScopedTempDir dir;
    const fs::path db = dir / "master.db";
    exec(db,
         "PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
         "INSERT INTO t VALUES(1, 'v1');",
         false);
    exec(db,
         "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i+1 FROM n WHERE i<400) "
         "INSERT INTO t SELECT i, printf('v2%0700d', i) FROM n;",
         /*leave_wal=*/true);
    ASSERT_GT(fs::file_size(db.string() + "-wal"), 100000u);
    // Without the shared-memory index SQLite must rebuild it from the frames,
    // checking their checksums.
    fs::remove(db.string() + "-shm");
    const std::string main_before = read_bytes(db);
    const std::string wal_before = read_bytes(db.string() + "-wal");
    {
      Connection c(db, OpenMode::read_only);
      EXPECT_EQ(state(c), "400/80200.0/399.0/280100.0");
    }
    EXPECT_EQ(read_bytes(db), main_before) << "a read-only open changed the file";
    EXPECT_EQ(read_bytes(db.string() + "-wal"), wal_before);
  }
}

TEST(CodecOracle, OracleReadsWhatWeCommitToTheWalAndTheFile) {
  ScopedTempDir dir;
  const fs::path db = dir / "master.db";
  test_support::oracle_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);");
  for (const bool checkpoint_on_close : {false, true}) {
    SCOPED_TRACE(checkpoint_on_close ? "checkpointed on close" : "left in the WAL");
    {
      Connection c(db, OpenMode::read_write);
      if (!checkpoint_on_close) sqlite3_db_config(c.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      c.exec("DELETE FROM t");
      fill(c, 300);
      // Pages written twice in one transaction make SQLite rewrite frames in
      // place and recompute the checksums of the frames that follow.
      c.exec("PRAGMA cache_size=5; BEGIN; UPDATE t SET b = 'v2' || substr(b, 3) WHERE a % 2 = 0;"
             "UPDATE t SET b = 'v2' || substr(b, 3); INSERT INTO t VALUES(1000, 'v2'); COMMIT");
    }
    EXPECT_EQ(fs::exists(db.string() + "-wal"), !checkpoint_on_close);
    fs::remove(db.string() + "-shm");
    const auto check = test_support::oracle_check(db);
    EXPECT_EQ(check.value("integrity", ""), "ok");
    EXPECT_EQ(check.value("journal_mode", ""), "wal");
    const auto rows = test_support::oracle_query(db, k_state_sql);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["s"], "301/46150.0/301.0/210602.0");
  }
}

// SQLCipher 4 reads the file alone (its -wal and -shm removed): sound, with
// the table in `expected_state` (see k_state_sql).
void expect_the_file_alone_reads(const fs::path& db, const std::string& expected_state) {
  fs::remove(db.string() + "-wal");
  fs::remove(db.string() + "-shm");
  const auto theirs = test_support::sqlcipher4_read_copies({db}, k_state_sql).at(0);
  EXPECT_TRUE(!theirs.error && theirs.check.sound()) << theirs.describe();
  EXPECT_EQ(theirs.rows, nlohmann::json::array({{{"s", expected_state}}}));
}

// One checkpoint of `c`: SQLite's (log frames, frames checkpointed).
std::pair<std::int64_t, std::int64_t> checkpoint(Connection& c, const char* mode) {
  dblib::Statement s(c, fmt::format("PRAGMA wal_checkpoint({})", mode).c_str());
  EXPECT_TRUE(s.step());
  return {s.column_int64(1), s.column_int64(2)};
}

// An empty table t in a WAL-mode library that SQLCipher 4 made, and our
// connections to it that leave its WAL as it is when they close (nothing
// is checkpointed but what a test asks for).
class CodecCheckpoint : public ::testing::Test {
 protected:
  CodecCheckpoint() {
    test_support::oracle_exec(db_, "PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);");
  }

  Connection writer() const {
    Connection c(db_, OpenMode::read_write);
    sqlite3_db_config(c.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return c;
  }

  ScopedTempDir dir_;
  const fs::path db_ = dir_ / "master.db";
  const fs::path wal_ = db_.string() + "-wal";
};

// A checkpoint copies the last frame of each page into the file in page
// order, and the codec reads those frames ahead of it as the WAL index
// names them. Frames out of page order, pages written in several frames
// (only the last counts), more frames than one batch read ahead, a
// checkpoint held back by a reader and the one that goes on from where it
// stopped: the file alone then holds every commit, as SQLCipher 4 reads it.
TEST_F(CodecCheckpoint, CopiesTheLastFrameOfEveryPageIntoTheFile) {
  {
    Connection c = writer();
    c.exec("PRAGMA wal_autocheckpoint=0");
    fill(c, 600);
    // Through a cache too small for the rows, in an order unrelated to their
    // pages: frames out of page order, and frames rewritten in place.
    c.exec("PRAGMA cache_size=5; UPDATE t SET b = 'v2' || substr(b, 3) WHERE a % 7 = 3");
    {
      Connection reader(db_, OpenMode::read_only);
      reader.exec("BEGIN");
      EXPECT_EQ(state(reader), "600/180300.0/86.0/421200.0");
      c.exec("UPDATE t SET b = 'v2' || substr(b, 3) WHERE a % 2 = 0");
      const auto [frames, copied] = checkpoint(c, "PASSIVE");
      EXPECT_GT(copied, 0);
      EXPECT_LT(copied, frames);
      reader.exec("COMMIT");
    }
    c.exec("UPDATE t SET b = 'v2' || substr(b, 3)");
    c.exec("INSERT INTO t VALUES(1000, 'v2')");
    const auto [frames, copied] = checkpoint(c, "TRUNCATE");
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(copied, 0);
    EXPECT_EQ(state(c), "601/181300.0/601.0/421202.0");
  }
  EXPECT_EQ(fs::file_size(wal_), 0U);
  expect_the_file_alone_reads(db_, "601/181300.0/601.0/421202.0");
}

// Page 1 begins with the file's salt, which no HMAC covers. A WAL frame of
// page 1 whose salt bytes were damaged (its checksums summed over the
// damage, so SQLite takes it) still reads as page 1. The check refuses it,
// and a checkpoint must leave the file its own salt, not the frame's, or
// the library could never be opened again.
TEST_F(CodecCheckpoint, APageOneFrameWithADamagedSaltLeavesTheFileItsKeys) {
  {
    Connection c = writer();
    fill(c, 60);
  }
  std::string bytes = read_bytes(wal_);
  const std::vector<test_support::WalFrame> frames = test_support::wal_frames(wal_);
  std::size_t page_ones = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].pgno != 1) continue;
    const std::size_t at = 32 + i * (4096 + 24) + 24 + 3;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    ++page_ones;
  }
  ASSERT_GT(page_ones, 0U);
  write_bytes(wal_, bytes);
  test_support::reseal_wal(wal_);
  fs::remove(db_.string() + "-shm");
  // The check before any write or backup refuses such a WAL: SQLCipher's
  // own checkpoint would copy the damaged salt into the file.
  try {
    dblib::authenticate_pages(db_.string());
    ADD_FAILURE() << "a frame of page 1 with a damaged salt passed the check";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find(" (page 1) did not authenticate"), std::string::npos) << e.what();
  }
  {
    Connection c(db_, OpenMode::read_write);
    EXPECT_EQ(state(c), "60/1830.0/0.0/42120.0");
    checkpoint(c, "TRUNCATE");
  }
  expect_the_file_alone_reads(db_, "60/1830.0/0.0/42120.0");
}

// A frame damaged after it was written stops the checkpoint with the
// codec's error, read ahead or not, and never reaches the file: every page
// of the file still authenticates afterwards.
TEST_F(CodecCheckpoint, ADamagedFrameStopsItBeforeItReachesTheFile) {
  {
    Connection c = writer();
    c.exec("PRAGMA wal_autocheckpoint=0");
    fill(c, 600);
    std::string bytes = read_bytes(wal_);
    const std::size_t frames = (bytes.size() - 32) / (4096 + 24);
    ASSERT_GT(frames, 64U);
    // The index that the connection keeps in shared memory still names the
    // frame, so no recovery reads the WAL again before the checkpoint.
    const std::size_t at = 32 + frames / 2 * (4096 + 24) + 24 + 1000;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    write_bytes(wal_, bytes);
    try {
      checkpoint(c, "TRUNCATE");
      ADD_FAILURE() << "the checkpoint took a damaged frame";
    } catch (const DbError& e) {
      EXPECT_NE(std::string(e.what()).find("did not authenticate: the WAL is damaged"), std::string::npos)
          << e.what();
    }
  }
  fs::rename(wal_, dir_ / "damaged-wal");
  fs::remove(db_.string() + "-shm");
  EXPECT_NO_THROW(dblib::authenticate_pages(db_.string()));
}

// Runs `write` in a child process; `write` ends by calling kill_now() with
// its connections still open (so nothing is checkpointed or written on
// close). true when the child got that far. `write` may _exit with its own
// status on failure.
void kill_now() { std::raise(SIGKILL); }

bool killed_after(const std::function<void()>& write) {
  const pid_t pid = fork();
  if (pid == 0) {
    try {
      write();
      _exit(5);  // returned without killing itself
    } catch (...) {
      _exit(4);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status);
}

// A transaction that writes pages twice makes SQLite rewrite frame headers
// with new checksums at its commit. A process killed right after a commit
// returned keeps it, also when no sync follows the commit (synchronous
// NORMAL): every frame and header is in the file, none is left in the codec,
// after a commit with rewritten frames and after a small plain one.
TEST(CodecOracle, ACommitWithRewrittenFramesSurvivesAKillRightAfterIt) {
  for (const std::string sync : {"FULL", "NORMAL"}) {
    SCOPED_TRACE(sync);
    ScopedTempDir dir;
    const fs::path db = dir / "master.db";
    test_support::oracle_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);");
    ASSERT_TRUE(killed_after([&] {
      Connection c(db, OpenMode::read_write);
      c.exec(("PRAGMA synchronous=" + sync).c_str());
      fill(c, 300);
      c.exec("PRAGMA cache_size=5; BEGIN; UPDATE t SET b = 'v2' || substr(b, 3) WHERE a % 2 = 0;"
             "UPDATE t SET b = 'v2' || substr(b, 3); INSERT INTO t VALUES(1000, 'v2'); COMMIT");
      c.exec("PRAGMA cache_size=2000; INSERT INTO t VALUES(1001, 'v2' || printf('%0700d', 1001))");
      kill_now();
    })) << "the writer failed";
    fs::remove(db.string() + "-shm");
    const auto theirs = test_support::sqlcipher4_read_copies({db}, k_state_sql).at(0);
    EXPECT_TRUE(!theirs.error && theirs.check.sound()) << theirs.describe();
    EXPECT_EQ(theirs.rows, nlohmann::json::parse(R"([{"s": "302/47151.0/302.0/211304.0"}])"));
    const auto rows = test_support::oracle_query(db, k_state_sql);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["s"], "302/47151.0/302.0/211304.0");
  }
}

// Pages that a scan read ahead (and checked on several threads) belong to
// that scan's transaction: after another process rewrites every row, through
// a rollback journal or a WAL it then checkpoints into the file, our open
// connection's next scan sees only the new rows.
TEST(CodecReadAhead, ALaterTransactionSeesWhatAnotherProcessWrote) {
  for (const std::string mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    ScopedTempDir dir;
    const fs::path db = dir / "master.db";
    {
      Connection writer(db, OpenMode::create);
      writer.exec(("PRAGMA journal_mode=" + mode).c_str());
      fill(writer, 2000);
      // Pages after the table's, so that a scan of it reads ahead to its end.
      writer.exec("CREATE TABLE pad AS SELECT a, b FROM t WHERE a <= 1000");
    }
    Connection reader(db, OpenMode::read_only);
    // The version of row 1998, whose page lies among the last ones a scan
    // reads ahead; asked for first, before a scan could replace them.
    const auto version_of_1998 = [&] {
      dblib::Statement s(reader, "SELECT substr(b, 1, 2) FROM t WHERE a = 1998");
      return s.step() ? std::string(s.column_text(0)) : std::string("gone");
    };
    EXPECT_EQ(state(reader), "2000/2001000.0/0.0/1404000.0");
    test_support::oracle_exec(db, "UPDATE t SET b = 'v2' || substr(b, 3) WHERE a % 3 = 0;");
    EXPECT_EQ(version_of_1998(), "v2");
    EXPECT_EQ(state(reader), "2000/2001000.0/666.0/1404000.0");
    test_support::oracle_exec(db, "UPDATE t SET b = 'v3' || substr(b, 3); DELETE FROM t WHERE a > 1500;");
    EXPECT_EQ(version_of_1998(), "gone");
    EXPECT_EQ(state(reader), "1500/1125750.0/0.0/1053000.0");
  }
}

// Between two of our commits another writer restarts the WAL and appends to
// it; our next frames must chain from what is on disk, not from what we
// wrote last, or the commit is lost when the WAL is next rebuilt.
TEST(CodecOracle, OurCommitAfterAnotherWriterRestartedTheWalSurvivesACrash) {
  ScopedTempDir dir;
  const fs::path db = dir / "master.db";
  test_support::oracle_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);");
  const std::string other_writer = "node '" + std::string(RBCLI_SOURCE_DIR) + "/tests/oracle/oracle.js' exec '" +
                                   db.string() +
                                   "' 'PRAGMA wal_checkpoint(RESTART); INSERT INTO t VALUES(2, zeroblob(5000));'";
  ASSERT_TRUE(killed_after([&] {
    Connection c(db, OpenMode::read_write);
    c.exec("INSERT INTO t VALUES(1, printf('%05000d', 1))");
    if (std::system(other_writer.c_str()) != 0) _exit(3);
    c.exec("INSERT INTO t VALUES(3, printf('%05000d', 3))");
    kill_now();
  })) << "the writer failed";
  fs::remove(db.string() + "-shm");
  const auto rows = test_support::oracle_query(db, "SELECT group_concat(a) AS a FROM (SELECT a FROM t ORDER BY a)");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["a"], "1,2,3");
}

// SQLCipher 4 itself keeps the library open beside our connection, as a
// running rekordbox does, and both commit in turns. The WAL index that both
// processes share must carry the checksum chain of the file: a writer in the
// other process continues the chain from it, and a chain that breaks loses
// every later commit at the next recovery. Each side also dies without
// closing, so that nothing is checkpointed and the next open recovers the
// WAL from its frames alone.
TEST(CodecSqlcipher4, CommitsOfAnotherProcessBesideOursSurviveRecovery) {
  for (const bool we_close_first : {true, false}) {
    SCOPED_TRACE(we_close_first ? "we close first, the other process dies last" : "both die, we last");
    ScopedTempDir dir;
    const fs::path db = dir / "master.db";
    test_support::sqlcipher4_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);");
    test_support::Sqlcipher4Session other(db);
    other.run("SELECT count(*) FROM t");
    ASSERT_TRUE(killed_after([&] {
      Connection c(db, OpenMode::read_write);
      for (int round = 0; round < 6; ++round) {
        const int ours = 100 * round + 1;
        c.exec(fmt::format("INSERT INTO t VALUES({}, printf('%03000d', {}))", ours, ours).c_str());
        const auto theirs = other.try_run(fmt::format("INSERT INTO t VALUES({}, zeroblob(3000))", ours + 1));
        if (theirs.error) _exit(3);
      }
      // Our last commit follows theirs, and our close leaves the WAL to the
      // other process (it still has the library open).
      c.exec("INSERT INTO t VALUES(1000, 'ours, last')");
      if (we_close_first) {
        c.close();
        if (other.try_run("INSERT INTO t VALUES(1001, 'theirs, last')").error) _exit(3);
        other.kill();
      }
      kill_now();
    })) << "a writer failed";
    other.kill();
    const auto check = test_support::sqlcipher4_check(db);
    EXPECT_TRUE(check.sound()) << check.integrity;
    const auto rows = test_support::sqlcipher4_query(db, "SELECT group_concat(a) AS a FROM (SELECT a FROM t ORDER BY a)");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["a"], std::string("1,2,101,102,201,202,301,302,401,402,501,502,1000") +
                                (we_close_first ? ",1001" : ""));
  }
}

// A transaction that spills pages into the WAL (a cache too small for its
// changes) and then rolls back leaves frames past the last valid one. Once
// our connection lets go of the WAL's write lock, SQLCipher 4 in another
// process appends its commits at that same place; nothing of ours may land
// on them afterwards, and both processes keep seeing every commit, also
// after a recovery from the frames alone.
TEST(CodecSqlcipher4, FramesOfARolledBackTransactionNeverLandOnCommitsOfAnotherProcess) {
  ScopedTempDir dir;
  const fs::path db = dir / "master.db";
  test_support::sqlcipher4_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
                                    "INSERT INTO t VALUES(1, 'v1');");
  test_support::Sqlcipher4Session other(db);
  other.run("SELECT count(*) FROM t");
  const char* rows_sql = "SELECT group_concat(a) AS a FROM (SELECT a FROM t ORDER BY a)";
  {
    Connection c(db, OpenMode::read_write);
    sqlite3_db_config(c.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    c.exec("PRAGMA cache_size=5; BEGIN");
    c.exec("WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i+1 FROM n WHERE i<60) "
           "INSERT INTO t SELECT i, printf('v2%0700d', i) FROM n");
    c.exec("ROLLBACK");
    const auto theirs = other.try_run("INSERT INTO t VALUES(1000, zeroblob(3000)); INSERT INTO t VALUES(1001, 'x');");
    ASSERT_FALSE(theirs.error) << *theirs.error;
    dblib::Statement s(c, rows_sql);
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.column_text(0), "1,1000,1001");
  }
  const auto after = other.try_run(rows_sql);
  EXPECT_FALSE(after.error) << after.error.value_or("");
  other.kill();
  fs::remove(db.string() + "-shm");
  const auto check = test_support::sqlcipher4_check(db);
  EXPECT_TRUE(check.sound()) << check.integrity;
  const auto rows = test_support::sqlcipher4_query(db, rows_sql);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["a"], "1,1000,1001");
}

TEST(CodecOracle, OracleReadsFilesWeCreate) {
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    ScopedTempDir dir;
    const fs::path db = dir / "new.db";
    {
      Connection c(db, OpenMode::create);
      c.exec((std::string("PRAGMA journal_mode=") + mode).c_str());
      fill(c, 50);
    }
    const auto check = test_support::oracle_check(db);
    EXPECT_EQ(check.value("integrity", ""), "ok");
    const auto rows = test_support::oracle_query(db, k_state_sql);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["s"], "50/1275.0/0.0/35100.0");
  }
}

TEST(CodecSqlcipher3, RoundTripsWithRealSqlcipher) {
  ScopedTempDir dir;
  const fs::path db = dir / "v3.db";
  auto made = test_support::run_sqlcipher(
      db, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100) "
          "INSERT INTO t SELECT i, printf('v1%0700d', i) FROM n;");
  ASSERT_EQ(made.exit_status, 0) << made.err;
  {
    Connection c(db, OpenMode::read_write, CipherProfile::sqlcipher3);
    EXPECT_EQ(state(c), "100/5050.0/0.0/70200.0");
    c.exec("UPDATE t SET b = 'v2' || substr(b, 3) WHERE a <= 10");
  }
  auto checked = test_support::run_sqlcipher(db, std::string("PRAGMA integrity_check;") + k_state_sql + ";");
  EXPECT_EQ(checked.out, "ok\n100/5050.0/10.0/70200.0\n") << checked.err;
}

// A writer is killed at many instants of a large transaction: every one of
// its last changes to the files (the commit itself) and instants spread over
// the rest. After each kill the file must hold the old rows or the new ones,
// never a mix, for the reader that recovers it.
class CrashDuringCommit : public ::testing::Test {
 protected:
  static constexpr int k_rows = 200;
  static constexpr const char* k_old = "200/20100.0/0.0/140400.0";
  static constexpr const char* k_new = "150/11325.0/150.0/105300.0";

  static void commit_change(const fs::path& db, CipherProfile profile) {
    Connection c(db, OpenMode::read_write, profile);
    // A tiny cache makes SQLite spill changed pages into the database file
    // before the commit, so the journal is really needed.
    c.exec("PRAGMA cache_size=2; BEGIN; UPDATE t SET b = 'v2' || substr(b, 3);"
           "DELETE FROM t WHERE a > 150; COMMIT");
  }

  // About `count` kill points for a transaction of `total` changes.
  static std::vector<long> instants(long total, long count) {
    std::vector<long> points;
    const long dense = std::min(total, 40L);
    const long spread = std::max(1L, (total - dense) / std::max(1L, count - dense));
    for (long n = 1; n <= total - dense; n += spread) points.push_back(n);
    for (long n = total - dense + 1; n <= total; ++n) points.push_back(n);
    return points;
  }

  // A library of k_rows rows in `profile`'s layout at dir/base.db, in WAL
  // mode when asked.
  static fs::path make_base(const ScopedTempDir& dir, CipherProfile profile, bool wal = false) {
    const fs::path base = dir / "base.db";
    Connection c(base, OpenMode::create, profile);
    if (wal) c.exec("PRAGMA journal_mode=WAL");
    fill(c, k_rows);
    return base;
  }

  // Runs the change on a fresh copy of `base` at `db`, without the journal
  // an earlier run left, and kills the writer at its n-th change to the
  // files; true when it finished first.
  static bool commit_killed_at(long n, const fs::path& base, const fs::path& db, CipherProfile profile) {
    fs::copy_file(base, db, fs::copy_options::overwrite_existing);
    fs::remove(db.string() + "-journal");
    return run_until_crash(n, [&] { commit_change(db, profile); });
  }

  // SQLCipher 4's reading of the files each kill left (left[i], killed at
  // change points[i]), opened read-write as rekordbox opens a library after
  // a crash: sound, in `journal_mode`, with the old rows or the new.
  static void expect_old_or_new_in_sqlcipher4(const std::vector<fs::path>& left, const std::vector<long>& points,
                                              const std::string& journal_mode) {
    const auto readings = test_support::sqlcipher4_survey(left, k_state_sql);
    for (std::size_t i = 0; i < left.size(); ++i) {
      SCOPED_TRACE("killed at change " + std::to_string(points[i]));
      const auto& reading = readings[i];
      EXPECT_TRUE(!reading.error && reading.check.sound()) << reading.describe();
      EXPECT_EQ(reading.check.journal_mode, journal_mode);
      const std::string s = reading.rows.size() == 1 ? reading.rows[0].value("s", "") : reading.rows.dump();
      EXPECT_TRUE(s == k_old || s == k_new) << s;
    }
  }

  // Changes the transaction makes to the files, counted on a scratch copy.
  static long count_changes(const fs::path& base, const fs::path& scratch, CipherProfile profile) {
    fs::copy_file(base, scratch, fs::copy_options::overwrite_existing);
    dblib::crash_at_change(0);
    commit_change(scratch, profile);
    return dblib::changes_made();
  }
};

// Every journal that our writer leaves when it is killed is rolled back by
// the real SQLCipher of its profile (4.5.5 for version 4, Debian's 3.4.1 for
// version 3), opening the file read-write as the next writer does: the old
// rows or the new, never a mix, and every page sound.
TEST_F(CrashDuringCommit, SqlcipherRecoversOurJournal) {
  for (const CipherProfile profile : {CipherProfile::sqlcipher4, CipherProfile::sqlcipher3}) {
    const bool v4 = profile == CipherProfile::sqlcipher4;
    SCOPED_TRACE(v4 ? "version 4" : "version 3");
    ScopedTempDir dir;
    const fs::path base = make_base(dir, profile);
    const fs::path db = dir / "crash.db";
    const long total = count_changes(base, db, profile);
    // Version 4's kills are fewer, as many as our own rollback gets in
    // EveryJournalAKilledWriterLeavesIsRolledBack: the journal writer is the
    // one version 3 exercises at 250 instants, and each kill costs a run of
    // the writer with its syncs.
    const auto points = instants(total, v4 ? 80 : 250);
    ASSERT_GE(points.size(), v4 ? 70u : 200u);
    const std::string old_state = std::string("ok\n") + k_old + "\n";
    const std::string new_state = std::string("ok\n") + k_new + "\n";
    // Version 4: the files as each kill left them, read in one process.
    std::vector<fs::path> left;
    std::size_t hot = 0;
    for (const long n : points) {
      EXPECT_FALSE(commit_killed_at(n, base, db, profile)) << "change " << n << " of " << total;
      if (v4) {
        const fs::path kept = dir.make_dir("killed-" + std::to_string(n)) / "crash.db";
        fs::copy_file(db, kept);
        const std::string journal = read_bytes(db.string() + "-journal");
        if (!journal.empty()) write_bytes(kept.string() + "-journal", journal);
        if (!journal.empty() && journal[0] != 0) ++hot;
        left.push_back(kept);
        continue;
      }
      auto r = test_support::run_sqlcipher(db, std::string("PRAGMA integrity_check;") + k_state_sql + ";");
      EXPECT_TRUE(r.out == old_state || r.out == new_state) << "killed at change " << n << ": " << r.out << r.err;
    }
    if (v4) {
      EXPECT_GT(hot, 20U);
      expect_old_or_new_in_sqlcipher4(left, points, "delete");
    }
    // Killed after its last change to the file, the commit has happened.
    EXPECT_TRUE(commit_killed_at(total + 1, base, db, profile));
    if (v4) {
      const auto reading = test_support::sqlcipher4_survey({db}, k_state_sql).at(0);
      EXPECT_TRUE(!reading.error && reading.check.sound()) << reading.describe();
      EXPECT_EQ(reading.rows, nlohmann::json::parse(std::string(R"([{"s": ")") + k_new + R"("}])"));
    } else {
      auto r = test_support::run_sqlcipher(db, std::string("PRAGMA integrity_check;") + k_state_sql + ";");
      EXPECT_EQ(r.out, new_state);
    }
  }
}

// The check that a hot journal is whole and the library's, made before
// every rollback, must pass each journal that a killed writer really leaves:
// also one of several segments (the tiny cache makes SQLite sync the journal
// and start a new segment whenever it spills pages) whose counted records do
// not hold page 1 yet. Each rolls back to the old rows or keeps the new.
TEST_F(CrashDuringCommit, EveryJournalAKilledWriterLeavesIsRolledBack) {
  for (const CipherProfile profile : {CipherProfile::sqlcipher4, CipherProfile::sqlcipher3}) {
    SCOPED_TRACE(profile == CipherProfile::sqlcipher4 ? "version 4" : "version 3");
    ScopedTempDir dir;
    const fs::path base = make_base(dir, profile);
    const fs::path db = dir / "crash.db";
    const long total = count_changes(base, db, profile);
    std::size_t hot = 0;
    std::size_t several_segments = 0;
    for (const long n : instants(total, 80)) {
      commit_killed_at(n, base, db, profile);
      const std::string journal = read_bytes(db.string() + "-journal");
      if (!journal.empty() && journal[0] != 0) {
        ++hot;
        // A second header at a later sector boundary.
        const std::size_t sector = 512;
        for (std::size_t at = sector; at + 8 <= journal.size(); at += sector) {
          if (journal.compare(at, 8, journal, 0, 8) == 0) {
            ++several_segments;
            break;
          }
        }
      }
      EXPECT_NO_THROW(dblib::recover_hot_journal(db.string(), profile)) << "killed at change " << n;
      Connection c(db, OpenMode::read_only, profile);
      const std::string s = state(c);
      EXPECT_TRUE(s == k_old || s == k_new) << "killed at change " << n << ": " << s;
    }
    EXPECT_GT(hot, 20U);
    EXPECT_GT(several_segments, 5U);
  }
}

TEST_F(CrashDuringCommit, WeRecoverOurWalAndTheOracleAgrees) {
  ScopedTempDir dir;
  const fs::path base = make_base(dir, CipherProfile::sqlcipher4, /*wal=*/true);
  const long total = count_changes(base, dir / "scratch.db", CipherProfile::sqlcipher4);
  const auto points = instants(total, 250);
  ASSERT_GE(points.size(), std::min(total, 200L));
  std::vector<fs::path> recovered;
  std::vector<fs::path> left;
  for (const long n : points) {
    const fs::path db = dir / ("crash" + std::to_string(n) + ".db");
    EXPECT_FALSE(commit_killed_at(n, base, db, CipherProfile::sqlcipher4));
    // SQLCipher 4 gets the files exactly as the kill left them.
    const fs::path theirs = dir.make_dir("theirs-" + std::to_string(n)) / "crash.db";
    for (const char* suffix : {"", "-wal", "-shm"}) {
      if (fs::exists(db.string() + suffix)) fs::copy_file(db.string() + suffix, theirs.string() + suffix);
    }
    left.push_back(theirs);
    {
      Connection c(db, OpenMode::read_write);
      const std::string s = state(c);
      EXPECT_TRUE(s == k_old || s == k_new) << "killed at change " << n << ": " << s;
    }
    recovered.push_back(db);
  }
  for (const auto& result : test_support::oracle_survey(k_state_sql, recovered)) {
    EXPECT_FALSE(result.contains("error")) << result.dump();
    EXPECT_EQ(result.value("integrity", ""), "ok") << result.dump();
    EXPECT_EQ(result.value("journal_mode", ""), "wal") << result.dump();
    const std::string s = result["rows"][0]["s"];
    EXPECT_TRUE(s == k_old || s == k_new) << result.dump();
  }
  // SQLCipher 4 alone, read-write as rekordbox opens the library after a
  // crash, recovers the same from the WAL our writer left.
  expect_old_or_new_in_sqlcipher4(left, points, "wal");
}

TEST(CodecSqlcipher3, RollsBackAHotJournalThatSqlcipherLeft) {
  ScopedTempDir dir;
  const fs::path db = dir / "hot.db";
  {
    Connection c(db, OpenMode::create, CipherProfile::sqlcipher3);
    fill(c, 300);
  }
  // sqlcipher reads its script from a pipe that stays open: the transaction
  // is left open with changed pages spilled into the file, then killed.
  const test_support::Sqlcipher3Shell shell = test_support::sqlcipher3_shell(db);
  std::vector<std::string> argv_strings = {shell.program.filename().string()};
  argv_strings.insert(argv_strings.end(), shell.arguments.begin(), shell.arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : argv_strings) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[0], 0);
    close(pipe_fds[1]);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execv(shell.program.c_str(), argv.data());
    _exit(127);
  }
  close(pipe_fds[0]);
  const std::string script = shell.first_lines +
                             "PRAGMA cache_size=2;\nBEGIN;\nUPDATE t SET b = 'v2' || substr(b, 3);\n"
                             "DELETE FROM t WHERE a > 100;\n";
  ASSERT_EQ(write(pipe_fds[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  const std::string before = read_bytes(db);
  for (int i = 0; i < 200 && read_bytes(db) == before; ++i) usleep(20000);
  usleep(100000);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(pipe_fds[1]);
  ASSERT_NE(read_bytes(db), before) << "sqlcipher did not write into the file";
  ASSERT_TRUE(fs::exists(db.string() + "-journal"));

  // The check before the rollback takes SQLCipher's journal for whole.
  EXPECT_TRUE(dblib::recover_hot_journal(db.string(), CipherProfile::sqlcipher3));
  {
    Connection c(db, OpenMode::read_write, CipherProfile::sqlcipher3);
    EXPECT_EQ(state(c), "300/45150.0/0.0/210600.0");
  }
  EXPECT_FALSE(fs::exists(db.string() + "-journal"));
  auto r = test_support::run_sqlcipher(db, "PRAGMA integrity_check;");
  EXPECT_EQ(r.out, "ok\n");
}

// SQLCipher 4 itself, in rollback-journal mode, killed in the middle of a
// transaction whose changed pages it had already spilled into the file: our
// check takes its hot journal for whole and the library's, and our rollback
// puts back exactly the state before, which SQLCipher 4 then finds sound.
TEST(CodecSqlcipher4, RollsBackAHotJournalThatSqlcipher4Left) {
  ScopedTempDir dir;
  const fs::path db = dir / "hot.db";
  test_support::sqlcipher4_exec(db,
                                "PRAGMA journal_mode=DELETE; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300) "
                                "INSERT INTO t SELECT i, printf('v1%0700d', i) FROM n;");
  const std::string before = read_bytes(db);
  {
    test_support::Sqlcipher4Session writer(db);
    writer.run("PRAGMA cache_size=2; BEGIN; UPDATE t SET b = 'v2' || substr(b, 3); DELETE FROM t WHERE a > 100;");
    writer.kill();
  }
  ASSERT_NE(read_bytes(db), before) << "SQLCipher 4 did not write into the file";
  const std::string journal = read_bytes(db.string() + "-journal");
  ASSERT_TRUE(!journal.empty() && journal[0] != 0) << "no hot journal";
  // SQLCipher 4's own rollback of the same files, for comparison.
  const fs::path theirs = dir.make_dir("theirs") / "hot.db";
  write_bytes(theirs, read_bytes(db));
  write_bytes(theirs.string() + "-journal", journal);

  EXPECT_TRUE(dblib::recover_hot_journal(db.string(), CipherProfile::sqlcipher4));
  EXPECT_FALSE(fs::exists(db.string() + "-journal"));
  EXPECT_EQ(fs::file_size(db), before.size());
  {
    Connection c(db, OpenMode::read_only);
    EXPECT_EQ(state(c), "300/45150.0/0.0/210600.0");
  }
  const auto rolled_back_by_sqlcipher4 = test_support::sqlcipher4_survey({theirs}, k_state_sql).at(0);
  EXPECT_EQ(rolled_back_by_sqlcipher4.rows, nlohmann::json::parse(R"([{"s": "300/45150.0/0.0/210600.0"}])"));
  const auto check = test_support::sqlcipher4_check(db);
  EXPECT_TRUE(check.sound()) << check.integrity;
  EXPECT_EQ(check.journal_mode, "delete");
}

// The reference reader's check sees damage wherever it is in the file: a
// page of a table through integrity_check, a page that no table uses (on the
// free list) only through every page's HMAC.
TEST(CodecSqlcipher4, ItsCheckFindsADamagedPageAnywhere) {
  ScopedTempDir dir;
  const fs::path db = dir / "master.db";
  {
    Connection c(db, OpenMode::create);
    c.exec("PRAGMA journal_mode=WAL");
    fill(c, 200);
    c.exec("DELETE FROM t WHERE a > 20");
    c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::set<long> table_pages;
  for (const auto& row : test_support::sqlcipher4_query(db, "SELECT pageno FROM dbstat")) {
    table_pages.insert(row["pageno"].get<long>());
  }
  const long pages = static_cast<long>(fs::file_size(db) / 4096);
  long free_page = pages;
  while (table_pages.contains(free_page)) --free_page;
  ASSERT_GT(free_page, 1) << "no free page";
  const auto flipped = [](const fs::path& file, std::uintmax_t at) {
    std::string bytes = read_bytes(file);
    bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x5a);
    write_bytes(file, bytes);
  };
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> damage;
    bool integrity_ok;  // integrity_check alone misses it
  };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}, true},
      {"a table page", [&](const fs::path& f) { flipped(f, 4096 + 100); }, false},
      {"a free page", [&](const fs::path& f) { flipped(f, static_cast<std::uintmax_t>(free_page - 1) * 4096 + 100); },
       true},
  };
  std::vector<fs::path> copies;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path copy = dir.make_dir("case-" + std::to_string(i)) / "master.db";
    fs::copy_file(db, copy);
    cases[i].damage(copy);
    copies.push_back(copy);
  }
  const auto readings = test_support::sqlcipher4_survey(copies);
  ASSERT_EQ(readings.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_EQ(readings[i].check.integrity == "ok", cases[i].integrity_ok) << readings[i].describe();
    EXPECT_EQ(readings[i].check.sound(), i == 0) << readings[i].describe();
  }
}

// Damaged or foreign files end in an error, never in rows of garbage.
class DamagedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_ / "master.db";
    Connection c(db_, OpenMode::create);
    fill(c, 60);  // no deletes: every page is in use
  }

  // Opens and reads every page; returns the error text, or "" when it worked.
  std::string read_everything(const fs::path& path) const {
    try {
      Connection c(path, OpenMode::read_only);
      dblib::Statement s(c, "PRAGMA integrity_check");
      std::string result;
      while (s.step()) result += s.column_text(0);
      (void)state(c);
      return result == "ok" ? "" : "integrity: " + result;
    } catch (const DbError& e) {
      return e.what();
    }
  }

  ScopedTempDir dir_;
  fs::path db_;
};

TEST_F(DamagedFiles, EveryFlippedByteIsAnError) {
  ASSERT_EQ(read_everything(db_), "");
  const std::string good = read_bytes(db_);
  const std::size_t pages = good.size() / 4096;
  ASSERT_GE(pages, 10u);
  const fs::path bad = dir_ / "bad.db";
  // Salt, encrypted region, IV and HMAC of every page.
  for (std::size_t page = 0; page < pages; ++page) {
    for (const std::size_t offset : {std::size_t{3}, std::size_t{100}, std::size_t{4020}, std::size_t{4090}}) {
      std::string damaged = good;
      damaged[page * 4096 + offset] = static_cast<char>(damaged[page * 4096 + offset] ^ 0x10);
      write_bytes(bad, damaged);
      // The codec's own refusal of the page, not a malformation that SQLite
      // noticed in a page handed over as zeros (which would let quieter
      // damage, in an overflow page say, pass as data).
      const std::string error = read_everything(bad);
      const std::string expected =
          page == 0 ? "file is not a database (page 1 did not authenticate"
                    : fmt::format("disk I/O error (page {} did not authenticate: the file is damaged)", page + 1);
      EXPECT_NE(error.find(expected), std::string::npos)
          << "page " << page + 1 << " offset " << offset << ": " << error;
    }
  }
}

TEST_F(DamagedFiles, ForeignAndBrokenFilesAreErrors) {
  const std::string good = read_bytes(db_);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"plain SQLite file",
       [](const fs::path& p) {
         sqlite3* raw = nullptr;
         sqlite3_open(p.c_str(), &raw);
         sqlite3_exec(raw, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); INSERT INTO t VALUES(1,'x')",
                      nullptr, nullptr, nullptr);
         sqlite3_close(raw);
       },
       "file is not a database"},
      {"not a database", [](const fs::path& p) { write_bytes(p, std::string(10000, 'x')); },
       "file is not a database"},
      {"truncated mid-page", [&](const fs::path& p) { write_bytes(p, good.substr(0, good.size() - 1000)); },
       "truncated"},
      {"truncated to whole pages", [&](const fs::path& p) { write_bytes(p, good.substr(0, good.size() - 8192)); },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "case.db";
    fs::remove(path);
    c.make(path);
    const std::string error = read_everything(path);
    EXPECT_NE(error, "");
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

TEST_F(DamagedFiles, WrongPassphraseIsAnErrorThatDoesNotShowAnyKey) {
  const std::string right = dblib::library_passphrase();
  std::string error;
  {
    test_support::ScopedEnvVar key("REKORDBOX_DB_KEY", "not the passphrase");
    error = read_everything(db_);
  }
  EXPECT_NE(error.find("file is not a database"), std::string::npos) << error;
  EXPECT_EQ(error.find("not the passphrase"), std::string::npos);
  EXPECT_EQ(error.find(right), std::string::npos);
  EXPECT_EQ(read_everything(db_), "");
}

TEST_F(DamagedFiles, AFlippedByteInAWalPageIsNeverReadAsData) {
  {
    Connection c(db_, OpenMode::read_write);
    c.exec("PRAGMA journal_mode=WAL");
  }
  {
    Connection c(db_, OpenMode::read_write);
    sqlite3_db_config(c.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    c.exec("UPDATE t SET b = 'v2' || substr(b, 3)");
  }
  const fs::path wal = db_.string() + "-wal";
  const std::string good = read_bytes(wal);
  const std::size_t frames = (good.size() - 32) / (4096 + 24);
  ASSERT_GE(frames, 10u);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    std::string damaged = good;
    const std::size_t at = 32 + frame * (4096 + 24) + 24 + 2000;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    write_bytes(wal, damaged);
    fs::remove(db_.string() + "-shm");
    // The frame no longer matches its checksum, so SQLite takes the WAL as
    // ending before it: the reader sees the committed state before that
    // transaction, never a damaged page.
    try {
      Connection c(db_, OpenMode::read_only);
      const std::string s = state(c);
      EXPECT_TRUE(s == "60/1830.0/0.0/42120.0" || s == "60/1830.0/60.0/42120.0") << s;
    } catch (const DbError& e) {
      SUCCEED() << e.what();
    }
  }
}

// SQLite ends a WAL at the first frame that fails its checksum. A damaged
// frame followed by later commits must be reported, not read as an end.
TEST_F(DamagedFiles, ADamagedWalFrameBeforeLaterCommitsIsReported) {
  {
    Connection c(db_, OpenMode::read_write);
    c.exec("PRAGMA journal_mode=WAL");
  }
  {
    Connection c(db_, OpenMode::read_write);
    sqlite3_db_config(c.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    for (int i = 0; i < 5; ++i) {
      const std::string sql = "UPDATE t SET b = 'v2' || substr(b, 3) WHERE a % 5 = " + std::to_string(i);
      c.exec(sql.c_str());
    }
  }
  const fs::path wal = db_.string() + "-wal";
  const std::string good = read_bytes(wal);
  const std::size_t frames = (good.size() - 32) / (4096 + 24);
  ASSERT_GE(frames, 10u);
  EXPECT_NO_THROW(dblib::check_wal_integrity(db_.string()));

  struct Case {
    const char* name;
    std::size_t frame;  // 0-based
    bool reported;
  };
  for (const Case& c : {Case{"first frame", 0, true}, Case{"a middle frame", frames / 2, true},
                        Case{"the last frame", frames - 1, false}}) {
    SCOPED_TRACE(c.name);
    std::string damaged = good;
    const std::size_t at = 32 + c.frame * (4096 + 24) + 24 + 1000;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    write_bytes(wal, damaged);
    if (c.reported) {
      try {
        dblib::check_wal_integrity(db_.string());
        ADD_FAILURE() << "not reported";
      } catch (const DbError& e) {
        EXPECT_NE(std::string(e.what()).find("the WAL is damaged at frame " + std::to_string(c.frame + 1)),
                  std::string::npos)
            << e.what();
      }
      const auto check = rekordbox_backup::RekordboxBackupManager(db_.string()).verify_db_integrity();
      EXPECT_FALSE(check.valid);
      EXPECT_TRUE(check.message.value_or("").starts_with("Database verification failed: the WAL is damaged"))
          << check.message.value_or("");
    } else {
      // A last frame that fails its checksum is what a crash mid-write leaves.
      EXPECT_NO_THROW(dblib::check_wal_integrity(db_.string()));
    }
  }
  write_bytes(wal, good);
}

// The read-ahead serves a page only as a plain read of it would: on a
// damaged library every page the codec hands over or refuses is the same
// with the shortcuts on and off, and so are the page check's answer and
// SQLite's integrity check. SQLite's rows are not compared: a page that
// authenticates but whose b-tree header does not hold together (the first
// case, as the damaged-file fuzz target made it) can make SQLite read past
// the page's image into its page cache's own bookkeeping, so that two opens
// of the same bytes read different rows, with or without the codec.
TEST_F(DamagedFiles, EveryPageReadsTheSameWithAndWithoutTheShortcuts) {
  const std::string good = read_bytes(db_);
  ASSERT_GE(good.size() / 4096, 10u);
  dblib::Salt salt{};
  std::copy_n(good.begin(), salt.size(), salt.begin());
  const auto cipher = dblib::shared_cipher(CipherProfile::sqlcipher4, dblib::library_passphrase(), salt);
  const auto page_at = [](std::string& file, std::uint32_t pgno) {
    return reinterpret_cast<std::uint8_t*>(file.data()) + (pgno - 1) * 4096;
  };
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::uint32_t refused;  // the page the codec refuses, 0: none
    std::uint32_t named;    // the page the page check names
  };
  const std::vector<Case> cases = {
      {"another page's image, then a b-tree header that authenticates but does not hold together",
       [&](std::string& file) {
         std::copy_n(page_at(file, 10), 4096, page_at(file, 4));
         std::vector<std::uint8_t> plain(4096);
         ASSERT_TRUE(cipher->decrypt(8, page_at(file, 8), plain.data()));
         const std::uint8_t header[] = {0x3a, 0x00, 0x01, 0xaf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x7a, 0x02};
         std::copy(std::begin(header), std::end(header), plain.begin() + 2);
         cipher->encrypt(8, plain.data(), page_at(file, 8));
       },
       4, 4},
      {"a page of zeros", [&](std::string& file) { std::fill_n(page_at(file, 6), 4096, 0); }, 0, 6},
      {"a flipped byte", [&](std::string& file) { page_at(file, 9)[100] ^= 0x10; }, 9, 9},
  };
  const bool initially = dblib::shortcuts_on();
  const fs::path bad = dir_ / "bad.db";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged = good;
    c.damage(damaged);
    write_bytes(bad, damaged);
    std::vector<test_support::ServedPage> expected;
    for (std::uint32_t pgno = 1; pgno <= damaged.size() / 4096; ++pgno) {
      test_support::ServedPage page{.rc = SQLITE_IOERR_DATA, .bytes = ""};
      if (pgno != c.refused) {
        page = {.rc = SQLITE_OK, .bytes = std::string(4096, '\0')};
        cipher->decrypt(pgno, page_at(damaged, pgno), reinterpret_cast<std::uint8_t*>(page.bytes.data()));
      }
      expected.push_back(page);
    }
    std::vector<std::string> integrity;
    for (const bool on : {true, false}) {
      SCOPED_TRACE(on ? "shortcuts on" : "shortcuts off");
      dblib::set_shortcuts_on(on);
      const std::vector<test_support::ServedPage> served = test_support::pages_through_codec(bad);
      ASSERT_EQ(served.size(), expected.size());
      for (std::size_t i = 0; i < served.size(); ++i) {
        EXPECT_EQ(served[i].rc, expected[i].rc) << "page " << i + 1;
        EXPECT_TRUE(served[i].bytes == expected[i].bytes) << "page " << i + 1;
      }
      try {
        dblib::authenticate_pages(bad.string());
        ADD_FAILURE() << "the page check passed";
      } catch (const DbError& e) {
        EXPECT_NE(std::string(e.what()).find(fmt::format("page {} did not authenticate", c.named)), std::string::npos)
            << e.what();
      }
      integrity.push_back(read_everything(bad));
    }
    dblib::set_shortcuts_on(initially);
    EXPECT_NE(integrity[0], "");
    EXPECT_EQ(integrity[0], integrity[1]);
  }
}

TEST(PageCipher, KeysAreDerivedOncePerSaltAndPassphrase) {
  dblib::Salt salt{};
  salt[0] = 7;
  auto a = dblib::shared_cipher(CipherProfile::sqlcipher4, "one", salt);
  auto b = dblib::shared_cipher(CipherProfile::sqlcipher4, "one", salt);
  auto c = dblib::shared_cipher(CipherProfile::sqlcipher4, "two", salt);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());

  std::vector<std::uint8_t> plain(4096, 0x41), sealed(4096), opened(4096);
  plain[20] = 80;
  a->encrypt(2, plain.data(), sealed.data());
  EXPECT_TRUE(a->decrypt(2, sealed.data(), opened.data()));
  EXPECT_TRUE(std::equal(plain.begin(), plain.end() - 80, opened.begin()));
  EXPECT_FALSE(a->decrypt(3, sealed.data(), opened.data())) << "a page moved to another number must not authenticate";
  EXPECT_FALSE(c->decrypt(2, sealed.data(), opened.data()));
}

// A checkpoint reads each WAL frame and writes the same page to the main
// file: the cipher keeps the image it read instead of encrypting again, and
// only for that page number, those keys and exactly that content.
TEST(PageCipher, APageWrittenBackUnchangedKeepsTheImageItWasReadFrom) {
  dblib::Salt salt{};
  salt[0] = 9;
  auto cipher = dblib::shared_cipher(CipherProfile::sqlcipher4, "one", salt);
  auto other = dblib::shared_cipher(CipherProfile::sqlcipher4, "two", salt);
  constexpr std::size_t k_page = 4096;
  constexpr std::size_t k_data = k_page - 80;
  std::vector<std::uint8_t> plain(k_page);
  for (std::size_t i = 0; i < k_page; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
  plain[16] = 0x10;  // page 1's header: 4096-byte pages, 80 reserved
  plain[17] = 0x00;
  plain[20] = 80;

  for (const std::uint32_t pgno : {1U, 5U}) {
    SCOPED_TRACE("page " + std::to_string(pgno));
    std::vector<std::uint8_t> stored(k_page), opened(k_page), again(k_page), check(k_page);
    cipher->encrypt(pgno, plain.data(), stored.data());
    ASSERT_TRUE(cipher->decrypt(pgno, stored.data(), opened.data()));

    cipher->encrypt(pgno, opened.data(), again.data());
    EXPECT_EQ(again, stored) << "the page as read, written back";

    std::vector<std::uint8_t> changed = opened;
    changed[k_data - 1] ^= 1;
    cipher->encrypt(pgno, changed.data(), again.data());
    EXPECT_NE(again, stored);
    ASSERT_TRUE(cipher->decrypt(pgno, again.data(), check.data()));
    EXPECT_TRUE(std::equal(check.begin() + 16, check.begin() + k_data, changed.begin() + 16));

    ASSERT_TRUE(cipher->decrypt(pgno, stored.data(), opened.data()));
    cipher->encrypt(pgno + 1, opened.data(), again.data());
    EXPECT_NE(again, stored);
    EXPECT_TRUE(cipher->decrypt(pgno + 1, again.data(), check.data())) << "encrypted for the page it is written to";

    ASSERT_TRUE(cipher->decrypt(pgno, stored.data(), opened.data()));
    other->encrypt(pgno, opened.data(), again.data());
    EXPECT_TRUE(other->decrypt(pgno, again.data(), check.data())) << "encrypted with the writer's own keys";

    // Page 1's salt is outside what its HMAC covers: an image read with
    // another salt in it (a damaged WAL frame) authenticates, and writing it
    // back must give the file its own salt again, not the damaged one.
    std::vector<std::uint8_t> other_salt = stored;
    other_salt[3] ^= 0x01;
    if (pgno == 1) {
      ASSERT_TRUE(cipher->decrypt(pgno, other_salt.data(), opened.data()));
      cipher->encrypt(pgno, opened.data(), again.data());
      EXPECT_TRUE(std::equal(salt.begin(), salt.end(), again.begin())) << "page 1 begins with the file's salt";
      EXPECT_TRUE(cipher->decrypt(pgno, again.data(), check.data()));
    } else {
      EXPECT_FALSE(cipher->decrypt(pgno, other_salt.data(), check.data())) << "those bytes are authenticated";
    }
  }

  // A blank page reads as zeros but was never encrypted: zeros written back
  // are encrypted like any other content.
  const std::vector<std::uint8_t> blank(k_page, 0);
  std::vector<std::uint8_t> opened(k_page), sealed(k_page), check(k_page);
  ASSERT_TRUE(cipher->decrypt(7, blank.data(), opened.data()));
  cipher->encrypt(7, opened.data(), sealed.data());
  EXPECT_NE(sealed, blank);
  EXPECT_TRUE(cipher->decrypt(7, sealed.data(), check.data()));
}

TEST(PageCipher, EveryPageGetsItsOwnIvAlsoAcrossAFork) {
  dblib::Salt salt{};
  salt[0] = 3;
  auto cipher = dblib::shared_cipher(CipherProfile::sqlcipher4, "one", salt);
  constexpr std::size_t k_page = 4096;
  constexpr std::size_t k_iv_at = k_page - 80;
  const std::vector<std::uint8_t> plain(k_page, 0x5a);
  std::vector<std::uint8_t> sealed(k_page);
  const auto next_iv = [&] {
    cipher->encrypt(5, plain.data(), sealed.data());
    return std::string(sealed.begin() + k_iv_at, sealed.begin() + k_iv_at + dblib::k_iv_size);
  };

  std::set<std::string> ivs;
  for (int i = 0; i < 1000; ++i) ivs.insert(next_iv());
  EXPECT_EQ(ivs.size(), 1000U);

  // A child process must not draw the IVs its parent draws next.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string iv = next_iv();
    _exit(write(fds[1], iv.data(), iv.size()) == static_cast<ssize_t>(iv.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string from_child(dblib::k_iv_size, '\0');
  const ssize_t got = read(fds[0], from_child.data(), from_child.size());
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(got, static_cast<ssize_t>(dblib::k_iv_size));
  EXPECT_NE(from_child, next_iv());
  EXPECT_EQ(ivs.count(from_child), 0U);
}

}  // namespace
