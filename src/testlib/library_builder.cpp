/*
 * Builds a made-up rekordbox library database whose rows follow from the spec and its seed.
 * build_library checks the counts and the tag tree before it touches the disk, then lets one
 * Generator write tags, artists and tracks with their associations through a LibraryWriter, in one
 * transaction on a file under a temporary name. That file is renamed once it is complete, and
 * associations held back for the WAL go in through a second connection. The Generator's random
 * sequence and clock are shared by every row, so an added, dropped or reordered draw changes the
 * rows after it.
 */
#include "testlib/library_builder.h"

#include "dblib/rekordbox/bookkeeping.h"
#include "testlib/library_schema.h"
#include "dblib/sql/transaction.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace dblib {
namespace {

namespace fs = std::filesystem;

// SplitMix64: tiny, fast, and the same sequence on every platform and
// standard library, which the standard distributions do not promise.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  // The state moves on by an odd constant, so it passes through all 2^64 values before it repeats;
  // the shifts and multiplications only mix the result and do not feed back into the state.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  // In [0, bound); the modulo bias is irrelevant for made-up data.
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }

  // Takes exactly one draw. An item listed more than once is picked that much more often, which is
  // how k_file_kinds gets its weights.
  template <typename T, std::size_t N>
  const T& pick(const std::array<T, N>& items) {
    return items[static_cast<std::size_t>(below(N))];
  }

  std::string uuid() {
    std::array<std::uint8_t, 16> bytes{};
    // Two draws fill the 16 bytes, each word's lowest byte first. Shifting instead of copying
    // memory gives the same bytes on little-endian and big-endian machines.
    for (std::size_t half = 0; half < 2; ++half) {
      std::uint64_t word = next();
      for (std::size_t i = 0; i < 8; ++i) {
        bytes[half * 8 + i] = static_cast<std::uint8_t>(word & 0xff);
        word >>= 8;
      }
    }
    return uuid_v4_text(bytes);
  }

 private:
  std::uint64_t state_;
};

// Distinct 32-bit IDs for row numbers 0, 1, 2, ...: an odd multiplier and an
// offset make i -> a*i + b a permutation of the 32-bit numbers.
class IdSequence {
 public:
  // The multiplier is drawn before the offset because members are initialised in the order of
  // their declaration; swapping the two fields would change the IDs. Setting the lowest bit makes
  // the multiplier odd: with an even one such as 2, rows 0 and 2^31 would share an ID.
  explicit IdSequence(Random& random)
      : multiplier_((random.next() | 1U) & 0xffffffffU), offset_(random.next() & 0xffffffffU) {}

  // With multiplier 5 and offset 7, rows 0, 1 and 2 get "7", "12" and "17". IDs are distinct for
  // indexes below 2^32 and repeat after that.
  std::string operator()(std::uint64_t index) const {
    return std::to_string((multiplier_ * index + offset_) & 0xffffffffU);
  }

 private:
  std::uint64_t multiplier_;
  std::uint64_t offset_;
};

constexpr std::array<std::string_view, 24> k_artist_first = {
    "DJ",      "The",     "Lady",   "Señor", "MC",     "Kid",   "Big",    "Little",
    "Café",    "Doctor",  "Sister", "Noël",  "Captain", "Young", "Ørjan",  "Mama",
    "Der",     "Los",     "Saint",  "Uncle", "東京",   "Professor", "Nova", "Echo"};
constexpr std::array<std::string_view, 24> k_artist_second = {
    "Circuit", "Horizon", "Pulse",   "Velvet", "Bassline", "Mirage", "Orbit",   "Ember",
    "Static",  "Lagoon",  "Cascade", "Prism",  "Nomad",    "Harbor", "Kinetic", "Solace",
    "Zephyr",  "Monarch", "Fable",   "Rhythm", "Müller",   "Delta",  "Signal",  "Garden"};
