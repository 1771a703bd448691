#pragma once

// The main-file pages that some connections made SQLite read: the codec
// notes each page that SQLite asks for, from the file or from the pages it
// read ahead, on the connections that are handed a PagesRead when they open
// (Connection's `record`), and hands its notes over when the file closes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace dblib {

// A set of page numbers, as a bitmap.
class PageSet {
 public:
  void add(std::uint64_t pgno) {
    const std::size_t word = static_cast<std::size_t>(pgno / 64);
    if (word >= bits_.size()) bits_.resize(word + 1);
    bits_[word] |= std::uint64_t{1} << (pgno % 64);
  }
  bool has(std::uint64_t pgno) const {
    const std::size_t word = static_cast<std::size_t>(pgno / 64);
    return word < bits_.size() && (bits_[word] >> (pgno % 64) & 1) != 0;
  }
  bool empty() const {
    return std::all_of(bits_.begin(), bits_.end(), [](std::uint64_t w) { return w == 0; });
  }
  void merge(const PageSet& other) {
    if (other.bits_.size() > bits_.size()) bits_.resize(other.bits_.size());
    for (std::size_t i = 0; i < other.bits_.size(); ++i) bits_[i] |= other.bits_[i];
  }
  bool operator==(const PageSet& other) const = default;

 private:
  std::vector<std::uint64_t> bits_;
};

// Collects the pages read by several files, each open on a thread of its
// own. A set is complete only once every file that began recording has
// handed over its notes.
class PagesRead {
 public:
  void opened() {
    std::lock_guard lock(mutex_);
    ++open_;
  }
  void closed(const PageSet& pages) {
    std::lock_guard lock(mutex_);
    --open_;
    pages_.merge(pages);
  }
  // The pages read, page 1 among them (SQLite reads its header at every
  // open, before a file can be told to record); nothing while a file that
  // records is still open, since its notes are not in yet.
  std::optional<PageSet> take() {
    std::lock_guard lock(mutex_);
    if (open_ != 0) return std::nullopt;
    PageSet pages = std::move(pages_);
    pages.add(1);
    return pages;
  }

 private:
  std::mutex mutex_;
  std::size_t open_ = 0;
  PageSet pages_;
};

// The file control by which a connection's main file starts recording into
// the PagesRead given as its argument; see SQLite's advice to keep custom
// opcodes above 100.
inline constexpr int k_fcntl_record_pages_read = 0x52425052;

}  // namespace dblib
