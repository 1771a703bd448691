#include "support/sqlcipher4.h"

#include "dblib/connection.h"
#include "support/background_process.h"
#include "support/run_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string_view>

namespace test_support {
namespace {

std::filesystem::path shell_binary() { return RBCLI_SQLCIPHER4_SHELL; }

// SQL as one input line of the shell: a JSON string.
std::string sql_line(const std::string& sql) { return nlohmann::json(sql).dump() + "\n"; }

std::string key_line() {
  std::string quoted;
  for (const char c : dblib::library_passphrase()) {
    quoted.push_back(c);
    if (c == '\'') quoted.push_back('\'');
  }
  return sql_line("PRAGMA key='" + quoted + "'");
}

Sqlcipher4Answer parse_answer(std::string_view line) {
  Sqlcipher4Answer answer;
  const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    answer.error = "the shell answered: " + std::string(line);
    answer.code = -1;
  } else if (value.contains("error")) {
    answer.error = value["error"].get<std::string>();
    answer.code = value["code"].get<int>();
  } else {
    answer.rows = value["rows"];
  }
  return answer;
}

// Runs the shell on `db` with `lines` as its whole input; its answer lines.
std::vector<Sqlcipher4Answer> run_shell(const std::filesystem::path& db, const std::vector<std::string>& sql,
                                        std::string_view ending, int* exit_status) {
  Invocation call;
  call.program = shell_binary();
  call.arguments = {db.string()};
  call.input = key_line();
  for (const std::string& text : sql) call.input += sql_line(text);
  call.input += std::string(ending) + "\n";
  call.timeout = std::chrono::milliseconds(120000);
  const ProcessResult r = run_process(call);
  *exit_status = r.exit_status;
  std::vector<Sqlcipher4Answer> answers;
  std::size_t start = 0;
  while (start < r.out.size()) {
    const std::size_t end = r.out.find('\n', start);
    answers.push_back(parse_answer(std::string_view(r.out).substr(start, end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (r.exit_status != 0) {
    Sqlcipher4Answer failed;
    failed.error = "sqlcipher4_shell ended with status " + std::to_string(r.exit_status) + ": " + r.err;
    failed.code = -1;
    answers.push_back(failed);
  }
  return answers;
}

}  // namespace

Sqlcipher4Session::Sqlcipher4Session(const std::filesystem::path& db, bool read_only) {
  std::vector<std::string> arguments;
  if (read_only) arguments.emplace_back("--readonly");
  arguments.push_back(db.string());
  process_ = std::make_unique<BackgroundProcess>(shell_binary(), arguments);
  pid_ = process_->pid();
  const Sqlcipher4Answer keyed = [&] {
    process_->write(key_line());
    return parse_answer(process_->read_line());
  }();
  EXPECT_FALSE(keyed.error) << *keyed.error;
}

Sqlcipher4Session::~Sqlcipher4Session() {
  if (process_) quit();
}

Sqlcipher4Answer Sqlcipher4Session::try_run(const std::string& sql) {
  if (!process_) return Sqlcipher4Answer{nlohmann::json::array(), "the session has ended", -1};
  process_->write(sql_line(sql));
  return parse_answer(process_->read_line());
}

nlohmann::json Sqlcipher4Session::run(const std::string& sql) {
  Sqlcipher4Answer answer = try_run(sql);
  EXPECT_FALSE(answer.error) << sql << ": " << *answer.error;
  return std::move(answer.rows);
}

std::vector<std::string> Sqlcipher4Session::removed_files_held() const {
  std::vector<std::string> removed;
  std::error_code error;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid_) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.ends_with(" (deleted)")) removed.push_back(target);
  }
  return removed;
}

int Sqlcipher4Session::quit() {
  if (!process_) return -1;
  process_->write(".quit\n");
  std::string rest;
  const int status = process_->finish(rest);
  process_.reset();
  return status;
}

int Sqlcipher4Session::abandon() {
  if (!process_) return -1;
  process_->write(".abandon\n");
  std::string rest;
  const int status = process_->finish(rest);
  process_.reset();
  return status;
}

void Sqlcipher4Session::kill() {
  if (!process_) return;
  ::kill(pid_, SIGKILL);
  std::string rest;
  process_->finish(rest);
  process_.reset();
}

nlohmann::json sqlcipher4_query(const std::filesystem::path& db, const std::string& sql) {
  int status = 0;
  const auto answers = run_shell(db, {sql}, ".quit", &status);
  if (answers.size() != 2 || answers[1].error) {
    ADD_FAILURE() << "SQLCipher 4 could not run " << sql << " on " << db << ": "
                  << (answers.empty() ? "no answer" : answers.back().error.value_or("unexpected answer"));
    return nlohmann::json::array();
  }
  return answers[1].rows;
}

void sqlcipher4_exec(const std::filesystem::path& db, const std::string& sql, bool leave_wal) {
  int status = 0;
  const auto answers = run_shell(db, {sql}, leave_wal ? ".abandon" : ".quit", &status);
  ASSERT_EQ(answers.size(), 2u) << "SQLCipher 4 on " << db << ": "
                                << (answers.empty() ? "no answer" : answers.back().error.value_or(""));
  ASSERT_FALSE(answers[1].error) << "SQLCipher 4 could not run " << sql << " on " << db << ": " << *answers[1].error;
  ASSERT_EQ(status, 0);
}

Sqlcipher4Check sqlcipher4_check(const std::filesystem::path& db) {
  int status = 0;
  const auto answers = run_shell(db,
                                 {"PRAGMA integrity_check", "PRAGMA cipher_integrity_check", "PRAGMA journal_mode",
                                  "PRAGMA cipher_version"},
                                 ".quit", &status);
  Sqlcipher4Check check;
  auto first_text = [](const Sqlcipher4Answer& answer) {
    if (answer.rows.empty()) return std::string();
    const auto& value = answer.rows[0].begin().value();
    return value.is_string() ? value.get<std::string>() : value.dump();
  };
  if (answers.size() < 5) {
    check.integrity = answers.empty() ? "no answer" : answers.back().error.value_or("no answer");
    return check;
  }
  if (answers[1].error) {
    check.integrity = *answers[1].error;
  } else {
    for (const auto& row : answers[1].rows) {
      if (!check.integrity.empty()) check.integrity += "\n";
      check.integrity += row.begin().value().get<std::string>();
    }
  }
  if (answers[2].error) {
    check.cipher_integrity.push_back(*answers[2].error);
  } else {
    for (const auto& row : answers[2].rows) check.cipher_integrity.push_back(row.begin().value().dump());
  }
  check.journal_mode = first_text(answers[3]);
  check.cipher_version = first_text(answers[4]);
  if (status != 0 && check.integrity == "ok") check.integrity = answers.back().error.value_or("shell failed");
  return check;
}

}  // namespace test_support
