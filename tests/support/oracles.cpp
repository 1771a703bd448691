#include "support/oracles.h"

#include "dblib/library_key.h"

#include <gtest/gtest.h>

namespace test_support {

ProcessResult run_oracle(const std::vector<std::string>& arguments) {
  Invocation call;
  call.program = "/usr/bin/env";
  call.argv0 = "env";
  call.arguments = {"node", std::string(RBCLI_SOURCE_DIR) + "/tests/oracle/oracle.js"};
  call.arguments.insert(call.arguments.end(), arguments.begin(), arguments.end());
  call.timeout = std::chrono::milliseconds(120000);
  return run_process(call);
}

nlohmann::json oracle_query(const std::filesystem::path& db, const std::string& sql) {
  const ProcessResult r = run_oracle({"query", db.string(), sql});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.exit_status == 0 ? nlohmann::json::parse(r.out) : nlohmann::json::array();
}

nlohmann::json oracle_value(const std::filesystem::path& db, const std::string& sql) {
  const nlohmann::json rows = oracle_query(db, sql);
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

ProcessResult run_sqlcipher(const std::filesystem::path& db, const std::string& sql) {
  Invocation call;
  call.program = "/usr/bin/sqlcipher";
  call.argv0 = "sqlcipher";
  call.arguments = {"-batch", db.string()};
  call.input = "PRAGMA key='" + dblib::library_passphrase() + "';\n" + sql + "\n";
  return run_process(call);
}

}  // namespace test_support
