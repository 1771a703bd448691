#pragma once

// The independent implementations that the tests check our files against:
// SQLite3 Multiple Ciphers (SQLCipher 4 format) through tests/oracle/oracle.js,
// and a SQLCipher 3 shell (Debian's, or SQLCipher 4.5.5's in its version-3
// compatibility mode).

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

// A shell on `db` that reads and writes SQLCipher 3's format and takes SQL
// lines on standard input: Debian's sqlcipher 3 (/usr/bin/sqlcipher) where
// installed, else SQLCipher 4.5.5's own (tests/oracle/sqlcipher4_shell) in its
// version-3 compatibility mode, which macOS gets. Setting
// RBCLI_TESTS_SQLCIPHER3=sqlcipher4 chooses the second everywhere, so that
// Linux runs what a Mac does.
struct Sqlcipher3Shell {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // after argv[0]
  std::string first_lines;             // keyed with the library passphrase
  bool answers_in_json = false;        // sqlcipher4_shell's answer lines, one per line of input
};
Sqlcipher3Shell sqlcipher3_shell(const std::filesystem::path& db);

// Runs `sql` in that shell, and gives what Debian's sqlcipher prints: a line
// per row, its columns joined by '|'.
ProcessResult run_sqlcipher(const std::filesystem::path& db, const std::string& sql);

}  // namespace test_support
