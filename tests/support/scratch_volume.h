#pragma once

// A file system of a chosen kind mounted for one test: an XFS volume made
// with reflink support in a loop-mounted image file, or a tmpfs. Only root
// can mount; where mounting fails the volume says why, so that the test can
// skip with that message. Unmounted, with its image removed, when the object
// goes, on every path out of the test.

#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

class ScratchVolume {
 public:
  enum class Kind { xfs_with_reflink, tmpfs };

  // Mounts a volume of `kind` on `mount_point`, a folder that is created;
  // the XFS image lies beside it.
  ScratchVolume(Kind kind, const std::filesystem::path& mount_point);
  ~ScratchVolume();
  ScratchVolume(const ScratchVolume&) = delete;
  ScratchVolume& operator=(const ScratchVolume&) = delete;

  // Why the volume could not be mounted; nothing when it is mounted.
  const std::optional<std::string>& unavailable() const noexcept { return unavailable_; }
  const std::filesystem::path& path() const noexcept { return mount_point_; }

 private:
  std::filesystem::path mount_point_;
  std::filesystem::path image_;
  bool mounted_ = false;
  std::optional<std::string> unavailable_;
};

// How many bytes of the file's extents the file system marks as shared with
// another file (FIEMAP's FIEMAP_EXTENT_SHARED), and of how many bytes in
// all; nothing when the file system cannot tell (tmpfs).
struct SharedExtents {
  std::uint64_t shared_bytes = 0;
  std::uint64_t mapped_bytes = 0;
};
std::optional<SharedExtents> shared_extents(const std::filesystem::path& file);

}  // namespace test_support
