#include "support/backup_fixtures.h"

#include "support/file_times.h"
#include "support/folder_contents.h"
#include "support/library_fixtures.h"

#include <regex>

namespace test_support::backup_fixtures {

namespace fs = std::filesystem;

Library build(const fs::path& db, std::int64_t tracks, std::uint64_t seed, std::int64_t wal_rows) {
  const dblib::LibrarySpec spec{
      .tracks = tracks, .seed = seed, .associations_per_track = 2, .leave_wal_rows = wal_rows};
  return {db, dblib::build_library(db.string(), spec)};
}

const Library& plain_library() {
  static const ScopedTempDir dir;
  static const Library library = build(dir / "master.db", 50, 3, 0);
  return library;
}

const Library& wal_library() {
  static const ScopedTempDir dir;
  static const Library library = build(dir / "master.db", 30, 4, 6);
  return library;
}

std::string damaged(const fs::path& db) {
  std::string bytes = *file_bytes(db);
  // XOR with a nonzero mask changes the byte whatever it held, 0x00 to 0x55 for instance; the file
  // must be longer than 200 bytes.
  bytes[200] = static_cast<char>(bytes[200] ^ 0x55);
  return bytes;
}

std::vector<std::pair<std::string, std::string>> failing_files() {
  return {
      {"not a database", "these bytes are no database\n"},
      {"empty", ""},
      {"a damaged first page", damaged(plain_library().db)},
  };
}

std::string size_mb_text(std::int64_t bytes) {
  std::int64_t hundredths = bytes * 100 / 1048576;
  const std::int64_t rest = bytes * 100 % 1048576;
  // An exact half goes to the even neighbour: 131072 bytes are 12.5 hundredths and stay 12 (0.12),
  // while 393216 bytes are 37.5 and become 38 (0.38).
  if (2 * rest > 1048576 || (2 * rest == 1048576 && hundredths % 2 == 1)) ++hundredths;
  const std::int64_t fraction = hundredths % 100;
  std::string text = std::to_string(hundredths / 100) + ".";
  if (fraction == 0) return text + "0";
  // Trailing zeros are dropped but a leading one is kept: 150 hundredths give 1.5, 105 give 1.05
  // and 200 give 2.0.
  if (fraction % 10 == 0) return text + std::to_string(fraction / 10);
  return text + (fraction < 10 ? "0" : "") + std::to_string(fraction);
}

std::map<fs::path, std::string>& fake_labels() {
  static std::map<fs::path, std::string> labels;
  return labels;
}

bool is_stamp_tail(const std::string& tail) {
  static const std::regex k_stamp(R"(\d{8}_\d{6}(_\d{2,6})?)");
  return std::regex_match(tail, k_stamp);
}

fs::path add_fake_backup(const fs::path& backups, const std::string& tail, std::timespec modified) {
  // A label that is no stamp is named after the whole second of `modified`, so two such labels in
  // one folder need times at least a second apart.
  const fs::path path = backups / (k_prefix + (is_stamp_tail(tail) ? tail : stamp_of(modified.tv_sec)));
  EXPECT_FALSE(fs::exists(path)) << "two stand-ins of one name: " << path;
  fake_labels()[path] = tail;
  write_bytes(path, "backup " + tail);
  set_times(path, modified, modified);
  const fs::path sidecar = path.string() + ".json";
  write_bytes(sidecar, "{\"of\": \"" + tail + "\"}");
  set_times(sidecar, now_plus(3600), now_plus(3600));
  return path;
}

std::set<std::string> backups_left(const fs::path& backups) {
  std::set<std::string> tails;
  for (const std::string& name : names_in(backups)) {
    if (!name.starts_with(k_prefix)) continue;
    if (name.ends_with(".json") || name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("-journal")) {
      continue;
    }
    const auto label = fake_labels().find(backups / name);
    tails.insert(label != fake_labels().end() ? label->second : name.substr(k_prefix.size()));
  }
  return tails;
}

}  // namespace test_support::backup_fixtures