// Serves two uses: album_name walks through it by index, write_tracks draws titles from it.
// Changing its length therefore alters both the album names and the titles a seed gives.
constexpr std::array<std::string_view, 32> k_title_words = {
    "Midnight", "Sunrise",  "Dancing", "Lost",   "Electric", "Golden", "Deep",    "Higher",
    "Love",     "Dreams",   "City",    "Lights", "Fire",     "Ocean",  "Groove",  "Soul",
    "Night",    "Shadow",   "Heart",   "Wave",   "Journey",  "Rain",   "Sky",     "Motion",
    "Fiesta",   "Déjà Vu",  "Tanz",    "Nuit",   "Corazón",  "Storm",  "Paradise", "Echoes"};
// Names from real collections whose letters Unicode spells both composed
// and decomposed: Latin, Nordic, Czech and Vietnamese marks, Hangul.
constexpr std::array<std::string_view, 8> k_accented_artists = {
    "Beyoncé", "Sigur Rós", "Motörhead", "Françoise Hardy", "Björk", "Antonín Dvořák", "Hồ Ngọc Hà", "아이유"};
// Each suffix brings its own leading space, so that the empty one leaves no blank at the end of a
// title.
constexpr std::array<std::string_view, 4> k_mixes = {"", " (Extended Mix)", " (Dub)",
                                                      " (Radio Edit)"};

struct FileKind {
  std::string_view extension;
  std::int64_t file_type;  // rekordbox's FileType code
  // In kbit/s; write_tracks relies on that unit when it works out the file size.
  std::int64_t bit_rate;
  std::int64_t bit_depth;
};

// Weighted towards mp3, as real collections are.
constexpr std::array<FileKind, 8> k_file_kinds = {{{"mp3", 1, 320, 16},
                                                   {"mp3", 1, 320, 16},
                                                   {"mp3", 1, 256, 16},
                                                   {"mp3", 1, 192, 16},
                                                   {"m4a", 4, 256, 16},
                                                   {"flac", 5, 1411, 16},
                                                   {"wav", 11, 1411, 16},
                                                   {"aiff", 12, 2116, 24}}};

// Reads the index as digits: the first name changes fastest, then the second, then a round number
// that keeps names distinct after 24 * 24 = 576. Index 0 is "DJ Circuit", 1 "The Circuit", 24 "DJ
// Horizon" and 576 "DJ Circuit 2".
std::string artist_name(std::size_t index) {
  const std::size_t a = index % k_artist_first.size();
  const std::size_t b = (index / k_artist_first.size()) % k_artist_second.size();
  const std::size_t round = index / (k_artist_first.size() * k_artist_second.size());
  std::string name = fmt::format("{} {}", k_artist_first[a], k_artist_second[b]);
  if (round > 0) name += fmt::format(" {}", round + 1);
  return name;
}

// Distinct for every album number, so that paths are distinct too.
std::string album_name(std::size_t index) {
  // With 32 words the volume goes up every 1024 albums: index 1 is "Sunrise Midnight Vol. 1",
  // index 1024 "Midnight Midnight Vol. 2".
  const std::size_t n = k_title_words.size();
  return fmt::format("{} {} Vol. {}", k_title_words[index % n], k_title_words[(index / n) % n],
                     index / (n * n) + 1);
}

// Row time stamps: a fixed start and a little under a second per row.
class Clock {
 public:
  // Each call uses up one step, so no two calls return the same instant.
  std::string next() {
    const auto at = k_start + std::chrono::milliseconds(997 * count_++);
    return timestamp_text(at);
  }
  // Looks at the coming time stamp without using it up, so the date agrees with the row whose
  // bookkeeping is made next. Relies on the text of a time stamp starting with a date of ten
  // characters.
  std::string date_of_next() const {
    const auto at = k_start + std::chrono::milliseconds(997 * count_);
    return timestamp_text(at).substr(0, 10);
  }

 private:
  static constexpr std::chrono::system_clock::time_point k_start{
      std::chrono::seconds(1672531200)};  // 2023-01-01 00:00:00 UTC
  std::int64_t count_ = 0;
};

// Takes a zero-based index: with `every` 5 it is true for 4, 9 and 14. Zero for `every` turns the
// feature off and also keeps the modulo from dividing by zero.
bool is_nth(std::int64_t index, std::int64_t every) {
  return every > 0 && (index + 1) % every == 0;
}

