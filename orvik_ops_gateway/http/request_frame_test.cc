/*
 * Drives the real do_POST frame over a Unix socket pair and checks new_request_id. Service sets up
 * one endpoint and hides ssh from PATH, so any request that passes intake ends in a 500 caused by
 * the missing ssh program. run_post sends the body from the peer end and runs do_POST with the log
 * captured. It then reads the raw answer and parses each log line. The tests cover each intake
 * refusal, header and event order, the summary fields, the request-id rules, the DEBUG events of a
 * parsed body, the rule against a second answer and the uniqueness of generated ids.
 */
#include "orvik_ops_gateway/http/request_frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <regex>
#include <set>

#include "orvik_ops_gateway/http/http_test_util.h"
#include "orvik_ops_gateway/profiles/json_reader.h"
#include "orvik_ops_gateway/startup/log.h"
#include "orvik_ops_gateway/test_util.h"

namespace orvik_ops_gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;

// The Authorization value that passes the bearer check for Service's token.
const char* const AUTH = "Bearer s3cret";

// The service around do_POST: one endpoint "/hook" with the profile "p1",
// the token "s3cret" and a body limit of 64 bytes. A request that passes
// intake reaches the ssh run, and PATH leads to no `ssh`: execution fails
// with an unexpected failure, which the frame answers.
struct Service {
  GatewayConfig cfg;
  std::string token = "s3cret";
  EndpointMap endpoints;
  TempDir no_ssh;
  // Declared after no_ssh, whose path it needs. PATH names an empty directory for the life of the
  // Service, so starting ssh fails.
  ScopedEnv path{"PATH", no_ssh.path().c_str()};
  Service() {
    // A 64-byte limit lets the cases sit exactly at the limit and one byte over it.
    cfg.max_body_bytes = 64;
    cfg.use_case_default = "diagnostics";
    auto profile = std::make_shared<Profile>();
    profile->name = "p1";
    // The profile expressions are fixed texts, so evaluation needs no body fields and execution
    // reaches ssh.
    profile->target_host_expr = Value::text("127.0.0.1");
    profile->stdin_payload_expr = Value::text("");
    profile->dedup_key_expr = Value::text("");
    endpoints["/hook"] = profile;
  }
};

// What one request left behind.
struct Outcome {
  ParsedAnswer answer;
  std::vector<Value> events;  // the log lines, parsed

  // Each event's msg, in log order; every line is expected to carry one.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const Value& e : events)
      out.push_back(e.as_mapping().find_text("msg")->as_text());
    return out;
  }
  // The event `msg`; fails the test when there is none.
  const Mapping& event(const std::string& msg) const {
    for (const Value& e : events) {
      if (e.as_mapping().find_text("msg")->as_text() == msg)
        return e.as_mapping();
    }
    // A missing event fails the test but returns an empty mapping, so the test can go on.
    ADD_FAILURE() << "no event " << msg;
    static const Mapping none;
    return none;
  }
  const Mapping& summary() const { return event("gateway_request_done"); }
};

std::string text_of(const Mapping& m, const char* key) {
  const Value* v = m.find_text(key);
  // Absent and non-text values both give "<no text>", which makes a mismatch easy to see.
  return v != nullptr && v->is_text() ? v->as_text() : "<no text>";
}

// Runs do_POST on one end of a socket pair; the other end has sent
// `body_bytes` and closed its writing side (or, with `gone`, closed
// altogether before the answer).
Outcome run_post(const Service& service, const std::string& target,
                 std::vector<std::pair<std::string, std::string>> headers,
                 std::string_view body_bytes = "", Level level = Level::info,
                 bool gone = false) {
  int pair[2];
  // SOCK_CLOEXEC keeps the descriptors out of any child process the frame starts.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  Fd peer(pair[1]);
  // The whole body is sent and the write side is shut before do_POST runs, so the frame reads
  // without waiting and sees end of input after the body.
  send_all(peer.get(), body_bytes);
  ::shutdown(peer.get(), SHUT_WR);
  // With gone set, the peer closes entirely, so the frame's first write fails with a broken pipe.
  if (gone) peer.reset();
  std::string log;
  set_log_capture_for_tests(&log, level);
  {
    // The inner scope closes the frame's end of the pair when do_POST returns, so read_to_end on
    // the peer reaches end of input.
    Connection connection{Fd(pair[0])};
    const HttpRequest request{.method = "POST",
                              .target = target,
                              .version = "HTTP/1.1",
                              .headers = std::move(headers)};
    // The context refers to the Service's config, token and endpoint map.
    const ServerContext ctx{.cfg = service.cfg,
                            .bearer_token = service.token,
                            .endpoints_by_path = service.endpoints};
    do_POST(request, connection, ctx);
  }
  set_log_capture_for_tests(nullptr, Level::info);
  Outcome out;
  // No answer is read when the peer is gone.
  if (peer.valid()) out.answer = parse_answer(read_to_end(peer.get()));
  std::size_t pos = 0;
  // Splits the captured log into one JSON event per line.
  while (pos < log.size()) {
    const std::size_t eol = log.find('\n', pos);
    out.events.push_back(parse_json(log.substr(pos, eol - pos)));
    pos = eol + 1;
  }
  return out;
}

