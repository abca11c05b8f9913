/*
 * Checks parse_yaml against YAML 1.1 reading, one table per topic, each looped case by case. The
 * topics are plain-scalar resolution, explicit tags, mapping order and key kinds, anchors, aliases
 * and merge keys, alias sharing, refusal messages with positions, empty documents, and limits on
 * depth and alias expansion. Expected results are written either as Values built through the small
 * helpers below or as debug_notation strings. Refusals are matched on message, line and column of
 * the thrown YamlRefusal.
 */
#include "orvik_ops_gateway/profiles/yaml_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "orvik_ops_gateway/test_util.h"

namespace orvik_ops_gateway {
namespace {

// Short wrappers over the Value factories keep the long case tables readable.
Value _text(const char* s) { return Value::text(s); }
Value _int(std::int64_t i) { return Value::integer(i); }
Value _float(double d) { return Value::floating(d); }
Value _bool(bool b) { return Value::boolean(b); }

// The fraction is kept as a digit string padded or cut to six digits, so ".10" becomes "100000",
// ".1234567" becomes "123456" and ".0" becomes "". The offset is in minutes, with nullopt when the
// text gives no zone.
Timestamp _timestamp(Date d, int h, int m, int s, std::string fraction,
                     std::optional<int> offset) {
  Timestamp t;
  t.date = d;
  t.hour = h;
  t.minute = m;
  t.second = s;
  t.fraction = std::move(fraction);
  t.offset_minutes = offset;
  return t;
}

// Only the all-lower, Capitalized and all-upper spellings resolve, so "nULL" and "yES" stay text.
// A leading 0 means octal, so "010" is 8 while "08" stays text. Colon groups are base 60:
// "190:20:30" is 190*3600+20*60+30 = 685230, and "1:60" stays text because a group above 59 is
// refused. Values beyond 64 bits go through integer_from_decimal. A float needs a dot, so "1e3" is
// text, and "1.0e+400" saturates to infinity.
TEST(YamlReaderTest, ResolvesPlainScalarsByYaml11Rules) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::string input;
    Value expected;
  } cases[] = {
      {"~", Value()},
      {"null", Value()},
      {"Null", Value()},
      {"NULL", Value()},
      {"", Value()},
      {"nULL", _text("nULL")},
      {"yes", _bool(true)},
      {"Yes", _bool(true)},
      {"YES", _bool(true)},
      {"no", _bool(false)},
      {"No", _bool(false)},
      {"NO", _bool(false)},
      {"true", _bool(true)},
      {"True", _bool(true)},
      {"TRUE", _bool(true)},
      {"false", _bool(false)},
      {"False", _bool(false)},
      {"FALSE", _bool(false)},
      {"on", _bool(true)},
      {"On", _bool(true)},
      {"ON", _bool(true)},
      {"off", _bool(false)},
      {"Off", _bool(false)},
      {"OFF", _bool(false)},
      {"y", _text("y")},
      {"n", _text("n")},
      {"yES", _text("yES")},
      {"0", _int(0)},
      {"-0", _int(0)},
      {"12", _int(12)},
      {"+12", _int(12)},
      {"-12", _int(-12)},
      {"1_000", _int(1000)},
      {"010", _int(8)},
      {"-010", _int(-8)},
      {"0_", _int(0)},
      {"08", _text("08")},
      {"0x1F", _int(31)},
      {"-0x1f", _int(-31)},
      {"0X1F", _text("0X1F")},
      {"0b101", _int(5)},
      {"0b1_0", _int(2)},
      {"1:30", _int(90)},
      {"-1:30:00", _int(-5400)},
      {"190:20:30", _int(685230)},
      {"1:60", _text("1:60")},
      {"123456789012345678901234567890",
       Value::integer_from_decimal("123456789012345678901234567890")},
      {"0xFFFFFFFFFFFFFFFFFF",
       Value::integer_from_decimal("4722366482869645213695")},
      {"-0b1" + std::string(64, '0'),
       Value::integer_from_decimal("-18446744073709551616")},
      {"0777777777777777777777777",
       Value::integer_from_decimal("4722366482869645213695")},
      {"1:0:0:0:0:0:0:0:0:0:0:0",
       Value::integer_from_decimal("36279705600000000000")},
      {"1.5", _float(1.5)},
      {"-1.5", _float(-1.5)},
      {"1.5e+3", _float(1500.0)},
      {"1.0e+3", _float(1000.0)},
      {"1.5E-1", _float(0.15)},
      {"1e3", _text("1e3")},
      {"1.5e3", _text("1.5e3")},
      {"1.", _float(1.0)},
      {".5", _float(0.5)},
      {"1_000.5", _float(1000.5)},
      {"1:30.5", _float(90.5)},
      {"1.0e+400", _float(inf)},
      {"1.0e-400", _float(0.0)},
      {".inf", _float(inf)},
      {".Inf", _float(inf)},
      {"+.INF", _float(inf)},
      {"-.inf", _float(-inf)},
      {".iNF", _text(".iNF")},
      {"1.2.3", _text("1.2.3")},
      {".", _text(".")},
      {"2024-05-01", Value::date({2024, 5, 1})},
      {"2024-5-1", _text("2024-5-1")},
      {"2001-12-14t21:59:43.10-05:00",
       Value::timestamp(
           _timestamp({2001, 12, 14}, 21, 59, 43, "100000", -300))},
      {"2001-12-14 21:59:43.10 -5",
       Value::timestamp(
           _timestamp({2001, 12, 14}, 21, 59, 43, "100000", -300))},
      {"2001-12-14T21:59:43Z",
       Value::timestamp(_timestamp({2001, 12, 14}, 21, 59, 43, "", 0))},
      {"2001-12-15 2:59:43.0",
       Value::timestamp(
           _timestamp({2001, 12, 15}, 2, 59, 43, "", std::nullopt))},
      {"2001-1-5T10:00:00.1234567+01:30",
       Value::timestamp(_timestamp({2001, 1, 5}, 10, 0, 0, "123456", 90))},
      {"2001-12-14 21:59", _text("2001-12-14 21:59")},
      {"<<", _text("<<")},
      {"=", _text("=")},
      {"hello world", _text("hello world")},
      {"'1'", _text("1")},
      {"\"yes\"", _text("yes")},
      {"'~'", _text("~")},
      {"''", _text("")},
      {"|\n  10\n", _text("10\n")},
      {">-\n  a\n  b\n", _text("a b")},
  };
  // SCOPED_TRACE tags any failure with its input, and the streamed debug_notation shows what was
  // actually produced.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_yaml(c.input), c.expected)
        << debug_notation(parse_yaml(c.input));
  }
  // NaN cases are checked by kind and std::isnan, so the result does not depend on how Value
  // equality treats NaN.
  for (const char* nan : {".nan", ".NaN", ".NAN"}) {
    SCOPED_TRACE(nan);
    const Value v = parse_yaml(nan);
    ASSERT_TRUE(v.is_float());
    EXPECT_TRUE(std::isnan(v.as_float()));
  }
  // Mixed-case spellings other than the three accepted forms stay text, as with ".iNF" above.
  EXPECT_EQ(parse_yaml(".NAn"), _text(".NAn"));
}

