#pragma once

// The one text form of every JSON document the tool writes.

#include "json_value.h"

#include <string>
#include <string_view>

namespace json_text {

// The whole document on one line: ", " between members and elements, ": "
// after keys, no other white space. No trailing newline.
std::string dump_compact(const Json& value);

// Two blanks per level, "," at line ends, ": " after keys; empty containers
// as "[]" and "{}". No trailing newline.
std::string dump_indented(const Json& value);

// Appends `text` as a JSON string in the tool's text form (ASCII only, the
// quotes included), exactly as dump_compact and dump_indented write it.
void append_quoted(std::string& out, std::string_view text);

}  // namespace json_text
