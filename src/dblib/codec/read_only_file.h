#pragma once

#include "dblib/codec/cipher_profile.h"
#include "dblib/codec/page_cipher.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace dblib {

// A file opened for reading; closed when it goes. A failure to read throws
// DbError (SQLITE_IOERR) that names the file.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  bool is_open() const { return fd_ >= 0; }

  std::uint64_t size() const;

  // Reads up to `size` bytes at `offset`; fewer only at the end of the file.
  std::size_t read_at(std::uint8_t* out, std::size_t size, std::uint64_t offset) const;

  // Hints that the file is read from start to end, so that a file not in
  // the cache is read ahead in large pieces.
  void reading_in_order() const;

 private:
  [[noreturn]] void fail() const;

  std::string path_;
  int fd_;
};

// The cipher of the library file open in `db`, from the salt at its start;
// null when the file is shorter than a salt.
std::shared_ptr<PageCipher> cipher_of_file(const ReadOnlyFile& db, CipherProfile profile);

}  // namespace dblib
