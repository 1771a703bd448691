#pragma once

// The pages of a library as the codec hands them to SQLite, read through its
// VFS without SQLite, for tests and fuzz targets that hold the read-ahead to
// what a plain read of each page gives.

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// One page: the read's status (SQLITE_OK, or SQLITE_IOERR_DATA for a page
// the codec refused) and, when read, its bytes.
struct ServedPage {
  int rc = 0;
  std::string bytes;

  bool operator==(const ServedPage&) const = default;
};

// Every page of the SQLCipher 4 library at `db`, read in file order (as a
// table scan does, so that the read-ahead serves them when it is on), each
// as its own whole-page read. Throws std::runtime_error when the codec's VFS
// cannot open the file.
std::vector<ServedPage> pages_through_codec(const std::filesystem::path& db);

}  // namespace test_support
