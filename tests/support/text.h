#pragma once

// Text as tests take it apart: a stream's lines, its last JSON line, bytes as
// hex and as SQL literals that keep every byte.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The lines of `text` without their '\n'; a last line without one counts.
std::vector<std::string> lines_of(const std::string& text);

// lines_of without the empty lines at the end, as a screen shows them.
std::vector<std::string> screen_lines_of(const std::string& screen);

// The last line of `text` parsed as JSON (trailing newlines ignored), or
// null when it is not JSON: a command's error object on standard error.
nlohmann::json last_json_line(const std::string& text);

// `err` without the progress line "  Found: <name> (pid <n>)" that stands
// right before each REKORDBOX_RUNNING error object; a test failure when such
// an object has no such line before it.
std::string without_found_line(const std::string& err);

// Upper-case hex, two digits a byte; unhex reads it back (SQLite's hex()
// writes the same form) and throws std::invalid_argument on anything else.
std::string hex(std::string_view bytes);
std::string unhex(std::string_view text);

// An SQL expression for text with exactly these bytes, NULs and bytes that
// are not UTF-8 included.
std::string sql_text(std::string_view bytes);

}  // namespace test_support
