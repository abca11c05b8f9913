/*
 * Tests the helpers that turn a failed profiles-file load into a ProfileLoadError with a source
 * location: path normalising, splitting and clipping lines, pulling a profile and field name out
 * of a validation message, finding that field in the raw YAML, and the two builders for validation
 * failures and YAML parser refusals. Most tests are tables walked with SCOPED_TRACE, so a failing
 * row names its own input. Together the rows fix when a load error gets a line, when it also gets
 * a column, and when the locator gives up instead of pointing at a line it cannot be sure of.
 */
#include "orvik_ops_gateway/profiles/load_errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvik_ops_gateway/test_util.h"

namespace orvik_ops_gateway {
namespace {

using Location = std::optional<std::pair<std::int64_t, std::string>>;

// A leading "./" is dropped and repeated slashes collapse, but exactly two leading slashes are
// kept while three or more become one. ".." is left unresolved, a trailing slash goes, and both ""
// and "./" give ".".
TEST(LoadErrorsTest, NormalPathOfTheProfilesSetting) {
  static const struct {
    std::string input, expected;
  } cases[] = {
      {"./profiles.yaml", "profiles.yaml"},
      {"./conf//profiles.yaml", "conf/profiles.yaml"},
      {"/etc/orvik/profiles.yaml", "/etc/orvik/profiles.yaml"},
      {"//srv/profiles.yaml", "//srv/profiles.yaml"},
      {"///srv//./profiles.yaml", "/srv/profiles.yaml"},
      {"conf/../profiles.yaml", "conf/../profiles.yaml"},
      {"conf/", "conf"},
      {".", "."},
      {"./", "."},
      {"", "."},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normal_path(c.input), c.expected);
  }
}

// Line ends are each single character in the table plus CR LF as one end, and the extra multi-byte
// separators shown. A final line end adds no empty last line, empty input gives no lines, and
// "\x1f" and the last two-byte sequence stay inside the line.
TEST(LoadErrorsTest, LinesEndAtEveryLineEndCharacter) {
  static const struct {
    std::string raw;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\rc", {"a", "b", "c"}},
      {"a\vb\fc\x1c"
       "d\x1d"
       "e\x1e"
       "f\x1fg",
       {"a", "b", "c", "d", "e", "f\x1fg"}},
      {"a\xC2\x85"
       "b\xE2\x80\xA8"
       "c\xE2\x80\xA9"
       "d",
       {"a", "b", "c", "d"}},
      {"a\xC2\xA0"
       "b",
       {"a\xC2\xA0"
        "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto got = split_lines(c.raw);
    // The result is copied into a vector of strings so it compares with the expected list whatever
    // element type split_lines yields.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.lines);
  }
}

// _line_at takes a 0-based index, and both a negative index and one past the last line give
// nothing. A line of exactly 400 characters is kept whole.
TEST(LoadErrorsTest, LineAtClipsLongLines) {
  const std::string e_acute = "\xC3\xA9";
  EXPECT_EQ(_line_at("a\nb\n", 1), "b");
  EXPECT_EQ(_line_at("a\nb\n", 2), std::nullopt);
  EXPECT_EQ(_line_at("a\nb\n", -1), std::nullopt);
  EXPECT_EQ(_line_at(std::string(400, 'x'), 0), std::string(400, 'x'));
  // "k: " plus 497 characters is 500 long, so it is cut to its first 400 characters (3 + 397) and
  // "..." is added.
  EXPECT_EQ(_line_at("k: " + std::string(497, 'x') + "\n", 0),
            "k: " + std::string(397, 'x') + "...");
  // Clipping counts characters, not bytes: 500 two-byte characters keep 400 of them, which is 800
  // bytes.
  EXPECT_EQ(_clip_line(repeat(e_acute, 500)), repeat(e_acute, 400) + "...");
  EXPECT_EQ(_clip_line("line\n\n"), "line");
}

// A match needs "profile" at the very start, then whitespace (a tab counts), then a name, a dot
// and a field. Only the first two dotted parts are taken, so "a.b.stdin_payload" gives ("a", "b").
// The field ends at "." "[" ":" "-" or the end of the text. An empty name or field, a non-ASCII
// character inside the field word, or a message with no dot gives nothing.
TEST(LoadErrorsTest, ExtractsProfileAndFieldFromExpressionMessages) {
  using Named = std::optional<std::pair<std::string, std::string>>;
  static const struct {
    std::string message;
    Named expected;
  } cases[] = {
      {"profile alert.target_host: path must be non-empty string",
       Named({"alert", "target_host"})},
      {"profile alert.ctx_vars.ticket.coalesce[0]: expr is missing",
       Named({"alert", "ctx_vars"})},
      {"profile \t alert.use_case: expr must be mapping or string",
       Named({"alert", "use_case"})},
      {"profile a.b.stdin_payload: expr is missing", Named({"a", "b"})},
      {"profile a.b must be mapping", Named({"a", "b"})},
      {"profile alert.dedup_key", Named({"alert", "dedup_key"})},
      {"profile alert: missing target_host", std::nullopt},
      {"profile alert must be mapping", std::nullopt},
      {"profile name must be non-empty string", std::nullopt},
      {"profiles.yaml must be a mapping", std::nullopt},
      {"endpoint /a references unknown profile 'alrt'", std::nullopt},
      {"profilealert.target_host: x", std::nullopt},
      {"profile .target_host: x", std::nullopt},
      {"profile alert.: x", std::nullopt},
      {"profile alert.target_h\xC3\xA9st: x", std::nullopt},
      {"profile alert.target_host-x: y", Named({"alert", "target_host"})},
      {" profile alert.target_host: x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(_extract_profile_field_from_error(c.message), c.expected);
  }
}

// The locator returns a line only when it can be sure. The profile key must be written unquoted in
// block style, and it must be the only key of that name in the profiles region. The field must
// appear exactly once inside that key's block, indented deeper than the key line. The block ends
// at a line indented no deeper than the key, at a comment in column 0, or at a line that starts
// with a tab. With no "profiles:" line the whole file is searched.
TEST(LoadErrorsTest, LocatesProfileFieldOnlyWithConfidence) {
  static const struct {
    const char* label;
    std::string raw, profile, field;
    Location expected;
  } cases[] = {
      {"block style",
       "endpoints:\n  - path: /a\n    profile: alert\nprofiles:\n  alert:\n"
       "    target_host: {path: ''}\n    stdin_payload: x\n",
       "alert", "target_host", Location({6, "    target_host: {path: ''}"})},
      {"key with comment, blank line inside the block",
       "profiles:  # all\n  other:\n    target_host: a\n  alert:   # main\n\n"
       "    stdin_payload: x\n    target_host:\n      path: ''\n",
       "alert", "target_host", Location({7, "    target_host:"})},
      {"context variable at its ctx_vars line",
       "profiles:\n  alert:\n    ctx_vars:\n      ticket: {path: ''}\n",
       "alert", "ctx_vars", Location({3, "    ctx_vars:"})},
      {"no profiles line: the whole file", "alert:\n  target_host: x\n",
       "alert", "target_host", Location({2, "  target_host: x"})},
      {"quoted profile key",
       "profiles:\n  'alert':\n    target_host: {path: ''}\n", "alert",
       "target_host", std::nullopt},
      {"flow style",
       "profiles:\n  alert: {target_host: {path: ''}, stdin_payload: x}\n",
       "alert", "target_host", std::nullopt},
      {"name also a key in another block",
       "profiles:\n  other:\n    ctx_vars:\n      alert:\n        path: a\n"
       "  alert:\n    target_host: {path: ''}\n",
       "alert", "target_host", std::nullopt},
      {"field twice in the block",
       "profiles:\n  alert:\n    target_host: {path: ''}\n    output:\n"
       "      target_host: x\n",
       "alert", "target_host", std::nullopt},
      {"comment in column 0 ends the region",
       "profiles:\n  other:\n    target_host: a\n# below\n  alert:\n"
       "    target_host: {path: ''}\n",
       "alert", "target_host", std::nullopt},
      {"field outside the block",
       "profiles:\n  alert:\n    stdin_payload: x\n  other:\n    target_host: "
       "a\n",
       "alert", "target_host", std::nullopt},
      {"tabs count in the key line's indentation",
       "profiles:\n  \talert:\n    target_host: x\n", "alert", "target_host",
       Location({3, "    target_host: x"})},
      {"a field at the key line's indentation is outside the block",
       "profiles:\n  \talert:\n   target_host: x\n", "alert", "target_host",
       std::nullopt},
      {"a tab-indented line ends the region",
       "profiles:\n\talert:\n\t  target_host: x\n", "alert", "target_host",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(_structured_locate_profile_field(c.raw, c.profile, c.field),
              c.expected);
  }
}

// A validation failure gets a line and its text but never a column. Its path is normalised
// ("./p.yaml" becomes "p.yaml") and what() is the bare message.
TEST(LoadErrorsTest, ValidationFailureGetsLineButNoColumn) {
  const std::string raw =
      "profiles:\n  alert:\n    target_host: {path: ''}\n    stdin_payload: "
      "x\n";
  const ProfileLoadError located = locate_validation_failure(
      "profile alert.target_host: path must be non-empty string", raw,
      "./p.yaml");
  EXPECT_STREQ(located.what(),
               "profile alert.target_host: path must be non-empty string");
  EXPECT_EQ(located.message,
            "profile alert.target_host: path must be non-empty string");
  EXPECT_EQ(located.profiles_path, "p.yaml");
  EXPECT_EQ(located.line_no, 3);
  EXPECT_EQ(located.column_no, std::nullopt);
  EXPECT_EQ(located.line_text, "    target_host: {path: ''}");

  // A message with no "name.field" part cannot be placed, so all three location fields stay empty.
  const ProfileLoadError unlocated = locate_validation_failure(
      "profile alert: missing target_host", raw, "p.yaml");
  EXPECT_EQ(unlocated.line_no, std::nullopt);
  EXPECT_EQ(unlocated.column_no, std::nullopt);
  EXPECT_EQ(unlocated.line_text, std::nullopt);
}

TEST(LoadErrorsTest, YamlRefusalGetsLineColumnAndText) {
  static const struct {
    const char* label;
    std::optional<std::size_t> line, column;
    std::optional<std::int64_t> line_no, column_no;
    std::optional<std::string> line_text;
  } cases[] = {
      {"inside the file", 2, 4, 3, 5, "third: [x"},
      {"after the last line", 3, 0, 4, 1, std::nullopt},
      {"no position", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
  };
  const std::string raw = "first: 1\nsecond: 2\nthird: [x\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ProfileLoadError e =
        locate_yaml_refusal({.message = "did not find expected ',' or ']'",
                             .line = c.line,
                             .column = c.column},
                            raw, "conf//p.yaml");
    EXPECT_EQ(e.message, "did not find expected ',' or ']'");
    EXPECT_EQ(e.profiles_path, "conf/p.yaml");
    EXPECT_EQ(e.line_no, c.line_no);
    EXPECT_EQ(e.column_no, c.column_no);
    EXPECT_EQ(e.line_text, c.line_text);
  }
}

}  // namespace
}  // namespace orvik_ops_gateway
