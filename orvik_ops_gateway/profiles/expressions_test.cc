/*
 * Runs the profile expression language through its four entry points, each driven by a table of
 * cases that pairs an input with the exact result or the exact failure message. Each loop runs its
 * rows under SCOPED_TRACE, so a failing row is named. Nodes and bodies are built by hand with the
 * underscore builders or read with parse_json and parse_yaml, so the tests also pin how reader
 * output reaches eval_expr: YAML booleans, octal integers and integer mapping keys. The failure
 * tables fix which check fires first when a node has several faults.
 */
#include "orvik_ops_gateway/profiles/expressions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/profiles/json_reader.h"
#include "orvik_ops_gateway/profiles/yaml_reader.h"

namespace orvik_ops_gateway {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Builders for hand-made profile and body values.
Value _text(std::string s) { return Value::text(std::move(s)); }
Value _int(std::int64_t i) { return Value::integer(i); }
Value _list(std::initializer_list<Value> items) {
  return Value::list(List(items));
}
// Keys go in through set_text in the order given, and the json_dump case shows that order kept in
// the output. Rows that need a non-text key build their Mapping directly instead.
Value _map(std::initializer_list<std::pair<const char*, Value>> entries) {
  Mapping m;
  for (const auto& [key, value] : entries) m.set_text(key, value);
  return Value::mapping(std::move(m));
}

// The digest sha256_hex must give for empty text. The coalesce-none case shares it, because a
// coalesce that finds nothing still hashes as empty text.
const std::string EMPTY_SHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string HIGH = "\xED\xA0\x81";  // lone U+D801
const std::string LOW = "\xED\xB0\x80";   // lone U+DC00

// The body most eval cases read. Each entry probes one rule: a nested path target, a
// whitespace-only text that coalesce skips, an integer zero that coalesce keeps, and a null.
Value _body() {
  return _map({
      {"alerts",
       _list({_map({{"labels", _map({{"instance", _text("db1:9100")}})}})})},
      {"blank", _text("  ")},
      {"zero", _int(0)},
      {"name", _text("web")},
      {"nothing", Value()},
  });
}

// --- eval_expr ---

TEST(ExpressionsTest, EvaluatesOperators) {
  // Mixes an integer key 200 with text keys, so the map cases can show that the text key "200"
  // never reaches the integer entry. The null value shows that a found null comes back as null
  // rather than being replaced by the default.
  Mapping table;
  table.set(_int(200), _text("int key"));
  table.set_text("ok", _int(5));
  table.set_text("web", _text("frontend"));
  table.set_text("null", Value());
  const Value map_table = Value::mapping(std::move(table));
  // Each row names a node and the exact Value eval_expr must return, kind included, so a row
  // expecting _int(0) fails if the result is the text "0". Non-empty transforms always give text,
  // while empty or null transforms keep the kind. A const gives its text form: True, 8, "" for
  // null, and [1, 'a', None] for a list. join treats an empty or false sep as "|" and turns an
  // integer sep into its text.
  const struct {
    const char* name;
    Value node;
    Value expected;
  } cases[] = {
      {"text node", _text("restart"), _text("restart")},
      {"null node", Value(), Value()},
      {"path", _map({{"path", _text("alerts[0].labels.instance")}}),
       _text("db1:9100")},
      {"path absent", _map({{"path", _text("alerts[5]")}}), Value()},
      {"path whole", _map({{"path", _text("$")}}), _body()},
      {"const true", _map({{"const", Value::boolean(true)}}), _text("True")},
      {"const int", _map({{"const", _int(8)}}), _text("8")},
      {"const null", _map({{"const", Value()}}), _text("")},
      {"const float", _map({{"const", Value::floating(1.5)}}), _text("1.5")},
      {"const list", _map({{"const", _list({_int(1), _text("a"), Value()})}}),
       _text("[1, 'a', None]")},
      {"coalesce fallback",
       _map({{"coalesce",
              _list({_map({{"path", _text("missing")}}), _text("restart")})}}),
       _text("restart")},
      {"coalesce passes blank",
       _map({{"coalesce",
              _list({_map({{"path", _text("blank")}}), _text("fallback")})}}),
       _text("fallback")},
      {"coalesce takes zero",
       _map({{"coalesce",
              _list({_map({{"path", _text("zero")}}), _text("x")})}}),
       _int(0)},
      {"coalesce none",
       _map({{"coalesce", _list({_map({{"path", _text("a")}})})}}), _text("")},
      {"coalesce none hashed",
       _map({{"coalesce", _list({_map({{"path", _text("a")}})})},
             {"transforms", _list({_text("sha256_hex")})}}),
       _text(EMPTY_SHA256)},
      {"coalesce stops early",
       _map(
           {{"coalesce", _list({_text("first"), _map({{"bogus", _int(1)}})})}}),
       _text("first")},
      {"join default sep",
       _map({{"join", _map({{"sep", _text("")},
                            {"parts", _list({_map({{"path", _text("missing")}}),
                                             _text("b")})}})}}),
       _text("|b")},
      {"join space",
       _map({{"join",
              _map({{"sep", _text(" ")},
                    {"parts",
                     _list({_text("a"), _map({{"path", _text("zero")}})})}})}}),
       _text("a 0")},
      {"join int sep",
       _map({{"join", _map({{"sep", _int(1)},
                            {"parts", _list({_text("a"), _text("b")})}})}}),
       _text("a1b")},
      {"join false sep",
       _map({{"join", _map({{"sep", Value::boolean(false)},
                            {"parts", _list({_text("a"), _text("b")})}})}}),
       _text("a|b")},
      {"join no parts", _map({{"join", _map({{"parts", _list({})}})}}),
       _text("")},
      {"map found",
       _map({{"map", _map({{"key", _map({{"path", _text("name")}})},
                           {"table", map_table}})}}),
       _text("frontend")},
      {"map int value",
       _map({{"map", _map({{"key", _text("ok")}, {"table", map_table}})}}),
       _int(5)},
      {"map int value upper",
       _map({{"map", _map({{"key", _text("ok")}, {"table", map_table}})},
             {"transforms", _list({_text("upper")})}}),
       _text("5")},
      {"map null value",
       _map({{"map", _map({{"key", _text("null")}, {"table", map_table}})}}),
       Value()},
      {"map int key never found",
       _map({{"map", _map({{"key", _text("200")}, {"table", map_table}})}}),
       _text("")},
      {"map default as written",
       _map({{"map", _map({{"key", _text("200")},
                           {"table", map_table},
                           {"default", _list({_int(1)})}})}}),
       _list({_int(1)})},
      {"map null default",
       _map({{"map", _map({{"key", _text("x")},
                           {"table", map_table},
                           {"default", Value()}})}}),
       _text("")},
      {"json_dump absent",
       _map({{"json_dump", _map({{"path", _text("missing")}})}}),
       _text("null")},
      {"json_dump whole", _map({{"json_dump", _map({{"path", _text("$")}})}}),
       _text("{\"alerts\": [{\"labels\": {\"instance\": \"db1:9100\"}}], "
             "\"blank\": "
             "\"  \", \"zero\": 0, \"name\": \"web\", \"nothing\": null}")},
      {"empty transforms keep kind",
       _map({{"path", _text("alerts[0]")}, {"transforms", _list({})}}),
       _map({{"labels", _map({{"instance", _text("db1:9100")}})}})},
      {"null transforms",
       _map({{"path", _text("zero")}, {"transforms", Value()}}), _int(0)},
      {"transforms make text",
       _map({{"path", _text("alerts[0].labels.instance")},
             {"transforms", _list({_text("strip_port"), _text("upper")})}}),
       _text("DB1")},
      {"bare truncate",
       _map({{"const", _text("abcdef")},
             {"transforms", _list({_text("truncate")})}}),
       _text("abcdef")},
      {"truncate 3",
       _map({{"const", _text("abcdef")},
             {"transforms", _list({_map({{"truncate", _int(3)}})})}}),
       _text("abc")},
  };
  // Built once and only read by eval_expr, so every row sees the same input.
  const Value body = _body();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On a mismatch the node is evaluated again, only to print the actual value in debug notation.
    EXPECT_EQ(eval_expr(c.node, body), c.expected)
        << debug_notation(eval_expr(c.node, body));
  }
}