// Returns the NFD form: a composed "é" of two UTF-8 bytes becomes "e" and a combining accent,
// three bytes.
std::string decomposed(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  std::string result;
  icu::StringByteSink<std::string> sink(&result);
  // The instance may be used only if getting it succeeded. The check after this line catches a
  // failure of either call, since both report through the same status.
  if (U_SUCCESS(status)) nfd->normalizeUTF8(0, text, sink, nullptr, status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("decomposing a path: ") + u_errorName(status));
  return result;
}

// The error_code overload makes a missing file no error, and other failures are ignored too. The
// side files go as well because SQLite could otherwise apply an old journal or WAL to a new
// database of the same name.
void remove_database_files(const std::string& path) {
  std::error_code error;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(path + suffix, error);
}

}  // namespace

// The tags carry no IDs, so the Generator draws them from the seed. The last category has no tags,
// which covers the empty case.
std::vector<MyTagCategorySpec> default_my_tag_tree() {
  using Tag = MyTagCategorySpec::Tag;
  return {
      {"1", "Genre", {Tag{{}, "Acid House"}, Tag{{}, "Deep House"}, Tag{{}, "Techno"},
                      Tag{{}, "Disco"}, Tag{{}, "Drum & Bass"}}},
      {"2", "Components", {Tag{{}, "Vocal"}, Tag{{}, "Instrumental"}, Tag{{}, "Piano"}}},
      {"3", "Situation", {Tag{{}, "Warm Up"}, Tag{{}, "Peak Time"}, Tag{{}, "After Hours"}}},
      {"4", "Untitled Column", {}},
  };
}

std::vector<MyTagCategorySpec> parse_my_tag_tree(const std::string& json_text) {
  // With exceptions switched off, the parser reports bad input as a discarded value, which becomes
  // the error below.
  const nlohmann::json tree = nlohmann::json::parse(json_text, nullptr, false);
  if (tree.is_discarded()) throw std::runtime_error("the My Tag tree is not valid JSON");
  if (!tree.is_array()) throw std::runtime_error("the My Tag tree must be an array of categories");
  // An absent key gives no value and leaves the decision to the caller. A non-negative whole
  // number is accepted as its text, so 12 and "12" mean the same ID; null, a negative number, a
  // fraction or a boolean throws.
  const auto text_member = [](const nlohmann::json& object, const char* key,
                              const std::string& where) -> std::optional<std::string> {
    if (!object.contains(key)) return std::nullopt;
    const auto& value = object.at(key);
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    throw std::runtime_error(fmt::format("{}: \"{}\" must be a string", where, key));
  };
  std::vector<MyTagCategorySpec> categories;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto& entry = tree[i];
    const std::string where = fmt::format("category {}", i + 1);
    if (!entry.is_object()) throw std::runtime_error(where + " must be an object");
    MyTagCategorySpec category;
    // Without an "id" the category gets its one-based position. That may equal an ID given
    // elsewhere in the tree; checked_tree rejects such a repeat before the build.
    category.id = text_member(entry, "id", where).value_or(std::to_string(i + 1));
    auto name = text_member(entry, "name", where);
    if (!name) throw std::runtime_error(where + " has no \"name\"");
    category.name = std::move(*name);
    if (entry.contains("tags")) {
      const auto& tags = entry.at("tags");
      if (!tags.is_array()) throw std::runtime_error(where + ": \"tags\" must be an array");
      for (const auto& tag : tags) {
        if (tag.is_string()) {
          // A bare name leaves the ID open, and write_tree draws one later.
          category.tags.push_back({std::nullopt, tag.get<std::string>()});
        } else if (tag.is_object()) {
          auto tag_name = text_member(tag, "name", where + " tag");
          if (!tag_name) throw std::runtime_error(where + ": a tag has no \"name\"");
          category.tags.push_back({text_member(tag, "id", where + " tag"), std::move(*tag_name)});
        } else {
          throw std::runtime_error(where + ": a tag must be a name or an object");
        }
      }
    }
    categories.push_back(std::move(category));
  }
  return categories;
}

