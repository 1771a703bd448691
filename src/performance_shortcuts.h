#pragma once

// The shortcuts that skip work whose outcome is already known: each one is
// sound on its own terms (its comment at the place of use says why), and
// each can be turned off here, in one place, to measure it or to rule it out
// when something looks wrong. Turned off, every command gives the same
// output and makes the same checks, only slower.

namespace performance_shortcuts {

// A copy of a file is taken as a clone that shares the source's blocks
// where the volume can make one (FICLONE on Linux, clonefile on macOS),
// else as a byte copy.
inline bool clone_copies() { return true; }

// A writing open whose library is unchanged since the newest backup was
// taken from it takes no new backup: that backup, checked again, is the way
// back from this write.
inline bool reuse_unchanged_backup() { return true; }

// A check of the library after this process's own commit does not read
// again the main file that an earlier check of this process authenticated
// in full, when the file has not changed since (the commit went into the
// WAL) and SQLite reads no page of it beyond those; the WAL and every track
// are checked as always.
inline bool recheck_only_changed_pages() { return true; }

}  // namespace performance_shortcuts
