/*
 * Reads a JSON track list and puts its paths into absolute, normal form. There are two ways in:
 * parse_track_list() feeds the parser's events to TrackListReader, which fills a compact TrackList
 * without building the whole document, while read_track_list() and read_track_list_from() build
 * the document and check its outline. Both give the same failures for a root that is no object and
 * for a missing "tracks" array. The path functions work on text alone, apart from looking up home
 * folders and the working directory, and do not ask whether a path exists.
 */
#include "track_list_input.h"

#include "dblib/base/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace track_list_input {
namespace {

// The home folder of a user from the system's user database.
std::optional<std::string> home_of(const char* name) {
  // sysconf gives -1 when the system names no size; 16384 is then the start. Either is only a
  // first guess, as the loop below doubles the buffer on ERANGE.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int rc = name != nullptr
                       ? getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found)
                       : getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // An unknown user is reported as rc 0 with found left null, so both are tested. pw_dir points
    // into buffer, which is why a copy is returned.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

// A name the user database could hold. Anything else names no user and is
// not looked up: a NUL would cut the name short (and find another user), and
// some lookup modules abort on names of megabytes.
bool is_possible_user_name(std::string_view name) {
  // LOGIN_NAME_MAX counts the terminating NUL, hence "less than" below: with the fallback of 256,
  // names of up to 255 bytes pass.
  const long longest = sysconf(_SC_LOGIN_NAME_MAX);
  const std::size_t limit = longest > 0 ? static_cast<std::size_t>(longest) : 256;
  return name.size() < limit && name.find('\0') == std::string_view::npos;
}

// Handles "~", "~/x" and "~user/x"; a "~" further on in the path is an ordinary character.
std::string expand_home(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::string(path);
  const std::size_t slash = path.find('/');
  // For "~dj/Music" slash is 3 and user is "dj"; for "~" and "~/Music" it is empty, which means
  // the current user.
  const std::string_view user = path.substr(1, slash == std::string_view::npos ? path.size() - 1 : slash - 1);
  std::optional<std::string> home;
  if (user.empty()) {
    home = dblib::settings().home ? dblib::settings().home : home_of(nullptr);
  } else if (is_possible_user_name(user)) {
    home = home_of(std::string(user).c_str());
  }
  // An unknown user leaves the path as written, and absolute_normal_path() then takes it as
  // relative: "~nobody/x" becomes a folder named "~nobody" under the working directory.
  if (!home) return std::string(path);
  while (!home->empty() && home->back() == '/') home->pop_back();
  // Trailing slashes are gone from home by now, so a home of "/" makes "~/x" into "/x" and not
  // "//x", whose double slash would be kept later. The same home makes a bare "~" empty, which the
  // return below turns into "/".
  std::string result = *home;
  if (slash != std::string_view::npos) result.append(path.substr(slash));
  return result.empty() ? "/" : result;
}

std::string working_directory() {
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    // ERANGE only means that the buffer is too small. Any other failure, such as a removed working
    // directory, falls back to the root.
    if (errno != ERANGE) return "/";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

const InputFailure k_not_an_object{"INVALID_INPUT", "Input must be a JSON object"};
const InputFailure k_no_tracks_array{"INVALID_INPUT", "Input must contain 'tracks' array"};

// The reading's events turned into typed entries as they come, by their
// place: the root object's members (depth 1), the entries of its "tracks"
// array (depth 2), an entry's members (depth 3) and the names in its
// "tags" array (depth 4). Everything deeper or elsewhere is only checked.
// A repeated key takes the later value, as in a document: a later "tracks"
// starts the list over, a later "file_path" or "tags" replaces the entry's.
class TrackListReader final : public json_text::EventHandler {
 public:
  explicit TrackListReader(std::size_t input_size) : input_size_(input_size) { restart(); }

  // Resets everything a reading changes, so that it can begin again from the first byte. slot_ may
  // keep its old value because it is read only while capture_ is set.
  void restart() override {
    list_ = TrackList();
    list_.paths.reserve(input_size_);
    depth_ = 0;
    root_is_object_ = false;
    tracks_is_array_ = false;
    in_tracks_ = false;
    entry_is_object_ = false;
    in_tags_ = false;
    root_member_ = Member::other;
    entry_member_ = Member::other;
    capture_.reset();
  }

  void value(Json scalar) override {
    // begin_value() comes first because it may open the capture that this same event must feed,
    // and end_value() last because it takes the finished capture away.
    begin_value(Kind::scalar, {});
    if (capture_) capture_->value(std::move(scalar));
    end_value();
  }
  void text(std::string_view text) override {
    begin_value(Kind::text, text);
    if (capture_) capture_->text(text);
    end_value();
  }
  void key(std::string_view key) override {
    // Only keys at these two depths choose a member. The same names deeper down, such as a
    // "tracks" inside "dry_run", change nothing but the captured copy.
    if (depth_ == 1 && root_is_object_) {
      root_member_ = key == "tracks" ? Member::tracks : key == "dry_run" ? Member::dry_run : Member::other;
    } else if (depth_ == 3 && in_tracks_ && entry_is_object_) {
      entry_member_ = key == "file_path" ? Member::file_path : key == "tags" ? Member::tags : Member::other;
    }
    if (capture_) capture_->key(key);
  }
  void start_object() override {
    // The depth is raised only after begin_value(), which therefore sees where the container
    // stands and not its inside.
    begin_value(Kind::object, {});
    if (capture_) capture_->start_object();
    ++depth_;
  }
  void start_array() override {
    begin_value(Kind::array, {});
    if (capture_) capture_->start_array();
    ++depth_;
  }
  void end_object() override {
    --depth_;
    // Depth is lowered already, so 2 means that an entry of "tracks" has closed; objects nested
    // inside an entry end at 3 or more.
    if (depth_ == 2 && in_tracks_) entry_is_object_ = false;
    if (capture_) capture_->end_object();
    end_value();
  }
  void end_array() override {
    --depth_;
    // Only the "tags" array itself closes to depth 3; an array among its names closes to 4 and
    // leaves the flag set.
    if (depth_ == 3 && in_tags_) in_tags_ = false;
    if (depth_ == 1 && in_tracks_) in_tracks_ = false;
    if (capture_) capture_->end_array();
    end_value();
  }

  // To be called once, after the reading has succeeded, as it moves the list out. An empty
  // "tracks" array is accepted and gives no entries.
  std::variant<TrackList, InputFailure> result() {
    if (!root_is_object_) return k_not_an_object;
    if (!tracks_is_array_) return k_no_tracks_array;
    return std::move(list_);
  }

 private:
  enum class Kind { scalar, text, object, array };
  enum class Member { other, tracks, dry_run, file_path, tags };
  enum class Slot { dry_run, shown_path, shown_tags };

  // The start of a value (a scalar, or a container before it opens), by its
  // place.
  void begin_value(Kind kind, std::string_view text) {
    if (depth_ == 0) {
      root_is_object_ = kind == Kind::object;
    } else if (depth_ == 1 && root_is_object_) {
      if (root_member_ == Member::tracks) {
        // "dry_run" may stand before "tracks", so it is carried over when the list starts afresh.
        Json dry_run = std::move(list_.dry_run);
        list_ = TrackList();
        list_.paths.reserve(input_size_);
        list_.dry_run = std::move(dry_run);
        tracks_is_array_ = kind == Kind::array;
        in_tracks_ = tracks_is_array_;
      } else if (root_member_ == Member::dry_run) {
        begin_capture(Slot::dry_run);
      }
    } else if (depth_ == 2 && in_tracks_) {
      // Entries that are not objects are added too, so that an entry's index is its position in
      // the input.
      list_.entries.emplace_back();
      entry_is_object_ = kind == Kind::object;
      // Forgets the last key of the entry before.
      entry_member_ = Member::other;
      if (list_.entries.size() <= TrackList::k_entries_shown) list_.shown.push_back({entry_is_object_, {}, {}});
    } else if (depth_ == 3 && in_tracks_ && entry_is_object_) {
      Entry& entry = list_.entries.back();
      const bool shown = list_.entries.size() <= TrackList::k_entries_shown;
      if (entry_member_ == Member::file_path) {
        // The entry being read is the last, so its earlier path is the end of paths and can be cut
        // off. If that path was 8 bytes at offset 20, the size goes from 28 back to 20.
        if (entry.file_path == Entry::Value::text) list_.paths.resize(entry.path_offset);
        if (kind == Kind::text) {
          entry.path_offset = list_.paths.size();
          entry.path_length = static_cast<std::uint32_t>(text.size());
          list_.paths.append(text);
          entry.file_path = Entry::Value::text;
        } else {
          entry.path_offset = 0;
          entry.path_length = 0;
          entry.file_path = Entry::Value::not_text;
        }
        if (shown) begin_capture(Slot::shown_path);
      } else if (entry_member_ == Member::tags) {
        // The same for a repeated "tags": this entry's references are the last in tag_refs. The
        // names already numbered stay in tag_names.
        if (entry.tags == Entry::Value::texts || entry.tags == Entry::Value::non_text_name) {
          list_.tag_refs.resize(entry.first_tag);
        }
        entry.first_tag = list_.tag_refs.size();
        entry.tag_count = 0;
        // Starts as texts, so an empty array counts as a valid list of no tags. One name that is
        // not text changes the state for good: ["Techno", 5, "House"] ends as non_text_name with
        // tag_count 2.
        entry.tags = kind == Kind::array ? Entry::Value::texts : Entry::Value::not_array;
        in_tags_ = kind == Kind::array;
        if (shown) begin_capture(Slot::shown_tags);
      }
    } else if (depth_ == 4 && in_tags_) {
      Entry& entry = list_.entries.back();
      if (kind == Kind::text) {
        list_.tag_refs.push_back(list_.tag_names.number(text));
        ++entry.tag_count;
      } else {
        entry.tags = Entry::Value::non_text_name;
      }
    }
  }

  // Captures do not nest: inside a captured value none of the places that start one can be
  // reached, so one builder and one slot are enough.
  void begin_capture(Slot slot) {
    if (!capture_) capture_ = std::make_unique<json_text::DocumentBuilder>();
    slot_ = slot;
  }

  // A value is complete: the captured one, when it was, goes to its place.
  void end_value() {
    // Called after every value, also those inside a captured one. For ["a", "b"] the capture is
    // complete only at the closing bracket.
    if (!capture_ || !capture_->complete()) return;
    Json value = capture_->take();
    capture_.reset();
    switch (slot_) {
      case Slot::dry_run: list_.dry_run = std::move(value); break;
      // Still the entry the value belongs to, since no other entry can begin before the value
      // ends.
      case Slot::shown_path: list_.shown.back().file_path = std::move(value); break;
      case Slot::shown_tags: list_.shown.back().tags = std::move(value); break;
    }
  }

  std::size_t input_size_;
  TrackList list_;
  std::size_t depth_ = 0;  // containers open
  bool root_is_object_ = false;
  bool tracks_is_array_ = false;  // the last "tracks" member is an array
  bool in_tracks_ = false;        // that array is open
  bool entry_is_object_ = false;  // the entry being read is an object
  bool in_tags_ = false;          // its "tags" array is open
  Member root_member_ = Member::other;
  Member entry_member_ = Member::other;
  std::unique_ptr<json_text::DocumentBuilder> capture_;
  Slot slot_ = Slot::dry_run;
};

}  // namespace

std::uint32_t TextNumbers::number(std::string_view text) {
  const auto found = numbers_.find(text);
  if (found != numbers_.end()) return found->second;
  // A text's number is its index in texts_, so it is taken before the text is added: the first new
  // text gets 0, the next 1, and a repeated one its old number.
  const auto number = static_cast<std::uint32_t>(texts_.size());
  texts_.emplace_back(text);
  numbers_.emplace(texts_.back(), number);
  return number;
}

std::optional<std::uint32_t> TextNumbers::find(std::string_view text) const {
  const auto found = numbers_.find(text);
  if (found == numbers_.end()) return std::nullopt;
  return found->second;
}

std::variant<TrackList, InputFailure> parse_track_list(std::string_view bytes) {
  TrackListReader reader(bytes.size());
  // Malformed input is reported ahead of a wrong outline, and whatever the reader had gathered is
  // dropped.
  if (const auto failure = json_text::read_json_events(bytes, reader)) return command_io::failure_of_reading(*failure);
  return reader.result();
}

std::variant<TrackList, InputFailure> read_track_entries() {
  json_text::StdinBytes input = json_text::read_stdin_bytes();
  if (!input.error.empty()) return command_io::failure_of_stdin(input.error);
  return parse_track_list(input.bytes);
}

namespace {

// Checks the root and "tracks" only, in the same order as TrackListReader::result(). The entries
// stay unchecked; is_usable_entry() is there for them.
std::variant<Json, InputFailure> checked_document(json_text::ReadResult read) {
  if (!read.ok()) return command_io::failure_of_reading(read.failure());
  Json input = std::move(read).value();
  if (!input.is_object()) return k_not_an_object;
  const auto tracks = input.find("tracks");
  if (tracks == input.end() || !tracks->is_array()) return k_no_tracks_array;
  return input;
}

}  // namespace

std::variant<Json, InputFailure> read_track_list() { return checked_document(json_text::read_json_stdin()); }

std::variant<Json, InputFailure> read_track_list_from(std::string_view bytes) {
  return checked_document(json_text::read_json(bytes));
}

namespace {

// True when lexical normalisation would leave the path as it is: absolute,
// one leading slash, no empty, "." or ".." component and no trailing slash.
// Library paths nearly always are, and this spares them the rebuilding.
bool is_normal_absolute(std::string_view path) {
  // "/" alone is turned away here although it is normal; the full path below gives "/" for it as
  // well.
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    // Steps over the slash. For "/a/b" start goes 1, 3, 5, and 5 is past the size of 4, which ends
    // the loop.
    start = end + 1;
  }
  return true;
}

}  // namespace

