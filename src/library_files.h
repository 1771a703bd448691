#pragma once

// What the commands ask of the file system about the library and its
// backups without changing anything: the rules for "is there something at
// this path", the spelling of paths, the file a link leads to, and whether
// the library's files changed between two moments.

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace library_files {

// Something at `path` that can be read as a file or folder: a symbolic link
// counts only when it leads somewhere. The rule of the locator, which looks
// for a library to open.
bool leads_somewhere(const std::string& path);

// The name `path` is in use by an entry of any kind, a dangling symbolic
// link included. The rule wherever a name is given by a user (a backup to
// restore: a link that leads nowhere is reported by the restore, not taken
// for a missing file) or is about to be taken (a new backup's name, a side
// file that a write would have to replace).
bool name_taken(const std::string& path);

// A regular file itself, not a link to one: the only kind of entry this
// tool ever created, and so the only kind it removes.
bool is_regular_file_itself(const std::string& path);

// The path with repeated separators, "." components and a trailing separator
// taken out; ".." stays, a relative path stays relative, an empty result is
// ".". Text only: never looks at the file system.
std::string tidy_path(std::string_view path);

// The folder part of `path`; "." when it has none.
std::string parent_dir(const std::string& path);

// `name` in `dir`, with one separator between them.
std::string join(const std::string& dir, const std::string& name);

// The file that `path` names: the symbolic links of its last component
// followed, a relative target read against the link's folder. Links among
// the folders above need nothing: a rename within them reaches the same
// place. A link that leads nowhere, or round in a loop, gives `path` back.
std::string file_named_by(const std::string& path);

// What tells one file at a path from another that took its place, or from
// itself after a write. The change time is left out on purpose: it also
// moves for what changes no byte (a hard link made to the file, a backup
// program's chmod, and, run as root, SQLite's chown of a -wal to the owner
// it already has at every open), so it would refuse a library nobody wrote.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::timespec modified{};

  bool operator==(const FileStamp& other) const;
};

// A library's files at one moment: the database and its -wal and -journal
// (the -shm changes on every read and tells nothing), each absent when there
// is nothing there.
struct FilesState {
  std::optional<FileStamp> database;
  std::optional<FileStamp> wal;
  std::optional<FileStamp> journal;

  bool operator==(const FilesState& other) const = default;
};

// The state of the library at `path`: the database as `path` reaches it
// (links followed, so that a link pointed elsewhere shows), the -wal and
// -journal beside the file the path names, where SQLite keeps them.
FilesState files_state(const std::string& path);

// True when nobody has written to the library between `then` and `now`: the
// states are equal, or differ only by an empty -wal that was not there
// `then` (what a connection opened since makes before anything is written).
bool unchanged_but_for_an_opened_wal(const FilesState& then, const FilesState& now);

}  // namespace library_files
