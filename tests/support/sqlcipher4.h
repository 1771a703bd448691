#pragma once

// SQLCipher 4.5.5 itself, the engine line rekordbox embeds, as the tests'
// reference: every file the tool leaves must open, recover and check clean
// in it, and files it makes are files the tool must read. It runs as a
// process of its own (tests/oracle/sqlcipher4_shell), so it can also keep a
// library open beside the tool, as rekordbox does, and die at a chosen point.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class BackgroundProcess;

// The answer to one SQL text: the rows of all its statements, or SQLite's
// error text and extended result code.
struct Sqlcipher4Answer {
  nlohmann::json rows = nlohmann::json::array();
  std::optional<std::string> error;
  int code = 0;
};

// One SQLCipher 4 connection in a process of its own, keyed with the
// library passphrase at the start.
class Sqlcipher4Session {
 public:
  explicit Sqlcipher4Session(const std::filesystem::path& db, bool read_only = false);
  // Closes the connection as a clean exit does, unless the process has gone.
  ~Sqlcipher4Session();
  Sqlcipher4Session(const Sqlcipher4Session&) = delete;
  Sqlcipher4Session& operator=(const Sqlcipher4Session&) = delete;

  // Runs `sql`; fails the test (not fatally) on an error and returns no rows.
  nlohmann::json run(const std::string& sql);
  // Runs `sql` and returns what came of it.
  Sqlcipher4Answer try_run(const std::string& sql);

  pid_t pid() const noexcept { return pid_; }

  // Files the process holds open that have been removed since (Linux:
  // /proc/PID/fd links ending in " (deleted)"; elsewhere lsof's +L1).
  std::vector<std::string> removed_files_held() const;

  // Closes the connection (a WAL is checkpointed and removed when this is
  // the last connection) and waits for the process; its exit status.
  int quit();
  // Exits without closing, as a process that dies with the library open.
  int abandon();
  // SIGKILL, at whatever point the process is.
  void kill();

 private:
  // Sends the shell's dot-command `line` and waits for the process to end;
  // its exit status, or -1 when it had gone before.
  int end_with(std::string_view line);

  std::unique_ptr<BackgroundProcess> process_;
  pid_t pid_ = -1;
};

// One-shot forms, each in a process of its own that opens `db` read-write
// (as rekordbox does; a hot journal is rolled back and a WAL recovered).
// Rows of `sql`; fails the test on error.
nlohmann::json sqlcipher4_query(const std::filesystem::path& db, const std::string& sql);
// Runs `sql`; with leave_wal the process exits without closing, so that the
// committed pages stay in the WAL as a running rekordbox leaves them.
void sqlcipher4_exec(const std::filesystem::path& db, const std::string& sql, bool leave_wal = false);

// What SQLCipher 4 finds in a library: "integrity" is integrity_check's
// rows joined by newlines ("ok" when sound; the error text when the file
// cannot be read), "cipher_integrity" every page whose HMAC fails (empty
// when all authenticate), "journal_mode" and "cipher_version".
struct Sqlcipher4Check {
  std::string integrity;
  std::vector<std::string> cipher_integrity;
  std::string journal_mode;
  std::string cipher_version;
  bool sound() const { return integrity == "ok" && cipher_integrity.empty(); }
};
Sqlcipher4Check sqlcipher4_check(const std::filesystem::path& db);

// What SQLCipher 4 reads in one library of a survey. `check` as above, but
// taken in this order: integrity_check (every page the b-trees reach, WAL
// frames included, authenticated as it is read), a checkpoint that folds the
// WAL into the file, then cipher_integrity_check, which so covers every page
// committed anywhere, free pages too. `error` is set when the file could not
// be opened or keyed, or `sql` failed (its text and SQLite's code).
struct Sqlcipher4Reading {
  Sqlcipher4Check check;
  nlohmann::json rows = nlohmann::json::array();  // of the survey's `sql`
  std::optional<std::string> error;
  std::string describe() const;  // the findings in one text, for messages
};

// One process reads every file of `dbs` in turn, each opened read-write on a
// connection of its own (a hot journal is rolled back and a WAL recovered,
// as rekordbox does on its next start; the files change accordingly), and
// runs `sql` (empty: nothing) after the checks. Each file is keyed with the
// raw key that the library passphrase gives with the file's salt (derived
// once per salt in this process): the key SQLCipher would derive itself,
// without its 256,000 rounds per file.
std::vector<Sqlcipher4Reading> sqlcipher4_survey(const std::vector<std::filesystem::path>& dbs,
                                                 const std::string& sql = "");

}  // namespace test_support
