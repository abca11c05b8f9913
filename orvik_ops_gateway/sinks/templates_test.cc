/*
 * Tests the template language through render_template and its helpers: placeholder syntax and
 * filters, failure messages, the allowed-prefix list, lexical path normalisation, refusal of files
 * outside the prefixes, reading the first value line of real files, and the preview. The file
 * tests point the prefix variable at a temporary directory with ScopedEnv, so file references can
 * read only that directory.
 */
#include "orvik_ops_gateway/sinks/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvik_ops_gateway/startup/config.h"
#include "orvik_ops_gateway/test_util.h"

namespace orvik_ops_gateway {
namespace {

using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The exit code is a parameter, so the same record can show both the false-counting 0 and a
// failing 2.
Mapping _ctx(std::int64_t exit_code) {
  Mapping m;
  m.set_text("endpoint_path", Value::text("/hook"));
  m.set_text("profile", Value::text("p1"));
  m.set_text("target_host", Value::text("db1"));
  m.set_text("use_case", Value::text("disk/usage"));
  m.set_text("dedup_key", Value::text(""));
  m.set_text("orvik_ops_exit_code", Value::integer(exit_code));
  m.set_text("orvik_ops_output", Value::text("out"));
  return m;
}

// Each value covers an edge case: zero, true and null for scalar text, a mapping for JSON text, a
// key with a leading space, a value that looks like a placeholder, and text that needs URL or JSON
// escaping.
Value _input() {
  Mapping labels;
  labels.set_text("team", Value::text("db"));
  Mapping m;
  m.set_text("zero", Value::integer(0));
  m.set_text("yes", Value::boolean(true));
  m.set_text("nothing", Value());
  m.set_text("labels", Value::mapping(std::move(labels)));
  m.set_text(" a", Value::text("spaced"));
  m.set_text("note", Value::text("${ctx.profile}"));
  m.set_text("q", Value::text("a b/c~"));
  m.set_text("msg", Value::text("say \"hi\"\n"));
  m.set_text("e", Value::text("\xC3\xA9"));
  return Value::mapping(std::move(m));
}

TEST(TemplatesTest, RendersPlaceholders) {
  const Mapping ok = _ctx(0);
  const Mapping failed = _ctx(2);
  const Value inp = _input();
  // Worked examples: exit code 0 counts as false and renders empty while 2 renders "2"; "${
  // ctx.use_case }" is trimmed; "json_escape :" with a space is not a filter, so the whole text is
  // an unknown reference; "$${" keeps the first "$" literal; and "${urlenc:in.q}" turns "a b/c~"
  // into "a%20b%2Fc~".
  const struct {
    const char* tmpl;
    const Mapping& ctx;
    const char* expected;
  } cases[] = {
      {"abc ${ctx.use_case", ok, "abc ${ctx.use_case"},
      {"${ctx.use_case} and ${ ctx.use_case }", ok,
       "disk/usage and disk/usage"},
      {"${ctx.orvik_ops_exit_code}", ok, ""},
      {"${ctx.orvik_ops_exit_code}", failed, "2"},
      {"[${ctx.nosuch}${CTX.use_case}${}${foo.bar}${ctx.dedup_key}]", ok, "[]"},
      {"${in.zero}|${in.yes}|${in.nothing}|${in.missing}", ok, "0|True||"},
      {"${in.labels}", ok, "{\"team\": \"db\"}"},
      {"${in. a}", ok, "spaced"},
      {"${json_escape :in.msg}", ok, ""},
      {"${urlenc:json_escape:in.msg}", ok, ""},
      {"x${a ${ctx.use_case}y", ok, "xy"},
      {"$${ctx.use_case}", ok, "$disk/usage"},
      {"${in.note}", ok, "${ctx.profile}"},
      {"${urlenc:in.q}", ok, "a%20b%2Fc~"},
      {"${urlenc:in.e}", ok, "%C3%A9"},
      {"${json_escape:in.msg}", ok, "say \\\"hi\\\"\\n"},
      {"${json_escape:in.labels}", ok, "{\\\"team\\\": \\\"db\\\"}"},
      {"${ urlenc: ctx.use_case }", ok, "disk%2Fusage"},
      {"no placeholders", ok, "no placeholders"},
      {"", ok, ""},
      {"end ${", ok, "end ${"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    const Rendered r = render_template(c.tmpl, c.ctx, inp);
    EXPECT_EQ(r.text, c.expected);
    // None of these templates reads a file.
    EXPECT_FALSE(r.file_ref_used);
  }
}

TEST(TemplatesTest, WholeInputForDollarAndEmptyPath) {
  Mapping m;
  m.set_text("k", Value::integer(1));
  const Value inp = Value::mapping(std::move(m));
  // Both "$" and an empty path name the whole request body, which is rendered as JSON.
  for (const char* tmpl : {"${in.$}", "${in.}"}) {
    SCOPED_TRACE(tmpl);
    EXPECT_EQ(render_template(tmpl, Mapping(), inp).text, "{\"k\": 1}");
  }
}

TEST(TemplatesTest, AbsentTemplateRendersEmpty) {
  const Rendered r = render_template(std::nullopt, Mapping(), Value());
  EXPECT_EQ(r.text, "");
  EXPECT_FALSE(r.file_ref_used);
}

TEST(TemplatesTest, RenderFailures) {
  const Mapping ctx = _ctx(0);
  Mapping m;
  m.set_text("s", Value::text("\xED\xA0\x80"));  // a lone surrogate
  const Value inp = Value::mapping(std::move(m));
  // Legacy colon forms are refused even inside a filter and after trimming. Path errors keep the
  // message of the path lookup, quoted with double quotes when the token holds a single quote.
  const struct {
    const char* tmpl;
    const char* message;
  } cases[] = {
      {"${ctx:use_case}",
       "legacy template ref notation is not supported; use ctx./in./file.: "
       "'ctx:use_case'"},
      {"${json_escape: in:x }",
       "legacy template ref notation is not supported; use ctx./in./file.: "
       "'in:x'"},
      {"${file:/run/secrets/t}",
       "legacy template ref notation is not supported; use ctx./in./file.: "
       "'file:/run/secrets/t'"},
      {"${in.missing.a[0][1]}", "invalid path token: 'a[0][1]'"},
      {"${in.it's[x]}", "invalid path token: \"it's[x]\""},
      {"${urlenc:in.s}",
       "urlenc: the value holds a lone surrogate, which has no UTF-8 form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_THAT([&] { render_template(c.tmpl, ctx, inp); },
                ThrowsMessage<RenderFailure>(StrEq(c.message)));
  }
}

// Trace of "relative, /srv/keys///": the relative item is dropped and the trailing slashes
// collapse to one. A blank value or one made only of empty items falls back to the default.
TEST(TemplatesTest, FileAllowPrefixes) {
  const struct {
    const char* env;  // nullptr: unset
    std::vector<std::string> expected;
  } cases[] = {
      {nullptr, {"/run/secrets/"}},
      {"  ", {"/run/secrets/"}},
      {"relative, /srv/keys///", {"/srv/keys/"}},
      {" , ,", {"/run/secrets/"}},
      {"/", {"/"}},
      {"/a,/b/", {"/a/", "/b/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    const ScopedEnv env(ENV_TEMPLATE_FILE_ALLOW_PREFIXES, c.env);
    EXPECT_EQ(_file_allow_prefixes(), c.expected);
  }
}

// Normalisation is purely lexical, so these paths need not exist; ".." at the root is dropped and
// a trailing slash removed.
TEST(TemplatesTest, NormalisesPathsLexically) {
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/run/secrets//token", "/run/secrets/token"},
      {"/run/secrets/a/../token", "/run/secrets/token"},
      {"/run/secrets/./token/", "/run/secrets/token"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/", "/"},
      {"rel/../x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(_normalise_path(c.path), c.expected);
  }
}

// With the variable unset, only "/run/secrets/" is allowed. Each refusal quotes the trimmed path
// as written while the check uses the normalised one: "..", a missing final slash, a lookalike
// directory and a relative path all fail.
TEST(TemplatesTest, RefusesFilesOutsideThePrefixes) {
  const ScopedEnv env(ENV_TEMPLATE_FILE_ALLOW_PREFIXES, nullptr);
  const std::string head =
      "file ref forbidden (allowed prefixes: ('/run/secrets/',)): ";
  const struct {
    const char* tmpl;
    std::string message;
  } cases[] = {
      {"${file./etc/passwd}", head + "'/etc/passwd'"},
      {"${file. /run/secrets/../../etc/passwd }",
       head + "'/run/secrets/../../etc/passwd'"},
      {"${file./run/secrets}", head + "'/run/secrets'"},
      {"${file./run/secretsX/a}", head + "'/run/secretsX/a'"},
      {"${file.run/secrets/a}", head + "'run/secrets/a'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_THAT([&] { render_template(c.tmpl, Mapping(), Value()); },
                ThrowsMessage<RenderFailure>(StrEq(c.message)));
  }
  // With two prefixes, the tuple has no trailing comma.
  const ScopedEnv two(ENV_TEMPLATE_FILE_ALLOW_PREFIXES,
                      "/run/secrets, /srv/keys/");
  EXPECT_THAT(
      [&] { render_template("${file./etc/passwd}", Mapping(), Value()); },
      ThrowsMessage<RenderFailure>(
          StrEq("file ref forbidden (allowed prefixes: ('/run/secrets/', "
                "'/srv/keys/')): '/etc/passwd'")));
}

// Each file tests one rule of the line scan: comments and blank lines are skipped, CR LF and a
// lone CR both end lines, comment-only and empty files give empty text, a leading BOM is kept, an
// invalid byte comes back as EF BF BD, an unterminated last line counts, and a comment line is
// longer than one 4096-byte read.
TEST(TemplatesTest, ReadsTheFirstValueLineOfAFile) {
  const TempDir dir;
  const ScopedEnv env(ENV_TEMPLATE_FILE_ALLOW_PREFIXES, dir.path().c_str());
  dir.write("token", "# comment\n\n  s3cret  \nsecond\n");
  dir.write("crlf", "\r\n#c\r\nvalue\r\nnext\r\n");
  dir.write("cr", "#c\rvalue\rnext");
  dir.write("comments", "# only\n   # comments\n\n");
  dir.write("empty", "");
  dir.write("bom", "\xEF\xBB\xBFvalue\n");
  dir.write("bad",
            "a\xFF"
            "b\n");
  dir.write("last", "# c\nno line end");
  dir.write("long",
            std::string(10000, '#') + "\n" + std::string(5000, ' ') + "v\n");
  const std::string& d = dir.path();
  const struct {
    std::string ref;
    std::string expected;
  } cases[] = {
      {d + "/token", "s3cret"},
      {" " + d + "//token", "s3cret"},
      {d + "/sub/../token", "s3cret"},
      {d + "/crlf", "value"},
      {d + "/cr", "value"},
      {d + "/comments", ""},
      {d + "/empty", ""},
      {d + "/bom", "\xEF\xBB\xBFvalue"},
      {d + "/bad",
       "a\xEF\xBF\xBD"
       "b"},
      {d + "/last", "no line end"},
      {d + "/long", "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    // The angle brackets show that the value is inserted with nothing added around it.
    const Rendered r =
        render_template("<${file." + c.ref + "}>", Mapping(), Value());
    EXPECT_EQ(r.text, "<" + c.expected + ">");
    EXPECT_TRUE(r.file_ref_used);
  }
  // The filter still sets file_ref_used, and the missing context key adds nothing after the space.
  const Rendered filtered = render_template(
      "${json_escape:file." + d + "/token} ${ctx.x}", Mapping(), Value());
  EXPECT_EQ(filtered.text, "s3cret ");
  EXPECT_TRUE(filtered.file_ref_used);
}

// The errors name only the path: a missing file fails at open, and a directory opens but fails at
// the first read.
TEST(TemplatesTest, UnreadableFileNamesThePathOnly) {
  const TempDir dir;
  const ScopedEnv env(ENV_TEMPLATE_FILE_ALLOW_PREFIXES, dir.path().c_str());
  const std::string missing = dir.path() + "/missing";
  EXPECT_THAT(
      [&] { render_template("${file." + missing + "}", Mapping(), Value()); },
      ThrowsMessage<RenderFailure>(
          StrEq("cannot open '" + missing + "': No such file or directory")));
  EXPECT_THAT(
      [&] {
        // The "/" lies outside the placeholder, so the path is the directory itself, which lacks
        // the prefix's final slash and is refused.
        render_template("${file." + dir.path() + "}/", Mapping(), Value());
      },
      ThrowsMessage<RenderFailure>(StartsWith("file ref forbidden")));
  dir.write("sub/x", "v");
  const std::string sub = dir.path() + "/sub";
  EXPECT_THAT(
      [&] { render_template("${file." + sub + "}", Mapping(), Value()); },
      ThrowsMessage<RenderFailure>(
          StrEq("cannot read '" + sub + "': Is a directory")));
}

// 150 repeats of the 4-character "ab\r\n" give 600 characters, which are cut to 500; each CR and
// LF becomes a space.
TEST(TemplatesTest, Preview) {
  const std::string long_text = repeat("ab\r\n", 150);  // 600 characters
  const std::string p = _preview(long_text);
  EXPECT_EQ(p.size(), 500u);
  EXPECT_EQ(p.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(p.substr(0, 8), "ab  ab  ");
  EXPECT_EQ(_preview(std::nullopt), "");
  // n counts code points: two 2-byte sequences give 4 bytes.
  EXPECT_EQ(_preview(repeat("\xC3\xA9", 3), 2), "\xC3\xA9\xC3\xA9");
}

}  // namespace
}  // namespace orvik_ops_gateway