// An explicit tag overrides resolution, even on quoted scalars, so "!!int '10'" is 10. A lone "!"
// keeps a scalar as text. "%TAG" binds the handle "!y!" to the standard prefix. "!!set" becomes a
// mapping to nulls. In "!!omap" a repeated key keeps its first position but takes the last value.
// "!!pairs" keeps duplicates as two-element lists. "!!binary" content split over lines is joined
// before decoding.
TEST(YamlReaderTest, ExplicitTagsForceTheKind) {
  const struct {
    std::string input;
    Value expected;
  } cases[] = {
      {"!!str 1", _text("1")},
      {"!!str", _text("")},
      {"!!int '10'", _int(10)},
      {"!!int 0x10", _int(16)},
      {"!!float 1", _float(1.0)},
      {"!!float 1e3", _float(1000.0)},
      {"!!float '1.5'", _float(1.5)},
      {"!!bool 'yEs'", _bool(true)},
      {"!!null x", Value()},
      {"!!timestamp '2024-05-01'", Value::date({2024, 5, 1})},
      {"!!binary aGVs\n  bG8=", _text("hello")},
      {"! 12", _text("12")},
      {"!<tag:yaml.org,2002:str> 12", _text("12")},
      {"%TAG !y! tag:yaml.org,2002:\n---\n!y!int '7'", _int(7)},
      {"!!map {a: 1}", parse_yaml("{a: 1}")},
      {"!!seq [1]", parse_yaml("[1]")},
      {"! [1]", parse_yaml("[1]")},
      {"!!set {a, b}", parse_yaml("{a: null, b: null}")},
      {"!!omap [a: 1, b: 2, a: 3]", parse_yaml("{a: 3, b: 2}")},
      {"!!pairs [a: 1, a: 2]", parse_yaml("[[a, 1], [a, 2]]")},
  };
  // Expected collection values come from parse_yaml itself, so these cases only prove that a tag
  // matches the untagged reading.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_yaml(c.input), c.expected)
        << debug_notation(parse_yaml(c.input));
  }
}

