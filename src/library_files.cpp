/*
 * Answers questions about paths through stat, lstat and plain text work, and changes nothing on
 * disk. stat follows links while lstat looks at the entry itself, which is what sets the path
 * checks apart. To notice writes, a caller takes files_state at two moments and compares the
 * results; each one resolves links through file_named_by before stamping the side files.
 */
#include "library_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace library_files {

namespace fs = std::filesystem;

bool leads_somewhere(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool name_taken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_regular_file_itself(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string tidy_path(std::string_view path) {
  std::string result;
  if (!path.empty() && path.front() == '/') result = "/";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      // A root "/" already ends in a separator, so none is added: "/a//./b/" becomes "/a/b".
      if (!result.empty() && result.back() != '/') result += '/';
      result += part;
    }
    start = end + 1;
  }
  return result.empty() ? "." : result;
}

std::string parent_dir(const std::string& path) {
  std::string parent = fs::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string file_named_by(const std::string& path) {
  constexpr int k_max_links = 40;  // Linux's own limit when it resolves a path
  std::string current = path;
  // Forty links may be followed and the last target still gets its lstat; a loop uses up the count
  // and falls out below.
  for (int links = 0; links <= k_max_links; ++links) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) return path;
    if (!S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    const fs::path target = fs::read_symlink(current, ec);
    if (ec) return path;
    current = target.is_absolute() ? target.string() : join(parent_dir(current), target.string());
  }
  return path;
}

namespace {

bool same_time(const std::timespec& a, const std::timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::optional<FileStamp> stamp_of(const std::string& path) {
  struct stat st {};
  // Every stat failure reads as absent, a denied folder as much as a missing file.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
#ifdef __APPLE__
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtimespec};
#else
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
#endif
}

}  // namespace

bool FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size && same_time(modified, other.modified);
}

FilesState files_state(const std::string& path) {
  const std::string file = file_named_by(path);
  return FilesState{stamp_of(path), stamp_of(file + "-wal"), stamp_of(file + "-journal")};
}

bool unchanged_but_for_an_opened_wal(const FilesState& then, const FilesState& now) {
  if (then == now) return true;
  // Works in one direction only: a -wal that vanished, or a new one already holding bytes, counts
  // as a change.
  return then.database == now.database && then.journal == now.journal && !then.wal && now.wal && now.wal->size == 0;
}

}  // namespace library_files
