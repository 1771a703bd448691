// The transaction guard: what it leaves behind when it is committed, when it
// goes without a commit (an exception on the way), when its COMMIT fails,
// and which lock each kind of start takes.

#include "dblib/sql/connection.h"
#include "dblib/sql/statement.h"
#include "dblib/sql/transaction.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

using dblib::Connection;
using dblib::DbError;
using dblib::OpenMode;
using dblib::Statement;
using dblib::Transaction;

class TransactionGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    Connection db(path(), OpenMode::create);
    db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY)");
    // Checked at COMMIT, so that a commit can fail with its transaction open.
    db.exec("CREATE TABLE child (parent INTEGER REFERENCES t (id) DEFERRABLE INITIALLY DEFERRED)");
    db.close();
  }

  std::string path() const { return (dir_ / "library.db").string(); }

  static std::int64_t rows(const Connection& db, const char* table) {
    Statement count(db, std::string("SELECT count(*) FROM ") + table);
    EXPECT_TRUE(count.step());
    return count.column_int64(0);
  }

  static bool in_transaction(const Connection& db) { return sqlite3_get_autocommit(db.get()) == 0; }

  test_support::ScopedTempDir dir_;
};

TEST_F(TransactionGuard, KeepsWhatItCommitsAndRollsBackWhatItDoesNot) {
  Connection db(path(), OpenMode::read_write);
  {
    Transaction transaction(db);
    db.exec("INSERT INTO t VALUES (1)");
    EXPECT_TRUE(in_transaction(db));
    transaction.commit();
  }
  EXPECT_FALSE(in_transaction(db));
  EXPECT_EQ(rows(db, "t"), 1);

  // Left by an exception before its commit.
  EXPECT_THROW(
      {
        Transaction transaction(db);
        db.exec("INSERT INTO t VALUES (2)");
        throw std::runtime_error("stopped halfway");
      },
      std::runtime_error);
  EXPECT_FALSE(in_transaction(db));
  EXPECT_EQ(rows(db, "t"), 1);

  // What the connection itself sees is also what another one reads.
  Connection other(path(), OpenMode::read_only);
  EXPECT_EQ(rows(other, "t"), 1);
}

TEST_F(TransactionGuard, ACommitThatFailsIsRolledBackWhenTheGuardGoes) {
  Connection db(path(), OpenMode::read_write);
  db.exec("PRAGMA foreign_keys=ON");
  {
    Transaction transaction(db);
    db.exec("INSERT INTO t VALUES (1)");
    db.exec("INSERT INTO child VALUES (99)");
    try {
      transaction.commit();
      ADD_FAILURE() << "a commit that breaks a deferred foreign key succeeded";
    } catch (const DbError& e) {
      EXPECT_EQ(e.code() & 0xff, SQLITE_CONSTRAINT);
    }
    // SQLite keeps the transaction open after such a failure.
    EXPECT_TRUE(in_transaction(db));
  }
  EXPECT_FALSE(in_transaction(db));
  EXPECT_EQ(rows(db, "t"), 0);
  EXPECT_EQ(rows(db, "child"), 0);
}

TEST_F(TransactionGuard, OnlyAnImmediateStartHoldsOffAnotherWriter) {
  Connection db(path(), OpenMode::read_write);
  Connection other(path(), OpenMode::read_write);
  sqlite3_busy_timeout(other.get(), 0);
  struct Case {
    Transaction::Lock lock;
    bool other_may_write;
  };
  for (const Case& c : {Case{Transaction::Lock::deferred, true}, Case{Transaction::Lock::immediate, false}}) {
    SCOPED_TRACE(c.lock == Transaction::Lock::immediate ? "immediate" : "deferred");
    Transaction transaction(db, c.lock);
    const int rc = sqlite3_exec(other.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    EXPECT_EQ(rc == SQLITE_OK, c.other_may_write) << sqlite3_errstr(rc);
    if (rc == SQLITE_OK) other.exec("ROLLBACK");
  }
}

}  // namespace
