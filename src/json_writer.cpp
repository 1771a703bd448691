#include "json_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace json_text {

// Writing. Hand-written because no library gives this exact form: nlohmann's
// dump() escapes with upper-case hex, writes floats like printf("%g") and has
// no "key: value, " separators.

namespace {

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += fmt::format("\\u{:04x}", unit);
}

}  // namespace

// Bytes that are not UTF-8 (a file name from disk, say) are written as the
// lone surrogates U+DC80..U+DCFF, so that nothing is lost and the output
// stays ASCII.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
      out += static_cast<char>(byte);
      ++pos;
      continue;
    }
    switch (byte) {
      case '"': out += "\\\""; ++pos; continue;
      case '\\': out += "\\\\"; ++pos; continue;
      case '\n': out += "\\n"; ++pos; continue;
      case '\r': out += "\\r"; ++pos; continue;
      case '\t': out += "\\t"; ++pos; continue;
      case '\b': out += "\\b"; ++pos; continue;
      case '\f': out += "\\f"; ++pos; continue;
      default: break;
    }
    const std::int32_t c = next_code_point(text, pos);
    const auto code = c < 0 ? 0xdc00u + byte : static_cast<std::uint32_t>(c);
    if (code >= 0x10000) {
      const std::uint32_t v = code - 0x10000;
      append_u_escape(out, 0xd800 + (v >> 10));
      append_u_escape(out, 0xdc00 + (v & 0x3ff));
    } else {
      append_u_escape(out, code);
    }
  }
  out += '"';
}

namespace {

// The shortest digits of a finite value and the decimal exponent of its
// first digit, read off fmt's shortest round-trip form ("{}", which may be
// plain or exponential): fmt, because the standard's floating-point to_chars
// needs macOS 13.3. Zero is "0" with exponent 0.
struct ShortestDigits {
  std::string digits;
  int exponent = 0;
};

ShortestDigits shortest_digits(std::string_view text) {
  const std::size_t e = std::min(text.find('e'), text.size());
  int exponent = 0;
  if (e < text.size()) {
    std::string_view written = text.substr(e + 1);
    const bool negative = written.front() == '-';
    if (written.front() == '-' || written.front() == '+') written.remove_prefix(1);
    std::from_chars(written.data(), written.data() + written.size(), exponent);
    if (negative) exponent = -exponent;
  }
  const std::string_view mantissa = text.substr(0, e);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  exponent += static_cast<int>(point) - 1;
  ShortestDigits result;
  for (const char c : mantissa) {
    if (c == '.') continue;
    if (c == '0' && result.digits.empty()) {
      --exponent;
      continue;
    }
    result.digits += c;
  }
  const std::size_t last = result.digits.find_last_not_of('0');
  if (last == std::string::npos) return {"0", 0};
  result.digits.resize(last + 1);
  result.exponent = exponent;
  return result;
}

// Shortest digits that read back as the same double; plain notation for
// decimal exponents -4..15 (with ".0" when integral), else d.ddde±XX.
void append_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-Infinity" : "Infinity";
    return;
  }
  const std::string shortest = fmt::format("{}", value);
  std::string_view text = shortest;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const auto [digits, exponent] = shortest_digits(text);
  const bool negative_exponent = exponent < 0;
  const int magnitude = negative_exponent ? -exponent : exponent;

  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += negative_exponent ? "e-" : "e+";
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (exponent >= 0) {
    const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integer_digits) {
      out += digits;
      out.append(integer_digits - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, integer_digits);
      out += '.';
      out.append(digits, integer_digits);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
}

void append_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Json::value_t::number_float: append_double(out, value.get<double>()); return;
    case Json::value_t::string: append_quoted(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::binary:
      if (const auto* digits = big_integer_digits(value)) {
        out.append(digits->begin(), digits->end());
        return;
      }
      break;
    case Json::value_t::object:
    case Json::value_t::array:
    case Json::value_t::discarded: break;
  }
  throw std::logic_error("JSON value of a kind that has no text form");
}

// Iterative, so that the depth of a document never bears on the stack.
// indent < 0 selects the compact form.
std::string dump(const Json& root, int indent) {
  struct Frame {
    const Json* container;
    Json::const_iterator next;
  };
  std::string out;
  std::vector<Frame> open;
  const auto new_line = [&](std::size_t depth) {
    out += '\n';
    out.append(depth * static_cast<std::size_t>(indent), ' ');
  };
  // Writes a scalar or an empty container whole; opens any other container.
  const auto begin_value = [&](const Json& value) {
    if (value.is_array() || value.is_object()) {
      const char opening = value.is_array() ? '[' : '{';
      out += opening;
      if (value.empty()) {
        out += value.is_array() ? ']' : '}';
      } else {
        open.push_back({&value, value.cbegin()});
      }
      return;
    }
    append_scalar(out, value);
  };

  begin_value(root);
  while (!open.empty()) {
    Frame& frame = open.back();
    const bool first = frame.next == frame.container->cbegin();
    if (frame.next == frame.container->cend()) {
      const bool is_array = frame.container->is_array();
      open.pop_back();
      if (indent >= 0) new_line(open.size());
      out += is_array ? ']' : '}';
      continue;
    }
    if (!first) out += indent >= 0 ? "," : ", ";
    if (indent >= 0) new_line(open.size());
    const auto element = frame.next++;
    if (frame.container->is_object()) {
      append_quoted(out, element.key());
      out += ": ";
    }
    begin_value(*element);  // may grow `open`: `frame` is not used after this
  }
  return out;
}

}  // namespace

std::string dump_compact(const Json& value) { return dump(value, -1); }

std::string dump_indented(const Json& value) { return dump(value, 2); }

}  // namespace json_text
