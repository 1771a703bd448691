#include "json_reader.h"

#include "dblib/base/interruption.h"
#include "text_map.h"

#include <fast_float/fast_float.h>
#include <fmt/format.h>
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace json_text {

// Reading: RapidJSON's iterative SAX reader checks the syntax; this builder
// turns its events into an ordered_json without recursion and applies the
// rules RapidJSON does not know (number forms, depth, lone surrogates).

namespace {

std::optional<Json> number_from_text(std::string_view text) {
  if (text == "NaN") return Json(std::numeric_limits<double>::quiet_NaN());
  if (text == "Infinity") return Json(std::numeric_limits<double>::infinity());
  if (text == "-Infinity") return Json(-std::numeric_limits<double>::infinity());
  // RapidJSON also takes "Inf", "-Inf" and "-NaN"; those are no JSON.
  if (text.find_first_of("IN") != std::string_view::npos) return std::nullopt;

  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (text.find_first_of(".eE") == std::string_view::npos) {
    if (text.front() == '-') {
      std::int64_t v = 0;
      const std::errc ec = std::from_chars(first, last, v).ec;
      if (ec == std::errc{}) return Json(v);
      if (ec == std::errc::result_out_of_range) return big_integer(text);
    } else {
      std::uint64_t v = 0;
      const std::errc ec = std::from_chars(first, last, v).ec;
      if (ec == std::errc{}) {
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return Json(static_cast<std::int64_t>(v));
        }
        return Json(v);
      }
      // Integers stay exact whatever their size.
      if (ec == std::errc::result_out_of_range) return big_integer(text);
    }
  }
  // fast_float, because the standard's floating-point from_chars is missing
  // from the C++ libraries of Apple's platforms. It rounds correctly and
  // ignores the locale.
  double d = 0;
  if (fast_float::from_chars(first, last, d).ec == std::errc::result_out_of_range) {
    // Versions that report an under- or overflow need not store a value;
    // strtod gives the nearest double (zero or an infinity). The tool never
    // calls setlocale, so the decimal point is ".".
    d = std::strtod(std::string(text).c_str(), nullptr);
  }
  return Json(d);
}

// Numbers that RapidJSON refuses as too big although they are JSON ("1e400",
// "0e999", an integer of 309 digits): each is replaced in a copy of the text
// by a number of the same length, so that every offset stays that of the
// input, and its own text is read in place of the replacement. Keyed by the
// offset just past the number.
using ReplacedNumbers = std::map<std::size_t, std::string>;

// The reader's events with the tool's rules applied (number forms, depth,
// lone surrogates), handed on to an EventHandler.
class CheckedEvents {
 public:
  CheckedEvents(EventHandler& handler, const rapidjson::MemoryStream* stream = nullptr,
                const ReplacedNumbers* replaced = nullptr)
      : handler_(&handler), stream_(stream), replaced_(replaced) {}

  bool Null() { return add(Json(nullptr)); }
  bool Bool(bool b) { return add(Json(b)); }
  // The reader runs with kParseNumbersAsStringsFlag, so numbers arrive as
  // RawNumber; these serve the interface only.
  bool Int(int i) { return add(Json(static_cast<std::int64_t>(i))); }
  bool Uint(unsigned u) { return add(Json(static_cast<std::int64_t>(u))); }
  bool Int64(std::int64_t i) { return add(Json(i)); }
  bool Uint64(std::uint64_t u) { return add(Json(u)); }
  bool Double(double d) { return add(Json(d)); }

  bool RawNumber(const char* text, rapidjson::SizeType length, bool /*copy*/) {
    std::string_view number_text(text, length);
    if (replaced_ != nullptr) {
      // The reader has just consumed the number: Tell() is the offset past it.
      const auto original = replaced_->find(stream_->Tell());
      if (original != replaced_->end()) number_text = original->second;
    }
    auto number = number_from_text(number_text);
    if (!number) {
      parse_reason_ = "Expecting value";
      return false;
    }
    return add(std::move(*number));
  }

  bool String(const char* text, rapidjson::SizeType length, bool /*copy*/) {
    const std::string_view value(text, length);
    if (!check_no_surrogate(value)) return false;
    handler_->text(value);
    return true;
  }

  bool Key(const char* text, rapidjson::SizeType length, bool /*copy*/) {
    const std::string_view key(text, length);
    if (!check_no_surrogate(key)) return false;
    handler_->key(key);
    return true;
  }

  bool StartObject() {
    if (!open_container()) return false;
    handler_->start_object();
    return true;
  }
  bool StartArray() {
    if (!open_container()) return false;
    handler_->start_array();
    return true;
  }
  bool EndObject(rapidjson::SizeType /*count*/) {
    --depth_;
    handler_->end_object();
    return true;
  }
  bool EndArray(rapidjson::SizeType /*count*/) {
    --depth_;
    handler_->end_array();
    return true;
  }

  // Set when a check stopped the reader.
  const std::optional<std::string>& parse_reason() const { return parse_reason_; }
  const std::optional<std::string>& read_reason() const { return read_reason_; }

 private:
  bool add(Json value) {
    handler_->value(std::move(value));
    return true;
  }

  bool open_container() {
    if (depth_ >= k_max_nesting_depth) {
      read_reason_ = "nesting too deep";
      return false;
    }
    ++depth_;
    return true;
  }

  // The input is checked to be UTF-8 before reading, so an encoded surrogate
  // (ED A0..BF) can only come from a \u escape that RapidJSON let through
  // alone; it has no UTF-8 form.
  bool check_no_surrogate(std::string_view text) {
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      if (static_cast<unsigned char>(text[i]) == 0xed && static_cast<unsigned char>(text[i + 1]) >= 0xa0) {
        parse_reason_ = "Invalid \\uXXXX escape";
        return false;
      }
    }
    return true;
  }

  EventHandler* handler_;
  const rapidjson::MemoryStream* stream_ = nullptr;
  const ReplacedNumbers* replaced_ = nullptr;
  std::size_t depth_ = 0;
  std::optional<std::string> parse_reason_;
  std::optional<std::string> read_reason_;
};

