#include "dblib/page_check.h"

#include "dblib/page_cipher.h"
#include "dblib/sqlite_format.h"
#include "dblib/worker_pool.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace dblib {
namespace {

constexpr std::size_t k_wal_header_size = 32;
constexpr std::size_t k_frame_header_size = 24;
// SQLite never stores the page that holds its lock bytes (byte 2^30).
constexpr std::uint64_t k_pending_byte = 0x40000000U;
// Pages read in one call: large enough that the reads cost little next to
// the HMACs, small enough that every worker gets several runs of a file.
constexpr std::size_t k_run_pages = 256;
constexpr std::size_t k_run_frames = 128;

// A file opened for reading; closed when it goes.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  bool is_open() const { return fd_ >= 0; }

  std::uint64_t size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail();
    return static_cast<std::uint64_t>(st.st_size);
  }

  // Reads up to `size` bytes at `offset`; fewer only at the end of the file.
  std::size_t read_at(std::uint8_t* out, std::size_t size, std::uint64_t offset) const {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail();
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  // Hints that the file is read from start to end, so that a file not in
  // the cache is read ahead in large pieces.
  void reading_in_order() const {
#if defined(POSIX_FADV_SEQUENTIAL)
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  }

 private:
  [[noreturn]] void fail() const {
    const std::error_code error(errno, std::generic_category());
    throw DbError(SQLITE_IOERR, "cannot read " + path_ + ": " + error.message());
  }

  std::string path_;
  int fd_;
};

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

std::shared_ptr<PageCipher> cipher_of_file(const ReadOnlyFile& db, CipherProfile profile) {
  Salt salt{};
  if (db.read_at(salt.data(), salt.size(), 0) != salt.size()) return nullptr;
  return shared_cipher(profile, library_passphrase(), salt);
}

struct WalSummary {
  std::uint32_t last_commit = 0;  // the last frame SQLite takes; 0: none
  std::uint32_t db_pages = 0;     // the database size that frame names
  std::vector<std::uint32_t> pages;  // those the frames SQLite takes hold, sorted

  bool holds(std::uint64_t pgno) const { return std::binary_search(pages.begin(), pages.end(), pgno); }
};

// Reads the WAL beside `db_path` as SQLite's recovery does: frames while
// they carry the header's salts, a page number and a checksum that chains
// on, the last commit frame among them ending what SQLite takes. Throws
// when frames after a break hold a commit that authenticates (SQLite would
// drop it without a word) and, with `authenticate`, when a frame that SQLite
// takes does not authenticate.
WalSummary scan_wal(const std::string& db_path, CipherProfile profile, bool authenticate, std::uint64_t* checked) {
  WalSummary summary;
  const ReadOnlyFile wal(db_path + "-wal");
  if (!wal.is_open()) return summary;
  std::uint8_t header[k_wal_header_size];
  if (wal.read_at(header, sizeof header, 0) != sizeof header) return summary;
  const std::uint32_t magic = get_be32(header);
  if ((magic & 0xfffffffeU) != 0x377f0682U) return summary;  // not a WAL SQLite would use
  const std::size_t page = cipher_params(profile).page_size;
  if (get_be32(header + 8) != page) return summary;
  const bool big_endian = (magic & 1) != 0;
  std::uint32_t chain[2] = {0, 0};
  wal_checksum(big_endian, header, 24, chain);
  if (chain[0] != get_be32(header + 24) || chain[1] != get_be32(header + 28)) return summary;  // an unused WAL

  const ReadOnlyFile db(db_path);
  if (!db.is_open()) return summary;
  const auto cipher = cipher_of_file(db, profile);
  if (!cipher) return summary;
  wal.reading_in_order();

  const std::size_t frame_size = page + k_frame_header_size;
  std::vector<std::uint8_t> run(k_run_frames * frame_size);
  std::vector<std::uint8_t> plain(page);
  Findings damaged;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> chained_pages;  // frame, page
  std::uint32_t number = 0;  // of the last frame read
  std::uint32_t broken_at = 0;
  for (std::uint64_t offset = k_wal_header_size;; offset += run.size()) {
    const std::size_t frames = wal.read_at(run.data(), run.size(), offset) / frame_size;
    if (frames == 0) break;
    const std::uint32_t first = number + 1;
    std::size_t chained = 0;  // frames of this run that SQLite takes or may take
    bool ended = false;
    for (std::size_t i = 0; i < frames && !ended; ++i) {
      const std::uint8_t* frame = run.data() + i * frame_size;
      ++number;
      const bool same_salts = std::memcmp(frame + 8, header + 16, 8) == 0;
      const bool commit = get_be32(frame + 4) != 0;
      if (broken_at == 0) {
        // Frames of an earlier generation of the WAL carry other salts: the
        // WAL ends there.
        if (!same_salts) {
          ended = true;
          break;
        }
        std::uint32_t next[2] = {chain[0], chain[1]};
        wal_checksum(big_endian, frame, 8, next);
        wal_checksum(big_endian, frame + k_frame_header_size, page, next);
        if (get_be32(frame) != 0 && next[0] == get_be32(frame + 16) && next[1] == get_be32(frame + 20)) {
          chain[0] = next[0];
          chain[1] = next[1];
          chained = i + 1;
          chained_pages.emplace_back(number, get_be32(frame));
          if (commit) {
            summary.last_commit = number;
            summary.db_pages = get_be32(frame + 4);
          }
          continue;
        }
        broken_at = number;
        continue;
      }
      // SQLite ends the WAL at the first frame that fails its checksum. That
      // is right for a write cut short by a crash, but a commit frame after
      // it that authenticates means committed changes would be dropped
      // without a word.
      if (same_salts && commit && cipher->decrypt(get_be32(frame), frame + k_frame_header_size, plain.data())) {
        throw DbError(SQLITE_CORRUPT,
                      fmt::format("the WAL is damaged at frame {}: committed changes after it (frame {}) "
                                  "could not be read",
                                  broken_at, number));
      }
    }
    if (authenticate && chained > 0) {
      on_workers(chained, [&](std::size_t, std::size_t i) {
        const std::uint8_t* frame = run.data() + i * frame_size;
        if (!cipher->authenticate(get_be32(frame), frame + k_frame_header_size)) {
          damaged.add(first + i, get_be32(frame));
        }
      });
    }
    if (ended) break;
  }
  if (authenticate && damaged.first() != 0 && damaged.first() <= summary.last_commit) {
    throw DbError(SQLITE_CORRUPT,
                  fmt::format("WAL frame {} (page {}) did not authenticate: the WAL is damaged or belongs to "
                              "another library",
                              damaged.first(), damaged.detail()));
  }
  for (const auto& [frame, pgno] : chained_pages) {
    if (frame <= summary.last_commit) summary.pages.push_back(pgno);
  }
  std::sort(summary.pages.begin(), summary.pages.end());
  if (checked != nullptr) *checked = summary.last_commit;
  return summary;
}

