/*
 * Takes captured output apart and turns bytes into forms that tests can compare or put in SQL. The
 * line functions build on lines_of, sql_text builds on hex, and without_found_line both filters
 * progress output and checks it.
 */
#include "support/text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace test_support {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> screen_lines_of(const std::string& screen) {
  std::vector<std::string> lines = lines_of(screen);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

nlohmann::json last_json_line(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  const std::size_t start = rest.rfind('\n');
  // The false turns off exceptions: bad JSON comes back as a discarded value, which becomes null
  // below.
  const nlohmann::json parsed =
      nlohmann::json::parse(start == std::string_view::npos ? rest : rest.substr(start + 1), nullptr, false);
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

std::string hex(std::string_view bytes) {
  static constexpr std::string_view k_digits = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // A plain char may be negative and would index outside the digits. Byte 0xC3 is 195: the high
    // half 12 gives C, the low half 3 gives 3.
    const auto byte = static_cast<unsigned char>(c);
    text += k_digits[byte >> 4];
    text += k_digits[byte & 0xfU];
  }
  return text;
}

std::string unhex(std::string_view text) {
  const auto nibble = [](char c) {
    // Lower-case digits fall through to the throw.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not upper-case hex");
  };
  std::string bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    // "C3" gives 12 * 16 + 3 = 195.
    bytes += static_cast<char>(nibble(text[i]) * 16 + nibble(text[i + 1]));
  }
  return bytes;
}

// The literal holds hex digits alone, so quotes in the bytes need no escaping.
std::string sql_text(std::string_view bytes) { return "CAST(X'" + hex(bytes) + "' AS TEXT)"; }

std::string without_found_line(const std::string& err) {
  const std::vector<std::string> lines = lines_of(err);
  std::string kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool refusal = lines[i].starts_with(R"({"error": "REKORDBOX_RUNNING")");
    const bool found = lines[i].starts_with("  Found: ") && lines[i].ends_with(")") &&
                       lines[i].find(" (pid ") != std::string::npos;
    // Dropped just when a refusal follows directly; elsewhere the same line is kept and shows up
    // in the comparison.
    if (found && i + 1 < lines.size() && lines[i + 1].starts_with(R"({"error": "REKORDBOX_RUNNING")")) continue;
    // This looks at the original lines, so a found line that was dropped still counts as present.
    if (refusal && (i == 0 || !lines[i - 1].starts_with("  Found: "))) {
      ADD_FAILURE() << "a refusal names nothing it found:\n" << err;
    }
    kept += lines[i];
    // The last line gets a newline just when err ended with one, so the result can be compared
    // exactly.
    if (i + 1 < lines.size() || err.ends_with("\n")) kept += '\n';
  }
  return kept;
}

}  // namespace test_support
