/*
 * Checks the JSON writer and reader against each other and against exact expected text. The write
 * tests build values and compare both the compact and the indented output byte for byte. The read
 * tests run tables of inputs through one shared checker, which compares a successful result by
 * writing it out again in compact form, so a fault in the writer can show up as a failed read
 * test. Failures are compared by kind and by their complete reason text. Both directions are also
 * tried on very deep nesting, and the last test covers the rule that turns a value into a flag.
 */
#include "json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using json_text::Json;
using json_text::ReadFailureKind;

// One expected text serves both layouts, so this type suits only values without members or
// elements; containers have a test of their own.
struct WriteCase {
  const char* label;
  Json value;
  std::string compact;
};

TEST(JsonTextWrite, ScalarsAndTextMatchByteForByte) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<WriteCase> cases = {
      // Text: the short escapes, everything else outside printable ASCII as \u.
      {"short escapes", "q\" b\\ s/ n\n r\r t\t b\b f\f", R"("q\" b\\ s/ n\n r\r t\t b\b f\f")"},
      {"other controls and DEL", std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {"NUL inside text", std::string("a\0b", 3), R"("a\u0000b")"},
      {"two-byte character", "Caf\xc3\xa9", R"("Caf\u00e9")"},
      {"three-byte character, lower-case hex", "\xe2\x82\xac", R"("\u20ac")"},
      {"last BMP character", "\xef\xbf\xbf", R"("\uffff")"},
      {"surrogate pair", "\xf0\x9f\x94\x8d", R"("\ud83d\udd0d")"},
      {"first astral character", "\xf0\x90\x80\x80", R"("\ud800\udc00")"},
      {"last character", "\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
      {"variation selector kept", "\xe2\x9a\xa0\xef\xb8\x8f", R"("\u26a0\ufe0f")"},
      {"bytes that are not UTF-8", "a\xff\xc3", R"("a\udcff\udcc3")"},
      {"empty text", "", R"("")"},
      // Integers.
      {"zero", 0, "0"},
      {"negative", -42, "-42"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      // Floats: shortest round-trip digits, always a point or an exponent.
      {"float zero", 0.0, "0.0"},
      {"negative zero", -0.0, "-0.0"},
      {"integral float", 100.0, "100.0"},
      {"plain fraction", 12.35, "12.35"},
      {"one tenth", 0.1, "0.1"},
      {"one third", 1.0 / 3.0, "0.3333333333333333"},
      {"exponent -4 is plain", 0.0001, "0.0001"},
      {"exponent -4 with digits", 0.00012, "0.00012"},
      {"exponent -5 uses e", 0.00001, "1e-05"},
      {"exponent -5 with digits", 1.25e-5, "1.25e-05"},
      {"exponent 15 is plain", 1e15, "1000000000000000.0"},
      {"largest plain", 9999999999999998.0, "9999999999999998.0"},
      {"exponent 16 uses e", 1e16, "1e+16"},
      {"three-digit exponent", 1.5e300, "1.5e+300"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"largest double", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"negative exponent form", -2.5e-7, "-2.5e-07"},
      {"integer part and fraction", 1234.5, "1234.5"},
      {"negative plain fraction", -0.00012345, "-0.00012345"},
      {"all seventeen digits before the exponent", 123456789012345680.0, "1.2345678901234568e+17"},
      {"exponent 21", 1e21, "1e+21"},
      {"exponent 21 with digits", 1.5e21, "1.5e+21"},
      {"largest subnormal", 2.225073858507201e-308, "2.225073858507201e-308"},
      {"smallest normal", std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {"NaN", nan, "NaN"},
      {"Infinity", inf, "Infinity"},
      {"-Infinity", -inf, "-Infinity"},
      // Literals.
      {"true", true, "true"},
      {"false", false, "false"},
      {"null", nullptr, "null"},
  };
  for (const WriteCase& c : cases) {
    EXPECT_EQ(json_text::dump_compact(c.value), c.compact) << c.label;
    // A scalar has nothing to indent, so both writers must agree on it.
    EXPECT_EQ(json_text::dump_indented(c.value), c.compact) << c.label << " (indented)";
  }
}

TEST(JsonTextWrite, ContainersInBothLayouts) {
  Json nested = Json::object();
  nested["list"] = Json::array({1, 2.5, "x"});
  nested["empty"] = Json::object();

  Json document = Json::object();
  document["success"] = true;
  document["errors"] = Json::array();
  // A key outside ASCII, to show that member names are escaped by the same rules as text values.
  document["Caf\xc3\xa9"] = nested;
  document["rows"] = Json::array({Json::array(), Json::object({{"a", nullptr}})});

  EXPECT_EQ(json_text::dump_compact(document),
            R"({"success": true, "errors": [], "Caf\u00e9": {"list": [1, 2.5, "x"], "empty": {}}, )"
            R"("rows": [[], {"a": null}]})");
  // Two spaces per level, one element or member per line, and no space before a line break. Empty
  // containers stay closed on the line where they begin, at any depth.
  EXPECT_EQ(json_text::dump_indented(document),
            "{\n"
            "  \"success\": true,\n"
            "  \"errors\": [],\n"
            "  \"Caf\\u00e9\": {\n"
            "    \"list\": [\n"
            "      1,\n"
            "      2.5,\n"
            "      \"x\"\n"
            "    ],\n"
            "    \"empty\": {}\n"
            "  },\n"
            "  \"rows\": [\n"
            "    [],\n"
            "    {\n"
            "      \"a\": null\n"
            "    }\n"
            "  ]\n"
            "}");

  const std::vector<std::pair<Json, std::string>> empties = {
      {Json::array(), "[]"}, {Json::object(), "{}"}, {Json::array({Json::array()}), "[[]]"}};
  for (const auto& [value, text] : empties) {
    EXPECT_EQ(json_text::dump_compact(value), text);
  }
  // The outer array has an element and is therefore broken over lines, though that element is
  // itself empty and is not.
  EXPECT_EQ(json_text::dump_indented(Json::array({Json::array()})), "[\n  []\n]");
}

TEST(JsonTextWrite, MembersKeepTheOrderInWhichTheyWereFirstSet) {
  Json object = Json::object();
  object["zeta"] = 1;
  object["alpha"] = 2;
  object["mid"] = 3;
  object["zeta"] = "again";  // changes the value, not the place
  // A container sorted by key would put alpha first, and one that moved a member on assignment
  // would put zeta last.
  EXPECT_EQ(json_text::dump_compact(object), R"({"zeta": "again", "alpha": 2, "mid": 3})");
}

TEST(JsonTextWrite, DeepNestingDoesNotExhaustTheStack) {
  // Builds from the innermost array outwards: depth 3 starts with [], then wraps it to [[]] and
  // [[[]]]. Moving the value at each step matters, as copying would duplicate the entire nest on
  // every round. A depth of 0 gives the same single array as 1.
  const auto nested_arrays = [](std::size_t depth) {
    Json value = Json::array();
    for (std::size_t i = 1; i < depth; ++i) {
      Json outer = Json::array();
      outer.push_back(std::move(value));
      value = std::move(outer);
    }
    return value;
  };
  constexpr std::size_t k_deep = 200000;
  // Each array holds at most one element, so the compact text is nothing but brackets. The
  // temporary value is destroyed at the end of this statement, so tearing down the nest must also
  // manage without a stack frame per level.
  EXPECT_EQ(json_text::dump_compact(nested_arrays(k_deep)), std::string(k_deep, '[') + std::string(k_deep, ']'));

  // The indented form grows with the square of the depth; a few thousand
  // levels are deep enough for it.
  constexpr std::size_t k_indented_depth = 3000;
  std::string expected;
  // Opens all levels but the innermost, each followed by the indentation of the next one. For a
  // depth of 3 this gives "[\n" with two spaces, then "[\n" with four.
  for (std::size_t i = 0; i + 1 < k_indented_depth; ++i) expected += "[\n" + std::string(2 * (i + 1), ' ');
  expected += "[]";
  // Closes from the inside out. The test decrements i before the body uses it, so a depth of 3
  // runs with 1 and then 0, and the unsigned counter never enters the body after wrapping.
  for (std::size_t i = k_indented_depth - 1; i-- > 0;) expected += "\n" + std::string(2 * i, ' ') + "]";
  EXPECT_EQ(json_text::dump_indented(nested_arrays(k_indented_depth)), expected);
}

// ---------------------------------------------------------------------------

struct ReadCase {
  const char* label;
  // A std::string rather than a C string, so that an input can contain NUL bytes.
  std::string input;
  std::string compact;  // of the value read; empty when a failure is expected
  // Compared only when a failure is expected; rows that expect a value leave this and the reason
  // at their defaults.
  ReadFailureKind kind = ReadFailureKind::parse;
  std::string reason = {};
};

// Runs each row through read_json and picks the expected outcome by whether compact is empty. That
// marker cannot clash with a real result, since even empty text is written as two quotes. An
// ASSERT that fails returns from this function, so the remaining rows of that table are not run.
void check_read_cases(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    const json_text::ReadResult result = json_text::read_json(c.input);
    if (!c.compact.empty()) {
      // The text streamed after an ASSERT is evaluated only if the assertion fails, so failure()
      // is not called on a successful result here, nor value() on a failed one below.
      ASSERT_TRUE(result.ok()) << c.label << ": " << result.failure().reason;
      EXPECT_EQ(json_text::dump_compact(result.value()), c.compact) << c.label;
    } else {
      ASSERT_FALSE(result.ok()) << c.label << ": read " << json_text::dump_compact(result.value());
      EXPECT_EQ(result.failure().kind, c.kind) << c.label;
      EXPECT_EQ(result.failure().reason, c.reason) << c.label;
    }
  }
}

TEST(JsonTextRead, Values) {
  // A number without a point or exponent stays an exact integer at any length, even at 309 digits;
  // one with either becomes a double. That is why -0 is written as 0 while -0.0 keeps its sign.
  // Doubles round to the nearest: the smallest subnormal is about 4.94e-324, so 2.5e-324 lies
  // above half of it and rounds up to 5e-324, while 2.4e-324 lies below and gives 0.0. Values past
  // the largest double become an infinity instead of a failure.
  check_read_cases({
      {"white space around", " \t\r\n{\"a\": [1, true, null]}\n\n ", R"({"a": [1, true, null]})"},
      {"text escapes", R"(["\u00e9\/\n", "\ud83d\udd0d"])", R"(["\u00e9/\n", "\ud83d\udd0d"])"},
      {"raw UTF-8 text", "\"Caf\xc3\xa9\"", R"("Caf\u00e9")"},
      {"escaped NUL", R"("a\u0000b")", R"("a\u0000b")"},
      {"NaN and infinities", "[NaN, Infinity, -Infinity]", "[NaN, Infinity, -Infinity]"},
      {"later value of a repeated key, first place", R"({"a": 1, "b": 2, "a": {"c": 3}})",
       R"({"a": {"c": 3}, "b": 2})"},
      {"int64 extremes", "[9223372036854775807, -9223372036854775808]",
       "[9223372036854775807, -9223372036854775808]"},
      {"uint64 max", "18446744073709551615", "18446744073709551615"},
      {"above uint64 stays exact", "18446744073709551616", "18446744073709551616"},
      {"below int64 stays exact", "-9223372036854775809", "-9223372036854775809"},
      {"far outside 64 bits, in containers", R"({"dry_run": 12345678901234567890123, "a": [-99999999999999999999]})",
       R"({"dry_run": 12345678901234567890123, "a": [-99999999999999999999]})"},
      {"minus zero integer", "-0", "0"},
      {"floats stay floats", "[1.0, 1e2, -0.0, 2.5E-3]", "[1.0, 100.0, -0.0, 0.0025]"},
      {"float exactness", "0.1", "0.1"},
      {"underflow to zero", "1e-400", "0.0"},
      {"subnormals round to the nearest", "[4.9e-324, 2.5e-324, 2.4e-324, -2.225073858507201e-308]",
       "[5e-324, 5e-324, 0.0, -2.225073858507201e-308]"},
      {"exponent forms", "[1E21, 1e+21, 12.5e-1, 0.000125e4, 100e-2]", "[1e+21, 1e+21, 1.25, 1.25, 1.0]"},
      {"overflow past the largest double", "1.8e308", "Infinity"},
      {"exponents past the double range", "[1e400, -1E+999, 0e99999, -0.0e309, 1.5e-400]",
       "[Infinity, -Infinity, 0.0, -0.0, 0.0]"},
      {"integer of 309 digits", "1" + std::string(308, '0'), "1" + std::string(308, '0')},
      {"integer past the largest double", "[-2" + std::string(308, '0') + "]", "[-2" + std::string(308, '0') + "]"},
      {"text that looks like a big number stays text", R"(["1e400", {"1e400": 1e400}, "\"1e400"])",
       R"(["1e400", {"1e400": Infinity}, "\"1e400"])"},
      {"empty containers", "[{}, []]", "[{}, []]"},
  });
}

