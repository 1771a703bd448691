#pragma once

#include "dblib/sql/connection.h"

namespace dblib {

// A transaction on a connection, begun by the constructor and rolled back by
// the destructor unless commit() succeeded; so an exception on the way
// leaves nothing half written. The destructor never throws: a rollback that
// fails is left to the connection's close, which discards what is
// uncommitted.
class Transaction {
 public:
  // How the transaction starts (SQLite's BEGIN DEFERRED and BEGIN
  // IMMEDIATE): immediate takes the write lock at once, so that a writer
  // elsewhere makes the BEGIN fail (or wait), not a write halfway through.
  enum class Lock { deferred, immediate };

  explicit Transaction(Connection& connection, Lock lock = Lock::deferred);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Commits; a failure throws DbError, and the destructor then rolls back
  // what SQLite has not rolled back itself.
  void commit();

 private:
  Connection& connection_;
  bool committed_ = false;
};

}  // namespace dblib
