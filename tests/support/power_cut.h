#pragma once

// Power cuts, simulated as SQLite's test6.c and LevelDB's fault-injection
// test do, from what the real binary did to the file system: its system
// calls, recorded by strace, replayed over a snapshot of the folder it ran
// in. Unlike a kill, a power cut loses what never reached the disk:
// - a write or truncation of a file is sure only once that file was
//   fsync'd or fdatasync'd after it;
// - a create, rename, unlink or mkdir is sure only once its folder was
//   fsync'd after it;
// - anything else may be lost or kept, in any combination (no ordering of
//   the file system is assumed), and a write that is kept may be cut at a
//   prefix, or have its first or last 512-byte block lost or torn (cut
//   inside it, the rest of the block as it was).
// The copies the standard library makes (sendfile, copy_file_range, a
// clone) are writes of the source's bytes at that instant, and seen as
// such: nothing the binary does to its files escapes the record.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace test_support::power_cut {

// One step of the record that the replay cares about.
struct Step {
  enum class Kind {
    write,     // bytes at offset of inode
    truncate,  // inode to size
    sync,      // fsync/fdatasync of inode
    create,    // name bound to a new, empty inode
    rename,    // name → other
    unlink,    // name removed
    mkdir,     // name made a folder
    rmdir,
    sync_dir,  // fsync of the folder `name`
    output,    // bytes written to standard output (fd 1) or error (fd 2)
  };
  Kind kind;
  std::size_t inode = 0;
  std::uint64_t offset = 0;  // write: where; truncate: the size
  std::string bytes;         // write, output
  std::string name;          // relative to the root; folder for sync_dir
  std::string other;         // rename's new name
  int fd = 0;                // output
};

// What a run did: the root's files before it, and its steps in order.
struct Record {
  std::map<std::string, std::string> files;  // relative path → bytes
  std::vector<std::string> folders;          // relative paths, the root's own folders
  std::vector<Step> steps;
  std::size_t inodes = 0;  // the snapshot's files are inodes 0..files.size()-1
};

// Reads `log` (strace -f -xx of a run whose files live below `root`; `cwd`
// is the run's working directory) over the snapshot `before` of `root`.
Record read_strace_log(const std::filesystem::path& log, const std::filesystem::path& root,
                       const std::filesystem::path& cwd, const Record& before);

// The snapshot of `root` as a record with no steps.
Record snapshot(const std::filesystem::path& root);

// strace's arguments for a run whose log goes to `log`.
std::vector<std::string> strace_arguments(const std::filesystem::path& log);

// One state a power cut at `cut` (the number of steps that happened) can
// leave: what of each step not made sure reached the disk.
struct CutState {
  std::size_t cut = 0;
  std::map<std::string, std::string> files;  // relative path → bytes
  std::vector<std::string> folders;
  std::string what;  // how it was drawn, for messages
};

// What becomes of the steps not made sure: all lost; all kept (a kill);
// those before a pivot drawn with `random` kept and the rest lost (a disk
// that kept the order); the rest kept and those before lost (one that wrote
// the newest first); only the newest change of a folder entry kept; each
// drawn on its own; or each drawn, and every write kept cut or torn.
enum class Fate { all_lost, all_kept, older_kept, newer_kept, newest_entry_kept, drawn, torn };

// The state of a cut at `cut`.
CutState cut_state(const Record& record, std::size_t cut, Fate fate, std::mt19937_64& random);

// Writes `state` below `dir` (made).
void materialize(const CutState& state, const std::filesystem::path& dir);

// The instants worth cutting at: before and after every sync, folder
// change and output, every 16th write of a long run of writes, and the end.
std::vector<std::size_t> cut_points(const Record& record);

// Bytes written to `fd` (1 or 2) by the first `cut` steps.
std::string output_before(const Record& record, std::size_t cut, int fd);

}  // namespace test_support::power_cut
