#pragma once

// What the backup directory holds and how it is read: the names backups are
// given, their sidecars, the order of a listing, and the files a run cut
// short leaves behind.

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rekordbox_backup {

// Backups are named this, followed by the local time of the copy.
inline constexpr std::string_view k_backup_prefix = "master.db.backup.";

// A sidecar larger than this is no sidecar of ours and is not read.
inline constexpr std::size_t k_max_sidecar_bytes = std::size_t{1} << 20;

// Files beside a database that hold part of its state.
inline constexpr const char* k_side_files[] = {"-wal", "-journal"};

// The name under which a durable_files::TemporaryFile for `final_path` is
// written, beside it.
std::string partial_name(const std::string& final_path);

// The sidecar of a backup: its path with ".json" appended.
std::string sidecar_path(const std::string& backup_path);

// A local date and time without zone, "2024-01-31T10:15:00" with
// ".123456" when the microseconds are not zero; the time is rounded to the
// microsecond, halves to even.
std::string local_iso_time(const std::timespec& time);

// local_iso_time of now.
std::string now_iso();

// The local time now as a backup's name gives it: "20240131_101500".
std::string now_stamp();

// The local day of `time`, "20240131".
std::string day_key(const std::timespec& time);

// Python-style round(x, 2): the exact binary value rounded to two decimals,
// ties to even, which is what printf's %.2f does.
double round_to_hundredths(double value);

// A name that create_backup gives: the prefix, the time stamp
// (YYYYmmdd_HHMMSS) and, for a later backup within the same second, "_"
// and its number, of two to six digits.
bool is_backup_name_of_ours(std::string_view name);

// The highest number among the names already used for backups (or their
// sidecars) named `first`: 1 for `first` itself, n for `first` + "_nn"; 0
// when there is none.
int last_number_used(const std::string& dir, const std::string& first);

// The backup in `dir` that create_backup took last: of the regular files
// named as it names them, the one with the latest time stamp and, within
// that second, the highest number. Its name, not its modification time,
// which is the library's. Nothing when there is none.
std::optional<std::string> newest_backup_taken(const std::string& dir);

// A sidecar's text; nothing when it is not a regular file of at most
// k_max_sidecar_bytes or cannot be read. A link is not followed (one to
// /dev/zero never ends), and the open does not wait (a FIFO's would, for a
// writer that never comes).
std::optional<std::string> read_sidecar(const std::string& path);

struct Candidate {
  std::string name;
  std::string path;
  std::timespec modified;
  off_t size;
};

// What a read of the backups does with one that vanishes between the
// directory read and its stat: a listing, which shows what is there, leaves
// it out (and is a stop point, "listing"); for the retention pass it is an
// error, not a gap.
enum class Vanished { left_out, an_error };

// Which backups a read takes: every file named as a backup, or only those
// named as create_backup names them.
enum class BackupNames { any, ours_only };

// The backups in the directory, newest first: regular files only, never a
// link or a folder.
std::vector<Candidate> backups_newest_first(const std::string& dir, Vanished vanished, BackupNames which);

// The path of the pre-restore copy: the last dot-suffix of the file name
// replaced by ".db.pre-restore".
std::string pre_restore_path(const std::string& db_path);

// Removes the sidecars in `dir` that are left without their backup: a run
// killed between writing a sidecar and naming its backup, or between
// deleting a backup and its sidecar. Only sidecars of names that
// create_backup gives, and only regular files.
void remove_lone_sidecars(const std::string& dir);

// Removes the -shm and empty -wal files that a reader of a backup left
// beside it in `dir` (an older version's check of a backup, killed before
// it closed), when nothing has the backup open; a -wal with frames stays.
void remove_backup_side_files(const std::string& dir);

// Removes a restore's safety copy at `safety` with the copy's WAL and
// journal.
void remove_safety_copy(const std::string& safety);

// Removes what a restore killed midway left beside the library `live`: its
// safety copy with the copy's WAL and journal, and its temporary files.
// Called only once the library has passed its check: the safety copy, which
// a restore keeps until the library is whole again, is then not needed.
void remove_restore_leftovers(const std::string& live);

}  // namespace rekordbox_backup
