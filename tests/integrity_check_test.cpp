// The check of a library file before it is trusted, on real encrypted
// libraries: what it proves, the tracks it hands over, and each way a file
// fails it, as a value.

#include "dblib/rekordbox/integrity_check.h"

#include "testlib/library_builder.h"
#include "support/library_damage.h"
#include "support/library_fixtures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::ScopedTempDir;

// The two specs share a track count and differ in leave_wal_rows; the tests take a value above
// zero to mean that committed changes still sit in the WAL beside the database.
const dblib::LibrarySpec k_checkpointed{.tracks = 40, .seed = 51, .associations_per_track = 1};
const dblib::LibrarySpec k_with_wal{.tracks = 40, .seed = 52, .associations_per_track = 1, .leave_wal_rows = 3};

// The IDs of the content rows a check hands over, from whichever threads.
class CollectedIds : public dblib::TrackObserver {
 public:
  // Each start forgets the IDs collected so far, so a check that began again would not trip the
  // duplicate test in add(). The count of starts is kept, which is how such a second start would
  // show.
  void start(std::size_t parts) override {
    const std::lock_guard lock(mutex_);
    ++starts_;
    parts_ = parts;
    ids_.clear();
  }
  // The lock lets parts report from several threads at once. parts_ is 0 until start() has run, so
  // a row handed over before it fails the range check too. The ID is copied into the set, which
  // therefore does not depend on the row after the call.
  void add(std::size_t part, const dblib::ContentView& row) override {
    const std::lock_guard lock(mutex_);
    EXPECT_LT(part, parts_);
    EXPECT_TRUE(ids_.insert(std::string(row.ID)).second) << "handed over twice: " << row.ID;
  }
  // Neither reader takes the lock, and ids() returns a reference to the live set, so both are for
  // use after the check has returned.
  int starts() const { return starts_; }
  const std::set<std::string>& ids() const { return ids_; }

 private:
  std::mutex mutex_;
  int starts_ = 0;
  std::size_t parts_ = 0;
  std::set<std::string> ids_;
};

TEST(IntegrityCheck, ASoundLibraryPassesWithEveryTrackHandedOver) {
  for (const auto* spec : {&k_checkpointed, &k_with_wal}) {
    const bool wal = spec->leave_wal_rows > 0;
    SCOPED_TRACE(wal ? "commits in its WAL" : "checkpointed");
    const ScopedTempDir dir;
    const fs::path db = test_support::copy_library(test_support::built_once(*spec), dir.path());
    CollectedIds tracks;
    int recovered = 0;
    const dblib::IntegrityResult result =
        dblib::check_integrity(db.string(), "the library", {.tracks = &tracks, .recovered = [&] { ++recovered; }});
    EXPECT_TRUE(result.valid);
    EXPECT_FALSE(result.message.has_value());
    EXPECT_FALSE(result.not_opened);
    EXPECT_EQ(recovered, 1);
    EXPECT_EQ(tracks.starts(), 1);
    // A set swallows duplicates, so its size alone would not show a row given twice; add() covers
    // that. Together they mean 40 distinct rows.
    EXPECT_EQ(tracks.ids().size(), static_cast<std::size_t>(spec->tracks));
    // Proven: every page of a file that holds all of its state, none of one
    // with WAL content beside it.
    EXPECT_EQ(result.proven_pages, wal ? 0 : fs::file_size(db) / test_support::k_v4_page_size);
  }
}

TEST(IntegrityCheck, EachFailureIsAValueThatNamesWhatIsWrong) {
  struct Case {
    const char* name;
    // Builds the entry inside the directory of its own case and returns the path to check. Two of
    // these lambdas capture by reference, so library has to outlive the table.
    std::function<fs::path(const ScopedTempDir&)> make;
    // Only a part, because the loop checks the common prefix separately. The missing file gives
    // just that prefix, which leaves the wording after it open.
    const char* message;  // a part of the message
    bool not_opened;
  };
  const fs::path library = test_support::built_once(k_checkpointed);
  const std::vector<Case> cases = {
      {"a damaged page",
       [&](const ScopedTempDir& dir) {
         const fs::path db = test_support::copy_library(library, dir.path());
         test_support::flip_page_byte(db, 3);
         return db;
       },
       "page 3 did not authenticate", false},
      {"a damaged frame before a later commit",
       [&](const ScopedTempDir& dir) {
         const fs::path db = test_support::copy_library(test_support::built_once(k_with_wal), dir.path());
         test_support::flip_frame_byte(test_support::wal_of(db), 1);
         return db;
       },
       "the WAL is damaged at frame 1: committed changes after it", false},
      {"not a database", [](const ScopedTempDir& dir) { return dir.write_file("master.db", std::string(9000, 'x')); },
       "file is not a database", false},
      {"a folder", [](const ScopedTempDir& dir) { return dir.make_dir("master.db"); },
       "the library is not a regular file", false},
      {"a FIFO",
       [](const ScopedTempDir& dir) {
         // Nothing opens the other end of this FIFO, so a plain blocking open for reading would
         // hang the test. Unlike the folder, it is expected to be reported as not opened.
         const fs::path fifo = dir / "master.db";
         EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         return fifo;
       },
       "the library is not a regular file", true},
      {"missing", [](const ScopedTempDir& dir) { return dir / "master.db"; }, "Database verification failed: ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedTempDir dir;
    const fs::path db = c.make(dir);
    const dblib::IntegrityResult result = dblib::check_integrity(db.string(), "the library");
    EXPECT_FALSE(result.valid);
    // An ASSERT, since the lines below dereference the message.
    ASSERT_TRUE(result.message.has_value());
    EXPECT_TRUE(result.message->starts_with("Database verification failed: ")) << *result.message;
    EXPECT_NE(result.message->find(c.message), std::string::npos) << *result.message;
    EXPECT_EQ(result.not_opened, c.not_opened) << *result.message;
    EXPECT_EQ(result.proven_pages, 0u);
  }
}

}  // namespace
