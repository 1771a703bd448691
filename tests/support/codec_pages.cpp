/*
 * Reads a library page by page straight from the codec's VFS: it opens the file read-only through
 * the VFS's own methods, issues whole-page reads from offset zero upwards and keeps each read's
 * status beside its bytes.
 */
#include "support/codec_pages.h"

#include "dblib/codec/cipher_profile.h"
#include "dblib/codec/codec_vfs.h"
#include "dblib/codec/page_cipher.h"

#include <sqlite3.h>

#include <cstddef>
#include <memory>
#include <stdexcept>

namespace test_support {

std::vector<ServedPage> pages_through_codec(const std::filesystem::path& db) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(dblib::codec_vfs_name(dblib::CipherProfile::sqlcipher4));
  if (vfs == nullptr) throw std::runtime_error("the codec's VFS is not registered");
  // xOpen takes a name as SQLite makes them, followed by its journal's and WAL's.
  const std::string path = db.string();
  // The VFS may hold this pointer until xClose, so the name is owned here until after the file is
  // closed.
  const std::unique_ptr<const char, void (*)(sqlite3_filename)> name(
      sqlite3_create_filename(path.c_str(), (path + "-journal").c_str(), (path + "-wal").c_str(), 0, nullptr),
      sqlite3_free_filename);
  // xOpen builds its file object in memory the caller provides. Units of max_align_t keep it
  // aligned, and the extra one covers the division's remainder: 100 bytes in 16-byte units give 7
  // units.
  std::vector<std::max_align_t> storage(static_cast<std::size_t>(vfs->szOsFile) / sizeof(std::max_align_t) + 1);
  auto* file = reinterpret_cast<sqlite3_file*>(storage.data());
  int flags = 0;
  if (vfs->xOpen(vfs, name.get(), file, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY, &flags) != SQLITE_OK) {
    throw std::runtime_error("the codec cannot open " + path);
  }
  const std::size_t page = dblib::cipher_params(dblib::CipherProfile::sqlcipher4).page_size;
  std::vector<ServedPage> pages;
  sqlite3_int64 size = 0;
  if (file->pMethods->xFileSize(file, &size) == SQLITE_OK) {
    for (sqlite3_int64 at = 0; at < size; at += static_cast<sqlite3_int64>(page)) {
      ServedPage served{.rc = 0, .bytes = std::string(page, '\0')};
      served.rc = file->pMethods->xRead(file, served.bytes.data(), static_cast<int>(page), at);
      // Dropping the buffer makes two failed reads with the same status compare equal, whatever
      // was left in it.
      if (served.rc != SQLITE_OK) served.bytes.clear();
      pages.push_back(std::move(served));
    }
  }
  file->pMethods->xClose(file);
  return pages;
}

}  // namespace test_support
