#pragma once

// A file system of a chosen kind mounted for one test: an XFS volume made
// with reflink support in a loop-mounted image file, or a tmpfs. Only root
// can mount; where mounting fails the volume says why, so that the test can
// skip with that message. Unmounted, with its image removed, when the object
// goes, on every path out of the test. And a tmpfs of a chosen size that
// only one run of the tool sees, mounted in a mount namespace of its own
// (SmallDisk).

#include "support/run_process.h"
#include "support/temp_dir.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// A tmpfs of a chosen size in a mount namespace of its own, holding the
// library's folder while the tool runs: writes fail with ENOSPC exactly as
// on a full disk. The folder is copied out afterwards for inspection.
class SmallDisk {
 public:
  // Why this machine cannot mount one, or "" when it can.
  static std::string unavailable() {
    static const std::string reason = [] {
      const ScopedTempDir dir;
      Invocation probe;
      probe.program = "/usr/bin/unshare";
      probe.argv0 = "unshare";
      probe.arguments = {"-m", "--propagation", "private", "/bin/sh", "-c",
                         "mount -t tmpfs -o size=64k tmpfs \"$1\"", "sh", dir.path().string()};
      const ProcessResult result = test_support::run_process(probe);
      return result.exit_status == 0 ? std::string() : "no tmpfs in a mount namespace here: " + result.err;
    }();
    return reason;
  }

  // Runs `call` (on a workspace whose library folder is `staged`) with the
  // library folder on a tmpfs of `bytes`; afterwards the folder's content is
  // in `after`.
  static ProcessResult run(Invocation call, const std::filesystem::path& staged,
                           const std::filesystem::path& mount_point, const std::filesystem::path& after,
                           std::uintmax_t bytes) {
    std::vector<std::string> arguments = {
        "-m", "--propagation", "private", "/bin/sh", "-c",
        "lib=$1; staged=$2; after=$3; size=$4; shift 4\n"
        "mount -t tmpfs -o size=$size tmpfs \"$lib\" && cp -a \"$staged\"/. \"$lib\"/ || exit 125\n"
        "\"$@\"; status=$?\n"
        "cp -a \"$lib\"/. \"$after\"/\n"
        "exit $status\n",
        "sh", mount_point.string(), staged.string(), after.string(), std::to_string(bytes),
        call.program.string()};
    arguments.insert(arguments.end(), call.arguments.begin(), call.arguments.end());
    call.program = "/usr/bin/unshare";
    call.argv0 = "unshare";
    call.arguments = std::move(arguments);
    return test_support::run_process(call);
  }
};

}  // namespace test_support
