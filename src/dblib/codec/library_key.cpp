#include "dblib/codec/library_key.h"

#include "dblib/base/settings.h"
#include "dblib/codec/page_cipher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace dblib {
namespace {

// rekordbox's passphrase for master.db, the same on every installation.
// A setting (REKORDBOX_DB_KEY) overrides it.
constexpr const char* k_default_passphrase =
    "402fd482c38817c35ffa8ffb8c7d93143b749e7d315df7a81732a1ff43608497";

}  // namespace

const std::string& library_passphrase() {
  // Asked on every call, so that a test process can open files of several
  // keys; the string is kept per value so that references stay valid.
  static thread_local std::string value;
  value = settings().db_key.value_or(k_default_passphrase);
  return value;
}

void derive_key_ahead(const std::string& path, CipherProfile profile) {
  // Never waits: the open of a FIFO would wait for a writer that may never
  // come.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  Salt salt{};
  struct stat st {};
  const bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    ::pread(fd, salt.data(), salt.size(), 0) == static_cast<ssize_t>(salt.size());
  ::close(fd);
  if (!read) return;
  // A plain SQLite file starts with its magic text, not a salt.
  if (std::memcmp(salt.data(), "SQLite format 3", salt.size()) == 0) return;
  shared_cipher(effective_profile(profile), library_passphrase(), salt);
}

}  // namespace dblib