namespace {

// Draws every row of a library in a fixed order from one random sequence.
class Generator {
 public:
  Generator(const LibrarySpec& spec, std::vector<MyTagCategorySpec> tree)
      : spec_(spec), tree_(std::move(tree)), random_(spec.seed) {}

  // Fills the tables through `writer`; associations beyond the first
  // `total - spec.leave_wal_rows` are returned instead of written.
  std::vector<SongMyTagValues> write(LibraryWriter& writer, LibrarySummary& summary) {
    // The order matters: write_tracks picks from the tags and the artists that the first two steps
    // have stored.
    write_tree(writer, summary);
    write_artists(writer, summary);
    return write_tracks(writer, summary);
  }

  std::string next_time() { return clock_.next(); }

 private:
  struct TagRow {
    std::string id;
    bool deleted;
  };

  // Each call takes one UUID from the random sequence and one step of the clock, so the order of
  // calls decides which row gets which values. Both time stamps are the same instant, as for a row
  // never edited.
  RowBookkeeping bookkeeping(bool deleted) {
    RowBookkeeping book;
    book.uuid = random_.uuid();
    book.rb_local_deleted = deleted;
    book.created_at = clock_.next();
    book.updated_at = book.created_at;
    return book;
  }

  void write_tree(LibraryWriter& writer, LibrarySummary& summary) {
    // The IDs given in the whole tree are collected before the first one is drawn. Otherwise a
    // drawn ID could take one that a later category states explicitly.
    std::unordered_set<std::string> used_ids;
    for (const auto& category : tree_) {
      used_ids.insert(category.id);
      for (const auto& tag : category.tags) {
        if (tag.id) used_ids.insert(*tag.id);
      }
    }
    std::int64_t seq = 0;
    for (const auto& category : tree_) {
      // A category is a row of the same table as the tags, told apart by attribute 1 and the
      // parent "root"; a tag has attribute 0 and its category's ID as parent.
      writer.add(MyTagValues{category.id, category.name, "root", ++seq, 1, bookkeeping(false)});
      ++summary.categories;
      std::int64_t tag_seq = 0;
      for (const auto& tag : category.tags) {
        std::string id;
        if (tag.id) {
          id = *tag.id;
        } else {
          // Draws again until the ID is new; the successful insert also reserves it against later
          // draws.
          do {
            id = std::to_string(random_.below(std::uint64_t{1} << 32));
          } while (!used_ids.insert(id).second);
        }
        // The size before the push is this tag's zero-based number over all categories, so with
        // `deleted_every` 5 the fifth tag of the whole tree is the first deleted one.
        const bool deleted = is_nth(static_cast<std::int64_t>(tags_.size()), spec_.deleted_every);
        writer.add(MyTagValues{id, tag.name, category.id, ++tag_seq, 0, bookkeeping(deleted)});
        tags_.push_back({std::move(id), deleted});
        ++summary.tags;
      }
    }
  }

  void write_artists(LibraryWriter& writer, LibrarySummary& summary) {
    // One artist for eight tracks, but at least one as soon as there is a track, because
    // write_tracks draws below the number of artists: 5 tracks give 1 artist, 100 give 12.
    const auto count = spec_.tracks > 0 ? std::max<std::int64_t>(1, spec_.tracks / 8) : 0;
    // Made here and not in the constructor, so that its two draws come after those of the tag
    // tree.
    artist_ids_.emplace(random_);
    artist_names_.reserve(static_cast<std::size_t>(count));
    for (std::int64_t a = 0; a < count; ++a) {
      artist_names_.push_back(artist_name(static_cast<std::size_t>(a)));
      writer.add(ArtistValues{(*artist_ids_)(static_cast<std::uint64_t>(a)),
                              artist_names_.back(), bookkeeping(false)});
    }
    summary.artists = count;
  }

