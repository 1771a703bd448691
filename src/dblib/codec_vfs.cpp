#include "dblib/codec_vfs.h"

#include "dblib/page_cipher.h"
#include "dblib/sqlite_format.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#ifndef SQLITE_IOERR_DATA
#define SQLITE_IOERR_DATA (SQLITE_IOERR | (32 << 8))
#endif

// SQLite's own VFS interface is the seam: SQLite (the system library) does all
// the B-tree, journal and WAL logic; this file only changes page bytes on
// their way to and from disk. The layouts handled here are SQLite's file
// formats: database pages, rollback journal records (page number, page image,
// checksum) and WAL frames (24-byte header, page image).
namespace dblib {
namespace {

thread_local std::string t_codec_error;

// Test hook: the process kills itself just before its n-th change to a file
// (a write, truncation, sync or deletion, also those the backup manager makes
// outside the codec: see count_file_change), so that tests can stop a commit
// or a backup at every instant. Off unless REKORDBOX_CLI_CRASH_AT is set or a
// test sets it.
long g_crash_at = [] {
  const char* env = std::getenv("REKORDBOX_CLI_CRASH_AT");
  return env != nullptr ? std::atol(env) : 0L;
}();
long g_changes = 0;

// With REKORDBOX_CLI_COUNT_CHANGES set, the process writes the number of
// changes it made to standard error when it ends ("[crash hook] changes: N"),
// so that tests can spread their kill points over a whole run.
[[maybe_unused]] const bool g_report_changes = [] {
  if (std::getenv("REKORDBOX_CLI_COUNT_CHANGES") == nullptr) return false;
  std::atexit([] { std::fprintf(stderr, "[crash hook] changes: %ld\n", g_changes); });
  return true;
}();

void count_change() {
  if (++g_changes == g_crash_at) std::raise(SIGKILL);
}

void note_error(std::string text) { t_codec_error = std::move(text); }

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
std::atomic<std::uint64_t> g_lock_epoch{0};

// WAL bookkeeping: the WAL header, and what this handle wrote last, so that
// appending a frame does not read back what was just written. What it
// remembers is what the file holds, and is forgotten at the first lock
// change anywhere in the process (see g_lock_epoch) and at any write that
// fails or that it does not follow.
//
// A new frame's header is held back until the page image that follows it,
// and the new frames SQLite appends one after the other are gathered: their
// pages are encrypted on the worker threads and the run goes to the file in
// one write, checksums included. The run is written when it is full, at the
// frame that commits a transaction (whose write returns only once every
// frame of the transaction is in the file, so a failure fails the commit,
// before SQLite makes it visible to anyone), and before anything else is
// done to the WAL. A header SQLite rewrites after reading its frame (to
// recompute the checksums of a transaction) is written at once: nothing may
// follow it before the commit.
struct WalState {
  std::uint8_t header[32]{};
  std::uint64_t epoch = 0;
  bool header_known = false;
  std::uint32_t sum_frame = 0;  // the frame whose stored checksum is sum
  std::uint32_t sum[2]{};
  std::int64_t held_offset = -1;  // of the frame header held back; -1: none
  std::uint8_t held[24]{};
  std::int64_t frame_read = -1;  // offset of the whole frame SQLite read last, if nothing since
  // New frames gathered and not yet written (see write_pending).
  std::uint32_t pending_first = 0;  // frame number of the first one
  std::size_t pending_count = 0;
  std::vector<std::uint8_t> pending_plain;  // per frame: SQLite's header, then its page
  std::vector<std::uint8_t> pending_out;    // per frame: header and image as the file gets them
  std::vector<std::uint32_t> pending_pgnos;

  void forget() {
    header_known = false;
    sum_frame = 0;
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
  std::size_t next_run = k_first_run;
  std::uint32_t last_read = 0;  // the page SQLite asked for last
  std::vector<std::uint8_t> raw;
  std::vector<std::uint8_t> plain;
  std::unique_ptr<bool[]> ok;

  bool holds(std::uint32_t pgno) const {
    return first != 0 && pgno >= first && pgno - first < count && ok[pgno - first];
  }
  void forget() { first = 0; count = 0; }
};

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

