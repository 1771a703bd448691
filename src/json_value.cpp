/*
 * Decodes UTF-8 one code point at a time and keeps integers too wide for 64 bits as tagged binary
 * values.
 */
#include "json_value.h"

#include <unicode/utf8.h>

#include <algorithm>

namespace json_text {

std::int32_t next_code_point(std::string_view text, std::size_t& pos) {
  // U8_NEXT takes int32_t offsets; a window of at most four bytes keeps any
  // input length safe.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + pos);
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - pos, 4));
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(bytes, i, length, c);
  // On an error `i` may already be past several bytes, so it is dropped: E2 82 41 gives -1, -1,
  // then 0x41.
  if (c < 0) {
    ++pos;
    return -1;
  }
  pos += static_cast<std::size_t>(i);
  return c;
}

Json big_integer(std::string_view decimal) {
  return Json::binary(std::vector<std::uint8_t>(decimal.begin(), decimal.end()), k_big_integer_subtype);
}

const std::vector<std::uint8_t>* big_integer_digits(const Json& value) {
  if (!value.is_binary()) return nullptr;
  const Json::binary_t& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != k_big_integer_subtype) return nullptr;
  // Points into `value`, so it lasts no longer than that value's bytes do.
  return &bytes;
}

}  // namespace json_text
