/*
 * Runs SQL on a database file in other implementations, each call in a process of its own, and
 * turns what it prints into JSON or text. run_oracle starts the Node script; the functions built
 * on it differ in the command they pass and in what they give on failure. run_sqlcipher asks
 * sqlcipher3_shell which shell to use and rewrites a JSON answer, so that callers get one output
 * form from either shell.
 */
#include "support/oracles.h"

#include "dblib/codec/library_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string_view>

namespace test_support {

ProcessResult run_oracle(const std::vector<std::string>& arguments) {
  Invocation call;
  call.program = "/usr/bin/env";
  call.argv0 = "env";
  // env finds node through PATH, so its place need not be known here.
  call.arguments = {"node", std::string(RBCLI_SOURCE_DIR) + "/tests/oracle/oracle.js"};
  call.arguments.insert(call.arguments.end(), arguments.begin(), arguments.end());
  call.timeout = std::chrono::milliseconds(120000);
  return run_process(call);
}

nlohmann::json oracle_query(const std::filesystem::path& db, const std::string& sql) {
  const ProcessResult r = run_oracle({"query", db.string(), sql});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // EXPECT_EQ lets the function go on, and parse throws on text that is no JSON, so a failed run
  // gives an empty array instead. oracle_value then reports a second failure, since it finds no
  // row.
  return r.exit_status == 0 ? nlohmann::json::parse(r.out) : nlohmann::json::array();
}

nlohmann::json oracle_value(const std::filesystem::path& db, const std::string& sql) {
  const nlohmann::json rows = oracle_query(db, sql);
  // Rows are objects keyed by column name: [{"n": 3}] gives 3, while [] or [{"a": 1, "b": 2}]
  // fails the test.
  if (rows.size() != 1 || !rows[0].is_object() || rows[0].size() != 1) {
    ADD_FAILURE() << "not one row of one column from " << sql << ": " << rows.dump();
    return nullptr;
  }
  return rows[0].begin().value();
}

void oracle_exec(const std::filesystem::path& db, const std::string& sql, bool leave_wal) {
  std::vector<std::string> args = {"exec", db.string(), sql};
  if (leave_wal) args.emplace_back("--leave-wal");
  const ProcessResult r = run_oracle(args);
  // ASSERT_EQ leaves only this function; the calling test runs on after the failure.
  ASSERT_EQ(r.exit_status, 0) << r.err;
}

nlohmann::json oracle_check(const std::filesystem::path& db) {
  const ProcessResult r = run_oracle({"check", db.string()});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.exit_status == 0 ? nlohmann::json::parse(r.out) : nlohmann::json::object();
}

nlohmann::json oracle_survey(const std::string& sql, const std::vector<std::filesystem::path>& dbs) {
  std::vector<std::string> args = {"survey", sql};
  for (const auto& db : dbs) args.push_back(db.string());
  const ProcessResult r = run_oracle(args);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.exit_status == 0 ? nlohmann::json::parse(r.out) : nlohmann::json::array();
}

Sqlcipher3Shell sqlcipher3_shell(const std::filesystem::path& db) {
  const std::string key = "PRAGMA key='" + dblib::library_passphrase() + "';\n";
  const char* choice = std::getenv("RBCLI_TESTS_SQLCIPHER3");
  const bool debian = (choice == nullptr || std::string_view(choice) != "sqlcipher4") &&
                      std::filesystem::exists("/usr/bin/sqlcipher");
  if (debian) return {"/usr/bin/sqlcipher", {"-batch", db.string()}, key, false};
  // Set before the key: with PRAGMA cipher_compatibility after it, a file it
  // creates keeps the page layout of version 4's HMAC (80 reserved bytes,
  // not version 3's 48), which no SQLCipher 3 file has.
  return {RBCLI_SQLCIPHER4_SHELL, {db.string()}, "PRAGMA cipher_default_compatibility = 3;\n" + key, true};
}

namespace {

// Debian's shell's batch output of sqlcipher4_shell's answer to the last
// line: its rows, one line each, the columns in order joined by '|', NULL
// as nothing. Numbers other than integers and blobs have no such form here.
void print_as_debian_shell(ProcessResult& r, std::size_t lines_before) {
  std::istringstream answers(r.out);
  r.out.clear();
  std::string line;
  for (std::size_t i = 0; std::getline(answers, line); ++i) {
    // ordered_json keeps the columns in the order of the answer, where plain json would sort them
    // by name. With exceptions off, a line that is no JSON comes back as discarded and is reported
    // as an error.
    const nlohmann::ordered_json answer = nlohmann::ordered_json::parse(line, nullptr, false);
    if (answer.is_discarded() || answer.contains("error")) {
      r.err += "Error: " + (answer.is_discarded() ? line : answer["error"].get<std::string>()) + "\n";
      // An error in an answer becomes exit status 1, so callers can test the status alone; a
      // status that is already nonzero stays.
      if (r.exit_status == 0) r.exit_status = 1;
      continue;
    }
    // Answers to the opening lines are checked for errors above but print nothing.
    if (i < lines_before) continue;
    for (const nlohmann::ordered_json& row : answer["rows"]) {
      std::string printed;
      // A row {"b": 1, "a": null} prints as "1|": the separator comes even before a NULL.
      for (auto it = row.begin(); it != row.end(); ++it) {
        if (it != row.begin()) printed += "|";
        if (it->is_string()) {
          printed += it->get<std::string>();
        } else if (it->is_number_integer()) {
          printed += it->dump();
        } else if (!it->is_null()) {
          ADD_FAILURE() << "no form of Debian's shell here for " << it->dump();
        }
      }
      r.out += printed + "\n";
    }
  }
}

}  // namespace

ProcessResult run_sqlcipher(const std::filesystem::path& db, const std::string& sql) {
  const Sqlcipher3Shell shell = sqlcipher3_shell(db);
  Invocation call;
  call.program = shell.program;
  call.argv0 = shell.program.filename().string();
  call.arguments = shell.arguments;
  if (!shell.answers_in_json) {
    call.input = shell.first_lines + sql + "\n";
    return run_process(call);
  }
  // The whole script as one line, answered by one line.
  call.input = shell.first_lines + nlohmann::json(sql).dump() + "\n";
  ProcessResult r = run_process(call);
  print_as_debian_shell(r, static_cast<std::size_t>(std::count(shell.first_lines.begin(), shell.first_lines.end(), '\n')));
  return r;
}

}  // namespace test_support
