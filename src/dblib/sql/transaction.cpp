#include "dblib/sql/transaction.h"

#include <sqlite3.h>

namespace dblib {

Transaction::Transaction(Connection& connection, Lock lock) : connection_(connection) {
  connection_.exec(lock == Lock::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (committed_) return;
  // SQLite may already have rolled back by itself (after an I/O error, say);
  // then there is no transaction left to end.
  sqlite3* db = connection_.get();
  if (db != nullptr && sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  connection_.exec("COMMIT");
  committed_ = true;
}

}  // namespace dblib