// "line L column C (char N)", counted in characters as a reader of the text
// would count them; `offset` is a byte offset into valid UTF-8.
std::string position_text(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xc0) == 0x80) continue;  // continuation byte
    ++chars;
    if (byte == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {} (char {})", line, column, chars);
}

// RapidJSON reports a bad literal ("nul", "Infinit") where it stopped
// matching; the reader is pointed at the start of the value instead.
std::size_t start_of_value(std::string_view text, std::size_t offset) {
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  while (offset > 0 && offset <= text.size() && is_letter(text[offset - 1])) --offset;
  if (offset > 0 && offset <= text.size() && text[offset - 1] == '-') --offset;
  return offset;
}

ReadFailure parse_failure(std::string_view text, std::string_view what, std::size_t offset) {
  return {ReadFailureKind::parse, fmt::format("{}: {}", what, position_text(text, offset))};
}

std::string_view describe(rapidjson::ParseErrorCode code, std::string_view text, std::size_t offset,
                          std::size_t nul) {
  using namespace rapidjson;
  const bool at_control = offset < text.size() && static_cast<unsigned char>(text[offset]) < 0x20;
  switch (code) {
    case kParseErrorDocumentEmpty:
    case kParseErrorValueInvalid: return "Expecting value";
    case kParseErrorDocumentRootNotSingular: return "Extra data";
    case kParseErrorObjectMissName: return "Expecting property name enclosed in double quotes";
    case kParseErrorObjectMissColon: return "Expecting ':' delimiter";
    case kParseErrorObjectMissCommaOrCurlyBracket:
    case kParseErrorArrayMissCommaOrSquareBracket: return "Expecting ',' delimiter";
    case kParseErrorStringUnicodeEscapeInvalidHex:
    case kParseErrorStringUnicodeSurrogateInvalid: return "Invalid \\uXXXX escape";
    case kParseErrorStringEscapeInvalid: return at_control ? "Invalid control character" : "Invalid \\escape";
    case kParseErrorStringMissQuotationMark:
      return offset == nul ? "Invalid control character" : "Unterminated string";
    case kParseErrorStringInvalidEncoding: return "Invalid UTF-8 in string";
    case kParseErrorNumberTooBig: return "Number too big";
    case kParseErrorNumberMissFraction: return "Expecting digits after the decimal point";
    case kParseErrorNumberMissExponent: return "Expecting digits in the exponent";
    case kParseErrorNone:
    case kParseErrorTermination:
    case kParseErrorUnspecificSyntaxError: break;
  }
  return "Invalid JSON";
}