TEST(RequestFrameTest, Intake) {
  const Service service;
  const std::string server_error = "internal server error\n";
  // Each case gives the target, headers and body sent, then the expected status, answer body,
  // summary detail, profile and summary level. Without Content-Length the length is 0 and is
  // refused with 413. A length of 65 is one over the limit, while 64 passes.
  const struct {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::optional<std::string> answer_body;  // absent: no body, no Content-Type
    std::string detail;
    std::string profile;
    std::string level;
  } cases[] = {
      {"/nope", {}, "", 404, std::nullopt, "not_found", "", "WARNING"},
      {"/hook?x=1",
       {{"Authorization", AUTH}},
       "",
       404,
       std::nullopt,
       "not_found",
       "",
       "WARNING"},
      {"/hook/",
       {{"Authorization", AUTH}},
       "",
       404,
       std::nullopt,
       "not_found",
       "",
       "WARNING"},
      {"/hook",
       {},
       "{}",
       401,
       "unauthorized\n",
       "unauthorized",
       "p1",
       "WARNING"},
      {"/hook",
       {{"authorization", "Bearer S3CRET"}},
       "",
       401,
       "unauthorized\n",
       "unauthorized",
       "p1",
       "WARNING"},
      {"/hook",
       {{"Authorization", AUTH}},
       "{}",
       413,
       "request too large\n",
       "request_too_large",
       "p1",
       "WARNING"},
      {"/hook",
       {{"Authorization", AUTH}, {"Content-Length", "0"}},
       "",
       413,
       "request too large\n",
       "request_too_large",
       "p1",
       "WARNING"},
      {"/hook",
       {{"Authorization", AUTH}, {"Content-Length", "-1"}},
       "",
       413,
       "request too large\n",
       "request_too_large",
       "p1",
       "WARNING"},
      {"/hook",
       {{"Authorization", AUTH}, {"Content-Length", "two"}},
       "",
       413,
       "request too large\n",
       "request_too_large",
       "p1",
       "WARNING"},
      {"/hook",
       {{"Authorization", AUTH}, {"Content-Length", "65"}},
       "",
       413,
       "request too large\n",
       "request_too_large",
       "p1",
       "WARNING"},
      {"/hook",
       {{"Authorization", AUTH}, {"Content-Length", "99999999999999999999999"}},
       "",
       413,
       "request too large\n",
       "request_too_large",
       "p1",
       "WARNING"},
      {"/hook",
       {{"Authorization", AUTH}, {"Content-Length", " 2 "}},
       "[]",
       400,
       "invalid json\n",
       "invalid_json",
       "p1",
       "WARNING"},
      {"/hook",
       {{"Authorization", AUTH}, {"Content-Length", "4"}},
       "null",
       400,
       "invalid json\n",
       "invalid_json",
       "p1",
       "WARNING"},
      {"/hook",
       {{"Authorization", AUTH}, {"Content-Length", "5"}},
       "\xef\xbb\xbf{}",
       400,
       "invalid json\n",
       "invalid_json",
       "p1",
       "WARNING"},
      {"/hook",
       {{"Authorization", AUTH}, {"Content-Length", "3"}},
       "{}x",
       400,
       "invalid json\n",
       "invalid_json",
       "p1",
       "WARNING"},
      // Bodies that pass intake reach execution.
      {"/hook",
       {{"Authorization", AUTH}, {"Content-Length", "2"}},
       "{}",
       500,
       server_error,
       "unhandled_exception",
       "p1",
       "ERROR"},
      {"/hook",
       {{"Authorization", AUTH}, {"Content-Length", "64"}},
       "{}" + std::string(62, ' '),
       500,
       server_error,
       "unhandled_exception",
       "p1",
       "ERROR"},
      {"/hook",
       {{"Authorization", AUTH}, {"Content-Length", "+1_0"}},
       "{\"a\": 1}  ",
       500,
       server_error,
       "unhandled_exception",
       "p1",
       "ERROR"},
      {"/hook",
       {{"Authorization", AUTH}, {"Content-Length", "10"}},
       "{}",
       500,
       server_error,
       "unhandled_exception",
       "p1",
       "ERROR"},  // cut short by the close
      {"/hook",
       {{"Authorization", AUTH}, {"Content-Length", "9"}},
       "{\"a\":\"\xff\"}",
       500,
       server_error,
       "unhandled_exception",
       "p1",
       "ERROR"},
      {"/hook",
       {{"Authorization", AUTH},
        {"Content-Length", "2"},
        {"Content-Length", "99"}},
       "{}",
       500,
       server_error,
       "unhandled_exception",
       "p1",
       "ERROR"},
  };
  // Further cases: "+1_0" means 10 and matches the 10-byte body. " 2 " reads "[]", which parses
  // but is not an object. A leading byte-order mark and a trailing "x" both fail parsing. A body
  // cut short by the close still passes intake, as does one holding a 0xFF byte. With two
  // Content-Length headers the first one, 2, is used.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body + " " + std::to_string(c.status));
    // Each case gets a fresh socket pair and a fresh log.
    const Outcome out = run_post(service, c.target, c.headers, c.body);
    ASSERT_TRUE(out.answer.complete);
    // The frame answers with HTTP/1.0 and the standard reason phrase for the status.
    EXPECT_EQ(out.answer.status_line, "HTTP/1.0 " + std::to_string(c.status) +
                                          " " +
                                          std::string(reason_phrase(c.status)));
    const std::string id = out.answer.header("X-Request-Id");
    if (c.answer_body) {
      // Server and Date come before X-Request-Id, and Content-Type appears only when a body is
      // given.
      EXPECT_THAT(
          out.answer.header_names(),
          ElementsAre("Server", "Date", "X-Request-Id", "Content-Type"));
      EXPECT_EQ(out.answer.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(out.answer.body, *c.answer_body);
    } else {
      EXPECT_THAT(out.answer.header_names(),
                  ElementsAre("Server", "Date", "X-Request-Id"));
      EXPECT_EQ(out.answer.body, "");
    }
    // Only the 500 cases add the unhandled-failure event between the start event and the summary.
    if (c.status == 500) {
      EXPECT_THAT(out.messages(), ElementsAre("gateway_request_start",
                                              "gateway_unhandled_exception",
                                              "gateway_request_done"));
    } else {
      EXPECT_THAT(out.messages(),
                  ElementsAre("gateway_request_start", "gateway_request_done"));
    }
    const Mapping& s = out.summary();
    EXPECT_EQ(text_of(s, "level"), c.level);
    // The summary's request id must match the id sent in the answer header.
    EXPECT_EQ(text_of(s, "request_id"), id);
    EXPECT_EQ(text_of(s, "path"), c.target);
    EXPECT_EQ(s.find_text("status")->as_int(), c.status);
    EXPECT_EQ(text_of(s, "detail"), c.detail);
    EXPECT_EQ(text_of(s, "profile"), c.profile);
    // Every 500 case fails on the missing ssh program; intake refusals leave the error empty.
    EXPECT_EQ(text_of(s, "error"),
              c.status == 500
                  ? "Failure: cannot start 'ssh': No such file or directory"
                  : "");
  }
}