  std::vector<SongMyTagValues> write_tracks(LibraryWriter& writer, LibrarySummary& summary) {
    constexpr std::int64_t k_tracks_per_album = 12;
    const IdSequence content_ids(random_);
    const std::int64_t association_total = spec_.tracks * spec_.associations_per_track;
    // Holds indexes into tags_. The order is not reset between tracks: a partial shuffle is just
    // as random from any starting order, and a reset would cost a pass over all tags for each
    // track.
    std::vector<std::size_t> tag_order(tags_.size());
    for (std::size_t t = 0; t < tag_order.size(); ++t) tag_order[t] = t;
    std::vector<SongMyTagValues> held_back;
    held_back.reserve(static_cast<std::size_t>(spec_.leave_wal_rows));
    std::uint64_t album_artist = 0;
    std::int64_t association_index = 0;

    for (std::int64_t i = 0; i < spec_.tracks; ++i) {
      const std::int64_t album = i / k_tracks_per_album;
      // The first of each twelve tracks draws the artist for the whole album; track 0 does so too,
      // so the value is set before its first use.
      if (i % k_tracks_per_album == 0) {
        album_artist = random_.below(artist_names_.size());
      }
      ContentValues track;
      track.id = content_ids(static_cast<std::uint64_t>(i));
      track.track_no = i % k_tracks_per_album + 1;
      const bool without_artist = is_nth(i, 17);
      if (!without_artist) track.artist_id = (*artist_ids_)(album_artist);
      // Drawn one by one: the order of function arguments is unspecified.
      const std::string_view word1 = random_.pick(k_title_words);
      const std::string_view word2 = random_.pick(k_title_words);
      const std::string_view mix = random_.pick(k_mixes);
      const std::string title = fmt::format("{} {}{}", word1, word2, mix);
      // Every 19th track has no title, yet its file name is still made from the drawn one.
      if (!is_nth(i, 19)) track.title = title;
      const FileKind& kind = random_.pick(k_file_kinds);
      // The track number, 1 to 12, keeps names distinct within an album even when two titles are
      // equal; with distinct album names this keeps the paths distinct.
      track.file_name = fmt::format("{:02} {}.{}", *track.track_no, title, kind.extension);
      // A missing path takes precedence over an accented one. With `missing_path_every` 10, tracks
      // 10 and 30 keep no value and tracks 20 and 40 get "".
      if (is_nth(i, spec_.missing_path_every)) {
        // Alternately NULL and "", both of which real libraries hold.
        if ((i + 1) / spec_.missing_path_every % 2 == 0) track.folder_path = "";
      } else if (is_nth(i, spec_.accented_every)) {
        // Counts accented positions from 1, including those a missing path has taken. It selects
        // both the artist and the Unicode form.
        const std::int64_t nth = (i + 1) / spec_.accented_every;
        std::string path = fmt::format(
            "{}{}/{}/{}", spec_.path_prefix,
            k_accented_artists[static_cast<std::size_t>(nth) % k_accented_artists.size()],
            album_name(static_cast<std::size_t>(album)), *track.file_name);
        // Odd positions store the whole path decomposed, even ones as spelled above. As the list
        // has eight artists, each one keeps to one form: "Sigur Rós" (1) is decomposed,
        // "Motörhead" (2) is not.
        track.folder_path = nth % 2 == 1 ? decomposed(path) : std::move(path);
      } else {
        // The prefix is joined as it is, with no separator added after it.
        track.folder_path = fmt::format(
            "{}{}/{}/{}", spec_.path_prefix,
            without_artist ? std::string("Unknown Artist") : artist_names_[album_artist],
            album_name(static_cast<std::size_t>(album)), *track.file_name);
      }
      track.bpm = 8000 + static_cast<std::int64_t>(random_.below(9000));
      track.length = 150 + static_cast<std::int64_t>(random_.below(450));
      track.bit_rate = kind.bit_rate;
      track.bit_depth = kind.bit_depth;
      track.sample_rate = random_.below(4) == 0 ? 48000 : 44100;
      // Seconds times kbit/s times 125 bytes: 200 seconds at 320 kbit/s make 8,000,000 bytes.
      track.file_size = *track.length * kind.bit_rate * 125;
      track.file_type = kind.file_type;
      track.rating = 0;
      track.release_year = 1980 + static_cast<std::int64_t>(random_.below(45));
      // Has to come before the bookkeeping below, which uses up the time stamp that this date is
      // taken from.
      track.date_created = clock_.date_of_next();
      track.book = bookkeeping(is_nth(i, spec_.deleted_every));
      writer.add(track);

      for (std::int64_t k = 0; k < spec_.associations_per_track; ++k, ++association_index) {
        // A partial shuffle gives distinct tags per track.
        const auto slot = static_cast<std::size_t>(k);
        // Slot k swaps with itself or a later position, so earlier picks stay untouched: with 11
        // tags, slot 0 chooses among 0 to 10 and slot 1 among 1 to 10. checked_tree makes sure
        // there are enough tags, so the range is never empty.
        const auto swap_with = slot + random_.below(tag_order.size() - slot);
        std::swap(tag_order[slot], tag_order[swap_with]);
        // Braces evaluate their values from left to right, so the row's own ID is drawn before the
        // bookkeeping's UUID. Deleted tracks and tags take part too, so a live association may
        // point to a deleted row.
        SongMyTagValues association{random_.uuid(), tags_[tag_order[slot]].id, track.id,
                                    std::nullopt,
                                    bookkeeping(is_nth(association_index, spec_.deleted_every))};
        // Holds back the last rows: of 100 associations with 10 to leave, numbers 90 to 99. They
        // are drawn like the others, so `leave_wal_rows` changes where a row is stored but not its
        // content.
        if (association_index >= association_total - spec_.leave_wal_rows) {
          held_back.push_back(std::move(association));
        } else {
          writer.add(association);
        }
      }
    }
    summary.tracks = spec_.tracks;
    // Counts deleted associations and those held back as well.
    summary.associations = association_total;
    return held_back;
  }