TEST(JsonTextRead, Failures) {
  const ReadFailureKind read = ReadFailureKind::read;
  const ReadFailureKind parse = ReadFailureKind::parse;
  check_read_cases({
      {"empty input", "", "", parse, "Expecting value: line 1 column 1 (char 0)"},
      {"only white space", "  \n ", "", parse, "Expecting value: line 2 column 2 (char 4)"},
      {"byte order mark", "\xef\xbb\xbf{}", "", parse, "Unexpected UTF-8 BOM: line 1 column 1 (char 0)"},
      {"trailing garbage", "{} x", "", parse, "Extra data: line 1 column 4 (char 3)"},
      {"two values", "{}{}", "", parse, "Extra data: line 1 column 3 (char 2)"},
      {"NUL after the value", std::string("{}\0", 3), "", parse, "Extra data: line 1 column 3 (char 2)"},
      {"NUL inside an array", std::string("[1\0]", 4), "", parse, "Expecting ',' delimiter: line 1 column 3 (char 2)"},
      {"Inf is not a number", "Inf", "", parse, "Expecting value: line 1 column 1 (char 0)"},
      {"-Inf is not a number", "[-Inf]", "", parse, "Expecting value: line 1 column 2 (char 1)"},
      {"-NaN is not a number", "-NaN", "", parse, "Expecting value: line 1 column 1 (char 0)"},
      {"lower-case nan", "nan", "", parse, "Expecting value: line 1 column 1 (char 0)"},
      {"misspelt literal inside an array", "[1, nul]", "", parse, "Expecting value: line 1 column 5 (char 4)"},
      {"cut-off -Infinity", "-Infinit", "", parse, "Expecting value: line 1 column 1 (char 0)"},
      {"lone minus", "[-]", "", parse, "Expecting value: line 1 column 2 (char 1)"},
      {"big number, then a misspelt literal", "[1e400, tru]", "", parse,
       "Expecting value: line 1 column 9 (char 8)"},
      {"big number, then the end", "[1e400", "", parse, "Expecting ',' delimiter: line 1 column 7 (char 6)"},
      {"big number without exponent digits", "[1e400, 1e]", "", parse,
       "Expecting digits in the exponent: line 1 column 11 (char 10)"},
      {"trailing comma in array", "[1,]", "", parse, "Expecting value: line 1 column 4 (char 3)"},
      {"trailing comma in object", R"({"a": 1,})", "", parse,
       "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
      {"missing colon, counted in characters over lines", "{\n  \"\xc3\xa9\xc3\xa9\" 2\n}", "", parse,
       "Expecting ':' delimiter: line 2 column 8 (char 9)"},
      {"position after a multi-byte character", "[\"\xc3\xa9\", x]", "", parse,
       "Expecting value: line 1 column 7 (char 6)"},
      {"raw control character in text", "\"a\tb\"", "", parse,
       "Invalid control character: line 1 column 3 (char 2)"},
      {"unterminated text", "\"abc", "", parse, "Unterminated string: line 1 column 5 (char 4)"},
      {"bad escape", R"("\x")", "", parse, "Invalid \\escape: line 1 column 2 (char 1)"},
      {"lone high surrogate", R"("\ud800")", "", parse, "Invalid \\uXXXX escape: line 1 column 2 (char 1)"},
      {"lone low surrogate", R"("\udc00")", "", parse, "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
      {"invalid UTF-8 byte", "{\"a\": \"\xff\"}", "", read, "invalid UTF-8: byte 0xff at position 7"},
      {"overlong form", "\"\xc0\xaf\"", "", read, "invalid UTF-8: byte 0xc0 at position 1"},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "", read, "invalid UTF-8: byte 0xed at position 1"},
      {"truncated sequence", "\"\xe2\x82", "", read, "invalid UTF-8: byte 0xe2 at position 1"},
  });
}

TEST(JsonTextRead, NestingIsBoundedAtOneThousandLevels) {
  // Alternates arrays and objects, so that both count towards the limit: depth 3 gives [{"k":
  // [1]}]. The spacing is that of the compact writer, which lets the text be compared directly
  // with what is written back.
  const auto nested = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += i % 2 == 0 ? "[" : "{\"k\": ";
    text += "1";
    for (std::size_t i = depth; i-- > 0;) text += i % 2 == 0 ? "]" : "}";
    return text;
  };
  const std::string at_limit_text = nested(json_text::k_max_nesting_depth);
  const json_text::ReadResult at_limit = json_text::read_json(at_limit_text);
  ASSERT_TRUE(at_limit.ok()) << at_limit.failure().reason;
  // The deepest accepted document must come back whole, not merely be accepted.
  EXPECT_EQ(json_text::dump_compact(at_limit.value()), at_limit_text);

  // The first depth pins the exact limit. The second is far beyond it, where a reader that
  // recursed without a bound would risk running out of stack before it could report anything.
  for (const std::size_t depth : {json_text::k_max_nesting_depth + 1, std::size_t{500000}}) {
    const json_text::ReadResult too_deep = json_text::read_json(nested(depth));
    ASSERT_FALSE(too_deep.ok()) << depth;
    EXPECT_EQ(too_deep.failure().kind, ReadFailureKind::read);
    EXPECT_EQ(too_deep.failure().reason, "nesting too deep");
  }
}

