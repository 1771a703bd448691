/*
 * Reads a file through a POSIX descriptor with positioned reads, and picks a page cipher from the
 * 16 bytes at the file's start.
 */
#include "dblib/codec/read_only_file.h"

#include "dblib/base/db_error.h"
#include "dblib/codec/library_key.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace dblib {

// A failed open does not throw: fd_ is then negative, so check is_open() before reading.
ReadOnlyFile::ReadOnlyFile(const std::string& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t ReadOnlyFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) fail();
  return static_cast<std::uint64_t>(st.st_size);
}

std::size_t ReadOnlyFile::read_at(std::uint8_t* out, std::size_t size, std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < size) {
    // pread may return fewer bytes than asked, so the loop resumes at offset + done until size is
    // reached or the file ends.
    const ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail();
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void ReadOnlyFile::reading_in_order() const {
#if defined(POSIX_FADV_SEQUENTIAL)
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

void ReadOnlyFile::fail() const {
  // Taken first, since building the message could change errno.
  const std::error_code error(errno, std::generic_category());
  throw DbError(SQLITE_IOERR, "cannot read " + path_ + ": " + error.message());
}

std::shared_ptr<PageCipher> cipher_of_file(const ReadOnlyFile& db, CipherProfile profile) {
  Salt salt{};
  if (db.read_at(salt.data(), salt.size(), 0) != salt.size()) return nullptr;
  return shared_cipher(profile, library_passphrase(), salt);
}

}  // namespace dblib