// Every page of the main file; see authenticate_pages for which ones count.
std::uint64_t authenticate_file(const std::string& db_path, CipherProfile profile, const WalSummary& wal) {
  const ReadOnlyFile db(db_path);
  if (!db.is_open()) {
    const std::error_code error(errno, std::generic_category());
    throw DbError(SQLITE_CANTOPEN, "cannot open " + db_path + ": " + error.message());
  }
  const std::size_t page = cipher_params(profile).page_size;
  const std::uint64_t size = db.size();
  const std::uint64_t pages = size / page;
  if (size % page != 0) {
    throw DbError(SQLITE_CORRUPT, fmt::format("the file ends inside page {} ({} bytes of it): the file is damaged",
                                              pages + 1, size % page));
  }
  if (pages == 0) return 0;

  std::vector<std::uint8_t> first(page);
  std::vector<std::uint8_t> plain(page);
  const auto cipher = cipher_of_file(db, profile);
  if (!cipher || db.read_at(first.data(), page, 0) != page) {
    throw DbError(SQLITE_IOERR, "the file " + db_path + " shrank while it was checked");
  }
  if (!cipher->authenticate(1, first.data()) || !cipher->decrypt(1, first.data(), plain.data())) {
    throw DbError(SQLITE_CORRUPT, "page 1 did not authenticate: not an encrypted library, or a wrong passphrase");
  }
  // The database's size as SQLite takes it: the WAL's last commit, else the
  // header's count when the header says it is current.
  std::uint64_t db_pages = pages;
  if (wal.db_pages != 0) {
    db_pages = wal.db_pages;
  } else if (get_be32(plain.data() + 28) != 0 && std::memcmp(plain.data() + 24, plain.data() + 92, 4) == 0) {
    db_pages = get_be32(plain.data() + 28);
  }
  const std::uint64_t lock_page = k_pending_byte / page + 1;

  db.reading_in_order();
  Findings damaged;
  const std::size_t runs = static_cast<std::size_t>((pages + k_run_pages - 1) / k_run_pages);
  std::vector<std::vector<std::uint8_t>> buffers(lanes_for(runs));
  on_workers(runs, [&](std::size_t lane, std::size_t run) {
    std::vector<std::uint8_t>& buffer = buffers[lane];
    buffer.resize(k_run_pages * page);
    const std::uint64_t start = run * k_run_pages;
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
      const bool unread = pgno > db_pages || wal.holds(pgno);
      if (unread && std::all_of(bytes, bytes + page, [](std::uint8_t b) { return b == 0; })) continue;
      damaged.add(pgno);
    }
  });
  if (damaged.count() != 0) {
    throw DbError(SQLITE_CORRUPT,
                  damaged.count() == 1
                      ? fmt::format("page {} did not authenticate: the file is damaged", damaged.first())
                      : fmt::format("page {} did not authenticate: the file is damaged ({} pages in all)",
                                    damaged.first(), damaged.count()));
  }
  return pages;
}

}  // namespace

void check_wal_integrity(const std::string& db_path, CipherProfile profile) {
  scan_wal(db_path, profile, false, nullptr);
}

PageCheckCounts authenticate_pages(const std::string& db_path, CipherProfile profile) {
  profile = effective_profile(profile);
  PageCheckCounts counts;
  const WalSummary wal = scan_wal(db_path, profile, true, &counts.wal_frames);
  counts.file_pages = authenticate_file(db_path, profile, wal);
  return counts;
}

}  // namespace dblib