TEST(RequestFrameTest, SummaryFieldsInOrder) {
  const Service service;
  // An unknown path with a given id is the shortest run: the start event and the summary only.
  const Outcome out = run_post(service, "/nope", {{"X-Request-Id", "r1"}});
  const Mapping& start = out.event("gateway_request_start");
  std::vector<std::string> start_keys;
  for (const auto& [k, v] : start) start_keys.push_back(k.as_text());
  // The logger's own fields come first, then the event's fields in the order given.
  EXPECT_THAT(start_keys, ElementsAre("ts", "level", "logger", "msg",
                                      "request_id", "path"));
  EXPECT_EQ(text_of(start, "level"), "INFO");
  EXPECT_EQ(text_of(start, "request_id"), "r1");
  EXPECT_EQ(text_of(start, "path"), "/nope");

  const Mapping& s = out.summary();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s) keys.push_back(k.as_text());
  // Matches RequestSummary's field order, followed by the closing duration_ms.
  EXPECT_THAT(keys,
              ElementsAre("ts", "level", "logger", "msg", "request_id", "path",
                          "status", "detail", "error", "profile", "target_host",
                          "use_case", "dedup_key", "ssh_exit_code",
                          "ssh_duration_ms", "output_bytes", "sinks_total",
                          "sinks_failed", "duration_ms"));
  // No ssh run happened, so the optional fields are written as null and the counters stay 0.
  EXPECT_TRUE(s.find_text("ssh_exit_code")->is_null());
  EXPECT_TRUE(s.find_text("ssh_duration_ms")->is_null());
  for (const char* zero : {"output_bytes", "sinks_total", "sinks_failed"}) {
    EXPECT_EQ(s.find_text(zero)->as_int(), 0) << zero;
  }
  EXPECT_GE(s.find_text("duration_ms")->as_int(), 0);
}

