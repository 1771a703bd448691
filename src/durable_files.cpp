#include "durable_files.h"

#include "dblib/base/crash_hook.h"
#include "dblib/base/interruption.h"
#include "command_io.h"
#include "dblib/base/shortcuts.h"
#include "dblib/rekordbox/library_upkeep.h"
#include "library_files.h"

#include <fcntl.h>
#include <unistd.h>

#ifdef __APPLE__
#include <sys/clonefile.h>
#elif defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#endif

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace durable_files {
namespace {

namespace fs = std::filesystem;
using library_files::join;
using library_files::parent_dir;

// Every sync of ours, of a file or a folder. On macOS fsync() hands the
// data to the drive, whose cache a power cut can still lose; F_FULLFSYNC has
// the drive write its cache out too. A file system that refuses it (some
// network and USB ones) gets fsync(), as SQLite's unix VFS does.
int sync_to_storage(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

void fsync_uncounted(const std::string& path, bool directory) {
  const int fd = ::open(path.c_str(), directory ? O_RDONLY | O_DIRECTORY : O_RDONLY);
  if (fd < 0) throw_errno(path);
  const int rc = sync_to_storage(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) {
    errno = saved;
    throw_errno(path);
  }
}

// Gives `to` the permission bits and access and modification times of the
// file `source` describes.
void copy_mode_and_times(const struct stat& source, const std::string& to) {
  dblib::count_file_change();
  if (::chmod(to.c_str(), source.st_mode & 07777) != 0) throw_errno(to);
  const std::timespec times[2] = {accessed_time(source), modified_time(source)};
  dblib::count_file_change();
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) throw_errno(to);
}

// Makes `to` a clone of `from`: a file that shares its blocks until either
// is written, as `cp --reflink` makes one, taking no space and next to no
// time. False, leaving at most an empty `to`, where the volume cannot (most
// cannot: ext4, tmpfs, another volume) or the shortcut is off; the caller
// then copies the bytes. A clone needs no free space, so a check for space
// belongs before the byte copy alone.
bool clone_file(const std::string& from, const std::string& to) {
  if (!dblib::shortcuts_on()) return false;
#ifdef __APPLE__
  // clonefile() makes `to` itself and refuses one that exists; the byte
  // copy then replaces it.
  return ::clonefile(from.c_str(), to.c_str(), 0) == 0;
#elif defined(FICLONE)
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // Emptied only once it is known not to be `from` itself under another
  // name, which the byte copy then refuses.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  struct stat source {};
  struct stat target {};
  const bool cloned = out >= 0 && ::fstat(in, &source) == 0 && ::fstat(out, &target) == 0 &&
                      (source.st_dev != target.st_dev || source.st_ino != target.st_ino) &&
                      ::ftruncate(out, 0) == 0 && ::ioctl(out, FICLONE, in) == 0;
  if (out >= 0) ::close(out);
  ::close(in);
  return cloned;
#else
  return false;
#endif
}

// A descriptor closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Closes it now, reporting what close() met (a write that a network
  // volume only reports there).
  int close() noexcept {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

[[noreturn]] void throw_copy_failure(const std::string& from, const std::string& to, int error) {
  throw fs::filesystem_error("cannot copy file", from, to, std::error_code(error, std::generic_category()));
}

// What a copy moves between two safe points: a stop request is answered,
// and the bytes done counted, within about a hundredth of a second on a
// local drive, while each transfer stays large enough to cost nothing.
constexpr std::size_t k_copy_chunk = std::size_t{8} << 20;

// The ways to move the bytes, fastest first. copy_file_range() refuses some
// pairs of volumes (EXDEV) and older kernels have none; sendfile() then
// copies inside the kernel all the same; read and write are left for what
// neither takes (and for macOS, which has neither for files). Each works on
// the descriptors' own offsets, so a copy may change ways midway.
enum class CopyWay { file_range, send_file, read_write };

// Moves up to one chunk from `in` to `out`: the bytes moved, 0 at the end
// of `in`, -1 with errno set on a failure.
ssize_t copy_chunk(int in, int out, [[maybe_unused]] CopyWay& way, std::vector<char>& buffer) {
  for (;;) {
#ifdef __linux__
    if (way == CopyWay::file_range) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, k_copy_chunk, 0);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return -1;
      way = CopyWay::send_file;
      continue;
    }
    if (way == CopyWay::send_file) {
      const ssize_t n = ::sendfile(out, in, nullptr, k_copy_chunk);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != ENOSYS && errno != EINVAL) return -1;
      way = CopyWay::read_write;
      continue;
    }
#endif
    if (buffer.empty()) buffer.resize(k_copy_chunk);
    ssize_t got = 0;
    do {
      got = ::read(in, buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return got;
    for (ssize_t put = 0; put < got;) {
      const ssize_t n = ::write(out, buffer.data() + put, static_cast<std::size_t>(got - put));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      put += n;
    }
    return got;
  }
}

// Copies the bytes of the regular file `from` over `to` (made if absent,
// emptied if not), a chunk at a time with a safe point after each, and
// counts them as bytes done: a stop request ends a copy of a large library
// within one chunk, and the host sees how far it has come. A stop leaves a
// partial `to`, which the caller's own clean-up removes as after any other
// failure. `to` being `from` under another name is refused before anything
// is emptied.
void copy_bytes(const std::string& from, const std::string& to) {
  const Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw_copy_failure(from, to, errno);
  struct stat source {};
  if (::fstat(in.get(), &source) != 0) throw_copy_failure(from, to, errno);
  if (!S_ISREG(source.st_mode)) throw_copy_failure(from, to, EINVAL);
  Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (out.get() < 0) throw_copy_failure(from, to, errno);
  struct stat target {};
  if (::fstat(out.get(), &target) != 0) throw_copy_failure(from, to, errno);
  if (!S_ISREG(target.st_mode)) throw_copy_failure(from, to, EINVAL);
  if (source.st_dev == target.st_dev && source.st_ino == target.st_ino) throw_copy_failure(from, to, EEXIST);
  if (::ftruncate(out.get(), 0) != 0) throw_copy_failure(from, to, errno);
#ifdef __linux__
  CopyWay way = CopyWay::file_range;
#else
  CopyWay way = CopyWay::read_write;
#endif
  static int byte_copies = 0;
  const int this_copy = ++byte_copies;
  std::vector<char> buffer;
  for (bool first = true;; first = false) {
    const ssize_t n = copy_chunk(in.get(), out.get(), way, buffer);
    if (n < 0) throw_copy_failure(from, to, errno);
    if (n == 0) break;
    if (first) command_io::stop_point("copying " + std::to_string(this_copy));
    dblib::work_done(dblib::WorkUnit::bytes, static_cast<std::uint64_t>(n));
  }
  if (out.close() != 0) throw_copy_failure(from, to, errno);
}

// Makes `copy` (a byte copy of a live database) self-contained: the WAL
// copied beside it is checkpointed into it and removed. The copy is ours;
// the live files are only read.
void fold_wal_into_copy(const std::string& live, const std::string& copy) {
  if (!has_wal_content(live)) return;
  copy_with_times(wal_of(live), wal_of(copy));
  // The checkpoint writes both copies, which carry the live files'
  // permission bits: a library that its owner made read-only must be backed
  // up all the same. The caller gives the copy its bits back.
  for (const std::string& path : {copy, wal_of(copy)}) {
    const struct stat st = stat_or_throw(path);
    dblib::count_file_change();
    if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IRUSR | S_IWUSR) != 0) throw_errno(path);
  }
  dblib::checkpoint_into_main_file(copy);  // the last connection removes the WAL and its index
  remove_quietly(wal_of(copy));
  remove_quietly(shm_of(copy));
}

}  // namespace

void throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

struct stat stat_or_throw(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_errno(path);
  return st;
}

#ifdef __APPLE__
std::timespec modified_time(const struct stat& st) { return st.st_mtimespec; }
std::timespec accessed_time(const struct stat& st) { return st.st_atimespec; }
#else
std::timespec modified_time(const struct stat& st) { return st.st_mtim; }
std::timespec accessed_time(const struct stat& st) { return st.st_atim; }
#endif

void fsync_path(const std::string& path, bool directory) {
  dblib::count_file_change();
  fsync_uncounted(path, directory);
}

SyncInBackground::SyncInBackground(std::string path) : path_(std::move(path)) {
  dblib::count_file_change();
  const dblib::StopSignalsBlocked helpers_take_no_stop_signal;
  done_ = std::async(std::launch::async, [this] { fsync_uncounted(path_, false); });
}

SyncInBackground::~SyncInBackground() {
  if (done_.valid()) done_.wait();
}

void SyncInBackground::wait() { done_.get(); }

void remove_quietly(const std::string& path) {
  if (!library_files::is_regular_file_itself(path)) return;
  dblib::count_file_change();
  std::error_code ignored;
  fs::remove(path, ignored);
}

void remove_partial_files(const std::string& dir, const std::string& stem) {
  const std::string start = std::string(k_partial_prefix) + stem;
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(start)) found.push_back(std::move(name));
  }
  for (const std::string& name : found) remove_quietly(join(dir, name));
}

