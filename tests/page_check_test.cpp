// The check that every page of a library's files authenticates, on real
// encrypted libraries, held up against SQLCipher 4's own
// cipher_integrity_check where the two are meant to agree.

#include "dblib/checks/page_check.h"

#include "dblib/sql/connection.h"
#include "testlib/library_builder.h"
#include "support/library_damage.h"
#include "support/library_fixtures.h"
#include "support/sqlcipher4.h"
#include "support/temp_dir.h"
#include "support/wal_commits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dblib::CipherProfile;
using test_support::commit_left_in_wal;
using test_support::ScopedTempDir;

// 200 tracks with two tags each, the last 5 associations in the WAL, and a
// second transaction on top of them that leaves My Tag rows in the WAL.
const fs::path& library() {
  static const ScopedTempDir dir;
  static const fs::path db = [] {
    const fs::path path = dir / "master.db";
    const dblib::LibrarySpec spec{.tracks = 200, .seed = 21, .associations_per_track = 2, .leave_wal_rows = 5};
    dblib::build_library(path.string(), spec);
    commit_left_in_wal(path, "UPDATE djmdMyTag SET Name = Name || ' (renamed)'");
    return path;
  }();
  return db;
}

// The same in SQLCipher 3's page layout, checkpointed.
const fs::path& v3_library() {
  return test_support::built_once(
      {.tracks = 100, .seed = 22, .associations_per_track = 1, .profile = CipherProfile::sqlcipher3});
}

void append(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << bytes;
}

// The check's error text, or "" when every page authenticated.
std::string check(const fs::path& db, CipherProfile profile = CipherProfile::sqlcipher4) {
  try {
    dblib::authenticate_pages(db.string(), profile);
    return "";
  } catch (const dblib::DbError& e) {
    return e.what();
  }
}

class PageCheck : public ::testing::Test {
 protected:
  fs::path copy() { return test_support::copy_library(library(), dir_.path()); }
  ScopedTempDir dir_;
};

TEST_F(PageCheck, CountsEveryPageOfTheFileAndEveryFrameOfTheWal) {
  const fs::path db = copy();
  const auto frames = test_support::wal_frames(test_support::wal_of(db));
  ASSERT_FALSE(frames.empty());
  ASSERT_NE(frames.back().commit_size, 0u);
  const dblib::PageCheckCounts counts = dblib::authenticate_pages(db.string());
  EXPECT_EQ(counts.file_pages, fs::file_size(db) / test_support::k_v4_page_size);
  EXPECT_EQ(counts.wal_frames, frames.size());
}

// A main file that the caller knows to be unchanged since every page of it
// up to N was proven has only its pages past N read again, with the answer
// that a check of the whole file gives for them; the WAL is authenticated
// whatever N is.
TEST_F(PageCheck, AProvenFileIsReadAgainOnlyPastItsProvenPages) {
  const fs::path db = copy();
  const auto frames = test_support::wal_frames(test_support::wal_of(db));
  const std::uint64_t file_pages = fs::file_size(db) / test_support::k_v4_page_size;
  // The frames SQLite takes, up to the last commit; the size it commits.
  const std::uint64_t taken = dblib::authenticate_pages(db.string()).wal_frames;
  ASSERT_GT(taken, 0u);
  ASSERT_LE(taken, frames.size());
  const std::uint32_t size = frames[taken - 1].commit_size;
  ASSERT_GT(size, 1u);
  // A damaged page of the file that the WAL does not hold, found whenever
  // the file is read from a page before it on.
  std::uint32_t damaged = 0;
  for (std::uint32_t pgno = 2; pgno <= std::min<std::uint64_t>(size, file_pages) && damaged == 0; ++pgno) {
    if (std::none_of(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(taken),
                     [&](const auto& f) { return f.pgno == pgno; })) {
      damaged = pgno;
    }
  }
  ASSERT_NE(damaged, 0u);
  test_support::flip_page_byte(db, damaged);
  const std::string whole = check(db);
  ASSERT_TRUE(whole.starts_with("page " + std::to_string(damaged) + " did not authenticate")) << whole;
  const auto check_proven = [&](std::uint64_t proven) -> std::string {
    try {
      const dblib::PageCheckCounts counts = dblib::authenticate_pages(db.string(), CipherProfile::sqlcipher4, proven);
      EXPECT_EQ(counts.file_pages, file_pages - std::min(proven, file_pages)) << proven;
      EXPECT_EQ(counts.wal_frames, taken) << proven;
      return "";
    } catch (const dblib::DbError& e) {
      return e.what();
    }
  };
  struct Case {
    std::uint64_t proven;
    bool found;  // the damaged page lies past the proven ones
  };
  for (const Case& c : std::vector<Case>{{damaged - 1u, true},
                                         {damaged, false},
                                         {size, false},
                                         {size + 10u, false},
                                         {file_pages, false}}) {
    SCOPED_TRACE("proven " + std::to_string(c.proven));
    EXPECT_EQ(check_proven(c.proven), c.found ? whole : "");
  }
  // A frame damaged before it was summed, which SQLite would take.
  test_support::flip_frame_byte(test_support::wal_of(db), 1);
  test_support::reseal_wal(test_support::wal_of(db));
  EXPECT_TRUE(check_proven(file_pages).starts_with("WAL frame 1 ")) << check_proven(file_pages);
}