TEST(RequestFrameTest, UnhandledFailureEvent) {
  const Service service;
  const Outcome out = run_post(service, "/hook",
                               {{"Authorization", AUTH},
                                {"Content-Length", "2"},
                                {"X-Request-Id", "r2"}},
                               "{}");
  const Mapping& e = out.event("gateway_unhandled_exception");
  std::vector<std::string> keys;
  for (const auto& [k, v] : e) keys.push_back(k.as_text());
  // log_failure appends exc_info after the given fields; its text ends with the failure kind and
  // message.
  EXPECT_THAT(keys, ElementsAre("ts", "level", "logger", "msg", "request_id",
                                "path", "exc_info"));
  EXPECT_EQ(text_of(e, "level"), "ERROR");
  EXPECT_EQ(text_of(e, "request_id"), "r2");
  EXPECT_EQ(text_of(e, "path"), "/hook");
  EXPECT_THAT(
      text_of(e, "exc_info"),
      EndsWith("\nFailure: cannot start 'ssh': No such file or directory"));
}

TEST(RequestFrameTest, RequestId) {
  const Service service;
  // 32 hex digits: the 13th is the version digit 4, and the 17th is one of 8, 9, a or b.
  const std::regex generated("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  // Given ids are trimmed at both ends and found under a lower-case header name, and the first of
  // two headers wins. A blank or missing header leads to a generated id.
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    const char* expected;  // nullptr: a generated id
  } cases[] = {
      {{{"X-Request-Id", "  abc 1  "}}, "abc 1"},
      {{{"x-request-id", "caf\xc3\xa9\xc2\xa0"}},
       "caf\xc3\xa9"},  // U+00A0 is white space
      {{{"X-Request-Id", "first"}, {"X-Request-Id", "second"}}, "first"},
      {{{"X-Request-Id", " \t "}}, nullptr},
      {{}, nullptr},
  };
  // The two generated ids must differ from each other.
  std::set<std::string> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected == nullptr ? "generated" : c.expected);
    const Outcome out = run_post(service, "/nope", c.headers);
    const std::string sent = out.answer.header("X-Request-Id");
    // The answer header carries one byte per character.
    std::string as_text;
    // Turns each byte into the character of the same number and encodes it as UTF-8, so the answer
    // header can be compared with the logged text. For example, 0xE9 becomes 0xC3 0xA9.
    for (const char ch : sent) {
      const auto b = static_cast<unsigned char>(ch);
      if (b < 0x80) {
        as_text += ch;
      } else {
        as_text += static_cast<char>(0xc0 | (b >> 6));
        as_text += static_cast<char>(0x80 | (b & 0x3f));
      }
    }
    EXPECT_EQ(text_of(out.event("gateway_request_start"), "request_id"),
              as_text);
    EXPECT_EQ(text_of(out.summary(), "request_id"), as_text);
    if (c.expected != nullptr) {
      EXPECT_EQ(as_text, c.expected);
    } else {
      EXPECT_TRUE(std::regex_match(sent, generated)) << sent;
      EXPECT_TRUE(seen.insert(sent).second);
    }
  }
}

