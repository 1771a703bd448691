#pragma once

// Internal to the codec (the codec_*.cpp files): what it keeps per open
// file, the keys of the databases open in the process, and the platform's
// own reads and writes below it. SQLite's VFS interface is the seam: SQLite
// (the system library) does all the B-tree, journal and WAL logic; the codec
// only changes page bytes on their way to and from disk.

#include "dblib/codec/cipher_profile.h"
#include "dblib/codec/pages_read.h"
#include "dblib/codec/page_cipher.h"
#include "dblib/codec/sqlite_format.h"

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#ifndef SQLITE_IOERR_DATA
#define SQLITE_IOERR_DATA (SQLITE_IOERR | (32 << 8))
#endif

namespace dblib::codec {

// One registered VFS: the platform's VFS below it and the profile of the
// files it opens.
struct VfsContext {
  sqlite3_vfs vfs{};
  sqlite3_vfs* real = nullptr;
  CipherProfile profile{};
  std::string name;
};

enum class Kind { passthrough, main_db, journal, wal };

// Rollback journal bookkeeping. SQLite writes and reads a record as three
// separate calls (page number, page image, checksum); the checksum it computes
// covers the plaintext it handed us, but the file must hold one over the
// encrypted image. The sums of the last image seen let us convert between the
// two without knowing the journal's nonce.
struct JournalState {
  std::int64_t last_image_offset = -1;
  std::uint32_t sum_plain = 0;
  std::uint32_t sum_stored = 0;
  bool last_image_failed = false;
  std::int64_t header_offset = -1;  // of the last header SQLite read
  bool have_nonce = false;
  std::uint32_t nonce = 0;
};

// Bumped whenever any connection of the process takes or releases a lock.
// A writer holds the WAL's write lock, with no lock change, from its first
// frame to its last, and nobody else writes the WAL meanwhile.
extern std::atomic<std::uint64_t> g_lock_epoch;

// WAL frames read and decrypted ahead of a checkpoint. SQLite's checkpoint
// copies the last frame of each page into the database in page order, one
// frame read at a time; the WAL index names those frames, so they are read
// and checked a batch at a time on the worker threads. Only while this
// thread's connection holds the checkpoint lock (see t_checkpointer). What
// it holds is what the file held when it was read; it is dropped at every
// lock change in the process and at every write and truncation of the WAL.
struct CheckpointAhead {
  static constexpr std::size_t k_batch = 64;  // frames

  std::uint64_t epoch = 0;
  bool planned = false;  // order below is this epoch's
  // The frames in the order the checkpoint reads them, with their pages, and
  // each frame's place in that order (by frame - first_frame; UINT32_MAX:
  // not read).
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> pgno_of;
  std::uint32_t first_frame = 0;
  std::vector<std::uint32_t> place_of;
  // The batch held: places [held_from, held_from + held_count) of order.
  std::size_t held_from = 0;
  std::size_t held_count = 0;
  std::vector<std::uint8_t> raw;    // per frame: header and image as stored
  std::vector<std::uint8_t> plain;  // per frame: the page
  std::unique_ptr<bool[]> ok;
  std::unique_ptr<bool[]> authenticated;

  bool holds(std::size_t place) const { return place >= held_from && place - held_from < held_count; }
  void forget() {
    planned = false;
    held_count = 0;
  }
};

// WAL bookkeeping: the WAL header, and what this handle wrote last, so that
// appending a frame does not read back what was just written. What it
// remembers is what the file holds, and is forgotten at the first lock
// change anywhere in the process (see g_lock_epoch) and at any write that
// fails or that it does not follow.
//
// A new frame's header is held back until the page image that follows it,
// and the new frames SQLite appends one after the other are gathered: their
// pages are encrypted on the worker threads and the run goes to the file
// front to back, checksums included, in writes as large as the platform's
// VFS takes. The run is written when it is full, at the frame that commits
// a transaction (whose write returns only once every frame of the
// transaction is in the file, so a failure fails the commit, before SQLite
// makes it visible to anyone), and before anything else is done to the WAL.
// A header SQLite rewrites after reading its frame (to recompute the
// checksums of a transaction) is written at once: nothing may follow it
// before the commit.
struct WalState {
  std::uint8_t header[k_wal_header_size]{};
  std::uint64_t epoch = 0;
  bool header_known = false;
  std::uint32_t sum_frame = 0;  // the frame whose stored checksum is sum
  std::uint32_t sum[2]{};
  std::int64_t held_offset = -1;  // of the frame header held back; -1: none
  std::uint8_t held[k_frame_header_size]{};
  std::int64_t frame_read = -1;  // offset of the whole frame SQLite read last, if nothing since
  // New frames gathered and not yet written (see write_pending).
  std::uint32_t pending_first = 0;  // frame number of the first one
  std::size_t pending_count = 0;
  std::vector<std::uint8_t> pending_plain;  // per frame: SQLite's header, then its page
  std::vector<std::uint8_t> pending_out;    // per frame: header and image as the file gets them
  std::vector<std::uint32_t> pending_pgnos;
  CheckpointAhead checkpoint_ahead;

