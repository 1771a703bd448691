#pragma once

// The JSON value every command reads and writes: nlohmann ordered_json, so
// that members keep the order in which they were first set. The writer is in
// json_writer.h, the reader in json_reader.h.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace json_text {

using Json = nlohmann::ordered_json;

// Decodes the UTF-8 sequence at `pos` and moves `pos` past it. For a byte
// that does not start a well-formed sequence (overlong forms, surrogates and
// values above U+10FFFF included) returns -1 and moves `pos` by one byte.
// Precondition: pos < text.size().
std::int32_t next_code_point(std::string_view text, std::size_t& pos);

// An integer outside the int64 and uint64 ranges, kept exact: nlohmann's
// value has no such number, so it is held as a binary value of this subtype
// whose bytes are the integer's decimal text as it was read (a minus sign,
// then digits). The writer writes those bytes as they are; nothing else in
// the tool makes binary values.
inline constexpr std::uint64_t k_big_integer_subtype = 0x4249;  // "BI"
Json big_integer(std::string_view decimal);
// The decimal text of a big integer, or nullptr when `value` is none.
const std::vector<std::uint8_t>* big_integer_digits(const Json& value);

}  // namespace json_text
