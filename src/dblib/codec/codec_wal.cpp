#include "dblib/codec/codec_wal.h"

#include "dblib/codec/codec_checkpoint_read.h"
#include "dblib/codec/codec_error.h"
#include "dblib/base/shortcuts.h"
#include "dblib/codec/sqlite_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace dblib::codec {
namespace {

// File offsets are signed; the format's sizes are not.
constexpr auto k_first_frame_at = static_cast<std::int64_t>(k_wal_header_size);
constexpr auto k_image_in_frame = static_cast<std::int64_t>(k_frame_header_size);

std::int64_t frame_size_of(const FileState* st) {
  return static_cast<std::int64_t>(st->page_size()) + k_image_in_frame;
}

// Read afresh unless this handle wrote or read it since the last lock
// change: another connection may have restarted the WAL with a new header.
// Plain path (shortcuts off): read afresh every time.
bool load_wal_header(CodecFile* f) {
  WalState& ws = f->state->wal;
  if (ws.header_known && shortcuts_on()) return true;
  ws.header_known = real_read(f, ws.header, sizeof ws.header, 0) == SQLITE_OK;
  return ws.header_known;
}

// The frame number whose page image starts at offset, or 0.
std::uint32_t wal_image_frame(const FileState* st, std::size_t amount, std::int64_t offset) {
  const std::int64_t frame_size = frame_size_of(st);
  const std::int64_t rel = offset - k_first_frame_at - k_image_in_frame;
  if (amount != st->page_size() || rel < 0 || rel % frame_size != 0) return 0;
  return static_cast<std::uint32_t>(rel / frame_size + 1);
}

// SQLite's unix VFS writes at most 128 KiB - 1 bytes per call (it masks the
// size), so the frames gathered go to the file in calls of at most that.
constexpr std::size_t k_largest_write = 0x1ffff;

std::size_t frames_per_write(const FileState* st) {
  return std::max<std::size_t>(1, k_largest_write / (st->page_size() + k_frame_header_size));
}

// Frames gathered before they are encrypted: waking the worker threads costs
// about as much as encrypting a write's worth of frames on this one, so they
// get several writes' worth at a time.
constexpr std::size_t k_writes_per_gather = 8;

std::size_t most_pending_frames(const FileState* st) { return frames_per_write(st) * k_writes_per_gather; }

// Encrypts the frames gathered, chains their checksums on from the frame
// before them and writes them, front to back.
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
    ws.pending_pgnos[i] = get_be32(ws.pending_plain.data() + i * frame_size + k_frame_pgno);
    if (ws.pending_pgnos[i] == 0) {
      note_codec_error("refused a WAL frame without a page number");
      return SQLITE_IOERR_WRITE;
    }
  }
  if (!load_wal_header(f)) return SQLITE_IOERR_WRITE;
  std::uint8_t* out = ws.pending_out.data();
  st->cipher->encrypt_run(count, ws.pending_pgnos.data(), ws.pending_plain.data() + k_frame_header_size,
                          frame_size, out + k_frame_header_size, frame_size);

  // The chain starts from what is on disk: the previous frame's checksum as
  // this handle wrote it when nothing can have changed it since, else read
  // (always read with the shortcuts off).
  std::uint32_t chain[2];
  if (first == 1) {
    chain[0] = get_be32(ws.header + k_wal_checksum);
    chain[1] = get_be32(ws.header + k_wal_checksum + 4);
  } else if (ws.sum_frame == first - 1 && shortcuts_on()) {
    chain[0] = ws.sum[0];
    chain[1] = ws.sum[1];
  } else {
    std::uint8_t previous[8];
    const int rc = real_read(f, previous, sizeof previous,
                             wal_frame_offset(st, first - 1) + static_cast<std::int64_t>(k_frame_checksum));
    if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
    chain[0] = get_be32(previous);
    chain[1] = get_be32(previous + 4);
  }
  const bool big_endian = wal_big_endian(ws.header);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* frame = out + i * frame_size;
    std::memcpy(frame, ws.pending_plain.data() + i * frame_size, k_frame_checksum);
    wal_checksum(big_endian, frame, k_frame_summed, chain);
    wal_checksum(big_endian, frame + k_frame_header_size, page, chain);
    put_be32(frame + k_frame_checksum, chain[0]);
    put_be32(frame + k_frame_checksum + 4, chain[1]);
  }
  ws.sum_frame = 0;
  // In file order, so that a frame that commits is never in the file before
  // the frames ahead of it.
  for (std::size_t done = 0; done < count;) {
    const std::size_t run = std::min(frames_per_write(st), count - done);
    const int rc = real_write(f, out + done * frame_size, run * frame_size,
                              wal_frame_offset(st, first + static_cast<std::uint32_t>(done)));
    if (rc != SQLITE_OK) return rc;
    done += run;
  }
  ws.sum_frame = first + static_cast<std::uint32_t>(count) - 1;
  ws.sum[0] = chain[0];
  ws.sum[1] = chain[1];
  return SQLITE_OK;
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