  void forget() {
    header_known = false;
    sum_frame = 0;
    checkpoint_ahead.forget();
  }
  // Drops what a lock change since may have made stale.
  void check_epoch() {
    const std::uint64_t now = g_lock_epoch.load(std::memory_order_acquire);
    if (epoch != now) {
      forget();
      epoch = now;
    }
  }
};

// Pages of the main database read ahead of SQLite during a sequential scan,
// then checked and decrypted on several threads (the page HMAC costs as much
// as the rest of a read). What it holds is what the file held when it was
// read; it is dropped at every lock change, write and truncation, so it never
// outlives the transaction whose locks keep those pages from changing.
struct ReadAhead {
  static constexpr std::size_t k_first_run = 16;  // pages
  static constexpr std::size_t k_longest_run = 128;

  std::uint32_t first = 0;  // page number of the first page held; 0: none
  std::size_t count = 0;
  std::size_t used = 0;  // pages of the run served so far
  std::size_t next_run = k_first_run;
  std::uint32_t last_read = 0;  // the page SQLite asked for last
  std::vector<std::uint8_t> raw;
  std::vector<std::uint8_t> plain;
  std::unique_ptr<bool[]> ok;

  bool holds(std::uint32_t pgno) const {
    return first != 0 && pgno >= first && pgno - first < count && ok[pgno - first];
  }
  void forget() {
    // A run of which SQLite read less than an eighth was a wrong guess: two
    // pages next to each other that a lookup happened to read in turn, not
    // a scan (whose table leaves may lie every second to fourth page). The
    // next run starts short again, instead of reading and decrypting 128
    // pages for each such pair, as a large commit's index lookups did
    // hundreds of times.
    if (count > 0 && used * 8 < count) next_run = k_first_run;
    first = 0;
    count = 0;
    used = 0;
  }
};

struct CodecFile;

struct FileState {
  VfsContext* ctx = nullptr;
  Kind kind = Kind::passthrough;
  std::string db_path;
  std::shared_ptr<PageCipher> cipher;
  std::vector<std::uint8_t> raw;    // page_size + 24 bytes
  std::vector<std::uint8_t> plain;  // page_size bytes
  JournalState journal;
  WalState wal;
  ReadAhead ahead;  // main database only
  // Main database only: the first region of the WAL index, while mapped,
  // and whether this handle holds the WAL's write lock.
  volatile void* wal_index = nullptr;
  bool holds_wal_write_lock = false;
  // The same connection's WAL handle while both are open (main database:
  // its WAL; WAL: its main database), so that frames gathered under the
  // write lock reach the file before the lock goes.
  CodecFile* partner = nullptr;
  // Main database only: where the pages SQLite asks for are noted, while
  // this file records them (k_fcntl_record_pages_read); handed over at close.
  PagesRead* record = nullptr;
  PageSet pages_read;

  std::size_t page_size() const { return cipher_params(ctx->profile).page_size; }
};

struct CodecFile {
  sqlite3_file base;  // must be first: SQLite sees a CodecFile as a sqlite3_file
  FileState* state;
  sqlite3_file* real;
};

inline CodecFile* as_codec(sqlite3_file* f) { return reinterpret_cast<CodecFile*>(f); }

// The main database file through which this thread's connection holds the
// WAL's checkpoint lock, if it does: a checkpoint runs on one thread, from
// its lock to its unlock, and reads that database's WAL meanwhile.
extern thread_local CodecFile* t_checkpointer;

// Ciphers of the main database files now open, by the path SQLite gave, so
// that a journal or WAL opened for that database uses the same keys.
void register_cipher(const std::string& path, const std::shared_ptr<PageCipher>& cipher);
std::shared_ptr<PageCipher> registered_cipher(const std::string& path);

// Where frame `frame` (numbered from 1) starts in the WAL.
std::int64_t wal_frame_offset(const FileState* st, std::uint32_t frame);

// The platform's read and write of the file below the codec.
int real_read(CodecFile* f, void* buf, std::size_t amount, std::int64_t offset);
int real_write(CodecFile* f, const void* buf, std::size_t amount, std::int64_t offset);

}  // namespace dblib::codec
