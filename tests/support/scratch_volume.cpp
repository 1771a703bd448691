/*
 * Mounts throwaway file systems for tests, with mount(2) or the system's mkfs.xfs and mount, and
 * measures how much of a file's data shares disk blocks. The constructor ends either with mounted_
 * set or with the reason in unavailable_, and the destructor undoes what was reached by looking at
 * mounted_ and image_. shared_extents stands apart from the class and works on a file of whatever
 * file system answers FIEMAP. Off Linux the same functions only report that nothing is available.
 */
#include "support/scratch_volume.h"

#include "support/run_process.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#endif

#include <cerrno>
#include <cstring>
#include <vector>

namespace test_support {

#ifdef __linux__
namespace {

namespace fs = std::filesystem;

// Runs a system program; the reason it failed, or nothing.
std::optional<std::string> run_tool(const std::vector<std::string>& command) {
  Invocation invocation;
  invocation.program = command.front();
  invocation.arguments.assign(command.begin() + 1, command.end());
  invocation.environment = Environment::clean().set("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
  invocation.timeout = std::chrono::milliseconds(60000);
  const ProcessResult result = run_process(invocation);
  if (result.exit_status == 0) return std::nullopt;
  std::string why = command.front() + " failed (status " + std::to_string(result.exit_status) + ")";
  if (!result.err.empty()) why += ": " + result.err;
  return why;
}

// The program's path in the system's folders; empty when it is not there.
std::string system_program(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

}  // namespace

// create_directories may throw, but the failures checked after it set unavailable_ and return
// normally, so the object counts as constructed and its destructor still cleans up.
ScratchVolume::ScratchVolume(Kind kind, const fs::path& mount_point) : mount_point_(mount_point) {
  fs::create_directories(mount_point_);
  if (::geteuid() != 0) {
    unavailable_ = "only root can mount a scratch volume";
    return;
  }
  if (kind == Kind::tmpfs) {
    if (::mount("scratch", mount_point_.c_str(), "tmpfs", 0, "size=64m") != 0) {
      unavailable_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    return;
  }
  const std::string mkfs = system_program("mkfs.xfs");
  const std::string mount = system_program("mount");
  if (mkfs.empty() || mount.empty()) {
    unavailable_ = "mkfs.xfs or mount is not installed (Debian: apt-get install xfsprogs)";
    return;
  }
  // Set before the file is made, so that the destructor also removes the image after a failed mkfs
  // or mount. It lies beside the mount point, /tmp/v giving /tmp/v.img, where the mounted volume
  // cannot hide it.
  image_ = mount_point_.string() + ".img";
  {
    // XFS wants at least 300 MB; the image is sparse and costs what is written.
    const int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, 600LL << 20) != 0) {
      // errno is read before close, which may change it.
      unavailable_ = std::string("cannot make the image file: ") + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
  }
  if (auto why = run_tool({mkfs, "-q", "-m", "reflink=1", image_.string()})) {
    unavailable_ = *why;
    return;
  }
  if (auto why = run_tool({mount, "-o", "loop", image_.string(), mount_point_.string()})) {
    unavailable_ = *why;
    return;
  }
  mounted_ = true;
}

ScratchVolume::~ScratchVolume() {
  // A lazy unmount never fails on a file still open somewhere; the loop
  // device goes with the last user.
  if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
  // The error_code overload keeps a failed removal from throwing out of the destructor. An image
  // the loop device still uses loses only its name here; its blocks are freed with the last user.
  std::error_code ignored;
  if (!image_.empty()) fs::remove(image_, ignored);
}

std::optional<SharedExtents> shared_extents(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  constexpr std::size_t k_batch = 256;
  std::vector<std::uint8_t> buffer(sizeof(fiemap) + k_batch * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  SharedExtents found;
  std::uint64_t start = 0;
  for (bool last = false; !last;) {
    // The kernel writes its answer over the request in the same buffer, so each batch starts from
    // a cleared one.
    std::memset(buffer.data(), 0, buffer.size());
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    // Without the sync, data still waiting to be written may have no place on disk yet to report.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = k_batch;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    // An empty file ends here with both counts zero, which is an answer, unlike nullopt.
    if (map->fm_mapped_extents == 0) break;
    for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& extent = map->fm_extents[i];
      found.mapped_bytes += extent.fe_length;
      if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) found.shared_bytes += extent.fe_length;
      // The next batch starts where this extent ends. With 8192 bytes at 0 and 4096 at 1048576,
      // start ends at 1052672 and mapped_bytes at 12288: the hole between them is not counted.
      start = extent.fe_logical + extent.fe_length;
      if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) last = true;
    }
  }
  ::close(fd);
  return found;
}

#else
// Loop mounts, tmpfs and FIEMAP are Linux's: elsewhere no scratch volume is
// made, and the tests that need one skip with this reason.
ScratchVolume::ScratchVolume(Kind, const std::filesystem::path& mount_point) : mount_point_(mount_point) {
  unavailable_ = "scratch volumes (loop mounts, tmpfs) are made on Linux only";
}

ScratchVolume::~ScratchVolume() {
  static_cast<void>(mounted_);
  static_cast<void>(image_);
}

std::optional<SharedExtents> shared_extents(const std::filesystem::path&) { return std::nullopt; }
#endif

}  // namespace test_support