// The result points into path or into storage, so both must outlive it. storage is written only
// when the path needs rebuilding.
std::string_view absolute_normal_path_into(std::string_view path, std::string& storage) {
  if (is_normal_absolute(path)) return path;
  storage = absolute_normal_path(path);
  return storage;
}

std::string absolute_normal_path(std::string_view path) {
  if (is_normal_absolute(path)) return std::string(path);
  std::string absolute = expand_home(path);
  if (absolute.empty() || absolute.front() != '/') {
    std::string cwd = working_directory();
    // Without this test a working directory of "/" would give two leading slashes, which are kept
    // below.
    if (cwd != "/") cwd += '/';
    absolute = cwd + absolute;
  }

  std::size_t leading = 0;
  while (leading < absolute.size() && absolute[leading] == '/') ++leading;
  // Exactly two leading slashes are kept, as POSIX lets them have a meaning of their own; "///a"
  // becomes "/a".
  std::string result = leading == 2 ? "//" : "/";
  // The parts are views into absolute, which must not change from here on.
  std::vector<std::string_view> parts;
  std::string_view rest = std::string_view(absolute).substr(leading);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the root is dropped, so "/../a" gives "/a". The step is purely textual and does
      // not follow links: "/a/link/../b" becomes "/a/b" wherever link leads.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result += '/';
    result.append(parts[i]);
  }
  return result;
}

// Tests only that both keys are there, not what they hold: an entry with a null "file_path"
// passes.
bool is_usable_entry(const Json& entry) {
  return entry.is_object() && entry.contains("file_path") && entry.contains("tags");
}

}  // namespace track_list_input
