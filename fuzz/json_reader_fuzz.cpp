// The JSON reader every command uses, on arbitrary bytes. Checks beyond "no
// crash": a value read is written back by both writers and reads back the
// same; a failure is one of the two documented kinds with a reason; and text
// that nlohmann's own strict parser accepts is accepted with the same value
// (save that an integer outside the 64-bit ranges stays exact, where nlohmann
// rounds it to a double).

#include "fuzz_support.h"
#include "json_text.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using json_text::Json;

// nlohmann skips a byte order mark, takes a NUL byte for the end of the
// text and has no depth limit; outside those cases the documented rules
// agree with it on every text it accepts.
bool comparable_with_nlohmann(std::string_view text) {
  if (text.substr(0, 3) == "\xef\xbb\xbf" || text.find('\0') != std::string_view::npos) return false;
  const auto openings = std::count_if(text.begin(), text.end(), [](char c) { return c == '[' || c == '{'; });
  return static_cast<std::size_t>(openings) < json_text::k_max_nesting_depth;
}

// `value` as nlohmann reads the same text: an integer that the reader keeps
// exact (beyond the 64-bit ranges) is the double nearest to it.
Json as_nlohmann_reads(const Json& value) {
  if (const auto* digits = json_text::big_integer_digits(value)) {
    const std::string text(digits->begin(), digits->end());
    return Json(std::strtod(text.c_str(), nullptr));
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(as_nlohmann_reads(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[key] = as_nlohmann_reads(item);
    return out;
  }
  return value;
}

void check_round_trip(const Json& value, std::string_view form, const std::string& text) {
  const json_text::ReadResult again = json_text::read_json(text);
  if (!again.ok()) fuzz_support::fail(std::string(form) + " text of a value read is not read back: " + again.failure().reason);
  if (!fuzz_support::strictly_equal(value, again.value())) {
    fuzz_support::fail(std::string(form) + " text of a value read reads back different: " + text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silence_tool_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const json_text::ReadResult read = json_text::read_json(text);

  if (comparable_with_nlohmann(text)) {
    const Json strict = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (!strict.is_discarded()) {
      if (!read.ok()) fuzz_support::fail("refused text that a strict parser accepts: " + read.failure().reason);
      if (as_nlohmann_reads(read.value()) != strict) fuzz_support::fail("reads a value other than a strict parser's");
    }
  }

  if (!read.ok()) {
    const json_text::ReadFailure& failure = read.failure();
    if (failure.reason.empty()) fuzz_support::fail("a read failure without a reason");
    if (failure.kind != json_text::ReadFailureKind::parse && failure.kind != json_text::ReadFailureKind::read) {
      fuzz_support::fail("a read failure of no known kind");
    }
    return 0;
  }

  const Json& value = read.value();
  check_round_trip(value, "compact", json_text::dump_compact(value));
  check_round_trip(value, "indented", json_text::dump_indented(value));
  static_cast<void>(json_text::truth_value(value));
  return 0;
}