// Whatever the page holds (a table, an index, the schema, the registry), a
// flipped byte in it is found and named.
TEST_F(PageCheck, AFlippedByteInAnyPageOfTheFileIsNamed) {
  const fs::path db = copy();
  const std::string good = *test_support::file_bytes(db);
  const auto pages = static_cast<std::uint32_t>(good.size() / test_support::k_v4_page_size);
  ASSERT_GE(pages, 40u);
  for (std::uint32_t pgno = 1; pgno <= pages; ++pgno) {
    std::ofstream(db, std::ios::binary | std::ios::trunc) << good;
    test_support::flip_page_byte(db, pgno);
    const std::string expected = "page " + std::to_string(pgno) + " did not authenticate";
    EXPECT_TRUE(check(db).starts_with(expected)) << pgno << ": " << check(db);
  }
  std::ofstream(db, std::ios::binary | std::ios::trunc) << good;
  EXPECT_EQ(check(db), "");
}

// Where the check and SQLCipher 4's cipher_integrity_check part: pages of
// zeros where SQLite reads no page of the file (past the end of the
// database, or in place of a page that the WAL holds), which SQLCipher 4
// opens and checks as sound, are no damage here. SQLite grows files that
// way when a chunk size is set.
TEST_F(PageCheck, PagesOfZerosCountOnlyWhereSqliteReadsThem) {
  const std::string zeros(test_support::k_v4_page_size, '\0');
  const auto frames = test_support::wal_frames(test_support::wal_of(library()));
  const auto in_wal = [&](std::uint32_t pgno) {
    return std::any_of(frames.begin(), frames.end(), [&](const auto& f) { return f.pgno == pgno; });
  };
  std::uint32_t outside_wal = 20;
  while (in_wal(outside_wal)) ++outside_wal;
  // Page 1 holds the salt, which no copy in the WAL stands in for.
  const std::uint32_t held = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.pgno != 1; })->pgno;
  const auto file_pages = static_cast<std::uint32_t>(fs::file_size(library()) / test_support::k_v4_page_size);
  const std::uint32_t wal_pages = frames.back().commit_size;
  ASSERT_GT(wal_pages, file_pages) << "the WAL should hold pages past the end of the file";
  const auto zero_page = [&](std::uint32_t pgno) {
    return [&, pgno](const fs::path& db) {
      std::fstream file(db, std::ios::binary | std::ios::in | std::ios::out);
      file.seekp(static_cast<std::streamoff>((pgno - 1) * test_support::k_v4_page_size));
      file << zeros;
    };
  };
  struct Case {
    const char* label;
    bool checkpointed;  // the WAL folded in first
    std::function<void(const fs::path&)> make;
    std::string found;  // the start of the check's error; "" for none
  };
  const std::vector<Case> cases = {
      {"two pages of zeros past the end of the database", true,
       [&](const fs::path& db) { append(db, zeros + zeros); }, ""},
      {"pages of zeros up to the end that the WAL names", false,
       [&](const fs::path& db) {
         for (std::uint32_t pgno = file_pages; pgno < wal_pages; ++pgno) append(db, zeros);
       },
       ""},
      {"a page of zeros in place of one the WAL holds", false, zero_page(held), ""},
      {"a page of zeros that SQLite reads", false, zero_page(outside_wal),
       "page " + std::to_string(outside_wal) + " did not authenticate"},
      {"a page of other bytes past the end", true,
       [&](const fs::path& db) { append(db, std::string(test_support::k_v4_page_size, 'x')); }, "page "},
      {"half a page past the end", true, [&](const fs::path& db) { append(db, zeros.substr(0, 2048)); },
       "the file ends inside page "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ScopedTempDir dir;
    const fs::path db = test_support::copy_library(library(), dir.path());
    if (c.checkpointed) dblib::Connection(db.string(), dblib::OpenMode::read_write).close();
    ASSERT_EQ(fs::exists(test_support::wal_of(db)), !c.checkpointed);
    c.make(db);
    const std::string found = check(db);
    if (c.found.empty()) {
      EXPECT_EQ(found, "");
    } else {
      EXPECT_TRUE(found.starts_with(c.found)) << found;
    }
    // SQLCipher 4 reads the main file's pages alone, whatever SQLite reads.
    const test_support::Sqlcipher4Check reference = test_support::sqlcipher4_check(db);
    EXPECT_FALSE(reference.cipher_integrity.empty());
    if (c.found.empty()) {
      EXPECT_EQ(reference.integrity, "ok");
    }
  }
}