// Each row must throw EvaluationFailure with exactly this text. The transforms entry is checked
// for being a list before the operator keys are counted or named. The path is parsed before any
// transform name is looked up. coalesce evaluates its entries left to right, so a missing path
// passes and a malformed second path then fails.
TEST(ExpressionsTest, EvaluationFailures) {
  // A mapping whose only key is the integer 1. The message prints that key without quotes, unlike
  // a text key such as 'bogus'.
  const Value op_int_key = [] {
    Mapping m;
    m.set(_int(1), _text("x"));
    return Value::mapping(std::move(m));
  }();
  const struct {
    Value node;
    const char* message;
  } cases[] = {
      {_list({_int(1)}), "invalid expr: expected mapping, got: [1]"},
      {_int(5), "invalid expr: expected mapping, got: 5"},
      {_map({{"path", _text("a")}, {"transforms", _text("trim")}}),
       "transforms must be list"},
      {_map({{"bogus", _int(1)}, {"transforms", _text("trim")}}),
       "transforms must be list"},
      {_map({{"path", _text("a")}, {"const", _text("b")}}),
       "invalid expr: expected 1 operator key (+ optional transforms), got: "
       "{'path': 'a', 'const': 'b'}"},
      {_map({{"transforms", _list({})}}),
       "invalid expr: expected 1 operator key (+ optional transforms), got: "
       "{'transforms': []}"},
      {_map({{"path", _int(1)}}), "path must be string"},
      {_map({{"path", _text("missing.a[0][1]")},
             {"transforms", _list({_text("bogus")})}}),
       "invalid path token: 'a[0][1]'"},
      {_map({{"path", _text("name")}, {"transforms", _list({_text("bogus")})}}),
       "unknown transform: 'bogus'"},
      {_map({{"coalesce", _text("a")}}), "coalesce must be list"},
      {_map({{"coalesce", _list({_map({{"path", _text("missing")}}),
                                 _map({{"path", _text("a[x]")}})})}}),
       "invalid path token: 'a[x]'"},
      {_map({{"join", _list({})}}), "join must be mapping"},
      {_map({{"join", _map({{"sep", _text(",")}})}}),
       "join.parts must be list"},
      {_map({{"join", _map({{"parts", _list({_text("a"), _int(2)})}})}}),
       "invalid expr: expected mapping, got: 2"},
      {_map({{"map", _text("x")}}), "map must be mapping"},
      {_map({{"map", _map({{"table", _map({})}})}}), "map.key missing"},
      {_map({{"map", _map({{"key", Value()}, {"table", _text("x")}})}}),
       "map.key missing"},
      {_map({{"map", _map({{"key", _text("a")}, {"table", _text("x")}})}}),
       "map.table must be mapping"},
      {_map({{"map", _map({{"key", _text("a")}})}}),
       "map.table must be mapping"},
      {_map({{"json_dump", _text("$")}}), "json_dump must be mapping"},
      {_map({{"json_dump", _map({{"path", _int(1)}})}}),
       "json_dump.path must be string"},
      {_map({{"bogus", _int(1)}}), "unknown expr type: 'bogus'"},
      {op_int_key, "unknown expr type: 1"},
  };
  const Value body = _body();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // ThrowsMessage requires the throw, the EvaluationFailure type and the exact message; a
    // different exception type also fails the row.
    EXPECT_THAT([&] { eval_expr(c.node, body); },
                ThrowsMessage<EvaluationFailure>(StrEq(c.message)));
  }
}