TEST(RequestFrameTest, DebugEventsOfAParsedBody) {
  const Service service;
  // A duplicate key: the object has two keys, and the later a, with value 3, wins.
  const std::string body = R"({"a": 1, "b": [2], "a": 3})";
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", AUTH},
      {"Content-Length", std::to_string(body.size())},
      {"X-Request-Id", "r3"}};
  {
    const Outcome out = run_post(service, "/hook", headers, body, Level::debug);
    // At DEBUG the execution events follow parse_ok until ssh fails to start.
    EXPECT_THAT(
        out.messages(),
        ElementsAre("gateway_request_start", "parse_ok", "profile_eval_ok",
                    "target_host_validated", "use_case_validated", "ssh_start",
                    "gateway_unhandled_exception", "gateway_request_done"));
    const Mapping& e = out.event("parse_ok");
    std::vector<std::string> keys;
    for (const auto& [k, v] : e) keys.push_back(k.as_text());
    EXPECT_THAT(keys, ElementsAre("ts", "level", "logger", "msg", "request_id",
                                  "path", "body_bytes", "top_level_keys"));
    EXPECT_EQ(e.find_text("body_bytes")->as_int(),
              static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(e.find_text("top_level_keys")->as_int(), 2);
  }
  {
    // A padded, mixed-case value still turns full input logging on.
    const ScopedEnv full_input("ORVIK_OPS_GATEWAY_LOG_FULL_INPUT", " Yes ");
    const Outcome out = run_post(service, "/hook", headers, body, Level::debug);
    EXPECT_THAT(
        out.messages(),
        ElementsAre("gateway_request_start", "parse_ok", "input_full",
                    "profile_eval_ok", "target_host_validated",
                    "use_case_validated", "ssh_start",
                    "gateway_unhandled_exception", "gateway_request_done"));
    const Mapping& e = out.event("input_full");
    EXPECT_EQ(text_of(e, "request_id"), "r3");
    EXPECT_EQ(text_of(e, "path"), "/hook");
    // input_full logs the parsed body, so the duplicate key shows only its last value.
    EXPECT_EQ(*e.find_text("input"), parse_json(R"({"a": 3, "b": [2]})"));
  }
  {
    // Below DEBUG neither event is formed.
    const ScopedEnv full_input("ORVIK_OPS_GATEWAY_LOG_FULL_INPUT", "on");
    const Outcome out = run_post(service, "/hook", headers, body, Level::info);
    EXPECT_THAT(out.messages(), ElementsAre("gateway_request_start",
                                            "gateway_unhandled_exception",
                                            "gateway_request_done"));
  }
}

TEST(RequestFrameTest, FailedAnswerIsNotAnsweredAgain) {
  // The client is gone before the answer: writing the header block fails,
  // the failure branch writes its event and no second answer is begun.
  const Service service;
  const Outcome out =
      run_post(service, "/nope", {}, "", Level::info, /*gone=*/true);
  EXPECT_THAT(out.messages(), ElementsAre("gateway_request_start",
                                          "gateway_unhandled_exception",
                                          "gateway_request_done"));
  const Mapping& s = out.summary();
  // The status stays 404 because the responder records it before the failed write. The summary
  // therefore logs WARNING even though the detail is unhandled_exception.
  EXPECT_EQ(s.find_text("status")->as_int(), 404);
  EXPECT_EQ(text_of(s, "level"), "WARNING");
  EXPECT_EQ(text_of(s, "detail"), "unhandled_exception");
  // The error names the header write, which is the first write to fail.
  EXPECT_EQ(text_of(s, "error"),
            "Failure: cannot write the answer: Broken pipe");
}

TEST(RequestFrameTest, NewRequestIdsDiffer) {
  std::set<std::string> ids;
  // 100 ids take more than three 32-id blocks of the pool, so uniqueness is also checked across
  // refills.
  for (int i = 0; i < 100; ++i) ids.insert(new_request_id());
  EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
}  // namespace orvik_ops_gateway