  // Only a reference: the spec must outlive the Generator.
  const LibrarySpec& spec_;
  std::vector<MyTagCategorySpec> tree_;
  Random random_;
  Clock clock_;
  std::vector<TagRow> tags_;
  // Empty until write_artists has run; write_tracks dereferences it without a check.
  std::optional<IdSequence> artist_ids_;
  std::vector<std::string> artist_names_;
};

// The requested tree with the extra tags spread over its categories,
// checked for what would make the build fail half-way.
std::vector<MyTagCategorySpec> checked_tree(const LibrarySpec& spec) {
  std::vector<MyTagCategorySpec> tree = spec.my_tag_tree;
  if (spec.extra_tags > 0 && tree.empty()) {
    throw std::runtime_error("extra tags need at least one category");
  }
  for (std::int64_t k = 0; k < spec.extra_tags; ++k) {
    // Deals the extra tags out in turn: with four categories, "Tag 1" to "Tag 4" go to one each
    // and "Tag 5" to the first again.
    tree[static_cast<std::size_t>(k) % tree.size()].tags.push_back(
        {std::nullopt, fmt::format("Tag {}", k + 1)});
  }
  // One set for categories and tags, since both are rows of one table. Tags without an ID are
  // passed over here; write_tree finds them an unused one.
  std::unordered_set<std::string> ids;
  std::int64_t tag_count = 0;
  for (const auto& category : tree) {
    if (!ids.insert(category.id).second) {
      throw std::runtime_error("the My Tag ID " + category.id + " appears twice");
    }
    for (const auto& tag : category.tags) {
      if (tag.id && !ids.insert(*tag.id).second) {
        throw std::runtime_error("the My Tag ID " + *tag.id + " appears twice");
      }
      ++tag_count;
    }
  }
  // Each track gets distinct tags, so it cannot have more associations than the tree has tags.
  // Without tracks the number does not matter.
  if (spec.tracks > 0 && spec.associations_per_track > tag_count) {
    throw std::runtime_error(
        fmt::format("{} associations per track need at least as many tags; the tree has {}",
                    spec.associations_per_track, tag_count));
  }
  return tree;
}

}  // namespace