// The length of the JSON number at `start` when it is complete and has an
// exponent of three or more digits or an integer part of 309 or more digits
// (a superset of those RapidJSON refuses as too big), else 0.
std::size_t big_number_length(std::string_view text, std::size_t start) {
  const auto digits_from = [&](std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    return end - at;
  };
  std::size_t at = start;
  if (at < text.size() && text[at] == '-') ++at;
  const std::size_t integer_digits = digits_from(at);
  if (integer_digits == 0) return 0;
  at += integer_digits;
  if (at < text.size() && text[at] == '.') {
    const std::size_t fraction_digits = digits_from(at + 1);
    if (fraction_digits == 0) return 0;
    at += 1 + fraction_digits;
  }
  std::size_t exponent_digits = 0;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    exponent_digits = digits_from(at);
    if (exponent_digits == 0) return 0;
    at += exponent_digits;
  }
  return exponent_digits >= 3 || integer_digits >= 309 ? at - start : 0;
}

// Replaces every big number outside strings by "0e000..." (with its minus
// sign) of the same length. Up to the first syntax error the text is JSON,
// where telling strings apart by their quotes and escapes is exact; past it
// nothing is read, so a replacement there changes nothing either.
std::string replace_big_numbers(std::string_view text, ReplacedNumbers& replaced) {
  std::string copy(text);
  bool in_string = false;
  for (std::size_t i = 0; i < copy.size(); ++i) {
    const char c = copy[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    const bool starts_number = (c >= '0' && c <= '9') || c == '-';
    if (!starts_number || (i > 0 && ((copy[i - 1] >= '0' && copy[i - 1] <= '9') || copy[i - 1] == '.'))) continue;
    const std::size_t length = big_number_length(text, i);
    if (length == 0) continue;
    replaced.emplace(i + length, std::string(text.substr(i, length)));
    std::size_t at = i;
    if (copy[at] == '-') ++at;
    copy[at++] = '0';
    copy[at++] = 'e';
    std::fill(copy.begin() + static_cast<std::ptrdiff_t>(at), copy.begin() + static_cast<std::ptrdiff_t>(i + length), '0');
    i += length - 1;
  }
  return copy;
}

}  // namespace


struct DocumentBuilder::State {
  struct Frame {
    Json value;
    std::string key;  // of the member whose value comes next
    // Position of each key in a large object: the object keeps its members
    // in a vector, and searching it for every member would make reading an
    // object of n members take n^2 steps.
    std::unique_ptr<text_map::TextMap<std::size_t>> positions;
  };

  // Objects up to this size are searched member by member.
  static constexpr std::size_t k_indexed_from = 16;

  void add(Json value) {
    if (open.empty()) {
      root = std::move(value);
      complete = true;
    } else if (Frame& top = open.back(); top.value.is_object()) {
      // A repeated key keeps its first place and takes the later value.
      auto& members = top.value.get_ref<Json::object_t&>();
      if (!top.positions && members.size() < k_indexed_from) {
        top.value[top.key] = std::move(value);
        return;
      }
      if (!top.positions) {
        top.positions = std::make_unique<text_map::TextMap<std::size_t>>();
        std::size_t i = 0;
        for (const auto& member : members) top.positions->try_emplace(member.first, i++);
      }
      const auto [position, inserted] = top.positions->try_emplace(top.key, members.size());
      if (inserted) {
        members.emplace_back(std::move(top.key), std::move(value));
      } else {
        (members.begin() + static_cast<std::ptrdiff_t>(position->second))->second = std::move(value);
      }
    } else {
      top.value.push_back(std::move(value));
    }
  }

  void close() {
    Json value = std::move(open.back().value);
    open.pop_back();
    add(std::move(value));
  }

  std::vector<Frame> open;
  Json root;
  bool complete = false;
};

DocumentBuilder::DocumentBuilder() : state_(std::make_unique<State>()) {}
DocumentBuilder::~DocumentBuilder() = default;
void DocumentBuilder::restart() { state_ = std::make_unique<State>(); }
void DocumentBuilder::value(Json scalar) { state_->add(std::move(scalar)); }
void DocumentBuilder::text(std::string_view text) { state_->add(Json(std::string(text))); }
void DocumentBuilder::key(std::string_view key) { state_->open.back().key.assign(key); }
void DocumentBuilder::start_object() { state_->open.push_back({Json::object(), {}, nullptr}); }
void DocumentBuilder::start_array() { state_->open.push_back({Json::array(), {}, nullptr}); }
void DocumentBuilder::end_object() { state_->close(); }
void DocumentBuilder::end_array() { state_->close(); }
bool DocumentBuilder::complete() const noexcept { return state_->complete; }
Json DocumentBuilder::take() {
  state_->complete = false;
  return std::move(state_->root);
}

