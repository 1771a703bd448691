/*
 * Drives the SQLCipher shell as a child process that reads its input line by line and answers an
 * SQL line with one line of JSON. Sqlcipher4Session keeps such a process open and pairs a write
 * with a read, while the one-shot functions and the survey send a whole script and match answers
 * to lines by position. The key goes in ahead of other SQL on a connection, and its own answer
 * takes a place in the count. A shell that fails or answers with something else is turned into an
 * answer with code -1, so callers handle it like an SQL error.
 */
#include "support/sqlcipher4.h"

#include "dblib/codec/library_key.h"
#include "support/background_process.h"
#include "support/run_process.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <fstream>
#include <map>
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
  // With exceptions turned off, a malformed line yields a discarded value, so an empty or cut-off
  // line ends as an error answer with code -1 and not as an exception.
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

std::string hex_of(const unsigned char* bytes, std::size_t size) {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(k_digits[bytes[i] >> 4]);
    text.push_back(k_digits[bytes[i] & 15]);
  }
  return text;
}

// The key line for `db`: its raw key, PBKDF2-HMAC-SHA512 of the library
// passphrase with the file's salt (its first 16 bytes) over 256,000 rounds,
// as SQLCipher 4 derives it by default. The passphrase itself for a file too
// short to hold a salt, so that SQLCipher reports on such a file itself.
std::string raw_key_line(const std::filesystem::path& db) {
  std::array<unsigned char, 16> salt{};
  std::ifstream in(db, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(salt.data()), salt.size())) return key_line();
  // Kept for the life of the process, since copies of one library share a salt and the derivation
  // is slow. A failed derivation is not stored.
  static std::map<std::array<unsigned char, 16>, std::string> derived;
  auto it = derived.find(salt);
  if (it == derived.end()) {
    const std::string& passphrase = dblib::library_passphrase();
    std::array<unsigned char, 32> key{};
    if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                          static_cast<int>(salt.size()), 256000, EVP_sha512(), static_cast<int>(key.size()),
                          key.data()) != 1) {
      ADD_FAILURE() << "PBKDF2 failed";
      return key_line();
    }
    // Given as a blob literal of 64 hex digits, the 32 bytes are taken as the key itself and
    // SQLCipher skips its own derivation.
    it = derived.emplace(salt, sql_line("PRAGMA key = \"x'" + hex_of(key.data(), key.size()) + "'\"")).first;
  }
  return it->second;
}

// The answer lines of a run of the shell; a last one for its failure.
std::vector<Sqlcipher4Answer> answers_of(const ProcessResult& r, int* exit_status) {
  *exit_status = r.exit_status;
  std::vector<Sqlcipher4Answer> answers;
  std::size_t start = 0;
  // For two one-letter lines, four bytes with their newlines, start goes 0, 2, 4 and the loop
  // ends, so the final newline adds no empty answer. A last line without a newline is still
  // parsed.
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

// Runs the shell on `db` with `lines` as its whole input; its answer lines.
std::vector<Sqlcipher4Answer> run_shell(const std::filesystem::path& db, const std::vector<std::string>& sql,
                                        std::string_view ending, int* exit_status) {
  Invocation call;
  call.program = shell_binary();
  call.arguments = {db.string()};
  // The key's answer comes first, so sql[i] is answered at index i + 1. The ending adds no answer
  // of its own.
  call.input = key_line();
  for (const std::string& text : sql) call.input += sql_line(text);
  call.input += std::string(ending) + "\n";
  call.timeout = std::chrono::milliseconds(120000);
  return answers_of(run_process(call), exit_status);
}

}  // namespace

Sqlcipher4Session::Sqlcipher4Session(const std::filesystem::path& db, bool read_only) {
  std::vector<std::string> arguments;
  if (read_only) arguments.emplace_back("--readonly");
  arguments.push_back(db.string());
  process_ = std::make_unique<BackgroundProcess>(shell_binary(), arguments);
  pid_ = process_->pid();
  // The answer is read here to keep later reads in step: left unread, it would be taken for the
  // answer to the first SQL.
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
  // The streamed message is evaluated only when the expectation fails, so an empty error is not
  // dereferenced on success.
  EXPECT_FALSE(answer.error) << sql << ": " << *answer.error;
  return std::move(answer.rows);
}

