#pragma once

// The track list input that sync and its preview both read, and the path
// normalisation that makes the tagging app's file paths comparable with the
// paths rekordbox stores. Each command keeps its own entry points and its own
// way of reporting a failure; the reading and the rules live here once.

#include "json_text.h"

#include <string>
#include <string_view>
#include <variant>

namespace track_list_input {

using json_text::Json;

// A failed input check: the code word that sync reports and the message that
// both commands use.
struct InputFailure {
  std::string code;
  std::string message;
};

// Reads all of standard input and checks that it is an object with a
// "tracks" array. Returns the object, or the first check that failed.
std::variant<Json, InputFailure> read_track_list();

// Home expansion, then an absolute path against the working directory, then
// lexical clean-up (posix rules: "//" at the start stays, "." and empty
// components go, ".." removes the component before it). Never looks at the
// file the path names.
std::string normalize_path(std::string_view path);

// An entry is usable when it is an object with both "file_path" and "tags".
bool is_usable_entry(const Json& entry);

}  // namespace track_list_input
