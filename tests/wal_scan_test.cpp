// The WAL as SQLite's recovery reads it, on real libraries: what scan_wal
// takes, held up against the frames as their own headers give them, and
// the damage it refuses rather than let SQLite drop a commit.

#include "dblib/checks/wal_scan.h"

#include "dblib/base/db_error.h"
#include "testlib/library_builder.h"
#include "support/library_damage.h"
#include "support/library_fixtures.h"
#include "support/temp_dir.h"
#include "support/wal_commits.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dblib::CipherProfile;
using test_support::ScopedTempDir;
using test_support::WalFrame;

// 60 tracks with two tags each, the last 4 associations in the WAL, and a
// second transaction after them: two commits in the WAL.
const fs::path& library() {
  static const ScopedTempDir dir;
  static const fs::path db = [] {
    const fs::path path = dir / "master.db";
    const dblib::LibrarySpec spec{.tracks = 60, .seed = 31, .associations_per_track = 2, .leave_wal_rows = 4};
    dblib::build_library(path.string(), spec);
    test_support::commit_left_in_wal(path, "UPDATE djmdContent SET Title = Title || ' (edited)'");
    return path;
  }();
  return db;
}

// The frame numbers (from 1) whose headers mark a commit.
std::vector<std::uint32_t> commit_frames(const std::vector<WalFrame>& frames) {
  std::vector<std::uint32_t> commits;
  for (std::uint32_t i = 0; i < frames.size(); ++i) {
    if (frames[i].commit_size != 0) commits.push_back(i + 1);
  }
  return commits;
}

// What SQLite takes when its recovery ends at frame `last` (0: nothing).
dblib::WalSummary taken_up_to(const std::vector<WalFrame>& frames, std::uint32_t last) {
  dblib::WalSummary summary;
  summary.last_commit = last;
  if (last == 0) return summary;
  summary.db_pages = frames[last - 1].commit_size;
  std::set<std::uint32_t> pages;
  for (std::uint32_t frame = 1; frame <= last; ++frame) {
    pages.insert(frames[frame - 1].pgno);
    summary.frames.emplace_back(frames[frame - 1].pgno, frame);
  }
  std::sort(summary.frames.begin(), summary.frames.end());
  summary.pages.assign(pages.begin(), pages.end());
  return summary;
}

// Writes zeros over the second half of frame `frame`'s page, as a power cut
// leaves a frame whose write reached the disk only in part.
void tear_frame(const fs::path& wal, std::uint32_t frame) {
  std::fstream file(wal, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(dblib::wal_frame_image_offset(frame, test_support::k_v4_page_size) +
                                         test_support::k_v4_page_size / 2));
  const std::string zeros(test_support::k_v4_page_size / 2, '\0');
  file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  ASSERT_TRUE(file.flush());
}

// What SQLite takes and what scan_wal makes of each damage: the frame its
// recovery ends at, or a refusal.
TEST(WalScan, TakesWhatSqliteTakesAndRefusesALostCommit) {
  const std::vector<WalFrame> frames = test_support::wal_frames(test_support::wal_of(library()));
  const std::vector<std::uint32_t> commits = commit_frames(frames);
  ASSERT_EQ(commits.size(), 2u);
  ASSERT_EQ(commits.back(), frames.size());
  ASSERT_GE(commits[1] - commits[0], 2u) << "the second transaction must span two frames or more";
  struct Case {
    const char* name;
    std::function<void(const fs::path& wal)> damage;
    std::optional<std::uint32_t> ends_at;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"as written", [](const fs::path&) {}, commits[1]},
      {"no WAL", [](const fs::path& wal) { fs::remove(wal); }, 0},
      {"the last commit mark gone", [&](const fs::path& wal) {
         test_support::set_frame_commit(wal, commits[1], 0);
         test_support::reseal_wal(wal);
       }, commits[0]},
      {"the last frame cut short", [&](const fs::path& wal) {
         fs::resize_file(wal, fs::file_size(wal) - 100);
       }, commits[0]},
      {"a torn frame in the last transaction", [&](const fs::path& wal) { tear_frame(wal, commits[0] + 1); },
       commits[0]},
      {"a flipped byte in the last commit frame", [&](const fs::path& wal) {
         test_support::flip_frame_byte(wal, commits[1]);
       }, commits[0]},
      {"a flipped byte before the last transaction's commit",
       [&](const fs::path& wal) { test_support::flip_frame_byte(wal, commits[0] + 1); }, std::nullopt},
      {"a flipped byte in the first transaction", [](const fs::path& wal) { test_support::flip_frame_byte(wal, 1); },
       std::nullopt},
      {"a torn frame in the first transaction", [](const fs::path& wal) { tear_frame(wal, 1); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedTempDir dir;
    const fs::path db = test_support::copy_library(library(), dir.path());
    c.damage(test_support::wal_of(db));
    if (!c.ends_at) {
      try {
        dblib::scan_wal(db.string(), CipherProfile::sqlcipher4);
        ADD_FAILURE() << "the damage was taken for the WAL's end";
      } catch (const dblib::DbError& e) {
        EXPECT_EQ(e.code(), SQLITE_CORRUPT);
        EXPECT_NE(std::string(e.what()).find("committed changes after it"), std::string::npos) << e.what();
      }
      continue;
    }
    const dblib::WalSummary expected = taken_up_to(frames, *c.ends_at);
    const dblib::WalSummary found = dblib::scan_wal(db.string(), CipherProfile::sqlcipher4);
    EXPECT_EQ(found.last_commit, expected.last_commit);
    EXPECT_EQ(found.db_pages, expected.db_pages);
    EXPECT_EQ(found.pages, expected.pages);
    EXPECT_EQ(found.frames, expected.frames);
  }
}

// The visitor sees every frame that chains on, once, in order, with the
// page numbers their headers hold and pages that authenticate.
TEST(WalScan, VisitsEveryFrameThatChainsOnInOrder) {
  const std::vector<WalFrame> frames = test_support::wal_frames(test_support::wal_of(library()));
  std::vector<std::uint32_t> seen;
  std::vector<std::uint32_t> pages;
  std::size_t authenticated = 0;
  dblib::scan_wal(library().string(), CipherProfile::sqlcipher4,
                  [&](std::uint32_t first, const std::uint8_t* run, std::size_t count, std::size_t frame_size,
                      dblib::PageCipher& cipher) {
                    for (std::size_t i = 0; i < count; ++i) {
                      const std::uint8_t* frame = run + i * frame_size;
                      seen.push_back(first + static_cast<std::uint32_t>(i));
                      pages.push_back(dblib::get_be32(frame));
                      if (cipher.authenticate(dblib::get_be32(frame), frame + dblib::k_frame_header_size)) {
                        ++authenticated;
                      }
                    }
                  });
  ASSERT_EQ(seen.size(), frames.size());
  for (std::uint32_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], i + 1);
    EXPECT_EQ(pages[i], frames[i].pgno) << "frame " << i + 1;
  }
  EXPECT_EQ(authenticated, frames.size());
}

}  // namespace