int wal_write_frame(CodecFile* f, const std::uint8_t* in, std::size_t amount, std::int64_t offset) {
  FileState* st = f->state;
  WalState& ws = st->wal;
  const std::uint32_t frame = wal_image_frame(st, amount, offset);
  // The header held back goes with its image into the frames gathered when
  // it follows them; anything else writes what is pending first.
  const bool with_held = frame != 0 && ws.held_offset == offset - k_image_in_frame;
  const bool follows = ws.pending_count == 0 || frame == ws.pending_first + ws.pending_count;
  if (with_held && follows) {
    gather_frame(st, frame, ws.held, in);
    ws.held_offset = -1;
    // A commit frame names the database size after the commit. Plain path
    // (shortcuts off): each frame is written as soon as its page comes.
    const bool commits = get_be32(ws.held + k_frame_commit_size) != 0;
    if (commits || !shortcuts_on() || ws.pending_count == most_pending_frames(st)) return write_frames(f);
    return SQLITE_OK;
  }
  const std::int64_t frame_size = frame_size_of(st);
  if (ws.pending_count > 0 && ws.held_offset < 0 && amount == k_frame_header_size &&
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
    const bool frame_header = amount == k_frame_header_size && (offset - k_first_frame_at) % frame_size == 0;
    if (!frame_header) {
      note_codec_error(fmt::format("refused a WAL write of {} bytes at offset {}", amount, offset));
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
    if (ws.sum_frame == static_cast<std::uint32_t>((offset - k_first_frame_at) / frame_size + 1)) {
      ws.sum[0] = get_be32(in + k_frame_checksum);
      ws.sum[1] = get_be32(in + k_frame_checksum + 4);
    }
    return SQLITE_OK;
  }

  // A page written over a frame already in the file (SQLite rewrites the
  // frames of a page it changed again): its header is the one on disk.
  std::uint8_t header[k_frame_header_size];
  rc = real_read(f, header, sizeof header, offset - k_image_in_frame);
  if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
  gather_frame(st, frame, header, in);
  return write_frames(f);
}

}  // namespace

int wal_write(CodecFile* f, const std::uint8_t* in, std::size_t amount, std::int64_t offset) {
  WalState& ws = f->state->wal;
  ws.checkpoint_ahead.forget();
  ws.check_epoch();
  const int rc = wal_write_frame(f, in, amount, offset);
  if (rc != SQLITE_OK) ws.forget();
  return rc;
}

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
  if (checkpoint_read(f, frame, out)) return SQLITE_OK;
  const std::size_t page = st->page_size();
  const int rc = real_read(f, st->raw.data(), page + k_frame_header_size, offset - k_image_in_frame);
  if (rc != SQLITE_OK) {
    if (rc == SQLITE_IOERR_SHORT_READ) std::memset(out, 0, amount);
    return rc;
  }
  const std::uint32_t pgno = get_be32(st->raw.data() + k_frame_pgno);
  if (!st->cipher->decrypt(pgno, st->raw.data() + k_frame_header_size, out)) {
    note_codec_error(fmt::format("WAL frame {} (page {}) did not authenticate: the WAL is damaged", frame, pgno));
    return SQLITE_IOERR_DATA;
  }
  return SQLITE_OK;
}

}  // namespace dblib::codec