// The frames SQLite takes from the WAL must authenticate: damage summed into
// the chain (a writer that damaged the page before it summed it) and a WAL
// of another library both chain as SQLite wants, and SQLite would read them.
TEST_F(PageCheck, EveryWalFrameUpToTheLastCommitMustAuthenticate) {
  const auto frames = test_support::wal_frames(test_support::wal_of(library()));
  ASSERT_GE(frames.size(), 3u);
  // The frame that commits the first transaction, and a frame of the second.
  std::uint32_t first_commit = 0;
  for (std::uint32_t i = 0; i < frames.size() && first_commit == 0; ++i) {
    if (frames[i].commit_size != 0) first_commit = i + 1;
  }
  ASSERT_GT(first_commit, 0u);
  ASSERT_LT(first_commit, frames.size());
  const auto last = static_cast<std::uint32_t>(frames.size());

  struct Case {
    const char* label;
    std::function<void(const fs::path& wal)> make;
    std::string found;
  };
  const std::vector<Case> cases = {
      {"a damaged frame summed into the chain",
       [&](const fs::path& wal) {
         test_support::flip_frame_byte(wal, 2);
         test_support::reseal_wal(wal);
       },
       "WAL frame 2 (page " + std::to_string(frames[1].pgno) + ") did not authenticate"},
      {"a damaged commit frame summed into the chain",
       [&](const fs::path& wal) {
         test_support::flip_frame_byte(wal, last);
         test_support::reseal_wal(wal);
       },
       "WAL frame " + std::to_string(last) + " "},
      // The second transaction no longer commits: SQLite takes the frames up
      // to the first commit, and what follows is a crash's leftover.
      {"a damaged frame after the last commit",
       [&](const fs::path& wal) {
         test_support::flip_frame_byte(wal, last);
         test_support::set_frame_commit(wal, last, 0);
         test_support::reseal_wal(wal);
       },
       ""},
      // The chain breaks at a frame of the first transaction, and the commit
      // of the second would be dropped without a word.
      {"a damaged frame before a later commit",
       [&](const fs::path& wal) { test_support::flip_frame_byte(wal, 1); },
       "the WAL is damaged at frame 1: committed changes after it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path db = copy();
    c.make(test_support::wal_of(db));
    const std::string found = check(db);
    if (c.found.empty()) {
      EXPECT_EQ(found, "");
    } else {
      EXPECT_TRUE(found.starts_with(c.found)) << found;
    }
  }
}

// library() with a third transaction in its WAL that spans many frames.
const fs::path& three_transactions() {
  static const ScopedTempDir dir;
  static const fs::path db = [] {
    const fs::path path = test_support::copy_library(library(), dir.path());
    commit_left_in_wal(path, "UPDATE djmdContent SET Title = Title || ' (edit)'");
    return path;
  }();
  return db;
}

// What a power cut can leave of a sound library, held up against SQLCipher
// 4, which recovers each of them with every commit that was acknowledged:
// a page of the file torn while a checkpoint copied the WAL into it, where
// the WAL still holds that page; and the frames of the last transaction,
// whose commit never returned, torn. Damage over which SQLite would drop an
// acknowledged commit stays refused: a torn page that no checkpoint was
// writing, and a damaged frame followed by frames of a later transaction.
TEST_F(PageCheck, WhatAPowerCutLeavesOfASoundLibraryPasses) {
  const std::size_t page = test_support::k_v4_page_size;
  const fs::path wal = test_support::wal_of(three_transactions());
  const auto frames = test_support::wal_frames(wal);
  // Frames are numbered from 1: those of the transactions end at `commits`.
  std::vector<std::uint32_t> commits;
  for (std::uint32_t i = 0; i < frames.size(); ++i) {
    if (frames[i].commit_size != 0) commits.push_back(i + 1);
  }
  ASSERT_EQ(commits.size(), 3u);
  const std::uint32_t last = commits[2];
  ASSERT_GE(last, commits[1] + 3) << "the third transaction should span frames";
  ASSERT_GT(commits[0], 2u);
  const auto last_frame_of = [&](std::uint32_t pgno) {
    std::uint32_t found = 0;
    for (std::uint32_t i = 0; i < frames.size(); ++i) {
      if (frames[i].pgno == pgno) found = i + 1;
    }
    return found;
  };
  std::uint32_t held = 1;  // a page of the third transaction
  for (std::uint32_t f = commits[1] + 1; f <= last && held == 1; ++f) held = frames[f - 1].pgno;
  ASSERT_NE(held, 1u);
  ASSERT_NE(last_frame_of(1), 0u);
  std::uint32_t outside_wal = 20;
  while (last_frame_of(outside_wal) != 0) ++outside_wal;
  const std::string wal_bytes = *test_support::file_bytes(wal);
  // Page `pgno` as a checkpoint cut short leaves it: its first `sectors`
  // sectors of 512 bytes those of the WAL's last frame of it (none: of no
  // frame), the rest of the page as it was.
  const auto tear_page = [&](std::uint32_t pgno, std::size_t sectors) {
    return [&, pgno, sectors](const fs::path& db) {
      const std::uint32_t frame = last_frame_of(pgno);
      std::string image = frame != 0 ? wal_bytes.substr(32 + (frame - 1) * (page + 24) + 24, page)
                                     : std::string(page, '\x5a');
      std::fstream file(db, std::ios::binary | std::ios::in | std::ios::out);
      file.seekp(static_cast<std::streamoff>((pgno - 1) * page));
      file << image.substr(0, sectors * 512);
    };
  };
  const auto file_pages = static_cast<std::uint32_t>(fs::file_size(three_transactions()) / page);
  ASSERT_NE(last_frame_of(file_pages + 1), 0u) << "the WAL should hold pages past the end of the file";
  // The file grown by a checkpoint cut short inside its next page: the
  // start of the WAL's image of that page, or other bytes.
  const auto grow_inside_page = [&](bool from_wal) {
    return [&, from_wal](const fs::path& db) {
      const std::uint32_t frame = last_frame_of(file_pages + 1);
      const std::string image = wal_bytes.substr(32 + (frame - 1) * (page + 24) + 24, page);
      append(db, from_wal ? image.substr(0, 1500) : std::string(1500, '\x5a'));
    };
  };
  // A frame as a write cut short past the WAL's old end leaves it: the
  // second half of its page never written (zeros).
  const auto damage_frame = [&](std::uint32_t frame) {
    return [&, frame](const fs::path& db) {
      std::fstream file(test_support::wal_of(db), std::ios::binary | std::ios::in | std::ios::out);
      file.seekp(static_cast<std::streamoff>(32 + (frame - 1) * (page + 24) + 24 + page / 2));
      file << std::string(page / 2, '\0');
    };
  };
  const auto flip_frame = [](std::uint32_t frame) {
    return [frame](const fs::path& db) { test_support::flip_frame_byte(test_support::wal_of(db), frame); };
  };
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> make;
    std::string found;  // the start of the check's error; "" for none
    bool last_kept;     // SQLCipher 4 reads the third transaction
  };
  const std::vector<Case> cases = {
      {"a page torn by a checkpoint", tear_page(held, 3), "", true},
      {"page 1 torn by a checkpoint", tear_page(1, 1), "", true},
      {"a page that the WAL holds, damaged", [&](const fs::path& db) { test_support::flip_page_byte(db, held); },
       "page " + std::to_string(held) + " did not authenticate", true},
      {"the file grown by a checkpoint that was cut inside a page", grow_inside_page(true), "", true},
      {"the file ending inside a page with other bytes", grow_inside_page(false),
       "the file ends inside page " + std::to_string(file_pages + 1), true},
      {"a torn page that the WAL does not hold", tear_page(outside_wal, 3),
       "page " + std::to_string(outside_wal) + " did not authenticate", true},
      {"a frame of the last transaction torn before its commit frame", damage_frame(commits[1] + 2), "", false},
      {"the last transaction's first frame torn", damage_frame(commits[1] + 1), "", false},
      {"the last transaction's frames torn, its commit frame too",
       [&](const fs::path& db) {
         for (std::uint32_t f = commits[1] + 1; f <= last; ++f) damage_frame(f)(db);
       },
       "", false},
      {"the second transaction's commit frame torn, the third's frames whole", damage_frame(commits[1]),
       "the WAL is damaged at frame " + std::to_string(commits[1]) + ": committed changes after it (frame " +
           std::to_string(commits[1] + 1) + ")",
       false},
      {"a flipped byte, not a tear, in a frame of the last transaction", flip_frame(commits[1] + 2),
       "the WAL is damaged at frame " + std::to_string(commits[1] + 2) + ": committed changes after it (frame " +
           std::to_string(last) + ")",
       false},
      {"a frame of the first transaction torn", damage_frame(2),
       "the WAL is damaged at frame 2: committed changes after it (frame " + std::to_string(commits[0] + 1) + ")",
       false},
  };
  std::vector<fs::path> dbs;
  std::vector<ScopedTempDir> dirs(cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const fs::path db = test_support::copy_library(three_transactions(), dirs[i].path());
    c.make(db);
    const std::string found = check(db);
    if (c.found.empty()) {
      EXPECT_EQ(found, "");
    } else {
      EXPECT_TRUE(found.starts_with(c.found)) << found;
    }
    dbs.push_back(db);
  }
  // SQLCipher 4 recovers the libraries passed here: sound after the
  // checkpoint that writes what was torn again, with every acknowledged
  // commit, and the last one when its frames are whole.
  const std::string sql =
      "SELECT (SELECT count(*) FROM djmdSongMyTag) AS a, (SELECT group_concat(Name) FROM djmdMyTag) AS b, "
      "(SELECT sum(length(Title)) FROM djmdContent) AS c";
  const auto with_last = test_support::sqlcipher4_query(test_support::copy_library(three_transactions(), dirs.back().path()), sql);
  const auto without_last = test_support::sqlcipher4_query(copy(), sql);
  ASSERT_NE(with_last, without_last);
  const auto readings = test_support::sqlcipher4_survey(dbs, sql);
  ASSERT_EQ(readings.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].found.empty()) continue;
    SCOPED_TRACE(cases[i].label);
    EXPECT_TRUE(readings[i].check.sound() && !readings[i].error) << readings[i].describe();
    EXPECT_EQ(readings[i].rows, cases[i].last_kept ? with_last : without_last);
  }
}

