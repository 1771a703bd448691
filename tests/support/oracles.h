#pragma once

// The independent implementations that the tests check our files against:
// SQLite3 Multiple Ciphers (SQLCipher 4 format) through tests/oracle/oracle.js,
// and Debian's SQLCipher 3 command-line shell.

#include "support/run_process.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// Runs tests/oracle/oracle.js with the arguments.
ProcessResult run_oracle(const std::vector<std::string>& arguments);

// Rows of a query as a JSON array of objects; fails the test on error.
nlohmann::json oracle_query(const std::filesystem::path& db, const std::string& sql);

// The value of a query that gives one row of one column (a count, a name);
// fails the test and gives null when it gives anything else.
nlohmann::json oracle_value(const std::filesystem::path& db, const std::string& sql);

// Runs an SQL script; with leave_wal the oracle exits without closing, so
// that committed pages stay in the WAL.
void oracle_exec(const std::filesystem::path& db, const std::string& sql, bool leave_wal = false);

// {"integrity": ..., "journal_mode": ...}
nlohmann::json oracle_check(const std::filesystem::path& db);

// One oracle process checking many files: for each, {"file", "integrity",
// "journal_mode", "rows"} or {"file", "error"}.
nlohmann::json oracle_survey(const std::string& sql, const std::vector<std::filesystem::path>& dbs);

// Runs Debian's sqlcipher (version 3) on the file with the library passphrase
// set first; `sql` follows the key pragma.
ProcessResult run_sqlcipher(const std::filesystem::path& db, const std::string& sql);

}  // namespace test_support