// Call this while the process lives: pid_ keeps its number after the session has ended.
std::vector<std::string> Sqlcipher4Session::removed_files_held() const {
  std::vector<std::string> removed;
#ifdef __linux__
  std::error_code error;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid_) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // A descriptor closed between the listing and this read gives an error and is passed over. The
    // suffix comes from the kernel and stays in the returned text.
    if (!error && target.ends_with(" (deleted)")) removed.push_back(target);
  }
#else
  // lsof +L1: the process's open files that no name links to any more, each
  // as a line "n<name>" (-Fn); it exits 1 when there is none.
  Invocation call;
  call.program = "/usr/sbin/lsof";
  call.argv0 = "lsof";
  // -a joins the conditions; without it lsof would list files that match either one, those of
  // other processes included.
  call.arguments = {"-a", "-p", std::to_string(pid_), "+L1", "-Fn"};
  const ProcessResult r = run_process(call);
  EXPECT_TRUE(r.exit_status == 0 || r.exit_status == 1) << r.err;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("n")) removed.push_back(line.substr(1));
  }
#endif
  return removed;
}

int Sqlcipher4Session::quit() { return end_with(".quit\n"); }

int Sqlcipher4Session::abandon() { return end_with(".abandon\n"); }

// The line must bring its own newline, as it is sent as it stands. Resetting process_ marks the
// session as ended, so that a second ending returns -1 and try_run answers with an error.
int Sqlcipher4Session::end_with(std::string_view line) {
  if (!process_) return -1;
  process_->write(line);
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
  // One answer for the key and one for sql make two. A shell that failed adds one more, so a
  // non-zero status after good rows is caught by the count.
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
  // ASSERT leaves only this function, which must return void for it; a caller that cannot go on
  // has to check for a fatal failure itself.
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
    // An error goes into the list of bad pages so that sound() turns false.
    check.cipher_integrity.push_back(*answers[2].error);
  } else {
    for (const auto& row : answers[2].rows) check.cipher_integrity.push_back(row.begin().value().dump());
  }
  check.journal_mode = first_text(answers[3]);
  check.cipher_version = first_text(answers[4]);
  // A shell that fails after answering "ok" has not ended properly, so the verdict is replaced and
  // sound() is false.
  if (status != 0 && check.integrity == "ok") check.integrity = answers.back().error.value_or("shell failed");
  return check;
}

std::string Sqlcipher4Reading::describe() const {
  std::string text = error ? "error: " + *error + "; " : std::string();
  text += "integrity: " + check.integrity;
  for (const std::string& page : check.cipher_integrity) text += "; " + page;
  return text;
}

