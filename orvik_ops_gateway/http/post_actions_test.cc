/*
 * Tests the post-action stage: the context record, sink order and failure counts, the 502 answer,
 * the DEBUG sink events with their params, and what is logged below DEBUG. Stage builds a
 * RequestContext over its own members, captures the log and every send call, and runs
 * run_post_actions once in its constructor. Tests then read the results from its fields. Exec
 * sinks run real shell commands. Several cases have the last sink write a marker file, which
 * proves that sinks after a failed one still run.
 */
#include "orvik_ops_gateway/http/post_actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orvik_ops_gateway/profiles/json_reader.h"
#include "orvik_ops_gateway/startup/json_writer.h"
#include "orvik_ops_gateway/startup/log.h"
#include "orvik_ops_gateway/test_util.h"

namespace orvik_ops_gateway {
namespace {

// An exec sink spec. An empty command makes the sink fail with "exec sink missing command".
SinkSpec _exec(std::vector<std::string> command,
               std::optional<std::string> stdin_template = std::nullopt) {
  SinkSpec s;
  s.type = "exec";
  s.command = std::move(command);
  s.stdin_template = std::move(stdin_template);
  return s;
}

// A webhook sink spec with only its URL set; the logged params show POST as its method.
SinkSpec _webhook(std::string url) {
  SinkSpec s;
  s.type = "webhook";
  s.url = std::move(url);
  return s;
}

// The request every Stage passes in. Its target_host differs in case from the validated host
// passed separately, and the record must use the validated one.
ExecutionRequest _request() {
  ExecutionRequest er;
  er.endpoint_path = "/hook";
  er.profile = "p1";
  er.target_host = "DB1.example";
  er.use_case = "disk";
  er.dedup_key = "k1";
  // The use_case entry collides with a fixed key and must be dropped; the other two are appended
  // in this order.
  er.ctx_vars = {{"team", "db"}, {"use_case", "other"}, {"ticket", "T-1"}};
  return er;
}

// One answer given through `send`.
struct Sent {
  int code = 0;
  std::optional<std::string> body;
  Headers headers;
};

// Runs the stage for `sinks` with a captured log and answer.
struct Stage {
  Profile profile;
  RequestSummary summary;
  std::string request_id = "rid";
  std::string path = "/hook";
  // The request body; sinks read it through ${in.msg}.
  Value body = parse_json("{\"msg\": \"hi\"}");
  GatewayConfig cfg;
  std::vector<Sent> sent;
  std::string log;
  bool answered = false;

  // Runs the stage at once. exit_code goes into the context and the X-Exit-Code header, full turns
  // on only full output logging, and level sets the captured log level.
  explicit Stage(std::vector<SinkSpec> sinks, int exit_code = 0,
                 bool full = false, Level level = Level::debug) {
    profile.name = "p1";
    profile.sinks = std::move(sinks);
    // rc refers to this Stage's members, so the results stay readable after the constructor
    // returns; send records each call instead of writing it.
    RequestContext rc{
        .summary = summary,
        .request_id = request_id,
        .path = path,
        .profile = profile,
        .body = body,
        .full_input = false,
        .full_output = full,
        .cfg = cfg,
        .send = [this](int code, std::optional<std::string_view> b,
                       const Headers& h) {
          sent.push_back(
              {code,
               b ? std::optional<std::string>(std::string(*b)) : std::nullopt,
               h});
        }};
    // The log is captured for this run only, then capture is turned off and the level is set back
    // to INFO, so later tests see no capture.
    set_log_capture_for_tests(&log, level);
    answered = run_post_actions(rc, _request(), "db1.example", "disk",
                                exit_code, "out\xFF");
    set_log_capture_for_tests(nullptr, Level::info);
  }