  std::size_t page_size() const { return cipher_params(ctx->profile).page_size; }
};

struct CodecFile {
  sqlite3_file base;  // must be first: SQLite sees a CodecFile as a sqlite3_file
  FileState* state;
  sqlite3_file* real;
};

CodecFile* as_codec(sqlite3_file* f) { return reinterpret_cast<CodecFile*>(f); }

std::size_t real_file_offset() {
  return (sizeof(CodecFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
         alignof(std::max_align_t);
}

// Ciphers of the main database files now open, by the path SQLite gave, so
// that a journal or WAL opened for that database uses the same keys.
std::mutex g_registry_mutex;
std::map<std::string, std::weak_ptr<PageCipher>>& registry() {
  static std::map<std::string, std::weak_ptr<PageCipher>> map;
  return map;
}

void register_cipher(const std::string& path, const std::shared_ptr<PageCipher>& cipher) {
  std::lock_guard lock(g_registry_mutex);
  registry()[path] = cipher;
}

std::shared_ptr<PageCipher> registered_cipher(const std::string& path) {
  std::lock_guard lock(g_registry_mutex);
  auto it = registry().find(path);
  return it == registry().end() ? nullptr : it->second.lock();
}

int real_read(CodecFile* f, void* buf, std::size_t amount, std::int64_t offset) {
  return f->real->pMethods->xRead(f->real, buf, static_cast<int>(amount), offset);
}

int real_write(CodecFile* f, const void* buf, std::size_t amount, std::int64_t offset) {
  return f->real->pMethods->xWrite(f->real, buf, static_cast<int>(amount), offset);
}

// ---- main database file ---------------------------------------------------

// Switches to the keys of the salt now at the start of the file. A database
// created empty got a fresh salt at open; another connection may have
// created it first, or the file may have been replaced.
void adopt_salt(FileState* st, const std::uint8_t* page1) {
  Salt salt{};
  std::memcpy(salt.data(), page1, k_salt_size);
  if (salt == st->cipher->salt()) return;
  st->ahead.forget();
  st->cipher = shared_cipher(st->ctx->profile, library_passphrase(), salt);
  register_cipher(st->db_path, st->cipher);
}

// Serves a whole page from the pages read ahead, or, when SQLite reads the
// page after the one it read last, reads a run of pages from the file and
// checks them in parallel. false: the caller reads the page on its own (and
// reports what is wrong with it).
bool read_ahead(FileState* st, CodecFile* f, std::uint32_t pgno, std::int64_t page_start,
                std::uint8_t* dest) {
  ReadAhead& ra = st->ahead;
  const std::size_t page = st->page_size();
  const bool sequential = pgno == ra.last_read + 1;
  ra.last_read = pgno;
  if (!ra.holds(pgno)) {
    if (!sequential) return false;
    ra.forget();
    sqlite3_int64 size = 0;
    if (f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK || size <= page_start) return false;
    const std::size_t run =
        std::min(ra.next_run, static_cast<std::size_t>(size - page_start) / page);
    if (run < 2) return false;
    ra.raw.resize(run * page);
    ra.plain.resize(run * page);
    if (!ra.ok) ra.ok = std::make_unique<bool[]>(ReadAhead::k_longest_run);
    // An error, or a file that shrank meanwhile: the caller's own read
    // handles it.
    if (real_read(f, ra.raw.data(), run * page, page_start) != SQLITE_OK) return false;
    st->cipher->decrypt_run(pgno, run, ra.raw.data(), ra.plain.data(), ra.ok.get());
    ra.first = pgno;
    ra.count = run;
    ra.next_run = std::min(run * 2, ReadAhead::k_longest_run);
    if (!ra.ok[0]) return false;
  }
  std::memcpy(dest, ra.plain.data() + (pgno - ra.first) * page, page);
  return true;
}

int main_read(CodecFile* f, std::uint8_t* out, std::size_t amount, std::int64_t offset) {
  FileState* st = f->state;
  const std::size_t page = st->page_size();
  std::int64_t pos = offset;
  const std::int64_t end = offset + static_cast<std::int64_t>(amount);
  int result = SQLITE_OK;
  while (pos < end) {
    const std::int64_t index = pos / static_cast<std::int64_t>(page);
    const std::int64_t page_start = index * static_cast<std::int64_t>(page);
    const auto within = static_cast<std::size_t>(pos - page_start);
    const std::size_t count = std::min(page - within, static_cast<std::size_t>(end - pos));
    std::uint8_t* dest = out + (pos - offset);
    const auto pgno = static_cast<std::uint32_t>(index + 1);

    if (pgno > 1 && count == page && read_ahead(st, f, pgno, page_start, dest)) {
      pos += static_cast<std::int64_t>(count);
      continue;
    }

    int rc = real_read(f, st->raw.data(), page, page_start);
    if (rc == SQLITE_IOERR_SHORT_READ) {
      sqlite3_int64 size = 0;
      if (f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK) return SQLITE_IOERR_READ;
      if (size > page_start) {
        note_error(fmt::format("page {} is truncated (file is {} bytes)", pgno, size));
        return SQLITE_IOERR_DATA;
      }
      std::memset(dest, 0, static_cast<std::size_t>(end - pos));
      return SQLITE_IOERR_SHORT_READ;
    }
    if (rc != SQLITE_OK) return rc;

    if (pgno == 1) adopt_salt(st, st->raw.data());
    if (!st->cipher->decrypt(pgno, st->raw.data(), st->plain.data())) {
      if (pgno == 1) {
        // Zeros in place of the magic make SQLite report "file is not a
        // database", which is what a wrong passphrase or a plain file is.
        note_error("page 1 did not authenticate: not an encrypted library, or a wrong passphrase");
        std::memset(st->plain.data(), 0, page);
      } else {
        note_error(fmt::format("page {} did not authenticate: the file is damaged", pgno));
        return SQLITE_IOERR_DATA;
      }
    }
    std::memcpy(dest, st->plain.data() + within, count);
    pos += static_cast<std::int64_t>(count);
  }
  return result;
}

int main_write(CodecFile* f, const std::uint8_t* in, std::size_t amount, std::int64_t offset) {
  FileState* st = f->state;
  const std::size_t page = st->page_size();
  const auto& params = st->cipher->params();
  if (amount % page != 0 || offset % static_cast<std::int64_t>(page) != 0) {
    note_error(fmt::format("refused a write of {} bytes at offset {}: not whole pages", amount,
                           offset));
    return SQLITE_IOERR_WRITE;
  }
  for (std::size_t done = 0; done < amount; done += page) {
    const std::int64_t at = offset + static_cast<std::int64_t>(done);
    const auto pgno = static_cast<std::uint32_t>(at / static_cast<std::int64_t>(page) + 1);
    const std::uint8_t* plain = in + done;
    if (pgno == 1) {
      // The page layout must leave room for the IV and HMAC; a database set
      // up otherwise would lose data to them.
      const std::uint32_t header_page = (std::uint32_t{plain[16]} << 8) | plain[17];
      const std::size_t declared = header_page == 1 ? 65536 : header_page;
      if (declared != page || plain[20] != params.reserve) {
        note_error(fmt::format("refused to write page 1 with page size {} and {} reserved bytes",
                               declared, plain[20]));
        return SQLITE_IOERR_WRITE;
      }
    }
    st->cipher->encrypt(pgno, plain, st->raw.data());
    const int rc = real_write(f, st->raw.data(), page, at);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// ---- rollback journal --------------------------------------------------------


// Page images sit 4 bytes into each record, and records start at multiples
// of 8 after a sector-sized header, so an image is a page-sized access at an
// offset of 4 modulo 8; its checksum follows right after it.
bool is_journal_image(const FileState* st, std::size_t amount, std::int64_t offset) {
  return amount == st->page_size() && offset % 8 == 4;
}

int journal_write(CodecFile* f, const std::uint8_t* in, std::size_t amount, std::int64_t offset) {
  FileState* st = f->state;
  JournalState& js = st->journal;
  const std::size_t page = st->page_size();
  if (is_journal_image(st, amount, offset)) {
    std::uint8_t pgno_bytes[4];
    int rc = real_read(f, pgno_bytes, 4, offset - 4);
    if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
    const std::uint32_t pgno = get_be32(pgno_bytes);
    st->cipher->encrypt(pgno, in, st->raw.data());
    js.last_image_offset = offset;
    js.sum_plain = journal_sum(in, page);
    js.sum_stored = journal_sum(st->raw.data(), page);
    return real_write(f, st->raw.data(), page, offset);
  }
  if (amount == 4 && offset == js.last_image_offset + static_cast<std::int64_t>(page)) {
    std::uint8_t stored[4];
    put_be32(stored, get_be32(in) - js.sum_plain + js.sum_stored);
    js.last_image_offset = -1;
    return real_write(f, stored, 4, offset);
  }
  return real_write(f, in, amount, offset);
}

int journal_read(CodecFile* f, std::uint8_t* out, std::size_t amount, std::int64_t offset) {
  FileState* st = f->state;
  JournalState& js = st->journal;
  const std::size_t page = st->page_size();
  if (is_journal_image(st, amount, offset)) {
    int rc = real_read(f, st->raw.data(), page, offset);
    if (rc != SQLITE_OK) {
      if (rc == SQLITE_IOERR_SHORT_READ) std::memset(out, 0, amount);
      return rc;
    }
    std::uint8_t pgno_bytes[4];
    rc = real_read(f, pgno_bytes, 4, offset - 4);
    if (rc != SQLITE_OK) return rc;
    const bool ok = st->cipher->decrypt(get_be32(pgno_bytes), st->raw.data(), out);
    js.last_image_offset = offset;
    js.last_image_failed = !ok;
    js.sum_plain = journal_sum(out, page);
    js.sum_stored = journal_sum(st->raw.data(), page);
    return SQLITE_OK;
  }
  const int rc = real_read(f, out, amount, offset);
  if (rc != SQLITE_OK) return rc;
  if (amount == 8 && std::memcmp(out, k_journal_magic, 8) == 0) {
    js.header_offset = offset;
    js.have_nonce = false;
  } else if (amount == 4 && js.header_offset >= 0 && offset == js.header_offset + 12) {
    js.nonce = get_be32(out);
    js.have_nonce = true;
  } else if (amount == 4 && offset == js.last_image_offset + static_cast<std::int64_t>(page)) {
    js.last_image_offset = -1;
    const std::uint32_t stored = get_be32(out);
    if (!js.last_image_failed) {
      // Present the checksum SQLite would have computed over the plaintext
      // of an intact record; a torn record still fails SQLite's check.
      put_be32(out, stored - js.sum_stored + js.sum_plain);
      return SQLITE_OK;
    }
    if (!js.have_nonce || stored == js.nonce + js.sum_stored) {
      // The record is complete as written, yet its image does not
      // authenticate: the journal is damaged or belongs to other keys.
      // Refuse to roll back rather than write garbage into the database.
      note_error("a page image in the rollback journal did not authenticate");
      return SQLITE_IOERR_DATA;
    }
    // A torn record: make SQLite's check fail so that it ends playback here,
    // as it does for any partly written record.
    put_be32(out, js.nonce + js.sum_plain + 1);
  }
  return SQLITE_OK;
}

// ---- write-ahead log -----------------------------------------------------------

constexpr std::int64_t k_wal_header_size = 32;
constexpr std::int64_t k_frame_header_size = 24;

// Read afresh unless this handle wrote or read it since the last lock
// change: another connection may have restarted the WAL with a new header.
bool load_wal_header(CodecFile* f) {
  WalState& ws = f->state->wal;
  if (ws.header_known) return true;
  ws.header_known = real_read(f, ws.header, sizeof ws.header, 0) == SQLITE_OK;
  return ws.header_known;
}

// The frame number whose page image starts at offset, or 0.
std::uint32_t wal_image_frame(const FileState* st, std::size_t amount, std::int64_t offset) {
  const auto frame_size = static_cast<std::int64_t>(st->page_size()) + k_frame_header_size;
  const std::int64_t rel = offset - k_wal_header_size - k_frame_header_size;
  if (amount != st->page_size() || rel < 0 || rel % frame_size != 0) return 0;
  return static_cast<std::uint32_t>(rel / frame_size + 1);
}

std::int64_t wal_frame_offset(const FileState* st, std::uint32_t frame) {
  return k_wal_header_size + static_cast<std::int64_t>(frame - 1) *
                                 (static_cast<std::int64_t>(st->page_size()) + k_frame_header_size);
}

// SQLite's unix VFS writes at most 128 KiB - 1 bytes per call (it masks the
// size); the frames gathered are written in one call, so they fit in that.
constexpr std::size_t k_largest_write = 0x1ffff;

std::size_t most_pending_frames(const FileState* st) {
  return std::max<std::size_t>(1, k_largest_write / (st->page_size() + k_frame_header_size));
}

// Encrypts the frames gathered, chains their checksums on from the frame
// before them and writes them in one call.
int write_frames(CodecFile* f) {
  FileState* st = f->state;
  WalState& ws = st->wal;
  const std::size_t count = std::exchange(ws.pending_count, 0);
  if (count == 0) return SQLITE_OK;
  ws.check_epoch();
  const std::size_t page = st->page_size();
  const std::size_t frame_size = page + k_frame_header_size;
  const std::uint32_t first = ws.pending_first;
  for (std::size_t i = 0; i < count; ++i) {
    ws.pending_pgnos[i] = get_be32(ws.pending_plain.data() + i * frame_size);
    if (ws.pending_pgnos[i] == 0) {
      note_error("refused a WAL frame without a page number");
      return SQLITE_IOERR_WRITE;
    }
  }
  if (!load_wal_header(f)) return SQLITE_IOERR_WRITE;
  std::uint8_t* out = ws.pending_out.data();
  st->cipher->encrypt_run(count, ws.pending_pgnos.data(), ws.pending_plain.data() + k_frame_header_size,
                          frame_size, out + k_frame_header_size, frame_size);

  // The chain starts from what is on disk: the previous frame's checksum as
  // this handle wrote it when nothing can have changed it since, else read.
  std::uint32_t chain[2];
  if (first == 1) {
    chain[0] = get_be32(ws.header + 24);
    chain[1] = get_be32(ws.header + 28);
  } else if (ws.sum_frame == first - 1) {
    chain[0] = ws.sum[0];
    chain[1] = ws.sum[1];
  } else {
    std::uint8_t previous[8];
    const int rc = real_read(f, previous, 8, wal_frame_offset(st, first - 1) + 16);
    if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
    chain[0] = get_be32(previous);
    chain[1] = get_be32(previous + 4);
  }
  const bool big_endian = (get_be32(ws.header) & 1) != 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* frame = out + i * frame_size;
    std::memcpy(frame, ws.pending_plain.data() + i * frame_size, 16);
    wal_checksum(big_endian, frame, 8, chain);
    wal_checksum(big_endian, frame + k_frame_header_size, page, chain);
    put_be32(frame + 16, chain[0]);
    put_be32(frame + 20, chain[1]);
  }
  ws.sum_frame = 0;
  const int rc = real_write(f, out, count * frame_size, wal_frame_offset(st, first));
  if (rc == SQLITE_OK) {
    ws.sum_frame = first + static_cast<std::uint32_t>(count) - 1;
    ws.sum[0] = chain[0];
    ws.sum[1] = chain[1];
  }
  return rc;
}

// Writes the frames gathered and the frame header held back, if any.
int write_pending(CodecFile* f) {
  WalState& ws = f->state->wal;
  int rc = write_frames(f);
  if (rc == SQLITE_OK && ws.held_offset >= 0) {
    const std::int64_t at = std::exchange(ws.held_offset, -1);
    rc = real_write(f, ws.held, sizeof ws.held, at);
  }
  if (rc != SQLITE_OK) {
    ws.held_offset = -1;
    ws.forget();
  }
  return rc;
}

// Adds a frame (SQLite's header, then its page) to the frames gathered,
// which must end right before it.
void gather_frame(FileState* st, std::uint32_t frame, const std::uint8_t* header,
                  const std::uint8_t* page_data) {
  WalState& ws = st->wal;
  const std::size_t page = st->page_size();
  const std::size_t frame_size = page + k_frame_header_size;
  if (ws.pending_plain.empty()) {
    ws.pending_plain.resize(most_pending_frames(st) * frame_size);
    ws.pending_out.resize(most_pending_frames(st) * frame_size);
    ws.pending_pgnos.resize(most_pending_frames(st));
  }
  if (ws.pending_count == 0) ws.pending_first = frame;
  std::uint8_t* slot = ws.pending_plain.data() + ws.pending_count * frame_size;
  std::memcpy(slot, header, k_frame_header_size);
  std::memcpy(slot + k_frame_header_size, page_data, page);
  ++ws.pending_count;
}

int wal_write_frame(CodecFile* f, const std::uint8_t* in, std::size_t amount, std::int64_t offset);

int wal_write(CodecFile* f, const std::uint8_t* in, std::size_t amount, std::int64_t offset) {
  WalState& ws = f->state->wal;
  ws.check_epoch();
  const int rc = wal_write_frame(f, in, amount, offset);
  if (rc != SQLITE_OK) ws.forget();
  return rc;
}

int wal_write_frame(CodecFile* f, const std::uint8_t* in, std::size_t amount, std::int64_t offset) {
  FileState* st = f->state;
  WalState& ws = st->wal;
  const std::size_t page = st->page_size();
  const std::uint32_t frame = wal_image_frame(st, amount, offset);
  // The header held back goes with its image into the frames gathered when
  // it follows them; anything else writes what is pending first.
  const bool with_held = frame != 0 && ws.held_offset == offset - k_frame_header_size;
  const bool follows = ws.pending_count == 0 || frame == ws.pending_first + ws.pending_count;
  if (with_held && follows) {
    gather_frame(st, frame, ws.held, in);
    ws.held_offset = -1;
    // A commit frame names the database size after the commit.
    const bool commits = get_be32(ws.held + 4) != 0;
    if (commits || ws.pending_count == most_pending_frames(st)) return write_frames(f);
    return SQLITE_OK;
  }
  const auto frame_size = static_cast<std::int64_t>(page) + k_frame_header_size;
  if (ws.pending_count > 0 && ws.held_offset < 0 && amount == static_cast<std::size_t>(k_frame_header_size) &&
      offset == wal_frame_offset(st, ws.pending_first + static_cast<std::uint32_t>(ws.pending_count))) {
    // The header of the next new frame.
    ws.held_offset = offset;
    std::memcpy(ws.held, in, sizeof ws.held);
    return SQLITE_OK;
  }
  int rc = write_pending(f);
  if (rc != SQLITE_OK) return rc;
  const bool after_its_read = std::exchange(ws.frame_read, -1) == offset;
  if (offset == 0) {
    ws.forget();
    rc = real_write(f, in, amount, offset);
    if (rc == SQLITE_OK && amount == sizeof ws.header) {
      std::memcpy(ws.header, in, sizeof ws.header);
      ws.header_known = true;
    }
    return rc;
  }
  if (frame == 0) {
    const bool frame_header = amount == static_cast<std::size_t>(k_frame_header_size) &&
                              (offset - k_wal_header_size) % frame_size == 0;
    if (!frame_header) {
      note_error(fmt::format("refused a WAL write of {} bytes at offset {}", amount, offset));
      return SQLITE_IOERR_WRITE;
    }
    // A header SQLite rewrites in place carries checksums it recomputed over
    // what is on disk, which is the encrypted image: already right.
    if (after_its_read) {
      rc = real_write(f, in, amount, offset);
      if (rc != SQLITE_OK) return rc;
    } else {
      ws.held_offset = offset;
      std::memcpy(ws.held, in, sizeof ws.held);
    }
    if (ws.sum_frame == static_cast<std::uint32_t>((offset - k_wal_header_size) / frame_size + 1)) {
      ws.sum[0] = get_be32(in + 16);
      ws.sum[1] = get_be32(in + 20);
    }
    return SQLITE_OK;
  }

  // A page written over a frame already in the file (SQLite rewrites the
  // frames of a page it changed again): its header is the one on disk.
  std::uint8_t header[k_frame_header_size];
  rc = real_read(f, header, k_frame_header_size, offset - k_frame_header_size);
  if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
  gather_frame(st, frame, header, in);
  return write_frames(f);
}

int wal_read(CodecFile* f, std::uint8_t* out, std::size_t amount, std::int64_t offset) {
  FileState* st = f->state;
  const int held = write_pending(f);
  if (held != SQLITE_OK) return held;
  const std::uint32_t frame = wal_image_frame(st, amount, offset);
  st->wal.frame_read = amount == st->page_size() + k_frame_header_size ? offset : -1;
  if (frame == 0) {
    // Whole frames (read to check their checksums), headers: as stored.
    return real_read(f, out, amount, offset);
  }
  const std::size_t page = st->page_size();
  const int rc = real_read(f, st->raw.data(), page + k_frame_header_size,
                           offset - k_frame_header_size);
  if (rc != SQLITE_OK) {
    if (rc == SQLITE_IOERR_SHORT_READ) std::memset(out, 0, amount);
    return rc;
  }
  const std::uint32_t pgno = get_be32(st->raw.data());
  if (!st->cipher->decrypt(pgno, st->raw.data() + k_frame_header_size, out)) {
    note_error(fmt::format("WAL frame {} (page {}) did not authenticate: the WAL is damaged",
                           frame, pgno));
    return SQLITE_IOERR_DATA;
  }
  return SQLITE_OK;
}

// ---- WAL index -------------------------------------------------------------------

// The WAL index header (SQLite's WalIndexHdr), which the index's first region
// holds twice, with 32-bit fields in the host's byte order.
constexpr std::size_t k_index_header_size = 48;
constexpr std::size_t k_index_is_init = 12;
constexpr std::size_t k_index_max_frame = 16;
constexpr std::size_t k_index_frame_checksum = 24;
constexpr std::size_t k_index_salt = 32;
constexpr std::size_t k_index_header_checksum = 40;
// SQLite's shared-memory lock slot of the WAL writer (WAL_WRITE_LOCK).
constexpr int k_wal_write_lock = 0;

std::uint32_t get_native32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void put_native32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

// SQLite computes the WAL checksums over the plaintext it hands the codec
// and keeps the chain's last value in the WAL index header, which every
// process that opens the library shares; the file holds the chain over the
// encrypted frames. A writer in another process continues the chain from the
// index, so the index must hold the file's value, as it does when SQLCipher
// writes. Called while this handle still holds the WAL write lock, at its
// release: the header then names the last committed frame, which is in the
// file. Written as SQLite writes the header (second copy, barrier, first
// copy), so a reader sees either copy differ and retries. Our own connection
// finds the header changed at its next read and reloads it.
void publish_wal_checksum(CodecFile* f) {
  FileState* st = f->state;
  if (st->wal_index == nullptr) return;
  auto* shared = const_cast<std::uint8_t*>(static_cast<volatile std::uint8_t*>(st->wal_index));
  std::uint8_t header[k_index_header_size];
  std::memcpy(header, shared, sizeof header);
  if (std::memcmp(header, shared + k_index_header_size, sizeof header) != 0 || header[k_index_is_init] == 0) return;
  const std::uint32_t last = get_native32(header + k_index_max_frame);
  if (last == 0) return;  // the next writer starts the chain from the WAL header

  const std::string wal_path = st->db_path + "-wal";
  const int fd = ::open(wal_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::uint8_t frame[k_frame_header_size];
  const ssize_t got = ::pread(fd, frame, sizeof frame, wal_frame_offset(st, last));
  ::close(fd);
  if (got != static_cast<ssize_t>(sizeof frame) || std::memcmp(frame + 8, header + k_index_salt, 8) != 0) return;

  const std::uint32_t sum0 = get_be32(frame + 16);
  const std::uint32_t sum1 = get_be32(frame + 20);
  if (get_native32(header + k_index_frame_checksum) == sum0 &&
      get_native32(header + k_index_frame_checksum + 4) == sum1) {
    return;
  }
  put_native32(header + k_index_frame_checksum, sum0);
  put_native32(header + k_index_frame_checksum + 4, sum1);
  std::uint32_t own[2] = {0, 0};
  wal_checksum(std::endian::native == std::endian::big, header, k_index_header_checksum, own);
  put_native32(header + k_index_header_checksum, own[0]);
  put_native32(header + k_index_header_checksum + 4, own[1]);
  std::memcpy(shared + k_index_header_size, header, sizeof header);
  f->real->pMethods->xShmBarrier(f->real);
  std::memcpy(shared, header, sizeof header);
}

// ---- sqlite3_io_methods ---------------------------------------------------------

// Exceptions must not cross into SQLite's C code.
template <typename Fn>
int guarded(Fn&& fn, int failure) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (const std::exception& e) {
    note_error(e.what());
    return failure;
  }
}

int x_close(sqlite3_file* file) {
  CodecFile* f = as_codec(file);
  int rc = SQLITE_OK;
  if (f->state != nullptr && f->real->pMethods) rc = write_pending(f);
  if (f->real->pMethods) {
    const int closed = f->real->pMethods->xClose(f->real);
    if (rc == SQLITE_OK) rc = closed;
  }
  delete f->state;
  f->state = nullptr;
  return rc;
}

int x_read(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  CodecFile* f = as_codec(file);
  auto* out = static_cast<std::uint8_t*>(buf);
  const auto size = static_cast<std::size_t>(amount);
  return guarded(
      [&] {
        switch (f->state->kind) {
          case Kind::main_db: return main_read(f, out, size, offset);
          case Kind::journal: return journal_read(f, out, size, offset);
          case Kind::wal: return wal_read(f, out, size, offset);
          case Kind::passthrough: break;
        }
        return real_read(f, out, size, offset);
      },
      SQLITE_IOERR_READ);
}

int x_write(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset) {
  count_change();
  CodecFile* f = as_codec(file);
  f->state->ahead.forget();
  const auto* in = static_cast<const std::uint8_t*>(buf);
  const auto size = static_cast<std::size_t>(amount);
  return guarded(
      [&] {
        switch (f->state->kind) {
          case Kind::main_db: return main_write(f, in, size, offset);
          case Kind::journal: return journal_write(f, in, size, offset);
          case Kind::wal: return wal_write(f, in, size, offset);
          case Kind::passthrough: break;
        }
        return real_write(f, in, size, offset);
      },
      SQLITE_IOERR_WRITE);
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  count_change();
  CodecFile* f = as_codec(file);
  f->state->ahead.forget();
  const int held = write_pending(f);
  if (held != SQLITE_OK) return held;
  f->state->wal.forget();
  return f->real->pMethods->xTruncate(f->real, size);
}

int x_sync(sqlite3_file* file, int flags) {
  count_change();
  CodecFile* f = as_codec(file);
  const int held = write_pending(f);
  if (held != SQLITE_OK) return held;
  return f->real->pMethods->xSync(f->real, flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  CodecFile* f = as_codec(file);
  const int held = write_pending(f);
  if (held != SQLITE_OK) return held;
  return f->real->pMethods->xFileSize(f->real, size);
}

int x_lock(sqlite3_file* file, int level) {
  CodecFile* f = as_codec(file);
  f->state->ahead.forget();
  const int rc = f->real->pMethods->xLock(f->real, level);
  g_lock_epoch.fetch_add(1, std::memory_order_acq_rel);
  return rc;
}

int x_unlock(sqlite3_file* file, int level) {
  CodecFile* f = as_codec(file);
  f->state->ahead.forget();
  const int rc = f->real->pMethods->xUnlock(f->real, level);
  g_lock_epoch.fetch_add(1, std::memory_order_acq_rel);
  return rc;
}

int x_check_reserved_lock(sqlite3_file* file, int* out) {
  CodecFile* f = as_codec(file);
  return f->real->pMethods->xCheckReservedLock(f->real, out);
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
  CodecFile* f = as_codec(file);
  if (op == SQLITE_FCNTL_VFSNAME) {
    *static_cast<char**>(arg) = sqlite3_mprintf("%s", f->state->ctx->name.c_str());
    return SQLITE_OK;
  }
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int x_sector_size(sqlite3_file* file) {
  CodecFile* f = as_codec(file);
  return f->real->pMethods->xSectorSize(f->real);
}

int x_device_characteristics(sqlite3_file* file) {
  CodecFile* f = as_codec(file);
  return f->real->pMethods->xDeviceCharacteristics(f->real);
}

int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  CodecFile* f = as_codec(file);
  const int rc = f->real->pMethods->xShmMap(f->real, region, size, extend, out);
  if (rc == SQLITE_OK && region == 0) f->state->wal_index = *out;
  return rc;
}

int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  CodecFile* f = as_codec(file);
  FileState* st = f->state;
  st->ahead.forget();
  const bool write_lock = offset <= k_wal_write_lock && k_wal_write_lock < offset + n;
  const bool exclusive = (flags & SQLITE_SHM_EXCLUSIVE) != 0;
  if (write_lock && exclusive && (flags & SQLITE_SHM_UNLOCK) != 0 && st->holds_wal_write_lock) {
    st->holds_wal_write_lock = false;
    guarded([&] { publish_wal_checksum(f); return SQLITE_OK; }, SQLITE_OK);
  }
  const int rc = f->real->pMethods->xShmLock(f->real, offset, n, flags);
  if (rc == SQLITE_OK && write_lock && exclusive && (flags & SQLITE_SHM_LOCK) != 0) st->holds_wal_write_lock = true;
  g_lock_epoch.fetch_add(1, std::memory_order_acq_rel);
  return rc;
}

void x_shm_barrier(sqlite3_file* file) {
  CodecFile* f = as_codec(file);
  f->real->pMethods->xShmBarrier(f->real);
}

int x_shm_unmap(sqlite3_file* file, int delete_flag) {
  CodecFile* f = as_codec(file);
  f->state->wal_index = nullptr;
  f->state->holds_wal_write_lock = false;
  return f->real->pMethods->xShmUnmap(f->real, delete_flag);
}

// Memory-mapped reads would hand SQLite the encrypted bytes: refuse them, and
// SQLite falls back to xRead.
int x_fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;
  return SQLITE_OK;
}

int x_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods k_codec_methods = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

// ---- sqlite3_vfs ------------------------------------------------------------------

VfsContext* context_of(sqlite3_vfs* vfs) { return static_cast<VfsContext*>(vfs->pAppData); }

int open_state(VfsContext* ctx, const char* name, int flags, CodecFile* f) {
  auto state = std::make_unique<FileState>();
  state->ctx = ctx;
  const std::size_t page = cipher_params(ctx->profile).page_size;
  if (name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0) {
    state->kind = Kind::main_db;
    state->db_path = name;
    Salt salt{};
    sqlite3_int64 size = 0;
    int rc = f->real->pMethods->xFileSize(f->real, &size);
    if (rc != SQLITE_OK) return rc;
    if (size >= static_cast<sqlite3_int64>(k_salt_size)) {
      rc = real_read(f, salt.data(), salt.size(), 0);
      if (rc != SQLITE_OK) return rc;
      state->cipher = shared_cipher(ctx->profile, library_passphrase(), salt);
    } else if (auto existing = registered_cipher(state->db_path)) {
      state->cipher = existing;
    } else {
      random_bytes(salt.data(), salt.size());
      state->cipher = shared_cipher(ctx->profile, library_passphrase(), salt);
    }
    register_cipher(state->db_path, state->cipher);
  } else if (name != nullptr &&
             (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0) {
    state->kind = (flags & SQLITE_OPEN_WAL) != 0 ? Kind::wal : Kind::journal;
    state->db_path = sqlite3_filename_database(name);
    state->cipher = registered_cipher(state->db_path);
    if (!state->cipher) {
      note_error("a journal was opened without its database");
      return SQLITE_CANTOPEN;
    }
  }
  state->raw.resize(page + static_cast<std::size_t>(k_frame_header_size));
  state->plain.resize(page);
  f->state = state.release();
  return SQLITE_OK;
}

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
           int* out_flags) {
  VfsContext* ctx = context_of(vfs);
  CodecFile* f = as_codec(file);
  f->base.pMethods = nullptr;
  f->state = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + real_file_offset());
  std::memset(f->real, 0, static_cast<std::size_t>(ctx->real->szOsFile));
  int rc = ctx->real->xOpen(ctx->real, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  rc = guarded([&] { return open_state(ctx, name, flags, f); }, SQLITE_CANTOPEN);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods) f->real->pMethods->xClose(f->real);
    return rc;
  }
  f->base.pMethods = &k_codec_methods;
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  count_change();
  sqlite3_vfs* real = context_of(vfs)->real;
  return real->xDelete(real, name, sync_dir);
}

int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  sqlite3_vfs* real = context_of(vfs)->real;
  return real->xAccess(real, name, flags, out);
}

int x_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  sqlite3_vfs* real = context_of(vfs)->real;
  return real->xFullPathname(real, name, size, out);
}

