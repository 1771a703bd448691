#pragma once

// Transactions that stay in a library's WAL, as a running rekordbox leaves
// its commits.

#include <filesystem>

namespace test_support {

// Commits `sql` as one transaction that stays in the library's WAL (no
// checkpoint at close).
void commit_left_in_wal(const std::filesystem::path& path, const char* sql);

}  // namespace test_support