// A repeated key keeps its first position and takes its last value. Keys of different kinds stay
// distinct, so 1, '1', true and ~ are four keys.
TEST(YamlReaderTest, MappingsKeepDocumentOrderAndKeyKinds) {
  const Value v = parse_yaml(
      "b: 1\n"
      "a: 2\n"
      "b: 3\n"
      "1: int\n"
      "'1': text\n"
      "true: bool\n"
      "~: nothing\n"
      "1.5: float\n"
      "2024-05-01: date\n");
  // debug_notation prints in a Python-like form: text in quotes, True, None and datetime.date.
  EXPECT_EQ(debug_notation(v),
            "{'b': 3, 'a': 2, 1: 'int', '1': 'text', True: 'bool', None: "
            "'nothing', 1.5: 'float', datetime.date(2024, 5, 1): 'date'}");
  // Lookups must use the key's own kind: find_text("true") misses because that key was resolved as
  // a boolean.
  const Mapping& m = v.as_mapping();
  EXPECT_EQ(*m.find(_int(1)), _text("int"));
  EXPECT_EQ(*m.find_text("1"), _text("text"));
  EXPECT_EQ(*m.find(_bool(true)), _text("bool"));
  EXPECT_EQ(m.find_text("true"), nullptr);
  EXPECT_EQ(*m.find(Value()), _text("nothing"));
  EXPECT_EQ(*m.find(Value::date({2024, 5, 1})), _text("date"));
}

// Keys written in a mapping win over merged ones wherever the "<<" appears. Within a merge list,
// earlier mappings win. A quoted '<<' is an ordinary key, "!!merge" makes the key a merge
// explicitly, and "<<" inside a sequence is plain text.
TEST(YamlReaderTest, AnchorsAliasesAndMergeKeys) {
  const struct {
    std::string input, expected;
  } cases[] = {
      {"a: &x [1, 2]\nb: *x", "{'a': [1, 2], 'b': [1, 2]}"},
      {"a: &x 1\nb: *x\nc: &y {k: *x}\nd: *y",
       "{'a': 1, 'b': 1, 'c': {'k': 1}, 'd': {'k': 1}}"},
      {"base: &b {a: 1, b: 2}\nx:\n  c: 3\n  <<: *b\n  a: 9\n",
       "{'base': {'a': 1, 'b': 2}, 'x': {'a': 9, 'b': 2, 'c': 3}}"},
      // Earlier mappings of a merge list win over later ones.
      {"m1: &m1 {a: 1}\nm2: &m2 {a: 2, b: 2}\nx:\n  <<: [*m1, *m2]\n",
       "{'m1': {'a': 1}, 'm2': {'a': 2, 'b': 2}, 'x': {'a': 1, 'b': 2}}"},
      {"x: {<<: {a: 1, b: 1}, b: 2}", "{'x': {'a': 1, 'b': 2}}"},
      {"x: {b: 2, <<: {a: 1, b: 1}}", "{'x': {'a': 1, 'b': 2}}"},
      // A merged mapping that merges itself brings its merged keys along.
      {"a: &a {k: 1}\nb: &b {<<: *a, l: 2}\nc: {<<: *b}",
       "{'a': {'k': 1}, 'b': {'k': 1, 'l': 2}, 'c': {'k': 1, 'l': 2}}"},
      {"x: {'<<': {a: 1}}", "{'x': {'<<': {'a': 1}}}"},
      {"x: {!!merge <<: {a: 1}}", "{'x': {'a': 1}}"},
      {"x: [<<]", "{'x': ['<<']}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(debug_notation(parse_yaml(c.input)), c.expected);
  }
}

// Comparing addresses shows both keys refer to one list object rather than two equal copies.
TEST(YamlReaderTest, AliasesShareInsteadOfCopying) {
  const Value v = parse_yaml("a: &x [1, 2]\nb: *x\n");
  EXPECT_EQ(&v.as_mapping().find_text("a")->as_list(),
            &v.as_mapping().find_text("b")->as_list());
}

TEST(YamlReaderTest, RefusesWithMessageAndPosition) {
  const struct {
    std::string input, message;
    std::optional<std::size_t> line, column;
  } cases[] = {
      {"a: [1, 2\n",
       "while parsing a flow sequence\n  at line 1, column 4\n"
       "did not find expected ',' or ']'\n  at line 2, column 1",
       1, 0},
      {"a:\n  b: 1\n c: 2\n",
       "while parsing a block mapping\n  at line 1, column 1\n"
       "did not find expected key\n  at line 3, column 2",
       2, 1},
      {"a: 1\n b: 2",
       "mapping values are not allowed in this context\n  at line 2, column 3",
       1, 2},
      {"a: 1\n--- 2\n",
       "expected a single document in the stream\n  at line 1, column 1\n"
       "but found another document\n  at line 2, column 1",
       1, 0},
      {"a: \x01",
       "control characters are not allowed: #x0001\n  at line 1, column 4", 0,
       3},
      {"a: 1\nb: *x", "found undefined alias 'x'\n  at line 2, column 4", 1, 3},
      {"&a [*a]", "found recursive alias 'a'\n  at line 1, column 5", 0, 4},
      {"[&a 1, &a 2]",
       "found duplicate anchor 'a'; first occurrence\n  at line 1, column 2\n"
       "second occurrence\n  at line 1, column 8",
       0, 7},
      {"a: !foo x",
       "could not determine a constructor for the tag '!foo'\n  at line 1, "
       "column 4",
       0, 3},
      {"a: !foo [x]",
       "could not determine a constructor for the tag '!foo'\n  at line 1, "
       "column 4",
       0, 3},
      {"a: !!python/tuple [x]",
       "could not determine a constructor for the tag "
       "'tag:yaml.org,2002:python/tuple'\n  at line 1, column 4",
       0, 3},
      {"a: !!str [x]",
       "expected a scalar node, but found sequence\n  at line 1, column 4", 0,
       3},
      {"a: !!map x",
       "expected a mapping node, but found scalar\n  at line 1, column 4", 0,
       3},
      {"!!int x",
       "invalid value for the tag 'tag:yaml.org,2002:int': 'x'\n  at line 1, "
       "column 1",
       0, 0},
      {"0x_", "cannot read '0x_' as an integer\n  at line 1, column 1", 0, 0},
      {"d: 2023-02-29",
       "invalid date or time '2023-02-29'\n  at line 1, column 4", 0, 3},
      {"x:\n  <<: 1",
       "while constructing a mapping\n  at line 2, column 3\n"
       "expected a mapping or list of mappings for merging, but found "
       "scalar\n  at line 2, column 7",
       1, 6},
      {"x: {<<: [{a: 1}, [2]]}",
       "while constructing a mapping\n  at line 1, column 4\n"
       "expected a mapping for merging, but found sequence\n  at line 1, "
       "column 9",
       0, 8},
      {"? [1]\n: x",
       "while constructing a mapping\n  at line 1, column 1\n"
       "found unhashable key\n  at line 1, column 3",
       0, 2},
      {"!!omap [a: 1, [b]]",
       "while constructing an ordered map\n  at line 1, column 1\n"
       "expected a mapping of length 1, but found sequence\n  at line 1, "
       "column 1",
       0, 0},
      {repeat("[", 513),
       "the document is nested deeper than 512 levels\n  at line 1, column "
       "513",
       0, 512},
  };
  // Only YamlRefusal is caught, so any other exception escapes and fails the test. ADD_FAILURE
  // records a case that parsed without throwing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 30));
    try {
      parse_yaml(c.input);
      ADD_FAILURE() << "accepted";
    } catch (const YamlRefusal& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.line, c.line);
      EXPECT_EQ(e.column, c.column);
    }
  }
}

