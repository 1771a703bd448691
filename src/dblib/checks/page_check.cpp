#include "dblib/checks/page_check.h"

#include "dblib/base/db_error.h"
#include "dblib/base/interruption.h"
#include "dblib/codec/page_cipher.h"
#include "dblib/codec/read_only_file.h"
#include "dblib/codec/sqlite_format.h"
#include "dblib/checks/wal_scan.h"
#include "dblib/base/worker_pool.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace dblib {
namespace {

// Pages read in one call: large enough that the reads cost little next to
// the HMACs, small enough that every worker gets several runs of a file.
constexpr std::size_t k_run_pages = 256;

// The smallest number given to it, from several threads, and how many.
class Findings {
 public:
  void add(std::uint64_t number, std::uint32_t detail = 0) {
    count_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    if (first_ == 0 || number < first_) {
      first_ = number;
      detail_ = detail;
    }
  }
  std::uint64_t count() const { return count_.load(); }
  std::uint64_t first() const { return first_; }
  std::uint32_t detail() const { return detail_; }

 private:
  std::atomic<std::uint64_t> count_{0};
  std::mutex mutex_;
  std::uint64_t first_ = 0;
  std::uint32_t detail_ = 0;
};

// How many lanes on_workers() uses for `count` items.
std::size_t lanes_for(std::size_t count) { return std::min(worker_lanes(), count); }

// Runs item(lane, i) for every i in [0, count) on the worker threads, each
// lane taking the next item when it is done with one, and rethrows the first
// failure once all have ended. Items of one lane never run at the same time.
// Waits for the workers when another thread's job holds them: a check that
// runs beside a read of the same library would otherwise run on one thread
// whenever it started during one of the codec's short read-ahead jobs.
void on_workers(std::size_t count, const std::function<void(std::size_t, std::size_t)>& item) {
  const std::size_t parts = lanes_for(count);
  if (parts == 0) return;
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> failures(parts);
  run_parts_waiting(parts, [&](std::size_t lane) {
    try {
      for (std::size_t i; (i = next.fetch_add(1)) < count;) item(lane, i);
    } catch (...) {
      failures[lane] = std::current_exception();
      next.store(count);
    }
  });
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// The WAL beside `db_path`, each frame that SQLite takes authenticated (see
// authenticate_pages).
WalSummary authenticate_wal(const std::string& db_path, CipherProfile profile) {
  Findings damaged;
  const WalSummary summary = scan_wal(
      db_path, profile,
      [&](std::uint32_t first, const std::uint8_t* frames, std::size_t count, std::size_t frame_size,
          PageCipher& cipher) {
        on_workers(count, [&](std::size_t, std::size_t i) {
          const std::uint8_t* frame = frames + i * frame_size;
          const std::uint32_t pgno = get_be32(frame + k_frame_pgno);
          const std::uint8_t* image = frame + k_frame_header_size;
          // Page 1's salt is outside its HMAC, and SQLCipher's checkpoint
          // copies a frame's bytes as they are: a frame of page 1 with a salt
          // that is not the file's would give the file other keys.
          const bool foreign_salt = pgno == 1 && std::memcmp(image, cipher.salt().data(), k_salt_size) != 0;
          if (foreign_salt || !cipher.authenticate(pgno, image)) damaged.add(first + i, pgno);
          work_done(WorkUnit::pages, 1);
        });
      });
  if (damaged.first() != 0 && damaged.first() <= summary.last_commit) {
    throw DbError(SQLITE_CORRUPT,
                  fmt::format("WAL frame {} (page {}) did not authenticate: the WAL is damaged or belongs to "
                              "another library",
                              damaged.first(), damaged.detail()));
  }
  return summary;
}

// Whether page `pgno` of the file, which did not authenticate, is one that a
// checkpoint cut short left torn: the WAL holds the page, and part of the
// page, one 512-byte sector at the least (the smallest unit a disk writes
// whole), is that of a frame of it that SQLite takes, which is what the
// checkpoint was writing. Every write of SQLCipher gives a page a new IV, so
// no sector of an older version of the page is that of a newer one, and
// damage to a page that no checkpoint was writing does not pass.
// The last page of a file that ends inside it (`length` bytes of it) passes
// the same way, or when it is all zeros: a checkpoint that grew the file was
// cut short.
bool torn_by_checkpoint(const ReadOnlyFile& db, const std::string& db_path, std::size_t page, std::uint32_t pgno,
                        const WalSummary& wal, std::size_t length = 0) {
  constexpr std::size_t k_sector = 512;
  if (length == 0) length = page;
  const auto first = std::lower_bound(wal.frames.begin(), wal.frames.end(), std::make_pair(pgno, 0U));
  if (first == wal.frames.end() || first->first != pgno) return false;
  std::vector<std::uint8_t> in_file(length);
  std::vector<std::uint8_t> in_wal(page);
  if (db.read_at(in_file.data(), length, static_cast<std::uint64_t>(pgno - 1) * page) != length) return false;
  if (length < page && std::all_of(in_file.begin(), in_file.end(), [](std::uint8_t b) { return b == 0; })) {
    return true;
  }
  const ReadOnlyFile wal_file(db_path + "-wal");
  if (!wal_file.is_open()) return false;
  for (auto it = first; it != wal.frames.end() && it->first == pgno; ++it) {
    if (wal_file.read_at(in_wal.data(), page, wal_frame_image_offset(it->second, page)) != page) return false;
    for (std::size_t at = 0; at < length; at += k_sector) {
      if (std::memcmp(in_file.data() + at, in_wal.data() + at, std::min(k_sector, length - at)) == 0) return true;
    }
  }
  return false;
}

// Every page of the main file past its first `proven` ones; see
// authenticate_pages for which ones count. Returns the pages authenticated
// and, when it read any, sets `db_pages_out` to the database's size as
// SQLite takes it.
std::uint64_t authenticate_file(const std::string& db_path, CipherProfile profile, const WalSummary& wal,
                                std::uint64_t proven, std::uint64_t& db_pages_out) {
  const ReadOnlyFile db(db_path);
  if (!db.is_open()) {
    const std::error_code error(errno, std::generic_category());
    throw DbError(SQLITE_CANTOPEN, "cannot open " + db_path + ": " + error.message());
  }
  const std::size_t page = cipher_params(profile).page_size;
  const std::uint64_t size = db.size();
  const std::uint64_t pages = size / page;
  if (size % page != 0 &&
      !torn_by_checkpoint(db, db_path, page, static_cast<std::uint32_t>(pages + 1), wal, size % page)) {
    throw DbError(SQLITE_CORRUPT, fmt::format("the file ends inside page {} ({} bytes of it): the file is damaged",
                                              pages + 1, size % page));
  }
  // The proven pages authenticated then and hold the same bytes: each gives
  // the answer it gave, whatever the WAL now holds.
  const std::uint64_t from = std::min(proven, pages);
  if (pages == from) return 0;

  std::vector<std::uint8_t> first(page);
  std::vector<std::uint8_t> plain(page);
  const auto cipher = cipher_of_file(db, profile);
  if (!cipher || db.read_at(first.data(), page, 0) != page) {
    throw DbError(SQLITE_IOERR, "the file " + db_path + " shrank while it was checked");
  }
  // Page 1 torn by a checkpoint still gives the keys (its salt lies in the
  // first bytes, which never change), and SQLite reads the page from the
  // WAL; the WAL's frames authenticated with those keys.
  const bool page1_read = cipher->authenticate(1, first.data()) && cipher->decrypt(1, first.data(), plain.data());
  if (!page1_read && !torn_by_checkpoint(db, db_path, page, 1, wal)) {
    throw DbError(SQLITE_CORRUPT, "page 1 did not authenticate: not an encrypted library, or a wrong passphrase");
  }
  // The database's size as SQLite takes it: the WAL's last commit, else the
  // header's count when the header says it is current.
  std::uint64_t db_pages = pages;
  if (wal.db_pages != 0) {
    db_pages = wal.db_pages;
  } else if (const std::uint32_t stated = db_header_page_count(plain.data()); stated != 0) {
    db_pages = stated;
  }
  const std::uint64_t lock_page = k_pending_byte / page + 1;
  db_pages_out = db_pages;

  db.reading_in_order();
  Findings damaged;
  // Pages the WAL holds that did not authenticate: judged once all are read.
  std::mutex held_mutex;
  std::vector<std::uint64_t> held_damaged;
  const std::size_t runs = static_cast<std::size_t>((pages - from + k_run_pages - 1) / k_run_pages);
  std::vector<std::vector<std::uint8_t>> buffers(lanes_for(runs));
  on_workers(runs, [&](std::size_t lane, std::size_t run) {
    std::vector<std::uint8_t>& buffer = buffers[lane];
    buffer.resize(k_run_pages * page);
    const std::uint64_t start = from + run * k_run_pages;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(k_run_pages, pages - start));
    if (db.read_at(buffer.data(), count * page, start * page) != count * page) {
      throw DbError(SQLITE_IOERR, "the file " + db_path + " shrank while it was checked");
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t pgno = start + i + 1;
      const std::uint8_t* bytes = buffer.data() + i * page;
      if (pgno == lock_page) continue;
      if (cipher->authenticate(static_cast<std::uint32_t>(pgno), bytes)) continue;
      // Zeros where SQLite reads no page of the file: past the end of the
      // database, or in place of a page that the WAL holds.
      const bool held = wal.holds(pgno);
      const bool unread = pgno > db_pages || held;
      if (unread && std::all_of(bytes, bytes + page, [](std::uint8_t b) { return b == 0; })) continue;
      if (held) {
        std::lock_guard lock(held_mutex);
        held_damaged.push_back(pgno);
        continue;
      }
      damaged.add(pgno);
    }
    work_done(WorkUnit::pages, count);
  });
  for (const std::uint64_t pgno : held_damaged) {
    if (!torn_by_checkpoint(db, db_path, page, static_cast<std::uint32_t>(pgno), wal)) damaged.add(pgno);
  }
  if (damaged.count() != 0) {
    throw DbError(SQLITE_CORRUPT,
                  damaged.count() == 1
                      ? fmt::format("page {} did not authenticate: the file is damaged", damaged.first())
                      : fmt::format("page {} did not authenticate: the file is damaged ({} pages in all)",
                                    damaged.first(), damaged.count()));
  }
  return pages - from;
}

}  // namespace

PageCheckCounts authenticate_pages(const std::string& db_path, CipherProfile profile,
                                   std::uint64_t file_pages_proven) {
  profile = effective_profile(profile);
  PageCheckCounts counts;
  counts.wal = authenticate_wal(db_path, profile);
  counts.wal_frames = counts.wal.last_commit;
  counts.file_pages = authenticate_file(db_path, profile, counts.wal, file_pages_proven, counts.db_pages);
  return counts;
}

}  // namespace dblib
