/*
 * Tests of the value helpers: path parsing and lookup, emptiness against counting as false, the
 * text form, the debug notation of texts, equality between kinds, and order and lookup in Mapping.
 * Inputs are built with the Value and Mapping factories or parsed from JSON with parse_json. Each
 * table of cases runs under SCOPED_TRACE, so a failure names the case that broke.
 */
#include "orvik_ops_gateway/profiles/values.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/profiles/json_reader.h"

namespace orvik_ops_gateway {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Infinity and a quiet NaN for the float cases in the emptiness and text form tables.
const double INF = std::numeric_limits<double>::infinity();
const double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();

// Turns parsed steps into one string so a whole parse is checked with one expectation. Steps are
// joined by "|" and each index is shown in brackets by its decimal value, so "a[007]" shows as
// "a[7]".
std::string _steps_text(const std::vector<PathStep>& steps) {
  std::string out;
  for (const PathStep& step : steps) {
    if (!out.empty()) out += '|';
    out += step.name;
    if (step.index) {
      out += '[';
      out += std::to_string(*step.index);
      out += ']';
    }
  }
  return out;
}

// A timestamp on a fixed date with a fixed minute and second, so the cases vary only the hour, the
// fraction digits and the zone offset in minutes.
Value _timestamp(int h, std::string fraction, std::optional<int> offset) {
  Timestamp t;
  t.date = {2001, 12, 14};
  t.hour = h;
  t.minute = 59;
  t.second = 3;
  t.fraction = std::move(fraction);
  t.offset_minutes = offset;
  return Value::timestamp(t);
}

// The cases show that empty pieces between dots vanish and that "$" inside a longer path is an
// ordinary name. A "]" with no "[" and blanks stay part of the name, and index digits may be
// non-ASCII decimal digits, which are read by their value.
TEST(ValuesTest, ParsePathSplitsAtDotsAndReadsIndexes) {
  const struct {
    std::string path, expected;
  } cases[] = {
      {"", ""},
      {".", ""},
      {"...", ""},
      {"a", "a"},
      {"a..b", "a|b"},
      {".a.", "a"},
      {"$.a", "$|a"},
      {"a[007]", "a[7]"},
      {"alerts[0].labels.instance", "alerts[0]|labels|instance"},
      {"a]", "a]"},
      {"A b ", "A b "},
      {"x[\xD9\xA3]", "x[3]"},        // ARABIC-INDIC DIGIT THREE
      {"x[1\xEF\xBC\x92]", "x[12]"},  // FULLWIDTH DIGIT TWO
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(_steps_text(_parse_path(c.path)), c.expected);
  }
  // An index too large for size_t saturates instead of failing.
  EXPECT_EQ(_parse_path("a[99999999999999999999999]")[0].index, SIZE_MAX);
}

// The message names each bad piece in debug notation, which is why a piece holding an apostrophe
// is shown in double quotes. _get_by_path throws the same message on a null input, so the refusal
// does not depend on what the input holds.
TEST(ValuesTest, ParsePathRefusesBadPieces) {
  const struct {
    std::string path, message;
  } cases[] = {
      {"missing.a[0][1]", "invalid path token: 'a[0][1]'"},
      {"[0]", "invalid path token: '[0]'"},
      {"a.[0]", "invalid path token: '[0]'"},
      {"a[-1]", "invalid path token: 'a[-1]'"},
      {"a[x]", "invalid path token: 'a[x]'"},
      {"a[]", "invalid path token: 'a[]'"},
      {"a[1]b", "invalid path token: 'a[1]b'"},
      {"a[1", "invalid path token: 'a[1'"},
      {"a[ 1]", "invalid path token: 'a[ 1]'"},
      {"a[\xC2\xB2]", "invalid path token: 'a[\xC2\xB2]'"},  // superscript 2
      {"it's[x]", "invalid path token: \"it's[x]\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_THAT([&] { _parse_path(c.path); },
                ThrowsMessage<EvaluationFailure>(StrEq(c.message)));
    const Value input;
    EXPECT_THAT([&] { _get_by_path(input, c.path); },
                ThrowsMessage<EvaluationFailure>(StrEq(c.message)));
  }
}

// A step that finds nothing gives None, not a failure: an index past the end, a name on a list, an
// index or a name on a number or on null, and a missing key. "1" finds the text key "1", and "$.x"
// reads the key "$".
TEST(ValuesTest, GetByPathWalksMappingsAndListElements) {
  const Value input = parse_json(
      R"({"alerts": [{"labels": {"instance": "h1"}}, {}], "count": 3,)"
      R"( "$": {"x": 1}, "n": null, "l": [0, 1, 2, 3, 4, 5, 6, 7, 8],)"
      R"( "": 5, "1": "one"})");
  const struct {
    std::string path;
    std::string expected;  // debug notation
  } cases[] = {
      {"alerts[0].labels.instance", "'h1'"},
      {"alerts[1]", "{}"},
      {"alerts[5]", "None"},
      {"alerts.x", "None"},
      {"count[0]", "None"},
      {"count.x", "None"},
      {"count", "3"},
      {"l[007]", "7"},
      {"l[9]", "None"},
      {"$.x", "1"},
      {"n", "None"},
      {"n.x", "None"},
      {"missing", "None"},
      {"1", "'one'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(debug_notation(_get_by_path(input, c.path)), c.expected);
  }
  // Each of these paths is either "$" alone or has no steps. Comparing addresses shows that the
  // input itself comes back, not a copy.
  for (const char* whole : {"$", "", ".", ".."}) {
    SCOPED_TRACE(whole);
    EXPECT_EQ(&_get_by_path(input, whole), &input);
  }
  // "$" stands for the input only when it is the whole path. As the first of several pieces it is
  // looked up as a key, which this mapping lacks.
  EXPECT_TRUE(_get_by_path(parse_json(R"({"a": 1})"), "$.a").is_null());
  // An integer key is never found by a path name.
  Mapping m;
  m.set(Value::integer(1), Value::text("int"));
  EXPECT_TRUE(_get_by_path(Value::mapping(m), "1").is_null());
}

// Emptiness and counting as false disagree both ways. Blank texts are empty but do not count as
// false, while false, 0 and 0.0 count as false but are not empty. The texts "false" and "0", NaN,
// big integers, dates and timestamps are neither, and a list holding a zero is not empty.
TEST(ValuesTest, EmptinessDiffersFromCountingAsFalse) {
  const struct {
    const char* name;
    Value value;
    bool empty, counts_false;
  } cases[] = {
      {"null", Value(), true, true},
      {"empty text", Value::text(""), true, true},
      {"blanks", Value::text("  \t"), true, false},
      {"ideographic space", Value::text("\xE3\x80\x80"), true, false},
      {"zero width no-break space", Value::text("\xEF\xBB\xBF"), false, false},
      {"empty list", Value::list(List{}), true, true},
      {"empty mapping", Value::mapping(Mapping{}), true, true},
      {"false", Value::boolean(false), false, true},
      {"true", Value::boolean(true), false, false},
      {"0", Value::integer(0), false, true},
      {"1", Value::integer(1), false, false},
      {"big", Value::integer_from_decimal("100000000000000000000"), false,
       false},
      {"0.0", Value::floating(0.0), false, true},
      {"-0.0", Value::floating(-0.0), false, true},
      {"nan", Value::floating(NAN_VALUE), false, false},
      {"x", Value::text("x"), false, false},
      {"text false", Value::text("false"), false, false},
      {"text 0", Value::text("0"), false, false},
      {"date", Value::date({2024, 1, 1}), false, false},
      {"timestamp", _timestamp(1, "", std::nullopt), false, false},
      {"[0]", Value::list(List{Value::integer(0)}), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_is_empty(c.value), c.empty);
    EXPECT_EQ(counts_as_false(c.value), c.counts_false);
  }
}

// Floats print their shortest round-trip digits, switch to exponent form at 1e16 and above and
// below 1e-4, and keep ".0" when whole. Decimal integers lose their leading zeros and a "+".
// Timestamps add the fraction after a point, and the offset as +HH:MM or -HH:MM only when a zone
// was written. Inside a list or mapping, texts are quoted and dates take a different notation.
TEST(ValuesTest, TextForm) {
  Mapping k2;
  k2.set_text("k", Value::integer(2));
  const struct {
    Value value;
    std::string expected;
  } cases[] = {
      {Value(), ""},
      {Value::boolean(true), "True"},
      {Value::boolean(false), "False"},
      {Value::integer(0), "0"},
      {Value::integer(-5), "-5"},
      {Value::integer_from_decimal("-000123456789012345678901234567890"),
       "-123456789012345678901234567890"},
      {Value::integer_from_decimal("+7"), "7"},
      {Value::floating(1e16), "1e+16"},
      {Value::floating(1e15), "1000000000000000.0"},
      {Value::floating(0.00001), "1e-05"},
      {Value::floating(0.0001), "0.0001"},
      {Value::floating(2.0), "2.0"},
      {Value::floating(123.456), "123.456"},
      {Value::floating(0.1 + 0.2), "0.30000000000000004"},
      {Value::floating(1.5e300), "1.5e+300"},
      {Value::floating(-0.0), "-0.0"},
      {Value::floating(INF), "inf"},
      {Value::floating(-INF), "-inf"},
      {Value::floating(NAN_VALUE), "nan"},
      {Value::text("a'b"), "a'b"},
      {Value::date({2024, 5, 1}), "2024-05-01"},
      {Value::date({5, 1, 2}), "0005-01-02"},
      {_timestamp(21, "100000", -300), "2001-12-14 21:59:03.100000-05:00"},
      {_timestamp(2, "", 0), "2001-12-14 02:59:03+00:00"},
      {_timestamp(2, "", std::nullopt), "2001-12-14 02:59:03"},
      {Value::list(List{Value::integer(1), Value::text("a"), Value()}),
       "[1, 'a', None]"},
      {Value::mapping(k2), "{'k': 2}"},
      {Value::list(List{Value::floating(1.0), Value::floating(INF),
                        Value::boolean(true), Value::list(List{}),
                        Value::mapping(Mapping{})}),
       "[1.0, inf, True, [], {}]"},
      {Value::list(List{Value::date({2024, 5, 1})}),
       "[datetime.date(2024, 5, 1)]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(_to_str(c.value), c.expected);
  }
}

// Each case goes through both debug_text and the debug notation of a text Value, and the two must
// agree. Single quotes are used unless the text holds an apostrophe and no double quote; when it
// holds both, the apostrophe is escaped. Backslash, tab, newline and carriage return get short
// escapes, and other control bytes get \x escapes. The non-ASCII cases show which characters are
// escaped by code point and which pass through.
TEST(ValuesTest, DebugNotationOfTexts) {
  const struct {
    std::string text, expected;
  } cases[] = {
      {"a", "'a'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"a\\b", "'a\\\\b'"},
      {"\"it's\\\"", "'\"it\\'s\\\\\"'"},
      {"t\tn\nr\r", "'t\\tn\\nr\\r'"},
      {"\x01\x1f\x7f", "'\\x01\\x1f\\x7f'"},
      {std::string("\0", 1), "'\\x00'"},
      {"\xC2\x85\xC2\xA0", "'\\x85\\xa0'"},
      {"\xC3\xA9t\xC3\xA9", "'\xC3\xA9t\xC3\xA9'"},
      {"\xE2\x80\x8B", "'\\u200b'"},               // zero width space (Cf)
      {"\xE2\x80\xA8", "'\\u2028'"},               // line separator
      {"\xEE\x80\x80", "'\\ue000'"},               // private use
      {"\xED\xA0\xBD", "'\\ud83d'"},               // lone surrogate
      {"\xF0\x9F\x98\x80", "'\xF0\x9F\x98\x80'"},  // emoji
      {"\xF4\x8F\xBF\xBF", "'\\U0010ffff'"},       // unassigned
      {"\xE4\xB8\xAD", "'\xE4\xB8\xAD'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(debug_text(c.text), c.expected);
    EXPECT_EQ(debug_notation(Value::text(c.text)), c.expected);
  }
}

// Equality is strict on kind: 1, 1.0, true and "1" all differ, and null differs from the empty
// text. Big integers compare by value whatever their leading zeros. The 64-bit minimum stays in 64
// bits while one past the maximum does not. 0.0 equals -0.0 with the same hash, and mapping
// equality ignores the order of entries.
TEST(ValuesTest, ValuesOfDifferentKindsNeverEqual) {
  EXPECT_NE(Value::text("1"), Value::integer(1));
  EXPECT_NE(Value::boolean(true), Value::integer(1));
  EXPECT_NE(Value::integer(1), Value::floating(1.0));
  EXPECT_NE(Value(), Value::text(""));
  EXPECT_EQ(Value::integer_from_decimal("99999999999999999999"),
            Value::integer_from_decimal("099999999999999999999"));
  EXPECT_EQ(Value::integer_from_decimal("-9223372036854775808"),
            Value::integer(std::numeric_limits<std::int64_t>::min()));
  EXPECT_TRUE(Value::integer_from_decimal("-9223372036854775808").int_fits());
  EXPECT_FALSE(Value::integer_from_decimal("9223372036854775808").int_fits());
  EXPECT_EQ(Value::floating(0.0), Value::floating(-0.0));
  EXPECT_EQ(Value::floating(0.0).hash(), Value::floating(-0.0).hash());
  EXPECT_EQ(parse_json(R"({"a": 1, "b": [2]})"),
            parse_json(R"({"b": [2], "a": 1})"));
  EXPECT_NE(parse_json(R"({"a": 1})"), parse_json(R"({"a": 1.0})"));
}

// Keys of different kinds with the same spelling stay separate entries, five in all. Replacing "1"
// keeps it at position 0.
TEST(ValuesTest, MappingKeepsOrderAndFindsKeysByKind) {
  Mapping m;
  m.set_text("1", Value::text("text one"));
  m.set(Value::integer(1), Value::text("integer one"));
  m.set_text("true", Value::text("text true"));
  m.set(Value::boolean(true), Value::text("boolean true"));
  m.set(Value(), Value::text("null"));
  m.set_text("1", Value::text("replaced"));
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m.entries()[0].first, Value::text("1"));
  EXPECT_EQ(m.entries()[0].second, Value::text("replaced"));
  EXPECT_EQ(*m.find(Value::integer(1)), Value::text("integer one"));
  EXPECT_EQ(*m.find_text("true"), Value::text("text true"));
  EXPECT_EQ(*m.find(Value::boolean(true)), Value::text("boolean true"));
  EXPECT_EQ(*m.find(Value()), Value::text("null"));
  EXPECT_EQ(m.find(Value::integer(2)), nullptr);
  EXPECT_EQ(m.find_text("null"), nullptr);
}

// Interleaves 50,000 text keys with 50,000 integer keys. After every seventh text key is replaced,
// each text key must still sit at position 2*i and each integer key must find its own value. The
// text "i" never matches the integer key i, and "key50000", one past the range, is absent.
TEST(ValuesTest, LargeMappingsKeepOrderAndLookUpEveryKey) {
  constexpr int N = 50'000;
  Mapping m;
  for (int i = 0; i < N; ++i) {
    m.set_text("key" + std::to_string(i), Value::integer(i));
    m.set(Value::integer(i), Value::integer(-i));
  }
  // Replacing values keeps every entry where it was first written.
  for (int i = 0; i < N; i += 7) {
    m.set_text("key" + std::to_string(i), Value::integer(i + 1));
  }
  ASSERT_EQ(m.size(), 2u * N);
  for (int i = 0; i < N; ++i) {
    const Value* text_key = m.find_text("key" + std::to_string(i));
    ASSERT_NE(text_key, nullptr) << i;
    EXPECT_EQ(text_key->as_int(), i % 7 == 0 ? i + 1 : i);
    EXPECT_EQ(m.find(Value::integer(i))->as_int(), -i);
    EXPECT_EQ(m.entries()[2 * i].first, Value::text("key" + std::to_string(i)));
    EXPECT_EQ(m.find_text(std::to_string(i)), nullptr);
  }
  EXPECT_EQ(m.find_text("key50000"), nullptr);
}

}  // namespace
}  // namespace orvik_ops_gateway
