#include "dblib/codec/codec_vfs.h"

#include "dblib/codec/codec_error.h"
#include "dblib/codec/codec_file_state.h"
#include "dblib/codec/codec_journal.h"
#include "dblib/codec/codec_main_db.h"
#include "dblib/codec/codec_wal.h"
#include "dblib/codec/codec_wal_index.h"
#include "dblib/base/crash_hook.h"
#include "dblib/base/db_error.h"
#include "dblib/base/interruption.h"
#include "dblib/codec/library_key.h"
#include "dblib/codec/page_cipher.h"
#include "dblib/codec/sqlite_format.h"

#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

// The io methods of the files the codec opens hand each read and write to
// the part of the codec for its kind of file (codec_main_db, codec_journal,
// codec_wal); locks, shared memory and the rest pass through to the
// platform's VFS below.
//
// docs/codec.md holds the design in one place: the stored formats byte by
// byte, every behaviour of SQLite the codec relies on (with the test that
// would catch a change), and every cache with the rule that keeps it valid.
namespace dblib::codec {
namespace {

// ---- sqlite3_io_methods ---------------------------------------------------------

// Exceptions must not cross into SQLite's C code.
template <typename Fn>
int guarded(Fn&& fn, int failure) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (const std::exception& e) {
    note_codec_error(e.what());
    return failure;
  }
}

int x_close(sqlite3_file* file) {
  CodecFile* f = as_codec(file);
  if (f->state != nullptr && f->state->partner != nullptr) f->state->partner->state->partner = nullptr;
  int rc = SQLITE_OK;
  if (f->state != nullptr && f->real->pMethods) rc = write_pending(f);
  if (f->state != nullptr && f->state->record != nullptr) f->state->record->closed(f->state->pages_read);
  if (f->real->pMethods) {
    const int closed = f->real->pMethods->xClose(f->real);
    if (rc == SQLITE_OK) rc = closed;
  }
  if (t_checkpointer == f) t_checkpointer = nullptr;
  delete f->state;
  f->state = nullptr;
  return rc;
}

// The reader and the writer of one kind of file.
struct Transfer {
  int (*read)(CodecFile* f, std::uint8_t* out, std::size_t amount, std::int64_t offset);
  int (*write)(CodecFile* f, const std::uint8_t* in, std::size_t amount, std::int64_t offset);
};

// A passthrough file is read and written as it is.
int pass_read(CodecFile* f, std::uint8_t* out, std::size_t amount, std::int64_t offset) {
  return real_read(f, out, amount, offset);
}

int pass_write(CodecFile* f, const std::uint8_t* in, std::size_t amount, std::int64_t offset) {
  return real_write(f, in, amount, offset);
}

// The part of the codec that reads and writes a kind of file.
Transfer transfer_for(Kind kind) {
  switch (kind) {
    case Kind::main_db: return {main_read, main_write};
    case Kind::journal: return {journal_read, journal_write};
    case Kind::wal: return {wal_read, wal_write};
    case Kind::passthrough: break;
  }
  return {pass_read, pass_write};
}

int x_read(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  CodecFile* f = as_codec(file);
  auto* out = static_cast<std::uint8_t*>(buf);
  const auto size = static_cast<std::size_t>(amount);
  return guarded([&] { return transfer_for(f->state->kind).read(f, out, size, offset); }, SQLITE_IOERR_READ);
}

int x_write(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset) {
  count_file_change();
  CodecFile* f = as_codec(file);
  f->state->ahead.forget();
  const auto* in = static_cast<const std::uint8_t*>(buf);
  const auto size = static_cast<std::size_t>(amount);
  // The pages written to the database and its WAL (whose frame headers
  // SQLite writes apart from the pages): how far a commit and a checkpoint
  // have come.
  if (const Kind kind = f->state->kind; kind == Kind::main_db || kind == Kind::wal) {
    if (const std::size_t page = f->state->page_size(); page > 0) count_work(WorkUnit::pages, size / page);
  }
  return guarded([&] { return transfer_for(f->state->kind).write(f, in, size, offset); }, SQLITE_IOERR_WRITE);
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  count_file_change();
  CodecFile* f = as_codec(file);
  f->state->ahead.forget();
  const int held = write_pending(f);
  if (held != SQLITE_OK) return held;
  f->state->wal.forget();
  return f->real->pMethods->xTruncate(f->real, size);
}

int x_sync(sqlite3_file* file, int flags) {
  count_file_change();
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

// xLock or xUnlock of the file below; like every lock change, it forgets
// what was read ahead and moves the process's lock epoch on (g_lock_epoch).
int change_lock(sqlite3_file* file, int level, int (*sqlite3_io_methods::*change)(sqlite3_file*, int)) {
  CodecFile* f = as_codec(file);
  f->state->ahead.forget();
  const int rc = (f->real->pMethods->*change)(f->real, level);
  g_lock_epoch.fetch_add(1, std::memory_order_acq_rel);
  return rc;
}

int x_lock(sqlite3_file* file, int level) { return change_lock(file, level, &sqlite3_io_methods::xLock); }

int x_unlock(sqlite3_file* file, int level) { return change_lock(file, level, &sqlite3_io_methods::xUnlock); }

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
  if (op == k_fcntl_record_pages_read) {
    FileState* st = f->state;
    if (st->kind != Kind::main_db || st->record != nullptr || arg == nullptr) return SQLITE_MISUSE;
    st->record = static_cast<PagesRead*>(arg);
    st->record->opened();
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
    // Frames still gathered here belong to a transaction that rolled back
    // after it spilled pages into the WAL (a commit writes its own). They
    // go to the file now, past the last valid frame, as SQLite wrote them:
    // once the lock is gone, another process may append frames there,
    // which a later write of ours would overwrite.
    if (st->partner != nullptr) guarded([&] { return write_pending(st->partner); }, SQLITE_OK);
    guarded([&] { publish_wal_checksum(f); return SQLITE_OK; }, SQLITE_OK);
  }
  const int rc = f->real->pMethods->xShmLock(f->real, offset, n, flags);
  if (rc == SQLITE_OK && write_lock && exclusive && (flags & SQLITE_SHM_LOCK) != 0) st->holds_wal_write_lock = true;
  if (offset <= k_wal_checkpoint_lock && k_wal_checkpoint_lock < offset + n && exclusive) {
    if ((flags & SQLITE_SHM_UNLOCK) != 0) {
      if (t_checkpointer == f) t_checkpointer = nullptr;
    } else if (rc == SQLITE_OK) {
      t_checkpointer = f;
    }
  }
  g_lock_epoch.fetch_add(1, std::memory_order_acq_rel);
  return rc;
}

void x_shm_barrier(sqlite3_file* file) {
  CodecFile* f = as_codec(file);
  f->real->pMethods->xShmBarrier(f->real);
}

int x_shm_unmap(sqlite3_file* file, int delete_flag) {
  CodecFile* f = as_codec(file);
  if (t_checkpointer == f) t_checkpointer = nullptr;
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

// The platform's file sits right after the CodecFile, aligned as malloc aligns.
std::size_t real_file_offset() {
  return (sizeof(CodecFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
         alignof(std::max_align_t);
}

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
      note_codec_error("a journal was opened without its database");
      return SQLITE_CANTOPEN;
    }
  }
  state->raw.resize(page + static_cast<std::size_t>(k_frame_header_size));
  state->plain.resize(page);
  f->state = state.release();
  if (f->state->kind == Kind::wal) {
    // SQLite opens a WAL for the main database file that the same
    // connection opened through this VFS.
    sqlite3_file* main = sqlite3_database_file_object(name);
    if (main != nullptr && main->pMethods == &k_codec_methods && as_codec(main)->state != nullptr) {
      f->state->partner = as_codec(main);
      as_codec(main)->state->partner = f;
    }
  }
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
  count_file_change();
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
}  // namespace dblib::codec

namespace dblib {

const char* codec_vfs_name(CipherProfile profile) {
  static codec::VfsContext* v4 = codec::make_vfs(CipherProfile::sqlcipher4, "rbcli-cipher4");
  static codec::VfsContext* v3 = codec::make_vfs(CipherProfile::sqlcipher3, "rbcli-cipher3");
  return (profile == CipherProfile::sqlcipher4 ? v4 : v3)->name.c_str();
}

}  // namespace dblib
