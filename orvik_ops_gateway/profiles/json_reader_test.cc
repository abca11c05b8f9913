/*
 * Checks parse_json by writing each accepted document back out with to_json_text, by asking parsed
 * numbers for their kind, and by matching the exact Failure message of each refused document.
 * Error messages give a 1-based line and column and a 0-based char offset counted in code points.
 * Other tests place escapes and control characters at every offset of long strings and check that
 * nesting stops at a depth of 512.
 */
#include "orvik_ops_gateway/profiles/json_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/startup/json_writer.h"
#include "orvik_ops_gateway/test_util.h"

namespace orvik_ops_gateway {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Each accepted document, written back in the JSON text form.
TEST(JsonReaderTest, ReadsDocuments) {
  // The expected text shows how values are normalised. "-0" stays an integer and is written "0".
  // An exponent or a fraction makes a float, so "1e2" gives "100.0". Exponents out of range become
  // signed Infinity or signed 0.0. Lone surrogate escapes are kept as their own three-byte
  // sequences and are not joined or replaced.
  const struct {
    std::string input, expected;
  } cases[] = {
      {R"({"a": 1, "b": [true, false, null], "c": {}, "d": []})",
       R"({"a": 1, "b": [true, false, null], "c": {}, "d": []})"},
      {" \t\n\r[1 ,2 ]\r\n", "[1, 2]"},
      {R"({"a": 1, "b": 2, "a": 3})", R"({"a": 3, "b": 2})"},
      {"1.0", "1.0"},
      {"1e2", "100.0"},
      {"1E+2", "100.0"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"0.1", "0.1"},
      {"-12345678901234567890123456789", "-12345678901234567890123456789"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9223372036854775808"},
      {"1e400", "Infinity"},
      {"-1e400", "-Infinity"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"0.0000001e-320", "0.0"},
      {"3e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"123456789012345678901234567890.5", "1.2345678901234568e+29"},
      {"NaN", "NaN"},
      {"[Infinity, -Infinity]", "[Infinity, -Infinity]"},
      {R"("\"\\\/\b\f\n\r\t\u00e9\u00E9")",
       "\"\\\"\\\\/\\b\\f\\n\\r\\t\xC3\xA9\xC3\xA9\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\ud83d")", "\"\xED\xA0\xBD\""},
      {R"("\ude00\ud83d")", "\"\xED\xB8\x80\xED\xA0\xBD\""},
      {R"("\ud83dx\ud83d\ud83d\ude00")",
       "\"\xED\xA0\xBDx\xED\xA0\xBD\xF0\x9F\x98\x80\""},
      {R"("\u0000")", "\"\\u0000\""},
      {"\"\xC3\xA9\x7F\"", "\"\xC3\xA9\x7F\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Any difference here can come from the reader or from to_json_text, since both take part in
    // the check.
    EXPECT_EQ(to_json_text(parse_json(c.input)), c.expected);
  }
}

// The kind depends on how the number is written: a '.' or an exponent gives a float even when the
// value is whole.
TEST(JsonReaderTest, NumbersKeepTheirKind) {
  EXPECT_TRUE(parse_json("1").is_int());
  EXPECT_TRUE(parse_json("1.0").is_float());
  EXPECT_TRUE(parse_json("1e0").is_float());
  EXPECT_TRUE(std::isnan(parse_json("NaN").as_float()));
  // A sign plus 4300 digits is accepted, so the sign does not count toward the limit. The value is
  // kept as exact text because int_fits is false.
  const Value big = parse_json("-" + std::string(4300, '7'));
  ASSERT_TRUE(big.is_int());
  EXPECT_FALSE(big.int_fits());
  EXPECT_EQ(big.integer_text(), "-" + std::string(4300, '7'));
  // The digit limit is for integers only.
  EXPECT_TRUE(parse_json("0." + std::string(5000, '1')).is_float());
}

// The later value {"x": 3} replaces 1, but "a" stays first and the size stays 2, so no second
// entry is added.
TEST(JsonReaderTest, RepeatedKeyKeepsFirstPositionAndLastValue) {
  const Value v = parse_json(R"({"a": 1, "b": 2, "a": {"x": 3}})");
  ASSERT_EQ(v.as_mapping().size(), 2u);
  EXPECT_EQ(v.as_mapping().entries()[0].first, Value::text("a"));
  EXPECT_EQ(to_json_text(v.as_mapping().entries()[0].second), R"({"x": 3})");
}

TEST(JsonReaderTest, RefusesBadDocuments) {
  const struct {
    std::string input, message;
  } cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"  \n ", "Expecting value: line 2 column 2 (char 4)"},
      {"\xEF\xBB\xBF{}", "Unexpected UTF-8 BOM: line 1 column 1 (char 0)"},
      {"[1] x", "Extra data: line 1 column 5 (char 4)"},
      {"1 2", "Extra data: line 1 column 3 (char 2)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"1.", "Extra data: line 1 column 2 (char 1)"},
      {"1e+", "Extra data: line 1 column 2 (char 1)"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"{\"a\": 1", "Expecting ',' delimiter: line 1 column 8 (char 7)"},
      {"{1: 2}",
       "Expecting property name enclosed in double quotes: line 1 column 2 "
       "(char 1)"},
      {"{\"a\": 1,}",
       "Expecting property name enclosed in double quotes: line 1 column 9 "
       "(char 8)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"\"a\tb\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {std::string("\"a\0\"", 4),
       "Invalid control character at: line 1 column 3 (char 2)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"[\"a\\", "Unterminated string starting at: line 1 column 2 (char 1)"},
      {"\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)"},
      {"\"\\u12G4\"", "Invalid \\uXXXX escape: line 1 column 2 (char 1)"},
      {"\"\\ud83d\\u12\"", "Invalid \\uXXXX escape: line 1 column 8 (char 7)"},
      {"[\n\"\xC3\xA9\", x]", "Expecting value: line 2 column 6 (char 7)"},
      {"-", "Expecting value: line 1 column 1 (char 0)"},
      {"-NaN", "Expecting value: line 1 column 1 (char 0)"},
      {"nan", "Expecting value: line 1 column 1 (char 0)"},
      {"True", "Expecting value: line 1 column 1 (char 0)"},
      {".5", "Expecting value: line 1 column 1 (char 0)"},
      {"+1", "Expecting value: line 1 column 1 (char 0)"},
      {"\xC2\xA0"
       "1",
       "Expecting value: line 1 column 1 (char 0)"},
      {std::string(4301, '9'),
       "Exceeds the limit (4300 digits) for integer string conversion: value "
       "has 4301 digits: line 1 column 1 (char 0)"},
      {repeat("[", 513),
       "Maximum nesting depth of 512 exceeded: line 1 column 513 (char 512)"},
  };
  for (const auto& c : cases) {
    // The trace is clipped because some inputs are thousands of characters long.
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_THAT([&] { parse_json(c.input); },
                ThrowsMessage<Failure>(StrEq(c.message)));
  }
}

// A head of `at` 'x' bytes puts the escape or control character at each offset from 0 to 19. The
// tail holds a multi-byte character, and the total length stays the same. The control character
// sits at char at+1 after the opening quote, so its column is at+2.
TEST(JsonReaderTest, LongStringsFindEveryEscapeAndControlCharacter) {
  // Strings are scanned several bytes at a time; try every offset.
  for (std::size_t at = 0; at < 20; ++at) {
    SCOPED_TRACE(at);
    const std::string head(at, 'x');
    const std::string tail = "\xC3\xA9" + std::string(19 - at, 'y');
    EXPECT_EQ(parse_json("\"" + head + "\\n" + tail + "\"").as_text(),
              head + "\n" + tail);
    // The closing quote falls at each offset here, so the end of a string is also found at every
    // position of the chunked scan.
    EXPECT_EQ(parse_json("[\"" + head + "\", 1]").as_list()[0].as_text(), head);
    EXPECT_THAT([&] { parse_json("\"" + head + "\x1f" + tail + "\""); },
                ThrowsMessage<Failure>(
                    StrEq("Invalid control character at: line 1 column " +
                          std::to_string(at + 2) + " (char " +
                          std::to_string(at + 1) + ")")));
  }
}

// 512 levels are accepted and the 513th is refused. A million open brackets must raise Failure
// rather than run out of stack.
TEST(JsonReaderTest, DeepNestingIsBoundedWithoutRecursion) {
  const std::string deep = repeat("[", 512) + repeat("]", 512);
  EXPECT_EQ(to_json_text(parse_json(deep)), deep);
  const std::string objects = repeat("{\"a\":", 512) + "1" + repeat("}", 512);
  EXPECT_TRUE(parse_json(objects).is_mapping());
  EXPECT_THROW(parse_json(repeat("[", 1'000'000)), Failure);
  EXPECT_THROW(parse_json(repeat("{\"a\":", 100'000)), Failure);
}

}  // namespace
}  // namespace orvik_ops_gateway
