#include "dblib/checks/wal_scan.h"

#include "dblib/base/db_error.h"
#include "dblib/codec/read_only_file.h"
#include "dblib/codec/sqlite_format.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace dblib {
namespace {

// Frames read in one call: large enough that the reads cost little next to
// the HMACs, small enough that every worker gets several runs of a file.
constexpr std::size_t k_run_frames = 128;

// A frame whose bytes hold a run of zeros that SQLCipher never writes (its
// pages are ciphertext, IV and HMAC throughout): part of it was never
// written, as when a power cut ends the writes past the WAL's old end.
bool torn_frame(const std::uint8_t* frame, std::size_t frame_size) {
  constexpr std::size_t k_zero_run = 16;
  std::size_t run = 0;
  for (std::size_t i = 0; i < frame_size; ++i) {
    run = frame[i] == 0 ? run + 1 : 0;
    if (run >= k_zero_run && i >= k_frame_header_size) return true;
  }
  return false;
}

}  // namespace

WalSummary scan_wal(const std::string& db_path, CipherProfile profile, const WalRunVisitor& visit_run) {
  WalSummary summary;
  const ReadOnlyFile wal(db_path + "-wal");
  if (!wal.is_open()) return summary;
  std::uint8_t header[k_wal_header_size];
  if (wal.read_at(header, sizeof header, 0) != sizeof header) return summary;
  if ((get_be32(header) & ~1U) != k_wal_magic) return summary;  // not a WAL SQLite would use
  const std::size_t page = cipher_params(profile).page_size;
  if (get_be32(header + k_wal_page_size) != page) return summary;
  const bool big_endian = wal_big_endian(header);
  std::uint32_t chain[2] = {0, 0};
  wal_checksum(big_endian, header, k_wal_checksum, chain);
  if (chain[0] != get_be32(header + k_wal_checksum) || chain[1] != get_be32(header + k_wal_checksum + 4)) {
    return summary;  // an unused WAL
  }

  const ReadOnlyFile db(db_path);
  if (!db.is_open()) return summary;
  const auto cipher = cipher_of_file(db, profile);
  if (!cipher) return summary;
  wal.reading_in_order();

  const std::size_t frame_size = page + k_frame_header_size;
  std::vector<std::uint8_t> run(k_run_frames * frame_size);
  std::vector<std::uint8_t> plain(page);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> chained_pages;  // frame, page
  std::uint32_t number = 0;  // of the last frame read
  std::uint32_t broken_at = 0;
  // The transaction that the broken frame belongs to has not reached its
  // commit frame yet (see scan_wal's contract).
  bool in_flight = false;
  bool torn = false;  // the broken frame is one a write cut short
  for (std::uint64_t offset = k_wal_header_size;; offset += run.size()) {
    const std::size_t frames = wal.read_at(run.data(), run.size(), offset) / frame_size;
    if (frames == 0) break;
    const std::uint32_t first = number + 1;
    std::size_t chained = 0;  // frames of this run that SQLite takes or may take
    bool ended = false;
    for (std::size_t i = 0; i < frames && !ended; ++i) {
      const std::uint8_t* frame = run.data() + i * frame_size;
      ++number;
      const std::uint32_t pgno = get_be32(frame + k_frame_pgno);
      const std::uint32_t commit_size = get_be32(frame + k_frame_commit_size);
      const bool same_salts = std::memcmp(frame + k_frame_salts, header + k_wal_salts, k_salts_size) == 0;
      const bool commit = commit_size != 0;
      if (broken_at == 0) {
        // Frames of an earlier generation of the WAL carry other salts: the
        // WAL ends there.
        if (!same_salts) {
          ended = true;
          break;
        }
        std::uint32_t next[2] = {chain[0], chain[1]};
        wal_checksum(big_endian, frame, k_frame_summed, next);
        wal_checksum(big_endian, frame + k_frame_header_size, page, next);
        if (pgno != 0 && next[0] == get_be32(frame + k_frame_checksum) &&
            next[1] == get_be32(frame + k_frame_checksum + 4)) {
          chain[0] = next[0];
          chain[1] = next[1];
          chained = i + 1;
          chained_pages.emplace_back(number, pgno);
          if (commit) {
            summary.last_commit = number;
            summary.db_pages = commit_size;
          }
          continue;
        }
        broken_at = number;
        // Its header carries the WAL's salts, so it was written for this
        // WAL's current transaction, and says whether it ends it. Only a
        // frame that a write cut short left holds part of what was there
        // before (zeros past the WAL's old end); any other damage is not a
        // power cut's, and what follows it is judged as before.
        torn = torn_frame(frame, frame_size);
        in_flight = torn && !commit;
        continue;
      }
      // SQLite ends the WAL at the first frame that fails its checksum. That
      // is right for the one transaction a power cut may leave half written;
      // a frame of a later transaction that authenticates means that the
      // damaged one had been made durable, and its commit would be dropped
      // without a word.
      if (!same_salts || !cipher->decrypt(pgno, frame + k_frame_header_size, plain.data())) continue;
      if (in_flight) {
        in_flight = !commit;
        continue;
      }
      if (!torn && !commit) continue;
      throw DbError(SQLITE_CORRUPT,
                    fmt::format("the WAL is damaged at frame {}: committed changes after it (frame {}) "
                                "could not be read",
                                broken_at, number));
    }
    if (visit_run && chained > 0) visit_run(first, run.data(), chained, frame_size, *cipher);
    if (ended) break;
  }
  for (const auto& [frame, pgno] : chained_pages) {
    if (frame <= summary.last_commit) summary.frames.emplace_back(pgno, frame);
  }
  std::sort(summary.frames.begin(), summary.frames.end());
  for (const auto& [pgno, frame] : summary.frames) {
    if (summary.pages.empty() || summary.pages.back() != pgno) summary.pages.push_back(pgno);
  }
  return summary;
}

}  // namespace dblib