LibrarySummary build_library(const std::string& path, const LibrarySpec& spec) {
  if (spec.tracks < 0 || spec.associations_per_track < 0 || spec.missing_path_every < 0 ||
      spec.deleted_every < 0 || spec.extra_tags < 0 || spec.leave_wal_rows < 0 || spec.accented_every < 0) {
    throw std::runtime_error("counts must not be negative");
  }
  // Only the version-4 profile is switched to WAL mode below; the other ends in rollback mode and
  // has no -wal file.
  if (spec.leave_wal_rows > 0 && spec.profile != CipherProfile::sqlcipher4) {
    throw std::runtime_error("rows can be left in a WAL only with the version-4 profile");
  }
  if (spec.leave_wal_rows > spec.tracks * spec.associations_per_track) {
    throw std::runtime_error(fmt::format("only {} associations to leave in the WAL",
                                         spec.tracks * spec.associations_per_track));
  }
  std::error_code error;
  // A -wal file without its database also stops the build, because it would lie next to the new
  // library under the name SQLite looks for.
  if (fs::exists(path, error) || fs::exists(path + "-wal", error)) {
    throw std::runtime_error(path + " already exists");
  }

  // checked_tree throws here, before any file is created or removed.
  Generator generator(spec, checked_tree(spec));
  LibrarySummary summary;
  std::vector<SongMyTagValues> held_back;
  // Built under another name, so that `path` does not appear until the library is complete.
  // Leftovers of an interrupted build are removed first.
  const std::string building = path + ".building";
  remove_database_files(building);
  try {
    Connection db(building, OpenMode::create, spec.profile);
    // A new file: nothing to roll back to, so no journal, and no syncs until
    // the end; a failed build is deleted as a whole.
    db.exec("PRAGMA journal_mode=OFF");
    db.exec("PRAGMA synchronous=OFF");
    // A negative size is in KiB, so this allows a page cache of 1 GiB.
    db.exec("PRAGMA cache_size=-1048576");
    db.exec("PRAGMA temp_store=MEMORY");
    {
      Transaction transaction(db);
      run_script(db, library_tables_sql());
      {
        LibraryWriter writer(db);
        held_back = generator.write(writer, summary);
        // Read after the last row, as the number grows with the rows written; the second
        // connection carries on from it.
        summary.last_local_usn = writer.last_local_usn();
        if (spec.local_update_count) {
          writer.set_local_update_count(summary.last_local_usn, generator.next_time());
        }
      }
      // Sorting once beats inserting each row into every index.
      run_script(db, library_indexes_sql());
      transaction.commit();
    }
    // rekordbox keeps its library in WAL mode; the version-3 profile serves
    // journal tests against SQLCipher 3, which stay in rollback mode.
    db.exec(spec.profile == CipherProfile::sqlcipher4 ? "PRAGMA journal_mode=WAL"
                                                      : "PRAGMA journal_mode=DELETE");
    db.exec("PRAGMA synchronous=FULL");
    // Closing the last connection moves what is in the WAL into the database and removes the side
    // files, so the rename below needs to move only one file.
    db.close();
    fs::rename(building, path);
  } catch (...) {
    // The connection was destroyed while the exception left the try block, so the files are closed
    // by the time they are deleted.
    remove_database_files(building);
    throw;
  }

  if (!held_back.empty()) {
    Connection db(path, OpenMode::read_write, spec.profile);
    // The pages of this commit stay in the -wal file when the connection
    // goes: no checkpoint, neither now nor on close.
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    db.exec("PRAGMA wal_autocheckpoint=0");
    {
      Transaction transaction(db, Transaction::Lock::immediate);
      {
        // Numbering goes on one above the last row of the first connection, so the rows in the WAL
        // look like later changes to the same library.
        LibraryWriter writer(db, summary.last_local_usn + 1);
        for (const auto& association : held_back) writer.add(association);
        summary.last_local_usn = writer.last_local_usn();
        if (spec.local_update_count) {
          // The generator's clock has kept running, so this time is later than the one stored by
          // the first connection.
          writer.set_local_update_count(summary.last_local_usn, generator.next_time());
        }
      }
      transaction.commit();
    }
    db.close();
    summary.associations_in_wal = static_cast<std::int64_t>(held_back.size());
  }
  return summary;
}

}  // namespace dblib