// Nodes come from YAML and the body from JSON, so the readers' typing decides results. 'yes' reads
// as true and prints True, 010 reads as 8, and ~ reads as null. An unquoted 200 becomes an integer
// table key that the text "200" at code never matches, so that row gives "" or the default 7.
TEST(ExpressionsTest, EvaluatesNodesReadFromYaml) {
  // code holds the text "200", not an integer; host has mixed case and a port for the transform
  // rows.
  const Value body =
      parse_json(R"({"code": "200", "host": "Db1:9100", "n": null})");
  const struct {
    const char* yaml;
    Value expected;
  } cases[] = {
      {"const: yes", _text("True")},
      {"const: 010", _text("8")},
      {"const: ~", _text("")},
      {"const: 1.50", _text("1.5")},
      {"map: {key: {path: code}, table: {200: int key}}", _text("")},
      {"map: {key: {path: code}, table: {200: int key}, default: 7}", _int(7)},
      {"map: {key: {path: code}, table: {'200': text key}}", _text("text key")},
      {"map: {key: {path: code}, table: {'200': 5}}", _int(5)},
      {"map: {key: {path: code}, table: {'200': 5}}\ntransforms: [upper]",
       _text("5")},
      {"coalesce: [{path: n}, {path: missing}, restart]", _text("restart")},
      {"path: host\ntransforms: [strip_port, lower, {truncate: 2}]",
       _text("db")},
      {"path: host\n"
       "transforms: [{regex_sub: {pattern: '(?P<h>[a-z]+)(\\d)', repl: "
       "'\\g<h>-\\2'}}]",
       _text("Db-1:9100")},
      {"path: host\n"
       "transforms: [{regex_capture: {pattern: ':(\\d+)$', group: '1'}}]",
       _text("9100")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const Value node = parse_yaml(c.yaml);
    // Each node passes the load-time shape check first, then is evaluated.
    validate_expr_node(node, "profile p.x");
    EXPECT_EQ(eval_expr(node, body), c.expected)
        << debug_notation(eval_expr(node, body));
  }
  // A scalar transforms entry is refused at load time, and the message carries the where prefix
  // followed by ': '.
  EXPECT_THAT(
      [] {
        validate_expr_node(parse_yaml("path: a\ntransforms: trim"),
                           "profile p.x");
      },
      ThrowsMessage<ValidationFailure>(
          StrEq("profile p.x: transforms must be list")));
  // Validation checks shape only. An unparseable path token and an unknown transform name both
  // pass here and fail only when eval_expr runs, with the path fault reported first.
  const Value bad_path = parse_yaml("path: a[0][1]\ntransforms: [bogus]");
  validate_expr_node(bad_path, "profile p.x");
  EXPECT_THAT(
      [&] { eval_expr(bad_path, body); },
      ThrowsMessage<EvaluationFailure>(StrEq("invalid path token: 'a[0][1]'")));
}

// --- apply_transforms ---

TEST(ExpressionsTest, AppliesTransforms) {
  // The first group is optional, so on "-5" it takes no part in the match. The capture then gives
  // "", which the following regex_sub turns into "none" through ^$.
  const Value port_pattern = _map({{"pattern", _text("(\\w+)?-(\\d+)")}});
  // Every value is turned into text before any transform runs, so 5 with no transforms gives "5"
  // and null gives "". lower ignores a mapping argument. regex_capture reads group 0 as 1 and
  // converts other group values with to_whole_number: " 2 " is 2, 2.9 is 2 and true is 1. A
  // capture with no match gives "".
  const struct {
    const char* name;
    Value value;
    Value transforms;
    // truncate counts characters, not bytes: two of three two-byte characters are kept. A bare
    // name, false or a negative count keeps the whole text. For regex_sub, a null pattern matches
    // at every position, so "ab" becomes "xaxbx". A false repl deletes each match, and the integer
    // pattern 1 matches the text "1".
    std::string expected;
  } cases[] = {
      {"text form int", _int(5), _list({}), "5"},
      {"text form bool", Value::boolean(true), _list({}), "True"},
      {"text form null", Value(), _list({_text("upper")}), ""},
      {"trim", _text(" \t a b\xE3\x80\x80\n"), _list({_text("trim")}), "a b"},
      {"trim keeps bom",
       _text("\xEF\xBB\xBF"
             "a "),
       _list({_text("trim")}),
       "\xEF\xBB\xBF"
       "a"},
      {"lower",
       _text("\xC3\x80"
             "B"),
       _list({_text("lower")}),
       "\xC3\xA0"
       "b"},
      {"lower final sigma", _text("\xCE\x91\xCE\xA3"), _list({_text("lower")}),
       "\xCE\xB1\xCF\x82"},
      {"lower dotted I", _text("\xC4\xB0"), _list({_text("lower")}),
       "i\xCC\x87"},
      {"upper sharp s",
       _text("stra\xC3\x9F"
             "e"),
       _list({_text("upper")}), "STRASSE"},
      {"upper ligature", _text("\xEF\xAC\x81"), _list({_text("upper")}), "FI"},
      {"upper around surrogates", _text("a" + HIGH + "\xC3\xA9" + LOW),
       _list({_text("upper")}), "A" + HIGH + "\xC3\x89" + LOW},
      {"lower keeps lone halves apart", _text(HIGH + LOW),
       _list({_text("lower")}), HIGH + LOW},
      {"argument ignored", _text("A"), _list({_map({{"lower", _int(3)}})}),
       "a"},
      {"in order", _text(" Host:80 "),
       _list({_text("trim"), _text("strip_port"), _text("lower")}), "host"},
      {"regex_sub", _text("a-1 b-22"),
       _list({_map({{"regex_sub", _map({{"pattern", _text("(\\w)-(\\d+)")},
                                        {"repl", _text("\\2\\1")}})}})}),
       "1a 22b"},
      {"regex_sub empty pattern", _text("ab"),
       _list({_map({{"regex_sub",
                     _map({{"pattern", Value()}, {"repl", _text("x")}})}})}),
       "xaxbx"},
      {"regex_sub false repl", _text("aba"),
       _list({_map({{"regex_sub", _map({{"pattern", _text("b")},
                                        {"repl", Value::boolean(false)}})}})}),
       "aa"},
      {"regex_sub int pattern", _text("a1b"),
       _list({_map({{"regex_sub",
                     _map({{"pattern", _int(1)}, {"repl", _text("-")}})}})}),
       "a-b"},
      {"capture group 0 means 1", _text("x ab-12"),
       _list({_map({{"regex_capture", _map({{"pattern", _text("(\\w+)-(\\d+)")},
                                            {"group", _int(0)}})}})}),
       "ab"},
      {"capture group text", _text("x ab-12"),
       _list({_map({{"regex_capture", _map({{"pattern", _text("(\\w+)-(\\d+)")},
                                            {"group", _text(" 2 ")}})}})}),
       "12"},
      {"capture group float", _text("x ab-12"),
       _list({_map(
           {{"regex_capture", _map({{"pattern", _text("(\\w+)-(\\d+)")},
                                    {"group", Value::floating(2.9)}})}})}),
       "12"},
      {"capture group true", _text("x ab-12"),
       _list({_map(
           {{"regex_capture", _map({{"pattern", _text("(\\w+)-(\\d+)")},
                                    {"group", Value::boolean(true)}})}})}),
       "ab"},
      {"capture no match", _text("xyz"),
       _list({_map({{"regex_capture", _map({{"pattern", _text("q")}})}})}), ""},
      {"capture absent group then more", _text("-5"),
       _list({_map({{"regex_capture", port_pattern}}),
              _map({{"regex_sub", _map({{"pattern", _text("^$")},
                                        {"repl", _text("none")}})}})}),
       "none"},
      {"truncate bare", _text("abcdef"), _list({_text("truncate")}), "abcdef"},
      {"truncate 3", _text("abcdef"), _list({_map({{"truncate", _int(3)}})}),
       "abc"},
      {"truncate chars", _text("\xC3\xA9\xC3\xA9\xC3\xA9"),
       _list({_map({{"truncate", _int(2)}})}), "\xC3\xA9\xC3\xA9"},
      {"truncate text", _text("abcdef"),
       _list({_map({{"truncate", _text("2")}})}), "ab"},
      {"truncate true", _text("abc"),
       _list({_map({{"truncate", Value::boolean(true)}})}), "a"},
      {"truncate false", _text("abc"),
       _list({_map({{"truncate", Value::boolean(false)}})}), "abc"},
      {"truncate negative", _text("abc"),
       _list({_map({{"truncate", _int(-1)}})}), "abc"},
      {"truncate longer", _text("abc"), _list({_map({{"truncate", _int(3)}})}),
       "abc"},
      {"sha256 empty", _text(""), _list({_text("sha256_hex")}), EMPTY_SHA256},
      {"sha256 abc", _text("abc"), _list({_text("sha256_hex")}),
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256 utf8", _text("\xC3\xA9"), _list({_text("sha256_hex")}),
       "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c"},
      {"sha256 surrogate as ?", _text(HIGH), _list({_text("sha256_hex")}),
       "8a8de823d5ed3e12746a62ef169bcf372be0ca44f0a1236abc35df05d96928e1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row builds its transforms as a list, so as_list() yields the List that
    // apply_transforms takes.
    EXPECT_EQ(apply_transforms(c.value, c.transforms.as_list()), c.expected);
  }
}

// The port is the run of digits after the last colon. A six-digit run, an empty run or an embedded
// newline leaves the text unchanged. A single trailing newline goes with the port. A bracketed
// IPv6 address keeps its brackets, while a bare one loses its final ':1' as if that were a port.
TEST(ExpressionsTest, StripsPorts) {
  const struct {
    std::string input, expected;
  } cases[] = {
      {"host:8080", "host"},
      {"10.0.0.1:22", "10.0.0.1"},
      {"[2001:db8::1]:443", "[2001:db8::1]"},
      {"2001:db8::1", "2001:db8:"},
      {"host:123456", "host:123456"},
      {"host:", "host:"},
      {":80", ""},
      {"ho\nst:80", "ho\nst:80"},
      {"host:8080\n", "host"},
      {"a:1:2", "a:1"},
      {"host:\xD9\xA1\xD9\xA2", "host"},
      {HIGH + ":1", HIGH},
  };
  // One list is reused by every row; apply_transforms only reads it.
  const List transforms = {_text("strip_port")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(apply_transforms(_text(c.input), transforms), c.expected);
  }
}

// Each row is a single entry applied to "abc". An entry must be a text name or a mapping with
// exactly one key. Anything else, an empty mapping included, fails with the entry printed in the
// same notation as const lists. regex_sub and regex_capture need a mapping argument, so their bare
// names fail. Pattern and replacement errors carry the regex engine's own message and position.
TEST(ExpressionsTest, TransformFailures) {
  // A transform keyed by the integer 1, which the unknown-transform message prints unquoted.
  Mapping int_name;
  int_name.set(_int(1), _text("x"));
  // With no group entry the capture asks for group 1, so pattern 'a' fails with "no such group",
  // as does -1. A group text that is not a whole number fails in the number converter.
  const struct {
    Value entry;
    const char* message;
  } cases[] = {
      {_map({{"trim", Value()}, {"lower", Value()}}),
       "invalid transform: {'trim': None, 'lower': None}"},
      {_map({}), "invalid transform: {}"},
      {_list({_text("trim")}), "invalid transform: ['trim']"},
      {_int(5), "invalid transform: 5"},
      {Value(), "invalid transform: None"},
      {_text("bogus"), "unknown transform: 'bogus'"},
      {Value::mapping(std::move(int_name)), "unknown transform: 1"},
      {_text("regex_sub"), "regex_sub must be mapping"},
      {_map({{"regex_sub", _text("x")}}), "regex_sub must be mapping"},
      {_text("regex_capture"), "regex_capture must be mapping"},
      {_map({{"regex_sub", _map({{"pattern", _text("(")}})}}),
       "missing closing parenthesis at position 1"},
      {_map({{"regex_sub",
              _map({{"pattern", _text("a")}, {"repl", _text("\\q")}})}}),
       "bad escape \\q at position 0"},
      {_map({{"regex_capture", _map({{"pattern", _text("a")}})}}),
       "no such group"},
      {_map({{"regex_capture",
              _map({{"pattern", _text("(a)")}, {"group", _int(-1)}})}}),
       "no such group"},
      {_map({{"regex_capture",
              _map({{"pattern", _text("(a)")}, {"group", _text("2.5")}})}}),
       "invalid literal for int() with base 10: '2.5'"},
      {_map({{"truncate", _text("x")}}),
       "invalid literal for int() with base 10: 'x'"},
      {_map({{"truncate", Value::floating(std::nan(""))}}),
       "cannot convert float NaN to integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THAT([&] { apply_transforms(_text("abc"), List{c.entry}); },
                ThrowsMessage<EvaluationFailure>(StrEq(c.message)));
  }
  // The first failing entry ends the list.
  EXPECT_THAT(
      [] {
        // The integer entry would fail as "invalid transform: 1" if it were reached; the expected
        // message shows it never is.
        apply_transforms(_text("a"), {_text("bogus"), _int(1)});
      },
      ThrowsMessage<EvaluationFailure>(StrEq("unknown transform: 'bogus'")));
}

// --- to_whole_number ---

TEST(ExpressionsTest, ConvertsWholeNumbers) {
  // The saturation bounds. A 30-digit integer, the float 1e30 and a 23-digit text all clamp to MAX
  // instead of failing.
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
  // Surrounding white space and a sign are dropped, so " -12 " is -12. Leading zeros are allowed,
  // so "007" is 7. Single underscores between digits are skipped, so "1_000" is 1000. Floats are
  // cut toward zero, so -2.9 gives -2, not -3.
  const struct {
    Value value;
    std::int64_t expected;
  } cases[] = {
      {_int(-7), -7},
      {Value::integer_from_decimal("123456789012345678901234567890"), MAX},
      {Value::integer_from_decimal("-123456789012345678901234567890"), MIN},
      {Value::floating(2.9), 2},
      {Value::floating(-2.9), -2},
      {Value::floating(1e30), MAX},
      {Value::boolean(true), 1},
      {Value::boolean(false), 0},
      {_text(" -12 "), -12},
      {_text("+7"), 7},
      {_text("007"), 7},
      {_text("1_000"), 1000},
      {_text("\xE3\x80\x80"
             "5\n"),
       5},
      {_text("\xD9\xA1\xD9\xA2"), 12},
      {_text("99999999999999999999999"), MAX},
      {_text("-9223372036854775808"), MIN},
  };
  // The trace prints the input in debug notation, because several rows differ only in kind.
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_notation(c.value));
    EXPECT_EQ(to_whole_number(c.value), c.expected);
  }
}