  // The events written, each as its mapping.
  std::vector<Value> events() const {
    std::vector<Value> out;
    std::size_t start = 0;
    // Splits the captured log at newlines and parses each line as one JSON event.
    while (start < log.size()) {
      const std::size_t end = log.find('\n', start);
      out.push_back(parse_json(log.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }
};

// Returns the field as JSON text, so strings keep their quotes; a missing field gives "<absent>".
std::string _field(const Value& event, std::string_view key) {
  const Value* v = event.as_mapping().find_text(key);
  return v ? to_json_text(*v) : "<absent>";
}

TEST(PostActionsTest, ContextRecord) {
  const Mapping ctx =
      build_sink_context(_request(), "db1.example", "disk", -9, "a\xFF");
  EXPECT_EQ(to_json_text(Value::mapping(ctx)),
            "{\"endpoint_path\": \"/hook\", \"profile\": \"p1\", "
            "\"target_host\": \"db1.example\", \"use_case\": \"disk\", "
            "\"dedup_key\": \"k1\", \"orvik_ops_exit_code\": -9, "
            "\"orvik_ops_output\": \"a\xEF\xBF\xBD\", \"team\": \"db\", "
            "\"ticket\": \"T-1\"}");
}

TEST(PostActionsTest, NoSinks) {
  // With no sinks nothing is logged, answered or counted, and detail keeps its default "init".
  const Stage s({});
  EXPECT_FALSE(s.answered);
  EXPECT_TRUE(s.sent.empty());
  EXPECT_EQ(s.log, "");
  EXPECT_EQ(s.summary.sinks_total, 0);
  EXPECT_EQ(s.summary.detail, "init");
}

TEST(PostActionsTest, EverySinkRunsAndFailuresAreAnswered502) {
  const TempDir dir;
  const std::string marker = dir.path() + "/ran";
  // Prints 600 zeros and then fails. Each detail is "exec exit=1: " plus 600 zeros, which is 613
  // characters. Two of them joined with "; " make 1228, which is over the 800 limit.
  const std::string long_fail = "printf %0600d 0; exit 1";
  const std::string long_detail = "exec exit=1: " + std::string(600, '0');
  const struct {
    const char* name;
    std::vector<SinkSpec> sinks;
    std::string body;
    std::int64_t failed;
  } cases[] = {
      {"first fails",
       {_exec({}), _exec({"sh", "-c", "echo ${ctx.target_host} > " + marker})},
       "sink failed: exec sink missing command\n",
       1},
      {"two fail",
       {_exec({}), _webhook(" "),
        _exec({"sh", "-c", "echo ${ctx.team} > " + marker})},
       "sink failed: exec sink missing command; missing webhook url\n",
       2},
      {"long details",
       {_exec({"sh", "-c", long_fail}), _exec({"sh", "-c", long_fail}),
        _exec({"sh", "-c", "echo x > " + marker})},
       "sink failed: " + long_detail + "; " + long_detail + "\n",
       2},
  };
  // The marker is removed before each case, so finding it again proves the last sink ran after the
  // earlier failures.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(marker);
    const std::size_t total = c.sinks.size();
    const Stage s(c.sinks);
    EXPECT_TRUE(s.answered);
    EXPECT_TRUE(std::filesystem::exists(marker));
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(s.sent[0].code, 502);
    EXPECT_EQ(s.sent[0].body, c.body);
    // exit_code defaults to 0, so the header carries "0".
    EXPECT_EQ(s.sent[0].headers, (Headers{{"X-Exit-Code", "0"}}));
    EXPECT_EQ(s.summary.sinks_total, static_cast<std::int64_t>(total));
    EXPECT_EQ(s.summary.sinks_failed, c.failed);
    EXPECT_EQ(s.summary.detail, "sink_failed");
    // Strips "sink failed: " (13 characters) and the trailing newline to recover the joined
    // details.
    const std::string joined = c.body.substr(13, c.body.size() - 14);
    const std::string expected_error =
        joined.size() > 800 ? joined.substr(0, 800) + "\xE2\x80\xA6" : joined;
    EXPECT_EQ(s.summary.error, expected_error);
    const std::vector<Value> events = s.events();
    // Two DEBUG events per sink, plus the final ERROR event.
    ASSERT_EQ(events.size(), 2 * total + 1);
    const Value& failed = events.back();
    EXPECT_EQ(_field(failed, "level"), "\"ERROR\"");
    EXPECT_EQ(_field(failed, "msg"), "\"sink_failed\"");
    Mapping expected;
    expected.set_text("request_id", Value::text("rid"));
    expected.set_text("path", Value::text("/hook"));
    expected.set_text("profile", Value::text("p1"));
    expected.set_text("target_host", Value::text("db1.example"));
    expected.set_text("use_case", Value::text("disk"));
    expected.set_text("errors", Value::text(expected_error));
    Mapping fields;
    for (const auto& [k, v] : failed.as_mapping()) {
      const std::string& key = k.as_text();
      // Drops the logger's own fields, so only the stage's fields are compared, in order.
      if (key != "ts" && key != "level" && key != "logger" && key != "msg") {
        fields.set(k, v);
      }
    }
    EXPECT_EQ(to_json_text(Value::mapping(fields)),
              to_json_text(Value::mapping(expected)));
  }
}

TEST(PostActionsTest, SuccessfulSinksLeaveTheAnswerToTheCaller) {
  const TempDir dir;
  const std::string marker = dir.path() + "/ctx";
  // Exit status 3 renders as "3"; the ctx var shadowing use_case is skipped.
  const Stage s({_exec({"sh", "-c",
                        "printf '%s|%s|%s' '${ctx.orvik_ops_exit_code}' "
                        "'${ctx.use_case}' '${in.msg}' > " +
                            marker})},
                3);
  // A successful stage returns false and sends nothing, which leaves the answer to the caller.
  EXPECT_FALSE(s.answered);
  EXPECT_TRUE(s.sent.empty());
  EXPECT_EQ(s.summary.sinks_total, 1);
  EXPECT_EQ(s.summary.sinks_failed, 0);
  EXPECT_EQ(s.summary.detail, "init");
  std::ifstream in(marker);
  std::string got;
  std::getline(in, got);
  // The middle field shows the validated use_case, and the last field comes from the Stage body's
  // msg.
  EXPECT_EQ(got, "3|disk|hi");
}

TEST(PostActionsTest, SinkEventsAndTheirParams) {
  // Five sinks: a plain exec, an exec with stdin "x", an exec and a webhook whose templates use a
  // colon form, and a webhook with a complete URL. The colon-form webhook has no debug record.
  const std::vector<SinkSpec> sinks = {_exec({"true"}), _exec({"cat"}, "x"),
                                       _exec({"${ctx:x}"}), _webhook("${in:x}"),
                                       _webhook("http://127.0.0.1:9/x")};
  const Stage subset(sinks);
  std::vector<Value> events = subset.events();
  // Five start/done pairs plus the final failure event make 11.
  ASSERT_EQ(events.size(), 11u);
  EXPECT_EQ(_field(events[0], "msg"), "\"sink_start\"");
  EXPECT_EQ(_field(events[0], "level"), "\"DEBUG\"");
  EXPECT_EQ(_field(events[0], "request_id"), "\"rid\"");
  EXPECT_EQ(_field(events[0], "sink_index"), "0");
  EXPECT_EQ(_field(events[0], "sink_type"), "\"exec\"");
  EXPECT_EQ(_field(events[1], "msg"), "\"sink_done\"");
  EXPECT_EQ(_field(events[1], "ok"), "true");
  EXPECT_EQ(_field(events[1], "detail"), "\"\"");
  EXPECT_NE(_field(events[1], "duration_ms"), "<absent>");
  const char* params[] = {
      "{\"argv\": [\"true\"]}",
      "{\"argv\": [\"cat\"], \"stdin_bytes\": 1}",
      "{}",
      "null",
      "{\"url\": \"http://127.0.0.1:9/x\", \"meth\": \"POST\", "
      "\"body_bytes\": 0}",
  };
  // The sink_done events sit at the odd indexes 1, 3, 5, 7 and 9.
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(_field(events[2 * i + 1], "sink_index"), std::to_string(i));
    EXPECT_EQ(_field(events[2 * i + 1], "params"), params[i]);
  }
  // With full output on, events[3] (the sink_done of sink 1) carries the whole debug record.
  // events[7] (sink 3) stays null because that sink has no record.
  const Stage full(sinks, 0, true);
  events = full.events();
  ASSERT_EQ(events.size(), 11u);
  EXPECT_EQ(_field(events[3], "params"),
            "{\"command_template\": [\"cat\"], \"argv\": [\"cat\"], "
            "\"stdin_bytes\": 1, \"stdin_preview\": \"x\", \"exit_code\": 0, "
            "\"output_preview\": \"x\"}");
  EXPECT_EQ(_field(events[7], "params"), "null");
}

TEST(PostActionsTest, OnlyTheFailureEventBelowDebug) {
  // At INFO the DEBUG sink events are not written, but the second sink's failure still logs its
  // ERROR event.
  const Stage s({_exec({"true"}), _exec({})}, 0, false, Level::info);
  const std::vector<Value> events = s.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(_field(events[0], "msg"), "\"sink_failed\"");
}

}  // namespace
}  // namespace orvik_ops_gateway
