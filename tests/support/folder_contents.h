#pragma once

// What a folder holds, to compare before and after a run: every entry below
// it by its relative path, with its kind and content (a regular file's
// bytes, a link's target). Folders are entered; links are not followed.

#include <filesystem>
#include <iosfwd>
#include <map>
#include <set>
#include <string>

namespace test_support {

struct FolderEntry {
  std::string kind;     // "file", "folder", "link", "fifo" or "other"
  std::string content;  // a file's bytes, a link's target; empty otherwise
  bool operator==(const FolderEntry&) const = default;
};

// For test messages: the kind, a file's size, a link's target.
void PrintTo(const FolderEntry& entry, std::ostream* os);

using FolderContents = std::map<std::string, FolderEntry>;

FolderContents folder_contents(const std::filesystem::path& dir);

// The entries that differ, in words ("master.db: file changed; x: gone;
// y: new link"), or "" when none; bytes are never printed.
std::string differences(const FolderContents& before, const FolderContents& after);

// The names of the entries right in `dir`; none when it is not a folder.
std::set<std::string> names_in(const std::filesystem::path& dir);

// Every regular file directly in `dir`, with its bytes.
std::map<std::string, std::string> files_in(const std::filesystem::path& dir);

}  // namespace test_support