void* x_dl_open(sqlite3_vfs* vfs, const char* name) {
  sqlite3_vfs* real = context_of(vfs)->real;
  return real->xDlOpen(real, name);
}

void x_dl_error(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* real = context_of(vfs)->real;
  real->xDlError(real, size, out);
}

void (*x_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  sqlite3_vfs* real = context_of(vfs)->real;
  return real->xDlSym(real, handle, symbol);
}

void x_dl_close(sqlite3_vfs* vfs, void* handle) {
  sqlite3_vfs* real = context_of(vfs)->real;
  real->xDlClose(real, handle);
}

int x_randomness(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* real = context_of(vfs)->real;
  return real->xRandomness(real, size, out);
}

int x_sleep(sqlite3_vfs* vfs, int micros) {
  sqlite3_vfs* real = context_of(vfs)->real;
  return real->xSleep(real, micros);
}

int x_current_time(sqlite3_vfs* vfs, double* out) {
  sqlite3_vfs* real = context_of(vfs)->real;
  return real->xCurrentTime(real, out);
}

int x_get_last_error(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* real = context_of(vfs)->real;
  return real->xGetLastError ? real->xGetLastError(real, size, out) : 0;
}

int x_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* real = context_of(vfs)->real;
  return real->xCurrentTimeInt64(real, out);
}

