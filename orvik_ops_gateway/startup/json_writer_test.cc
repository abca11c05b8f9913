/*
 * Checks the JSON writer's output exactly. It covers the float layout across the fixed and
 * scientific ranges and which bytes strings escape. It also covers how containers and non-text
 * keys are spaced and quoted, and that dates throw both as values and as keys.
 */
#include "orvik_ops_gateway/startup/json_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvik_ops_gateway/failures.h"

namespace orvik_ops_gateway {
namespace {

TEST(JsonWriterTest, FloatLayout) {
  const struct {
    double value;
    const char* expected;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.00000025, "2.5e-07"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {123.456, "123.456"},
      {1.5e300, "1.5e+300"},
      {-2.5, "-2.5"},
      {5e-324, "5e-324"},
      {1234567890123456.0, "1234567890123456.0"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  // The cases sit on the layout edges: 1e15 is the last value in fixed form and 1e16 the first in
  // scientific form. 0.0001 and 0.00001 bound the small end. 12345678901234567.0 has no exact
  // double, so its shortest digits end in 8.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(float_repr(c.value), c.expected);
  }
}

TEST(JsonWriterTest, StringsEscapeOnlyWhatJsonNeeds) {
  const struct {
    std::string input, expected;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"\x1b\x01", "\"\\u001b\\u0001\""},
      {"\x7f/", "\"\x7f/\""},
      {"\xC3\xA9\xE2\x80\xA8", "\"\xC3\xA9\xE2\x80\xA8\""},
  };
  // 0x7f, '/' and non-ASCII bytes pass through; only quotes, backslashes and bytes below 0x20 are
  // escaped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string out;
    append_json_string(out, c.input);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(JsonWriterTest, ContainersKeepOrderAndSpacing) {
  // The inner mapping shows that insertion order is kept ("z" before "a") and that 3.0 keeps its
  // ".0".
  Mapping inner;
  inner.set_text("z", Value::integer(3));
  inner.set_text("a", Value::floating(3.0));
  Mapping keys;
  // Null, boolean, integer and float keys all come out as quoted strings.
  keys.set(Value(), Value::boolean(true));
  keys.set(Value::boolean(false), Value::list(List{}));
  keys.set(Value::integer(7), Value::mapping(Mapping{}));
  keys.set(Value::floating(1.5), Value::mapping(inner));
  EXPECT_EQ(to_json_text(Value::mapping(keys)),
            "{\"null\": true, \"false\": [], \"7\": {}, \"1.5\": "
            "{\"z\": 3, \"a\": 3.0}}");
  EXPECT_EQ(to_json_text(Value::list({Value::integer(1), Value::text("a"),
                                      Value()})),
            "[1, \"a\", null]");
  // An integer beyond 64 bits is written from its decimal text.
  EXPECT_EQ(to_json_text(Value::integer_from_decimal(
                "-123456789012345678901234567890")),
            "-123456789012345678901234567890");
}

TEST(JsonWriterTest, DatesCannotBeWritten) {
  EXPECT_THROW(to_json_text(Value::list({Value::date(Date{2024, 1, 2})})),
               Failure);
  Mapping m;
  // A date used as a key throws as well, through _append_key.
  m.set(Value::date(Date{2024, 1, 2}), Value());
  EXPECT_THROW(to_json_text(Value::mapping(m)), Failure);
}

}  // namespace
}  // namespace orvik_ops_gateway
