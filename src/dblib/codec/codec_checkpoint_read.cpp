#include "dblib/codec/codec_checkpoint_read.h"

#include "dblib/codec/codec_wal_index.h"
#include "dblib/base/shortcuts.h"
#include "dblib/codec/sqlite_format.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace dblib::codec {
namespace {

constexpr std::uint32_t k_not_read = std::numeric_limits<std::uint32_t>::max();

// No plan is made for a WAL of more frames than this (64 GiB of pages).
constexpr std::uint32_t k_most_frames = 1U << 24;

const std::uint8_t* bytes_of(volatile void* shared) {
  return const_cast<const std::uint8_t*>(static_cast<volatile std::uint8_t*>(shared));
}

// The frames a checkpoint of what the WAL index of `db` now holds copies,
// in the order it copies them: the last frame of each page after those
// already copied, by page number, leaving out pages past the database's
// end. false: the index cannot be read as SQLite wrote it.
bool plan(const CodecFile* db, CheckpointAhead& ca) {
  const std::uint8_t* first_region = bytes_of(db->state->wal_index);
  std::uint8_t header[k_index_header_size];
  if (!read_index_header(db->state->wal_index, header)) return false;
  const std::uint32_t last = get_native32(header + k_index_max_frame);
  const std::uint32_t db_pages = get_native32(header + k_index_db_pages);
  const std::uint32_t copied = get_native32(first_region + k_index_backfill);
  if (last <= copied || last - copied > k_most_frames) return false;

  // (page, frame) of every frame, from the page numbers the index keeps.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> frames;
  frames.reserve(last - copied);
  const std::uint8_t* region = first_region;
  std::size_t region_number = 0;
  for (std::uint32_t frame = copied + 1; frame <= last; ++frame) {
    std::size_t number = 0;
    std::size_t at = 0;
    if (frame <= k_index_first_region_frames) {
      at = k_index_first_pgno + 4 * (frame - 1);
    } else {
      const std::size_t after_first = frame - k_index_first_region_frames - 1;
      number = after_first / k_index_region_frames + 1;
      at = 4 * (after_first % k_index_region_frames);
    }
    if (number != region_number) {
      volatile void* mapped = nullptr;
      if (db->real->pMethods->xShmMap(db->real, static_cast<int>(number), static_cast<int>(k_index_region_size), 0,
                                      &mapped) != SQLITE_OK ||
          mapped == nullptr) {
        return false;
      }
      region = bytes_of(mapped);
      region_number = number;
    }
    const std::uint32_t pgno = get_native32(region + at);
    if (pgno != 0 && pgno <= db_pages) frames.emplace_back(pgno, frame);
  }
  std::sort(frames.begin(), frames.end());

  ca.order.clear();
  ca.pgno_of.clear();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i + 1 < frames.size() && frames[i + 1].first == frames[i].first) continue;  // a later frame of the page follows
    ca.order.push_back(frames[i].second);
    ca.pgno_of.push_back(frames[i].first);
  }
  ca.first_frame = copied + 1;
  ca.place_of.assign(last - copied, k_not_read);
  for (std::size_t place = 0; place < ca.order.size(); ++place) {
    ca.place_of[ca.order[place] - ca.first_frame] = static_cast<std::uint32_t>(place);
  }
  return true;
}

// Reads the frames at places [from, from + k_batch) of the order, those next
// to each other in the file in one call, and decrypts them on the worker
// threads. A frame is held as read only when it names the page the index
// gave it and authenticates as that page.
void read_batch(CodecFile* f, CheckpointAhead& ca, std::size_t from) {
  FileState* st = f->state;
  const std::size_t page = st->page_size();
  const std::size_t frame_size = page + k_frame_header_size;
  const std::size_t count = std::min(CheckpointAhead::k_batch, ca.order.size() - from);
  if (ca.raw.empty()) {
    ca.raw.resize(CheckpointAhead::k_batch * frame_size);
    ca.plain.resize(CheckpointAhead::k_batch * page);
    ca.ok = std::make_unique<bool[]>(CheckpointAhead::k_batch);
    ca.authenticated = std::make_unique<bool[]>(CheckpointAhead::k_batch);
  }
  ca.held_count = 0;
  std::size_t got = 0;
  while (got < count) {
    const std::uint32_t frame = ca.order[from + got];
    std::size_t run = 1;
    while (got + run < count && ca.order[from + got + run] == frame + run) ++run;
    // A short read (a WAL cut shorter meanwhile) or an error: SQLite's own
    // read of the frame reports it.
    if (real_read(f, ca.raw.data() + got * frame_size, run * frame_size, wal_frame_offset(st, frame)) != SQLITE_OK) {
      break;
    }
    got += run;
  }
  std::uint32_t pgnos[CheckpointAhead::k_batch];
  for (std::size_t i = 0; i < got; ++i) pgnos[i] = get_be32(ca.raw.data() + i * frame_size + k_frame_pgno);
  st->cipher->decrypt_each(got, pgnos, ca.raw.data() + k_frame_header_size, frame_size, ca.plain.data(), ca.ok.get(),
                           ca.authenticated.get());
  for (std::size_t i = 0; i < got; ++i) {
    if (pgnos[i] != ca.pgno_of[from + i]) ca.ok[i] = false;
  }
  ca.held_from = from;
  ca.held_count = got;
}

}  // namespace

bool checkpoint_read(CodecFile* f, std::uint32_t frame, std::uint8_t* out) {
  FileState* st = f->state;
  // Plain path (shortcuts off): SQLite's reads, one frame at a time.
  if (!shortcuts_on()) return false;
  const CodecFile* db = t_checkpointer;
  if (db == nullptr || db->state == nullptr || db->state->wal_index == nullptr || db->state->db_path != st->db_path ||
      db->state->cipher != st->cipher) {
    return false;
  }
  CheckpointAhead& ca = st->wal.checkpoint_ahead;
  const std::uint64_t now = g_lock_epoch.load(std::memory_order_acquire);
  if (ca.epoch != now) {
    ca.forget();
    ca.epoch = now;
  }
  if (!ca.planned) {
    ca.planned = true;
    if (!plan(db, ca)) ca.place_of.clear();
  }
  if (frame < ca.first_frame || frame - ca.first_frame >= ca.place_of.size()) return false;
  const std::uint32_t place = ca.place_of[frame - ca.first_frame];
  if (place == k_not_read) return false;
  if (!ca.holds(place)) read_batch(f, ca, place);
  if (!ca.holds(place)) return false;
  const std::size_t i = place - ca.held_from;
  if (!ca.ok[i]) return false;
  const std::size_t page = st->page_size();
  std::memcpy(out, ca.plain.data() + i * page, page);
  if (ca.authenticated[i]) {
    st->cipher->remember_decrypted(ca.pgno_of[place],
                                   ca.raw.data() + i * (page + k_frame_header_size) + k_frame_header_size, out);
  }
  return true;
}

}  // namespace dblib::codec