// Failures split by kind. Text that is not a whole decimal, and NaN, throw EvaluationFailure.
// Infinities and non-numeric kinds throw a plain Failure.
TEST(ExpressionsTest, WholeNumberFailures) {
  // An underscore must sit between two digits, and neither a base prefix nor an inner space is
  // accepted. So '1__0', '_1', '1_', '0x10' and '- 1' all fail, and the message repeats the text
  // in quotes.
  const struct {
    Value value;
    const char* message;
  } evaluation[] = {
      {_text("2.5"), "invalid literal for int() with base 10: '2.5'"},
      {_text(""), "invalid literal for int() with base 10: ''"},
      {_text("1__0"), "invalid literal for int() with base 10: '1__0'"},
      {_text("_1"), "invalid literal for int() with base 10: '_1'"},
      {_text("1_"), "invalid literal for int() with base 10: '1_'"},
      {_text("- 1"), "invalid literal for int() with base 10: '- 1'"},
      {_text("0x10"), "invalid literal for int() with base 10: '0x10'"},
      {Value::floating(std::nan("")), "cannot convert float NaN to integer"},
  };
  for (const auto& c : evaluation) {
    SCOPED_TRACE(c.message);
    EXPECT_THAT([&] { to_whole_number(c.value); },
                ThrowsMessage<EvaluationFailure>(StrEq(c.message)));
  }
  // A 301-character text gives a message that quotes only its first 199 characters and has no
  // closing quote. The expected string ends right after the 199th nine.
  EXPECT_THAT([] { to_whole_number(_text(std::string(300, '9') + "x")); },
              ThrowsMessage<EvaluationFailure>(
                  StrEq("invalid literal for int() with base 10: '" +
                        std::string(199, '9'))));

  // Each of these must throw a Failure that is not an EvaluationFailure. Both infinities share one
  // message.
  const struct {
    Value value;
    const char* message;
  } plain[] = {
      {Value::floating(std::numeric_limits<double>::infinity()),
       "cannot convert float infinity to integer"},
      {Value::floating(-std::numeric_limits<double>::infinity()),
       "cannot convert float infinity to integer"},
      {_list({}),
       "int() argument must be a string, a bytes-like object or a real number, "
       "not 'list'"},
      {_map({}),
       "int() argument must be a string, a bytes-like object or a real number, "
       "not 'dict'"},
      {Value(),
       "int() argument must be a string, a bytes-like object or a real number, "
       "not 'NoneType'"},
      {Value::date(Date{}),
       "int() argument must be a string, a bytes-like object or a real number, "
       "not 'datetime.date'"},
  };
  for (const auto& c : plain) {
    SCOPED_TRACE(c.message);
    // EvaluationFailure is caught first, so the Failure handler sees only other failures. A call
    // that returns reaches ADD_FAILURE. An EvaluationFailure sets the flag, and the check after
    // the try fails on it.
    bool evaluation_failure = false;
    try {
      to_whole_number(c.value);
      ADD_FAILURE() << "no failure";
    } catch (const EvaluationFailure&) {
      evaluation_failure = true;
    } catch (const Failure& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_FALSE(evaluation_failure);
  }
}

// --- validate_expr_node ---

TEST(ExpressionsTest, ValidatesShapes) {
  // Every message starts with this prefix. A fault in an inner node extends it with the path to
  // that node, such as ".coalesce[1].map.key" or ".join.parts[1]", before the colon.
  const std::string where = "profile alert.target_host";
  // Rows with an empty message must be accepted. Validation refuses an empty path, an empty
  // coalesce and an empty join.parts, though eval_expr returns "" for empty parts. It accepts any
  // sep and any default. Its wording differs from evaluation's for the same fault, as in "must
  // have exactly 1 operator key".
  const struct {
    Value node;
    std::string message;  // empty: accepted
  } cases[] = {
      {_text("x"), ""},
      {_map({{"const", Value()}}), ""},
      {_map({{"path", _text("a[0][1]")},
             {"transforms", _list({_text("bogus")})}}),
       ""},
      {_map({{"path", _text("a")}, {"transforms", Value()}}), ""},
      {_map({{"join",
              _map({{"parts", _list({_text("a")})}, {"sep", _list({})}})}}),
       ""},
      {_map({{"map", _map({{"key", _text("a")},
                           {"table", _map({})},
                           {"default", _int(1)}})}}),
       ""},
      {Value(), where + ": expr is missing"},
      {_int(5), where + ": expr must be mapping or string"},
      {_list({_text("a")}), where + ": expr must be mapping or string"},
      {_map({{"path", _text("a")}, {"transforms", _text("trim")}}),
       where + ": transforms must be list"},
      {_map({{"transforms", _list({})}}),
       where +
           ": expr must have exactly 1 operator key (+ optional transforms)"},
      {_map({{"path", _text("a")}, {"const", _text("b")}}),
       where +
           ": expr must have exactly 1 operator key (+ optional transforms)"},
      {_map({{"path", _text("")}}), where + ": path must be non-empty string"},
      {_map({{"path", _int(1)}}), where + ": path must be non-empty string"},
      {_map({{"coalesce", _list({})}}),
       where + ": coalesce must be non-empty list"},
      {_map({{"coalesce", _text("a")}}),
       where + ": coalesce must be non-empty list"},
      {_map({{"coalesce",
              _list({_text("a"),
                     _map({{"map", _map({{"key", Value()},
                                         {"table", _map({})}})}})})}}),
       where + ".coalesce[1].map.key: expr is missing"},
      {_map({{"join", _text("a")}}), where + ": join must be mapping"},
      {_map({{"join", _map({{"parts", _list({})}})}}),
       where + ": join.parts must be non-empty list"},
      {_map({{"join", _map({{"sep", _text(",")}})}}),
       where + ": join.parts must be non-empty list"},
      {_map({{"join", _map({{"parts", _list({_text("a"), _int(2)})}})}}),
       where + ".join.parts[1]: expr must be mapping or string"},
      {_map({{"json_dump", _text("$")}}),
       where + ": json_dump must be mapping"},
      {_map({{"json_dump", _map({{"path", _text("")}})}}),
       where + ": json_dump.path must be non-empty string"},
      {_map({{"json_dump", _map({})}}),
       where + ": json_dump.path must be non-empty string"},
      {_map({{"map", _int(1)}}), where + ": map must be mapping"},
      {_map({{"map", _map({{"table", _map({})}})}}),
       where + ": map.key missing"},
      {_map({{"map", _map({{"key", _map({{"bogus", _int(1)}})},
                           {"table", _map({})}})}}),
       where + ".map.key: unknown expr operator 'bogus'"},
      {_map({{"map", _map({{"key", _text("a")}})}}),
       where + ": map.table must be mapping"},
      {_map({{"map", _map({{"key", _text("a")}, {"table", _list({})}})}}),
       where + ": map.table must be mapping"},
      {_map({{"bogus", _int(1)}}), where + ": unknown expr operator 'bogus'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_notation(c.node));
    // An empty expected message means the node must pass without any throw.
    if (c.message.empty()) {
      EXPECT_NO_THROW(validate_expr_node(c.node, where));
    } else {
      EXPECT_THAT([&] { validate_expr_node(c.node, where); },
                  ThrowsMessage<ValidationFailure>(StrEq(c.message)));
    }
  }
}

}  // namespace
}  // namespace orvik_ops_gateway
