/*
 * Takes snapshots of folders so that tests can compare them before and after a run.
 * folder_contents walks the whole tree and records kind and content by relative path, and
 * differences turns two such maps into one line of text. names_in and files_in look only at the
 * top level.
 */
#include "support/folder_contents.h"

#include "support/library_fixtures.h"

#include <sys/stat.h>

#include <ostream>
#include <system_error>

namespace test_support {

namespace fs = std::filesystem;

// A folder that cannot be opened gives an empty map, and an error during the walk ends it with the
// entries found so far.
FolderContents folder_contents(const fs::path& dir) {
  FolderContents contents;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    struct stat st {};
    // lstat describes a link itself, so it is recorded with its target's path and shows as changed
    // when pointed elsewhere.
    if (::lstat(path.c_str(), &st) != 0) continue;
    FolderEntry entry;
    if (S_ISREG(st.st_mode)) {
      entry = {"file", file_bytes(path).value_or("")};
    } else if (S_ISDIR(st.st_mode)) {
      entry = {"folder", ""};
    } else if (S_ISLNK(st.st_mode)) {
      entry = {"link", fs::read_symlink(path).string()};
    } else if (S_ISFIFO(st.st_mode)) {
      // A FIFO is noted without being opened, as reading one with no writer would block.
      entry = {"fifo", ""};
    } else {
      entry = {"other", ""};
    }
    // Lexically: fs::relative would follow a link to its target.
    contents[path.lexically_relative(dir).string()] = std::move(entry);
  }
  return contents;
}

void PrintTo(const FolderEntry& entry, std::ostream* os) {
  *os << entry.kind;
  if (entry.kind == "file") *os << " of " << entry.content.size() << " bytes";
  if (entry.kind == "link") *os << " to " << entry.content;
}

// Returns an empty string when nothing differs. A file replaced by a folder is reported once, as
// "x: file became folder", because the kind is compared before the content.
std::string differences(const FolderContents& before, const FolderContents& after) {
  std::string text;
  const auto add = [&](const std::string& line) { text += (text.empty() ? "" : "; ") + line; };
  for (const auto& [name, entry] : before) {
    const auto now = after.find(name);
    if (now == after.end()) {
      add(name + ": " + entry.kind + " gone");
    } else if (now->second.kind != entry.kind) {
      add(name + ": " + entry.kind + " became " + now->second.kind);
    } else if (now->second.content != entry.content) {
      add(name + ": " + entry.kind + " changed");
    }
  }
  for (const auto& [name, entry] : after) {
    if (!before.contains(name)) add(name + ": new " + entry.kind);
  }
  return text;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  if (!fs::is_directory(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Unlike names_in, this throws if the folder does not exist. Links to regular files are included,
// since is_regular_file follows them.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files[entry.path().filename().string()] = *file_bytes(entry.path());
  }
  return files;
}

}  // namespace test_support
