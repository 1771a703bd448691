// Makes a rekordbox-like library file for tests, demos and benchmarks.
//
//   make_library OUT.db [--tracks N] [--seed S] [--associations-per-track K] ...
//
// The same options and seed give the same rows; only the random salt and IVs
// of the encryption differ between runs. A one-line summary goes to stderr.

#include "dblib/sql/connection.h"
#include "testlib/library_builder.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Turns the command line into a LibrarySpec and hands it to build_library, which does the actual
// work. A tag tree, if given, is read whole by read_file and parsed into the spec first, and only
// then does --force remove old files. The summary that the build returns becomes the line on
// stderr; an exception at any step gives a message there and exit code 1.
std::string read_file(const std::string& path) {
  // Binary mode passes the bytes on unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  // An empty file sets the stream's fail bit here but still gives an empty string, which goes on
  // to the parser.
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Makes a rekordbox-like library (encrypted master.db) from a seed."};
  std::string output;
  dblib::LibrarySpec spec;
  std::string tree_file;
  std::string profile = "v4";
  bool no_local_update_count = false;
  bool force = false;

  // A count option: shows its default, refuses negative numbers.
  const auto add_count = [&app](const std::string& name, std::int64_t& count, const std::string& description) {
    app.add_option(name, count, description)->capture_default_str()->check(CLI::NonNegativeNumber);
  };

  app.add_option("output", output, "Path of the library file to create")->required();
  add_count("--tracks", spec.tracks, "Number of tracks");
  app.add_option("--seed", spec.seed, "Seed of every made-up value")->capture_default_str();
  add_count("--associations-per-track", spec.associations_per_track, "Distinct random tags given to each track");
  add_count("--missing-path-every", spec.missing_path_every,
            "Every M-th track has a NULL or empty FolderPath (0: none)");
  add_count("--deleted-every", spec.deleted_every,
            "Every D-th track, tag and association is marked rb_local_deleted (0: none)");
  add_count("--accented-every", spec.accented_every,
            "Every A-th track's path has an accented artist folder, every second of them "
            "decomposed (NFD), the others composed (NFC) (0: none)");
  app.add_option("--path-prefix", spec.path_prefix, "Start of every FolderPath")
      ->capture_default_str();
  app.add_option("--my-tag-tree", tree_file,
                 "JSON file: [{\"name\": ..., \"id\": ..., \"tags\": [name or {name, id}]}]; "
                 "default: rekordbox's fresh tree")
      ->check(CLI::ExistingFile);
  add_count("--extra-tags", spec.extra_tags, "More tags spread over the categories");
  add_count("--leave-wal-rows", spec.leave_wal_rows, "Commit the last N associations and leave them in the -wal file");
  app.add_option("--profile", profile, "Encryption: v4 (rekordbox) or v3 (SQLCipher 3 tests)")
      ->capture_default_str()
      ->check(CLI::IsMember({"v4", "v3"}));
  app.add_flag("--no-local-update-count", no_local_update_count,
               "Leave out agentRegistry's localUpdateCount row");
  app.add_flag("--force", force, "Replace an existing library and its -wal/-shm files");
  CLI11_PARSE(app, argc, argv);

  try {
    if (!tree_file.empty()) spec.my_tag_tree = dblib::parse_my_tag_tree(read_file(tree_file));
    spec.profile = profile == "v3" ? dblib::CipherProfile::sqlcipher3
                                   : dblib::CipherProfile::sqlcipher4;
    spec.local_update_count = !no_local_update_count;
    if (force) {
      std::error_code error;
      for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        std::filesystem::remove(output + suffix, error);
      }
    }
    const auto start = std::chrono::steady_clock::now();
    const dblib::LibrarySummary summary = dblib::build_library(output, spec);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    fmt::print(stderr,
               "make_library: {} tracks, {} artists, {} categories, {} tags, {} associations "
               "({} left in the WAL), last rb_local_usn {} -> {} in {:.2f} s\n",
               summary.tracks, summary.artists, summary.categories, summary.tags,
               summary.associations, summary.associations_in_wal, summary.last_local_usn, output,
               took.count());
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "make_library: {}\n", e.what());
    return 1;
  }
}
