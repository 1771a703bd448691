#include "dblib/rekordbox/library_locks.h"

#include "dblib/codec/sqlite_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace dblib {
namespace {

// SQLite's lock bytes in the database file (its unix VFS): the pending byte
// at 1 GiB, then the reserved byte, then the range a shared lock takes.
constexpr auto k_lock_bytes_at = static_cast<off_t>(k_pending_byte);
constexpr off_t k_lock_bytes = 2 + 510;
// In the -shm file: the eight WAL locks from byte 120, then the "dead man
// switch" byte that every connection holds shared while it has the index
// mapped.
constexpr off_t k_shm_locks = 120;
constexpr off_t k_shm_lock_bytes = 8 + 1;

// Whether a process other than this one holds a lock on any byte of the
// range. Locks of this process never conflict with a test of its own.
bool locked_by_another(const std::string& path, off_t start, off_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;  // no file, no lock on it
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = start;
  probe.l_len = length;
  int rc = 0;
  do {
    rc = ::fcntl(fd, F_GETLK, &probe);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  // A file system without locks cannot tell: taken as not in use, as SQLite
  // itself takes it.
  return rc == 0 && probe.l_type != F_UNLCK;
}

}  // namespace

bool open_in_another_process(const std::string& db_path) {
  return locked_by_another(db_path, k_lock_bytes_at, k_lock_bytes) ||
         locked_by_another(db_path + "-shm", k_shm_locks, k_shm_lock_bytes);
}

}  // namespace dblib
