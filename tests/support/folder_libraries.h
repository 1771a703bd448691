#pragma once

// The libraries the tests of the library's folder run on, each built once
// per test process (the live one with its last commits in its WAL, an
// earlier state, one in rollback-journal mode), the inputs they write with,
// and what they read back: the rows a run can change and their count,
// SQLCipher 4's check of a copy, and the names `backup list` answers.

#include "support/run_process.h"
#include "support/sqlcipher4.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>

namespace test_support::folder_libraries {

namespace fs = std::filesystem;
using nlohmann::json;

// The live library: its last commits still in the -wal file, as rekordbox
// leaves them.
const fs::path& library();

// What an earlier backup holds: another state, checkpointed.
const fs::path& earlier_library();

// In rollback-journal mode (SQLCipher 3's parameters): a write creates a
// -journal beside it.
const fs::path& journal_library();

// Every track of library() with every tag: new associations for a sync.
const std::string& every_pair();

std::string dry_run_of(const std::string& input);

inline const std::string k_auto_setup_input = R"({"genres": ["Techno"], "regions": ["Detroit"], "eras": ["1990s"]})";

// The rows a run can change, read by SQLCipher 4 from a copy (its open
// would fold a WAL into the file it reads).
json rows_of(const fs::path& db);

// "12 tags, 30 pairs": what a test says of rows it does not print.
std::string counted(const json& rows);

// SQLCipher 4's check of a copy: integrity, every page's HMAC, journal mode.
Sqlcipher4Check check_of(const fs::path& db);

// What `backup list` answers: the listed file names and, for each, whether
// it has metadata.
std::map<std::string, bool> listed(const ProcessResult& list);

}  // namespace test_support::folder_libraries