// A stream holding only whitespace, a comment, a bare document marker, or start and end markers
// all read as null.
TEST(YamlReaderTest, EmptyStreamsAndDocumentsAreNull) {
  for (const char* input :
       {"", "\n", "# only a comment\n", "---\n", "--- \n...\n"}) {
    SCOPED_TRACE(input);
    EXPECT_TRUE(parse_yaml(input).is_null());
  }
}

// Fully expanded, nine aliased levels of ten over ten leaves would reach 10^10 scalars, and the
// reader must refuse it. The small sharing case below expands to only 2*2*2 = 8 leaves and is
// accepted.
TEST(YamlReaderTest, DeepAndExplosiveDocumentsAreRefusedCheaply) {
  // A billion laughs: nine levels of ten aliases each.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level from b to j lists the previous level's alias ten times: nine "*prev, " entries plus
  // a final one.
  for (char c = 'b'; c <= 'j'; ++c) {
    const std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + std::string(1, c) + " [" +
            repeat("*" + prev + ", ", 9) + "*" + prev + "]\n";
  }
  EXPECT_THROW(parse_yaml(bomb), YamlRefusal);
  // A few levels of sharing stay accepted.
  EXPECT_NO_THROW(parse_yaml("a: &a [1, 2]\nb: &b [*a, *a]\nc: [*b, *b]\n"));
  // Flow and block nesting far past the 512-level limit must also end in a YamlRefusal.
  EXPECT_THROW(parse_yaml(repeat("[", 200'000)), YamlRefusal);
  EXPECT_THROW(parse_yaml(repeat("- ", 100'000) + "x"), YamlRefusal);
}

}  // namespace
}  // namespace orvik_ops_gateway
