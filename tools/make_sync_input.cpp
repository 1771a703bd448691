// Writes a track list input for `sync` and `verify` that fits a library:
// tracks of the library by their stored paths, each with tag names of which
// a chosen share the track already carries. Deterministic from the seed.
// Used by the demo and the benchmarks.
//
//   make_sync_input LIBRARY [--tracks N] [--tags-per-track K]
//                   [--existing-share F] [--not-found N] [--unknown-tags N]
//                   [--accented-every A] [--dry-run] [--seed S] > input.json

#include "dblib/rekordbox/rekordbox6_database.h"
#include "json_text.h"

#include <CLI/CLI.hpp>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// The path in the other Unicode form: decomposed (NFD) when it is composed
// (NFC), composed otherwise.
std::string in_other_form(const std::string& path) {
  // ICU calls do nothing when the status they get already holds a failure, so one check after both
  // calls is enough.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("Unicode normalisation: ") + u_errorName(status));
  // Plain ASCII is in both forms at once, so it goes to NFD and comes out unchanged. A composed
  // "é" (2 bytes in UTF-8) becomes "e" plus a combining accent (3 bytes). A path that mixes the
  // forms is not NFC and so gets composed. If the test itself fails, the status stops the next
  // call and is caught after it.
  const icu::Normalizer2* other = nfc->isNormalizedUTF8(path, status) ? nfd : nfc;
  std::string result;
  icu::StringByteSink<std::string> sink(&result);
  other->normalizeUTF8(0, path, sink, nullptr, status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("Unicode normalisation: ") + u_errorName(status));
  return result;
}

}  // namespace