TEST(JsonTextRead, NumbersKeepTheirKind) {
  const json_text::ReadResult result = json_text::read_json("[1, -1, 18446744073709551615, 1.0]");
  ASSERT_TRUE(result.ok());
  const Json& v = result.value();
  // The value 1.0 below is integral too, yet it must remain a float, or it would be written back
  // as 1.
  EXPECT_TRUE(v[0].is_number_integer() && !v[0].is_number_float());
  EXPECT_EQ(v[1].get<std::int64_t>(), -1);
  // This value does not fit a signed 64-bit integer, so it must be held as an unsigned one.
  EXPECT_EQ(v[2].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(v[3].is_number_float());
}

TEST(JsonTextRead, WrittenDocumentsReadBackTheSame) {
  // These texts must already be in the exact form of the compact writer, since the result is
  // compared with them byte for byte. Comparing text also makes NaN usable here, as it does not
  // equal itself as a number.
  const std::vector<std::string> documents = {
      R"({"a": [1, 2.5, "\u00e9\ud83d\udd0d", null, true, {}], "b": {"c": []}, "n": NaN})",
      R"([1e-05, 1e+16, 0.0001, -0.0, 5e-324, 1.7976931348623157e+308])",
  };
  for (const std::string& text : documents) {
    const json_text::ReadResult result = json_text::read_json(text);
    ASSERT_TRUE(result.ok()) << text;
    EXPECT_EQ(json_text::dump_compact(result.value()), text);
    // The second pass goes through the indented form, which shows that its line breaks and spaces
    // change nothing in the value.
    const json_text::ReadResult again = json_text::read_json(json_text::dump_indented(result.value()));
    ASSERT_TRUE(again.ok()) << text;
    EXPECT_EQ(json_text::dump_compact(again.value()), text);
  }
}

TEST(JsonTextTruth, OneRuleForEveryFlag) {
  // Null, false, zero of either sign or number kind, and empty text or containers are false; the
  // rest are true. Content is not interpreted, so the texts "0" and "false" are true, as is an
  // array that holds only a zero. NaN is true because it is not zero, and an integer too large for
  // 64 bits is true as well.
  const std::vector<std::pair<Json, bool>> cases = {
      {false, false},
      {nullptr, false},
      {0, false},
      {std::uint64_t{0}, false},
      {0.0, false},
      {-0.0, false},
      {"", false},
      {Json::array(), false},
      {Json::object(), false},
      {true, true},
      {1, true},
      {-1, true},
      {0.5, true},
      {std::numeric_limits<double>::quiet_NaN(), true},
      {"0", true},
      {"false", true},
      {Json::array({0}), true},
      {Json::object({{"a", nullptr}}), true},
      {json_text::big_integer("12345678901234567890123"), true},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(json_text::truth_value(value), expected) << json_text::dump_compact(value);
  }
}

}  // namespace
