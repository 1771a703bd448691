#pragma once

// The JSON value every command reads and writes: nlohmann ordered_json, so
// that members keep the order in which they were first set. The writer is in
// json_writer.h, the reader in json_reader.h.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace json_text {

using Json = nlohmann::ordered_json;

// Decodes the UTF-8 sequence at `pos` and moves `pos` past it. For a byte
// that does not start a well-formed sequence (overlong forms, surrogates and
// values above U+10FFFF included) returns -1 and moves `pos` by one byte.
// Precondition: pos < text.size().
std::int32_t next_code_point(std::string_view text, std::size_t& pos);

}  // namespace json_text
