#pragma once

// Makes rekordbox-like libraries for tests, demos and benchmarks: the real
// schema, encrypted, in rekordbox's journal mode, filled with made-up tracks,
// a My Tag tree and associations. Every row follows from the seed.

#include "dblib/sql/connection.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dblib {

struct MyTagCategorySpec {
  std::string id;
  std::string name;
  struct Tag {
    std::optional<std::string> id;  // drawn at random below 2^32 when missing
    std::string name;
  };
  std::vector<Tag> tags;
};

// rekordbox's fresh tree: categories 1 "Genre", 2 "Components",
// 3 "Situation", 4 "Untitled Column", with a few tags.
std::vector<MyTagCategorySpec> default_my_tag_tree();

// Reads a tree from JSON text:
//   [{"name": "Genre", "id": "1", "tags": ["Acid House", {"name": "Techno", "id": "77"}]}, ...]
// "id" is optional (a category's defaults to its 1-based position). Throws
// std::runtime_error with the reason when the text does not fit.
std::vector<MyTagCategorySpec> parse_my_tag_tree(const std::string& json_text);

struct LibrarySpec {
  std::int64_t tracks = 100;
  std::uint64_t seed = 1;
  std::int64_t associations_per_track = 0;
  // Every n-th track has no path (alternately NULL and ""); 0: none.
  std::int64_t missing_path_every = 0;
  // Every n-th track, tag and association is marked rb_local_deleted; 0: none.
  std::int64_t deleted_every = 0;
  // Every n-th track's path has an accented artist folder, every second of
  // them in decomposed form (NFD, as macOS file systems give names), the
  // others composed (NFC); 0: none.
  std::int64_t accented_every = 0;
  std::string path_prefix = "/Users/dj/Music/";
  std::vector<MyTagCategorySpec> my_tag_tree = default_my_tag_tree();
  // More tags named "Tag 1", "Tag 2", ... spread over the categories.
  std::int64_t extra_tags = 0;
  // The last n associations are committed in a transaction of their own and
  // left in the -wal file, as a running rekordbox leaves its changes.
  std::int64_t leave_wal_rows = 0;
  CipherProfile profile = CipherProfile::sqlcipher4;
  bool local_update_count = true;
};

struct LibrarySummary {
  std::int64_t tracks = 0;
  std::int64_t artists = 0;
  std::int64_t categories = 0;
  std::int64_t tags = 0;
  std::int64_t associations = 0;
  std::int64_t associations_in_wal = 0;
  std::int64_t last_local_usn = 0;
};

// Writes the library to `path`, which must not exist. The file is built
// under a temporary name and renamed into place when complete. Throws
// DbError or std::runtime_error.
LibrarySummary build_library(const std::string& path, const LibrarySpec& spec);

}  // namespace dblib