std::optional<ReadFailure> read_json_events(std::string_view bytes, EventHandler& handler) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    // Runs of ASCII, nearly all of a track list, eight bytes at a time.
    std::uint64_t word = 0;
    if (pos + sizeof word <= bytes.size()) {
      std::memcpy(&word, bytes.data() + pos, sizeof word);
      if ((word & 0x8080808080808080U) == 0) {
        pos += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    if (next_code_point(bytes, pos) < 0) {
      return ReadFailure{ReadFailureKind::read,
                         fmt::format("invalid UTF-8: byte 0x{:02x} at position {}",
                                     static_cast<unsigned char>(bytes[start]), start)};
    }
  }
  if (bytes.substr(0, 3) == "\xef\xbb\xbf") {
    return parse_failure(bytes, "Unexpected UTF-8 BOM", 0);
  }

  // RapidJSON takes a NUL byte for the end of the input. A NUL is never
  // valid JSON, so read up to the first one and report it as what follows.
  const std::size_t nul = bytes.find('\0');
  const std::string_view readable = bytes.substr(0, nul);

  constexpr unsigned k_flags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseNanAndInfFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::MemoryStream stream(readable.data(), readable.size());
  rapidjson::Reader reader;
  std::optional<CheckedEvents> events(std::in_place, handler);
  rapidjson::ParseResult result = reader.Parse<k_flags>(stream, *events);
  ReplacedNumbers replaced;
  std::string replaced_text;
  std::optional<rapidjson::MemoryStream> replaced_stream;
  if (result.Code() == rapidjson::kParseErrorNumberTooBig) {
    replaced_text = replace_big_numbers(readable, replaced);
    replaced_stream.emplace(replaced_text.data(), replaced_text.size());
    handler.restart();
    events.emplace(handler, &*replaced_stream, &replaced);
    result = reader.Parse<k_flags>(*replaced_stream, *events);
  }
  if (result.IsError()) {
    if (events->read_reason()) return ReadFailure{ReadFailureKind::read, *events->read_reason()};
    if (events->parse_reason()) return parse_failure(bytes, *events->parse_reason(), result.Offset());
    const std::size_t offset = result.Code() == rapidjson::kParseErrorValueInvalid
                                   ? start_of_value(bytes, result.Offset())
                                   : result.Offset();
    return parse_failure(bytes, describe(result.Code(), bytes, result.Offset(), nul), offset);
  }
  if (nul != std::string_view::npos) return parse_failure(bytes, "Extra data", nul);
  return std::nullopt;
}

ReadResult read_json(std::string_view bytes) {
  DocumentBuilder builder;
  if (std::optional<ReadFailure> failure = read_json_events(bytes, builder)) return std::move(*failure);
  return builder.take();
}

StdinBytes read_stdin_bytes() {
  StdinBytes input;
  // A file's whole size at once, read in place; from a pipe, parts that
  // double the room as it fills.
  struct stat st {};
  std::size_t room = 1 << 16;
  if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    room = static_cast<std::size_t>(st.st_size) + 1;
  }
  std::size_t used = 0;
  for (;;) {
    if (input.bytes.size() - used == 0) input.bytes.resize(std::max(room, input.bytes.size() * 2));
    const ssize_t n = ::read(STDIN_FILENO, input.bytes.data() + used, input.bytes.size() - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
      dblib::count_work(dblib::WorkUnit::bytes, static_cast<std::uint64_t>(n));
    } else if (n == 0) {
      input.bytes.resize(used);
      return input;
    } else if (errno != EINTR) {
      input.error = std::generic_category().message(errno);
      return input;
    }
  }
}

ReadResult read_json_stdin() {
  StdinBytes input = read_stdin_bytes();
  if (!input.error.empty()) return ReadFailure{ReadFailureKind::read, std::move(input.error)};
  return read_json(input.bytes);
}

bool truth_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::binary: return !value.get_binary().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
  }
  return true;
}

}  // namespace json_text