// Answers are found by position alone: file i owns the per_file answers from i * per_file on, so
// the lines sent, per_file and the offsets below must change together.
std::vector<Sqlcipher4Reading> sqlcipher4_survey(const std::vector<std::filesystem::path>& dbs,
                                                 const std::string& sql) {
  std::vector<Sqlcipher4Reading> readings(dbs.size());
  if (dbs.empty()) return readings;
  // Per file: .open, the key, synchronous, integrity_check, the checkpoint,
  // cipher_integrity_check, journal_mode, cipher_version, then `sql`. The
  // files are scratch copies: their recovery and checkpoint need not wait
  // for the disk.
  const std::size_t per_file = sql.empty() ? 8 : 9;
  Invocation call;
  call.program = shell_binary();
  for (const std::filesystem::path& db : dbs) {
    // A newline would split the .open line in two and could shift the answers of the files after
    // it.
    if (db.string().find('\n') != std::string::npos) ADD_FAILURE() << "a path the shell cannot take: " << db;
    // .open starts a new connection, and the key must reach it before a statement touches the
    // encrypted file.
    call.input += ".open " + db.string() + "\n" + raw_key_line(db);
    for (const char* pragma : {"PRAGMA synchronous=OFF", "PRAGMA integrity_check", "PRAGMA wal_checkpoint(TRUNCATE)",
                               "PRAGMA cipher_integrity_check", "PRAGMA journal_mode", "PRAGMA cipher_version"}) {
      call.input += sql_line(pragma);
    }
    if (!sql.empty()) call.input += sql_line(sql);
  }
  call.input += ".quit\n";
  // The limit grows with the batch: 50 files get 120000 + 100000 ms, or 220 seconds.
  call.timeout = std::chrono::milliseconds(120000 + 2000 * static_cast<long>(dbs.size()));
  int status = 0;
  const std::vector<Sqlcipher4Answer> answers = answers_of(run_process(call), &status);
  // A shell that failed ends its answers with the failure.
  const std::size_t answered = answers.size() - (status != 0 ? 1 : 0);
  if (status != 0) ADD_FAILURE() << *answers.back().error;
  const auto text_of = [](const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
  };
  for (std::size_t i = 0; i < dbs.size(); ++i) {
    Sqlcipher4Reading& reading = readings[i];
    const std::size_t first = i * per_file;
    // With nine lines a file and a shell that died after 20 answers, files 0 and 1 end at 9 and 18
    // and are read; file 2 needs 27 and takes the shell's error.
    if (first + per_file > answered) {
      reading.error = status != 0 ? *answers.back().error : std::string("no answer");
      reading.check.integrity = *reading.error;
      continue;
    }
    // The answers in the order the lines were sent.
    const Sqlcipher4Answer* const opening[] = {&answers[first], &answers[first + 1], &answers[first + 2]};
    const Sqlcipher4Answer& integrity = answers[first + 3];
    const Sqlcipher4Answer& checkpoint = answers[first + 4];
    const Sqlcipher4Answer& pages = answers[first + 5];
    const Sqlcipher4Answer& mode = answers[first + 6];
    const Sqlcipher4Answer& version = answers[first + 7];
    for (const Sqlcipher4Answer* answer : opening) {
      if (answer->error && !reading.error) reading.error = answer->error;
    }
    if (reading.error) {
      reading.check.integrity = *reading.error;
      continue;
    }
    if (integrity.error) {
      reading.check.integrity = *integrity.error;
    } else {
      for (const auto& row : integrity.rows) {
        if (!reading.check.integrity.empty()) reading.check.integrity += "\n";
        reading.check.integrity += text_of(row.begin().value());
      }
    }
    // wal_checkpoint answers (busy, log, checkpointed); a busy or partial
    // checkpoint leaves pages that cipher_integrity_check does not see.
    if (checkpoint.error) {
      reading.check.cipher_integrity.push_back("checkpoint: " + *checkpoint.error);
    } else if (checkpoint.rows.size() != 1 || checkpoint.rows[0].value("busy", 1) != 0 ||
               checkpoint.rows[0].value("log", 0) != checkpoint.rows[0].value("checkpointed", 0)) {
      // A missing busy column defaults to 1 and so lands here. A file that is not in WAL mode
      // answers 0, -1, -1, whose equal counts pass.
      reading.check.cipher_integrity.push_back("checkpoint: " + checkpoint.rows.dump());
    }
    if (pages.error) {
      reading.check.cipher_integrity.push_back(*pages.error);
    } else {
      for (const auto& row : pages.rows) reading.check.cipher_integrity.push_back(text_of(row.begin().value()));
    }
    if (!mode.rows.empty()) reading.check.journal_mode = text_of(mode.rows[0].begin().value());
    if (!version.rows.empty()) reading.check.cipher_version = text_of(version.rows[0].begin().value());
    if (!sql.empty()) {
      const Sqlcipher4Answer& asked = answers[first + 8];
      if (asked.error) {
        // A failure of sql leaves check as it was found, so a sound library can still carry an
        // error.
        reading.error = *asked.error + " (code " + std::to_string(asked.code) + ")";
      } else {
        reading.rows = asked.rows;
      }
    }
  }
  return readings;
}

}  // namespace test_support
