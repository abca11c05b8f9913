/*
 * Runs real commands through run_exec_sink and checks ok, the detail and the order of the debug
 * keys on each path: render failures, normal runs, non-zero exits, masked file values, start
 * failures and the time limit. Every case goes through _run, which shares one context and one
 * request body. The debug keys present in each case tell how far the sink got before it stopped.
 */
#include "orvik_ops_gateway/sinks/exec_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvik_ops_gateway/sinks/templates.h"
#include "orvik_ops_gateway/startup/config.h"
#include "orvik_ops_gateway/startup/json_writer.h"
#include "orvik_ops_gateway/test_util.h"

namespace orvik_ops_gateway {
namespace {

using ::testing::StartsWith;

Mapping _ctx() {
  Mapping m;
  m.set_text("target_host", Value::text("db1"));
  m.set_text("orvik_ops_exit_code", Value::integer(0));
  return m;
}

// The value s is used by the stdin case, where the child echoes back "?" in its place.
Value _input() {
  Mapping m;
  m.set_text("msg", Value::text("hello"));
  m.set_text("s", Value::text("\xED\xA0\x80"));  // a lone surrogate
  return Value::mapping(std::move(m));
}

// The keys of a debug record, in order.
std::vector<std::string> _keys(const std::optional<Mapping>& debug) {
  std::vector<std::string> out;
  if (!debug) return out;
  for (const auto& [k, v] : *debug) out.push_back(k.as_text());
  return out;
}

// The lookup result is dereferenced without a check, so `key` must be present in the record.
std::string _json(const Mapping& m, std::string_view key) {
  return to_json_text(*m.find_text(key));
}

SinkResult _run(const std::vector<std::string>& command,
                std::optional<std::string_view> stdin_template = std::nullopt,
                std::int64_t timeout_seconds = 20) {
  // These are static because ExecSinkInputs holds only references; they are built once and outlive
  // every call.
  static const Mapping ctx = _ctx();
  static const Value inp = _input();
  return run_exec_sink({.command_template = command,
                        .stdin_template = stdin_template,
                        .timeout_seconds = timeout_seconds,
                        .ctx = ctx,
                        .inp = inp});
}

// Every key the sink can set, in the order it sets them; NO_STDIN_KEYS drops the two that exist
// only when a stdin template is given.
const std::vector<std::string> ALL_KEYS = {
    "command_template", "argv",      "stdin_bytes",
    "stdin_preview",    "exit_code", "output_preview"};
const std::vector<std::string> NO_STDIN_KEYS = {"command_template", "argv",
                                                "exit_code", "output_preview"};

// Each case also fixes how far the sink got: a failing argument leaves only command_template, and
// a failing stdin adds argv. Worked examples: printf "%s|%s|" db1 "" gives "db1||" because a
// missing input path renders empty; an empty stdin template still sends input, so cat ends at
// once; printf a\377b returns the bad byte as EF BF BD.
TEST(ExecSinkTest, Outcomes) {
  const struct {
    const char* name;
    std::vector<std::string> command;
    std::optional<std::string_view> stdin_template;
    bool ok;
    std::string detail;
    std::vector<std::string> keys;
  } cases[] = {
      {"empty command list",
       {},
       std::nullopt,
       false,
       "exec sink missing command",
       {}},
      {"argument fails to render",
       {"echo", "${ctx:x}"},
       "in",
       false,
       "exec argv template error: legacy template ref notation is not "
       "supported; use ctx./in./file.: 'ctx:x'",
       {"command_template"}},
      {"stdin fails to render",
       {"cat"},
       "${in.a[0][1]}",
       false,
       "exec stdin template error: invalid path token: 'a[0][1]'",
       {"command_template", "argv"}},
      {"templated argument",
       {"printf", "%s|%s|", "${ctx.target_host}", "${in.nosuch}"},
       std::nullopt,
       true,
       "db1||",
       NO_STDIN_KEYS},
      {"stdin passed", {"cat"}, "msg=${in.msg}", true, "msg=hello", ALL_KEYS},
      {"empty stdin ends at once", {"cat"}, "", true, "", ALL_KEYS},
      {"lone surrogate in stdin", {"cat"}, "${in.s}", true, "?", ALL_KEYS},
      {"non-zero exit",
       {"sh", "-c", "echo boom; exit 3"},
       std::nullopt,
       false,
       "exec exit=3: boom\n",
       NO_STDIN_KEYS},
      {"stderr merged",
       {"sh", "-c", "echo a; echo b >&2"},
       std::nullopt,
       true,
       "a\nb\n",
       NO_STDIN_KEYS},
      {"killed by a signal",
       {"sh", "-c", "kill -9 $$"},
       std::nullopt,
       false,
       "exec exit=-9: ",
       NO_STDIN_KEYS},
      {"invalid UTF-8 output",
       {"printf", "a\\377b"},
       std::nullopt,
       true,
       "a\xEF\xBF\xBD"
       "b",
       NO_STDIN_KEYS},
      {"5000 characters cut to 4000",
       {"printf", "%05000d", "0"},
       std::nullopt,
       true,
       std::string(4000, '0'),
       NO_STDIN_KEYS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SinkResult r = _run(c.command, c.stdin_template);
    EXPECT_EQ(r.kind, "exec");
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(_keys(r.debug), c.keys);
    // The record is absent only for the empty command list, the one case with no keys.
    EXPECT_EQ(r.debug.has_value(), !c.keys.empty());
  }
}

// The stdin "line1\r\nline2" is 5+2+5 = 12 bytes. CR and LF each become a space in the previews,
// giving two spaces, and echo's newline after boom also becomes one.
TEST(ExecSinkTest, DebugRecord) {
  const SinkResult r = _run({"sh", "-c", "echo boom; cat; exit 3", "${in.msg}"},
                            "line1\r\nline2");
  ASSERT_TRUE(r.debug);
  EXPECT_EQ(_json(*r.debug, "command_template"),
            "[\"sh\", \"-c\", \"echo boom; cat; exit 3\", \"${in.msg}\"]");
  EXPECT_EQ(_json(*r.debug, "argv"),
            "[\"sh\", \"-c\", \"echo boom; cat; exit 3\", \"hello\"]");
  EXPECT_EQ(_json(*r.debug, "stdin_bytes"), "12");
  EXPECT_EQ(_json(*r.debug, "stdin_preview"), "\"line1  line2\"");
  EXPECT_EQ(_json(*r.debug, "exit_code"), "3");
  EXPECT_EQ(_json(*r.debug, "output_preview"), "\"boom line1  line2\"");
}

// sh -c takes its next argument as $0, so the empty literal and the missing input path become $1
// and $2. echo $# printing 2 shows that empty arguments are passed, not dropped.
TEST(ExecSinkTest, EmptyArgumentIsKept) {
  const SinkResult r = _run({"sh", "-c", "echo $#", "sh", "", "${in.nosuch}"});
  EXPECT_EQ(r.detail, "2\n");
}

// The file holds "s3cret\n", which is read as "s3cret". The child prints it from $1 and then from
// stdin "k=s3cret" (8 bytes), but the record masks both the argument and the stdin preview.
TEST(ExecSinkTest, FileValuesReachTheChildButNotTheRecord) {
  const TempDir dir;
  const ScopedEnv env(ENV_TEMPLATE_FILE_ALLOW_PREFIXES, dir.path().c_str());
  const std::string secret = dir.write("token", "s3cret\n");
  const SinkResult r = _run(
      {"sh", "-c", "printf '%s+' \"$1\"; cat", "sh", "${file." + secret + "}"},
      "k=${file." + secret + "}");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.detail, "s3cret+k=s3cret");
  ASSERT_TRUE(r.debug);
  std::string mask = "\"";
  mask.append(TEMPLATE_MASK).append("\"");
  EXPECT_EQ(_json(*r.debug, "argv"),
            "[\"sh\", \"-c\", \"printf '%s+' \\\"$1\\\"; cat\", \"sh\", " +
                mask + "]");
  EXPECT_EQ(_json(*r.debug, "stdin_preview"), mask);
  EXPECT_EQ(_json(*r.debug, "stdin_bytes"), "8");
}

// Both cases fail before a child runs; "notify --all" is one program name because no shell splits
// it. The stdin template "x" makes the record hold the stdin keys, and no exit_code is set.
TEST(ExecSinkTest, StartFailures) {
  const struct {
    const char* name;
    std::vector<std::string> command;
  } cases[] = {
      {"program not found", {"notify --all"}},
      {"NUL in an argument", {"echo", std::string("a\0b", 3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SinkResult r = _run(c.command, "x");
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.detail, StartsWith("exec failed: "));
    EXPECT_EQ(_keys(r.debug),
              (std::vector<std::string>{"command_template", "argv",
                                        "stdin_bytes", "stdin_preview"}));
  }
}

// sleep 5 outlasts both limits; -1 is clamped to 0, yet the message repeats -1. There is no stdin
// template, so the record stops at argv.
TEST(ExecSinkTest, TimeLimit) {
  for (const std::int64_t limit : {1, -1}) {
    SCOPED_TRACE(limit);
    const SinkResult r = _run({"sleep", "5"}, std::nullopt, limit);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.detail, "exec failed: time limit of " + std::to_string(limit) +
                            " seconds reached; the command was killed");
    EXPECT_EQ(_keys(r.debug),
              (std::vector<std::string>{"command_template", "argv"}));
  }
}

}  // namespace
}  // namespace orvik_ops_gateway
