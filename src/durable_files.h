#pragma once

// Changes to files that a crash at any instant cannot leave half done:
// copies made under a temporary name and renamed into place, each step made
// durable, and copies of a database folded into one self-contained file.
// Every change goes through dblib::count_file_change() first: the crash hook
// of the tests (REKORDBOX_CLI_CRASH_AT, off by default) counts these with the
// codec's own writes and can stop the process before any one.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <future>
#include <string>
#include <string_view>

namespace durable_files {

// Files of ours that only exist while an operation runs. They never begin
// with the backup prefix, so that no listing takes them for backups, and they
// never look like rekordbox's own rolling copies (master.backup*.db).
inline constexpr std::string_view k_partial_prefix = ".partial-";

[[noreturn]] void throw_errno(const std::string& what);

struct stat stat_or_throw(const std::string& path);
std::timespec modified_time(const struct stat& st);
std::timespec accessed_time(const struct stat& st);

// fsync of a file, or of a folder when `directory` (F_FULLFSYNC on macOS).
void fsync_path(const std::string& path, bool directory);

// fsync of a file on another thread, so that the caller can read the file
// meanwhile. Counted as a change when it starts, like fsync_path; wait()
// ends it and throws what it met. Never outlives the object.
class SyncInBackground {
 public:
  explicit SyncInBackground(std::string path);
  SyncInBackground(const SyncInBackground&) = delete;
  SyncInBackground& operator=(const SyncInBackground&) = delete;
  ~SyncInBackground();
  void wait();

 private:
  std::string path_;
  std::future<void> done_;
};

// Removes a file of ours. Whatever is not a regular file (a link, a folder,
// a FIFO) was never made by this tool, whatever its name, and stays.
void remove_quietly(const std::string& path);

// Removes the temporary files in `dir` whose names begin with the partial
// prefix and `stem`: what a run killed midway left unfinished. Nothing reads
// them, and left in place they would pile up (each backup's temporary name
// is new) or, beside a restore's temporary file, be taken for its WAL.
void remove_partial_files(const std::string& dir, const std::string& stem);

// The bytes this process may still write on the volume that holds `path`
// (for root, also the blocks the file system keeps back for it). Throws
// std::filesystem::filesystem_error when it cannot tell.
std::uintmax_t free_bytes(const std::string& path);

// Whether copy_with_times(from, to) would make a clone, which needs no free
// space on the volume: tried once, at next to no cost where it can, and at
// none where it cannot.
bool clones_into(const std::string& from, const std::string& to);

// Copies `from` to `to` (replaced if present) with `from`'s permission bits
// and access and modification times, and makes it durable. The copy is a
// clone that shares `from`'s blocks where the volume can make one (as
// `cp --reflink=auto` does), else the bytes are copied in chunks
// (copy_file_range, else sendfile, on Linux; read and write on macOS), each
// counted as bytes done (dblib::work_done) and followed by a safe point: a
// stop request throws dblib::Interrupted there, leaving a partial `to` for
// the caller to remove, as after any failure. sync false leaves the last
// step, making it durable, to the caller. A byte copy that the volume has
// no room for fails with ENOSPC ("No space left on device").
void copy_with_times(const std::string& from, const std::string& to, bool sync = true);

// Puts a completed file in place of `to` in one step, durably.
void rename_into_place(const std::string& from, const std::string& to);

// A file made under a temporary name beside the one it is meant to take
// (the partial prefix before that name), so that a run cut short never
// leaves a half-made file under the real name. When the object goes, the
// file is removed, with the -wal and -shm that SQLite may have made beside
// it, unless commit() renamed it into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& final_path);
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  const std::string& path() const noexcept { return path_; }
  const std::string& final_path() const noexcept { return final_path_; }

  // rename_into_place(path(), final_path()); from then on the file is the
  // caller's.
  void commit();

 private:
  std::string final_path_;
  std::string path_;
  bool committed_ = false;
};

// Writes `text` to `path` by way of a temporary file.
void write_text_file(const std::string& path, const std::string& text);

std::string wal_of(const std::string& path);
std::string shm_of(const std::string& path);

// The database at `path` has committed content in its WAL.
bool has_wal_content(const std::string& path);

// Copies a database file and its committed WAL content from `from` to a
// temporary file for `to`, as one self-contained file with `from`'s
// permission bits and times. sync false leaves the last step, making the
// file durable, to the caller.
TemporaryFile copy_database_beside(const std::string& from, const std::string& to, bool sync = true);

// The same, renamed to `to`.
void copy_database(const std::string& from, const std::string& to);

// Folds the committed WAL content of a database into its file, so that its
// WAL can be removed without taking commits along. Best effort: a file that
// cannot be opened (a damaged library being restored over) keeps its WAL.
void checkpoint_quietly(const std::string& path);

}  // namespace durable_files
