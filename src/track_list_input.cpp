/*
 * Turns standard input into a checked track list and file paths into absolute, lexically cleaned
 * text. Input passes from the JSON reader through the shape checks, and the first failure is
 * returned as a value, leaving the caller to report it. Paths already in normal form are returned
 * at once; others go through home expansion, the working directory and a rebuild from components.
 * The results depend on HOME, the user database and the current folder, but no state is kept
 * between calls.
 */
#include "track_list_input.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

namespace track_list_input {
namespace {

// The home folder of a user from the system's user database.
std::optional<std::string> home_of(const char* name) {
  // sysconf gives -1 when the system states no size; the loop below doubles the buffer until the
  // entry fits.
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
    // An unknown user gives rc 0 with found still null, so both need checking.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    // Copied because pw_dir points into the local buffer.
    return std::string(found->pw_dir);
  }
}

// A name the user database could hold. Anything else names no user and is
// not looked up: a NUL would cut the name short (and find another user), and
// some lookup modules abort on names of megabytes.
bool is_possible_user_name(std::string_view name) {
  const long longest = sysconf(_SC_LOGIN_NAME_MAX);
  const std::size_t limit = longest > 0 ? static_cast<std::size_t>(longest) : 256;
  // The system's limit counts the closing NUL, hence the strict comparison.
  return name.size() < limit && name.find('\0') == std::string_view::npos;
}

std::string expand_home(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::string(path);
  const std::size_t slash = path.find('/');
  // For "~bob/Music" the slash is at 4, so three characters, "bob", are taken; a bare "~" gives an
  // empty name.
  const std::string_view user = path.substr(1, slash == std::string_view::npos ? path.size() - 1 : slash - 1);
  std::optional<std::string> home;
  if (user.empty()) {
    const char* env = std::getenv("HOME");
    home = env != nullptr ? std::optional<std::string>(env) : home_of(nullptr);
  } else if (is_possible_user_name(user)) {
    home = home_of(std::string(user).c_str());
  }
  // An unresolved "~" stays as text, and normalize_path then treats it as a relative path.
  if (!home) return std::string(path);
  while (!home->empty() && home->back() == '/') home->pop_back();
  std::string result = *home;
  if (slash != std::string_view::npos) result.append(path.substr(slash));
  // A home of "/" was trimmed to nothing, so a bare "~" has to get its slash back.
  return result.empty() ? "/" : result;
}

std::string working_directory() {
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

}  // namespace

std::variant<Json, InputFailure> read_track_list() {
  json_text::ReadResult read = json_text::read_json_stdin();
  if (!read.ok()) {
    const auto& failure = read.failure();
    if (failure.kind == json_text::ReadFailureKind::parse) {
      return InputFailure{"INVALID_JSON", "Failed to parse JSON input: " + failure.reason};
    }
    return InputFailure{"INPUT_ERROR", "Failed to read input: " + failure.reason};
  }
  Json input = std::move(read).value();
  if (!input.is_object()) return InputFailure{"INVALID_INPUT", "Input must be a JSON object"};
  const auto tracks = input.find("tracks");
  if (tracks == input.end() || !tracks->is_array()) {
    return InputFailure{"INVALID_INPUT", "Input must contain 'tracks' array"};
  }
  return input;
}

namespace {

// True when lexical normalisation would leave the path as it is: absolute,
// one leading slash, no empty, "." or ".." component and no trailing slash.
// Library paths nearly always are, and this spares them the rebuilding.
bool is_normal_absolute(std::string_view path) {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string normalize_path(std::string_view path) {
  if (is_normal_absolute(path)) return std::string(path);
  std::string absolute = expand_home(path);
  if (absolute.empty() || absolute.front() != '/') {
    std::string cwd = working_directory();
    // Joining to a root folder with a second slash would give "//", which the clean-up keeps.
    if (cwd != "/") cwd += '/';
    absolute = cwd + absolute;
  }

  std::size_t leading = 0;
  while (leading < absolute.size() && absolute[leading] == '/') ++leading;
  // Exactly two leading slashes survive; one, three or more become one.
  std::string result = leading == 2 ? "//" : "/";
  // These views point into absolute, which must stay unchanged until they are joined.
  std::vector<std::string_view> parts;
  std::string_view rest = std::string_view(absolute).substr(leading);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root there is nothing to remove, so "/../a" becomes "/a".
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

bool is_usable_entry(const Json& entry) {
  return entry.is_object() && entry.contains("file_path") && entry.contains("tags");
}

}  // namespace track_list_input