TEST_F(PageCheck, AWalOfAnotherLibraryDoesNotAuthenticate) {
  const fs::path db = copy();
  // The same rows under another salt, so its frames chain as they should.
  const fs::path twin = dir_ / "twin.db";
  const dblib::LibrarySpec spec{.tracks = 200, .seed = 21, .associations_per_track = 2, .leave_wal_rows = 5};
  dblib::build_library(twin.string(), spec);
  fs::copy_file(test_support::wal_of(twin), test_support::wal_of(db), fs::copy_options::overwrite_existing);
  fs::remove(test_support::shm_of(db));
  EXPECT_TRUE(check(db).starts_with("WAL frame 1 (page ")) << check(db);
  EXPECT_NE(check(db).find("belongs to another library"), std::string::npos) << check(db);
}

TEST_F(PageCheck, WorksInSqlcipher3sLayoutToo) {
  const fs::path db = test_support::copy_library(v3_library(), dir_.path());
  const dblib::PageCheckCounts counts = dblib::authenticate_pages(db.string(), CipherProfile::sqlcipher3);
  EXPECT_EQ(counts.file_pages, fs::file_size(db) / 1024);
  test_support::flip_file_byte(db, 9 * 1024 + 500);
  EXPECT_TRUE(check(db, CipherProfile::sqlcipher3).starts_with("page 10 did not authenticate")) << check(db);
}

}  // namespace
