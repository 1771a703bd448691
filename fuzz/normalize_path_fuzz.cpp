// The path normalisation that sync and its preview apply to both sides of a
// match, on arbitrary text. Its result must be a clean absolute path (one
// leading slash, or exactly two; no empty, "." or ".." component; no
// trailing slash), normalising it again must change nothing, and for an
// absolute path without ".." it must agree with the locator's lexical
// clean-up. The composed form that matching falls back on must be in NFC
// and differ from the path.

#include "dblib/base/settings.h"
#include "fuzz_support.h"
#include "path_match.h"
#include "library_files.h"
#include "track_list_input.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The text between slashes, empty pieces included: "/a//b" gives "", "a",
// "" and "b".
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool is_clean_absolute(std::string_view path) {
  if (path == "/" || path == "//") return true;
  if (path.empty() || path.front() != '/' || path.back() == '/') return false;
  std::size_t start = 1;
  if (path.size() >= 2 && path[1] == '/') {
    if (path.size() >= 3 && path[2] == '/') return false;
    start = 2;
  }
  return std::ranges::none_of(components(path.substr(start)), [](std::string_view part) {
    return part.empty() || part == "." || part == "..";
  });
}

bool has_dot_dot(std::string_view path) { return std::ranges::count(components(path), "..") > 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("HOME", "/home/fuzz", 1);
  dblib::reload_settings();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string normal = track_list_input::absolute_normal_path(path);
  if (!is_clean_absolute(normal)) fuzz_support::fail("not a clean absolute path: " + normal);
  if (track_list_input::absolute_normal_path(normal) != normal) fuzz_support::fail("normalising again changes " + normal);

  // Exactly two leading slashes stay with one rule and become one with the
  // other, so only paths with one leading slash are compared.
  if (path.size() >= 2 && path[0] == '/' && path[1] != '/' && !has_dot_dot(path)) {
    const std::string locator = library_files::tidy_path(path);
    if (locator != normal) fuzz_support::fail("the two clean-ups disagree on " + std::string(path));
  }

  const std::optional<std::string> composed = path_match::composed_form(path);
  if (composed && *composed == path) fuzz_support::fail("a composed form equal to its path: " + std::string(path));
  if (composed && path_match::composed_form(*composed)) fuzz_support::fail("composing again changes " + *composed);
  return 0;
}