std::uintmax_t free_bytes(const std::string& path) {
  const fs::space_info room = fs::space(path);
  return ::geteuid() == 0 ? room.free : room.available;
}

bool clones_into(const std::string& from, const std::string& to) {
  // Tried on the temporary name of `to`, which the probe's end removes (and a
  // run killed meanwhile leaves to remove_partial_files).
  const TemporaryFile probe(to);
  return clone_file(from, probe.path());
}

void copy_with_times(const std::string& from, const std::string& to, bool sync) {
  const struct stat source = stat_or_throw(from);
  dblib::count_file_change();
  if (!clone_file(from, to)) copy_bytes(from, to);
  copy_mode_and_times(source, to);
  if (sync) fsync_path(to, false);
}

void rename_into_place(const std::string& from, const std::string& to) {
  dblib::count_file_change();
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(to);
  fsync_path(parent_dir(to), true);
}

TemporaryFile::TemporaryFile(const std::string& final_path)
    : final_path_(final_path),
      path_(join(parent_dir(final_path), std::string(k_partial_prefix) + fs::path(final_path).filename().string())) {}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : final_path_(std::move(other.final_path_)), path_(std::move(other.path_)), committed_(other.committed_) {
  other.committed_ = true;
}

TemporaryFile::~TemporaryFile() {
  if (committed_) return;
  try {
    for (const std::string& file : {path_, wal_of(path_), shm_of(path_)}) remove_quietly(file);
  } catch (...) {
  }
}

void TemporaryFile::commit() {
  rename_into_place(path_, final_path_);
  committed_ = true;
}

void write_text_file(const std::string& path, const std::string& text) {
  TemporaryFile file(path);
  {
    dblib::count_file_change();
    std::ofstream out(file.path(), std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + file.path());
  }
  fsync_path(file.path(), false);
  file.commit();
}

std::string wal_of(const std::string& path) { return path + "-wal"; }
std::string shm_of(const std::string& path) { return path + "-shm"; }

bool has_wal_content(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(wal_of(path), ec);
  return !ec && size > 0;
}

TemporaryFile copy_database_beside(const std::string& from, const std::string& to, bool sync) {
  TemporaryFile copy(to);
  const bool wal = has_wal_content(from);
  copy_with_times(from, copy.path(), sync || wal);
  if (wal) {
    fold_wal_into_copy(from, copy.path());
    // The checkpoint changed the copy's time, and the fold its permission
    // bits; it carries the source's.
    copy_mode_and_times(stat_or_throw(from), copy.path());
    if (sync) fsync_path(copy.path(), false);
  }
  return copy;
}

void copy_database(const std::string& from, const std::string& to) { copy_database_beside(from, to).commit(); }

void checkpoint_quietly(const std::string& path) {
  if (!has_wal_content(path)) return;
  try {
    dblib::checkpoint_into_main_file(path);
  } catch (const std::exception&) {
  }
}

}  // namespace durable_files