VfsContext* make_vfs(CipherProfile profile, const char* name) {
  // SQLite's memory statistics take one process-wide mutex on every
  // allocation, which serialises connections read on several threads at
  // once; nothing here reads them. Only possible before SQLite starts (an
  // error otherwise, which changes nothing).
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3_initialize();
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  if (real == nullptr || real->iVersion < 2) {
    throw DbError(SQLITE_ERROR, "the platform's SQLite VFS is not available");
  }
  auto* ctx = new VfsContext;  // lives for the whole process, as SQLite keeps the pointer
  ctx->real = real;
  ctx->profile = profile;
  ctx->name = name;
  sqlite3_vfs& v = ctx->vfs;
  v.iVersion = 2;
  v.szOsFile = static_cast<int>(real_file_offset()) + real->szOsFile;
  v.mxPathname = real->mxPathname;
  v.zName = ctx->name.c_str();
  v.pAppData = ctx;
  v.xOpen = x_open;
  v.xDelete = x_delete;
  v.xAccess = x_access;
  v.xFullPathname = x_full_pathname;
  v.xDlOpen = x_dl_open;
  v.xDlError = x_dl_error;
  v.xDlSym = x_dl_sym;
  v.xDlClose = x_dl_close;
  v.xRandomness = x_randomness;
  v.xSleep = x_sleep;
  v.xCurrentTime = x_current_time;
  v.xGetLastError = x_get_last_error;
  v.xCurrentTimeInt64 = x_current_time_int64;
  const int rc = sqlite3_vfs_register(&v, 0);
  if (rc != SQLITE_OK) throw DbError(rc, "could not register the codec VFS");
  return ctx;
}

}  // namespace

const char* codec_vfs_name(CipherProfile profile) {
  static VfsContext* v4 = make_vfs(CipherProfile::sqlcipher4, "rbcli-cipher4");
  static VfsContext* v3 = make_vfs(CipherProfile::sqlcipher3, "rbcli-cipher3");
  return (profile == CipherProfile::sqlcipher4 ? v4 : v3)->name.c_str();
}

void crash_at_change(long n) {
  g_crash_at = n;
  g_changes = 0;
}

long changes_made() { return g_changes; }

void count_file_change() { count_change(); }

std::string take_codec_error() {
  std::string text = std::move(t_codec_error);
  t_codec_error.clear();
  return text;
}

}  // namespace dblib