// Copies what it needs from the library into memory, closes the database, and builds the whole
// JSON document before printing it.
int main(int argc, char** argv) {
  CLI::App app{"Makes a track list input that fits a library"};
  std::string library;
  std::int64_t tracks = 0;
  int tags_per_track = 3;
  double existing_share = 1.0 / 3.0;
  std::int64_t not_found = 0;
  int unknown_tags = 0;
  std::int64_t accented_every = 0;
  bool dry_run = false;
  std::uint64_t seed = 1;
  app.add_option("library", library, "The library file (master.db)")->required();
  app.add_option("--tracks", tracks, "Tracks to name (0: every track with a path)");
  app.add_option("--tags-per-track", tags_per_track, "Tag names per track");
  app.add_option("--existing-share", existing_share, "Share of the names that the track already carries");
  app.add_option("--not-found", not_found, "Entries whose paths are not in the library");
  app.add_option("--unknown-tags", unknown_tags, "Tag names that no tag row has, spread over the entries");
  app.add_option("--accented-every", accented_every,
                 "Give the path of every A-th track of the library (make_library --accented-every A) "
                 "in the other Unicode form: composed when stored decomposed, and the reverse (0: none)")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--dry-run", dry_run, "Ask for a dry run");
  app.add_option("--seed", seed, "Seed");
  CLI11_PARSE(app, argc, argv);

  try {
    dblib::Rekordbox6Database db(library, {.read_only = true});
    std::vector<std::pair<std::string, std::string>> paths;  // content ID, path
    std::int64_t position = 0;
    for (auto& row : db.get_content()) {
      // The position counts each row, also those skipped on the next line, so that it stays in
      // step with the rows of the library. With 3, rows 3, 6 and 9 are chosen; if row 6 is deleted
      // it just drops out and row 9 is still the next.
      const bool other_form = accented_every > 0 && ++position % accented_every == 0;
      if (row.deleted || row.FolderPath.empty()) continue;
      paths.emplace_back(row.ID, other_form ? in_other_form(row.FolderPath) : std::move(row.FolderPath));
    }
    std::unordered_map<std::string, std::string> tag_names;  // ID → name
    std::vector<std::string> names;
    for (const auto& row : db.get_my_tag()) {
      // Only live rows with Attribute 0 and a name can supply tags. A NULL Attribute also compares
      // unequal to 0 and is skipped.
      if (row.deleted || row.Attribute != 0 || !row.Name) continue;
      tag_names[row.ID] = *row.Name;
      names.push_back(*row.Name);
    }
    std::unordered_map<std::string, std::vector<std::string>> carried;  // content ID → names
    for (const auto& row : db.get_my_tag_songs()) {
      if (row.deleted || !row.MyTagID) continue;
      // Needs tag_names to be complete. Associations with a tag that was left out above find no
      // name and are dropped.
      const auto name = tag_names.find(*row.MyTagID);
      if (name != tag_names.end()) carried[row.ContentID].push_back(name->second);
    }
    db.close();
    // The code below takes a remainder by names.size() and calls names.front(), neither of which
    // works on an empty list.
    if (names.empty()) throw std::runtime_error("the library has no tags");

    // One generator serves both the shuffle and the choice of tags, so a run that shuffles also
    // gets other tags than one that does not, even with the same seed.
    std::mt19937_64 random(seed);
    // Shuffles only when fewer tracks are wanted than there are; otherwise all paths stay, in the
    // order in which they were read.
    if (tracks > 0 && static_cast<std::size_t>(tracks) < paths.size()) {
      std::shuffle(paths.begin(), paths.end(), random);
      paths.resize(static_cast<std::size_t>(tracks));
    }
    // Rounds to the nearest whole number: 3 tags with a share of 1/3 give 1.5, cut to 1, and 5
    // tags with a share of 0.5 give 3.
    const auto existing_per_track = static_cast<int>(tags_per_track * existing_share + 0.5);
    json_text::Json entries = json_text::Json::array();
    int unknown_left = unknown_tags;
    for (const auto& [id, path] : paths) {
      std::vector<std::string> tags;
      // For a track without tags the lookup adds an empty list, so the reference is valid either
      // way.
      const auto& has = carried[id];
      for (int i = 0; i < existing_per_track && i < static_cast<int>(has.size()); ++i) tags.push_back(has[static_cast<std::size_t>(i)]);
      // Stops after 100 draws, because a library with few tags may not have enough names that the
      // track lacks. Such an entry simply ends up with fewer tags.
      for (int guard = 0; static_cast<int>(tags.size()) < tags_per_track && guard < 100; ++guard) {
        const std::string& name = names[random() % names.size()];
        // Names that the track already carries are refused too, or the share of existing names
        // would grow by chance.
        if (std::find(tags.begin(), tags.end(), name) == tags.end() &&
            std::find(has.begin(), has.end(), name) == has.end()) {
          tags.push_back(name);
        }
      }
      // At most one per entry and on top of tags_per_track, counting down: with 3, the first three
      // entries get "Unknown Tag 3", "Unknown Tag 2" and "Unknown Tag 1". Any number beyond the
      // count of entries is not written.
      if (unknown_left > 0) tags.push_back("Unknown Tag " + std::to_string(unknown_left--));
      json_text::Json entry = json_text::Json::object();
      entry["file_path"] = path;
      entry["tags"] = tags;
      entries.push_back(std::move(entry));
    }
    for (std::int64_t i = 0; i < not_found; ++i) {
      json_text::Json entry = json_text::Json::object();
      entry["file_path"] = "/Volumes/Elsewhere/not in the library " + std::to_string(i) + ".mp3";
      // A tag name from the library, so that only the path of such an entry fails to match.
      entry["tags"] = json_text::Json::array({names.front()});
      entries.push_back(std::move(entry));
    }
    json_text::Json input = json_text::Json::object();
    input["tracks"] = std::move(entries);
    if (dry_run) input["dry_run"] = true;
    // Printed only once everything has succeeded, so an earlier exception leaves standard output
    // empty.
    std::cout << json_text::dump_compact(input) << "\n";
  } catch (const std::exception& e) {
    std::cerr << "make_sync_input: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
