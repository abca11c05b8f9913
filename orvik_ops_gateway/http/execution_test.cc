/*
 * Checks the execution stage from outside by putting a shell script named ssh first on PATH,
 * running execute_request through _execute and comparing the recorded answer and RequestSummary
 * with a table of expected results. The script echoes the remote command line, a '|' and its
 * input, so every answer body shows exactly what was sent. Each case sets FAKE_SSH_THEN to choose
 * how the script ends. Separate tests cover _truncate and _safe_preview, the exceptions left to
 * the request frame, and the order of DEBUG log events.
 */
#include "orvik_ops_gateway/http/execution.h"

#include <sys/stat.h>

#include <cstdlib>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvik_ops_gateway/remote/ssh_timeout.h"
#include "orvik_ops_gateway/startup/log.h"
#include "orvik_ops_gateway/test_util.h"

namespace orvik_ops_gateway {
namespace {

// The 28-byte notice that _truncate appends; every truncated case below is its limit minus 28
// bytes of output followed by this text.
const std::string NOTICE = "\n[*** output truncated ***]\n";

// The first case: 2000000 bytes at limit 1048576 keep 1048576 - 28 = 1048548 bytes plus the
// notice. An output that exactly fits is cut only when the cut flag is set. At limit 28, 29 bytes
// leave the notice alone; at limit 29, one 'y' stays.
TEST(ExecutionTest, TruncateCutsToTheLimit) {
  const std::string big(2000000, 'x');
  const struct {
    std::string output;
    bool cut;
    std::int64_t limit;
    std::string expected;
  } cases[] = {
      {big, false, 1048576, std::string(1048548, 'x') + NOTICE},
      {std::string(1048576, 'x'), false, 1048576, std::string(1048576, 'x')},
      // What the runner keeps of a longer output: the limit and the flag.
      {std::string(1048576, 'x'), true, 1048576,
       std::string(1048548, 'x') + NOTICE},
      {"0123456789", false, 10, "0123456789"},
      {"0123456789a", false, 10, NOTICE},
      {"0123456789", true, 10, NOTICE},
      {std::string(29, 'y'), false, 28, NOTICE},
      {std::string(30, 'y'), false, 29, "y" + NOTICE},
      {"abc", false, 0, ""},
      {"abc", true, -5, ""},
      {"", false, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.output.size()) + " / " +
                 std::to_string(c.limit));
    // EXPECT_TRUE rather than EXPECT_EQ, so a failure does not print megabyte-long strings.
    EXPECT_TRUE(_truncate(c.output, c.cut, c.limit) == c.expected);
  }
}

// CR and LF each become one space, so "\r\n" gives two. Tab and other control bytes pass through
// unchanged. 0xff becomes the three UTF-8 bytes of U+FFFD. 600 two-byte characters cut to 500 give
// 1000 bytes, which shows the limit counts code points.
TEST(ExecutionTest, SafePreviewIsOneLine) {
  const struct {
    std::string bytes, expected;
  } cases[] = {
      {"line one\r\nline two\r\n", "line one  line two  "},
      {"a\tb\x01", "a\tb\x01"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {repeat("\xC3\xA9", 600), repeat("\xC3\xA9", 500)},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 20));
    EXPECT_EQ(_safe_preview(c.bytes, 500), c.expected);
  }
}

// A stand-in `ssh` first on PATH: writes its last argument (the remote
// command line) and its input back, then runs $FAKE_SSH_THEN.
class FakeSsh {
 public:
  // The script writes its last argument, then a '|', then its standard input, then evals
  // FAKE_SSH_THEN, which is "exit 0" when unset.
  FakeSsh() {
    const std::string script =
        dir_.write("ssh",
                   "#!/bin/sh\n"
                   "for last in \"$@\"; do :; done\n"
                   "printf '%s|' \"$last\"\n"
                   "cat\n"
                   "eval \"${FAKE_SSH_THEN:-exit 0}\"\n");
    ::chmod(script.c_str(), 0755);
    const char* old = std::getenv("PATH");
    // Prepends the script's directory so it is found before any real ssh; with PATH unset,
    // /bin:/usr/bin stay reachable for sh, printf and cat.
    path_ = dir_.path() + ":" + (old ? old : "/bin:/usr/bin");
    env_.emplace("PATH", path_.c_str());
  }

 private:
  TempDir dir_;
  std::string path_;
  // Declared after dir_, so it is destroyed before the directory is.
  std::optional<ScopedEnv> env_;
};

// What the send callback saw: how many times it ran and the first call's code, body and headers.
struct Answer {
  int calls = 0;
  int code = 0;
  std::optional<std::string> body;
  Headers headers;
};

struct Outcome {
  Answer answer;
  RequestSummary summary;
};

Value _mapping(std::initializer_list<std::pair<const char*, Value>> entries) {
  Mapping m;
  for (const auto& [k, v] : entries) m.set_text(k, v);
  return Value::mapping(std::move(m));
}

// The profile reads the target host from the body's "host" key and the stdin payload from "event",
// and has a fixed dedup key. With no use case expression, the config default applies.
Profile _profile(std::optional<Value> use_case = std::nullopt) {
  Profile p;
  p.name = "alert";
  p.target_host_expr = _mapping({{"path", Value::text("host")}});
  p.stdin_payload_expr = _mapping({{"path", Value::text("event")}});
  p.dedup_key_expr = Value::text("dedup-1");
  p.use_case_expr = std::move(use_case);
  return p;
}

GatewayConfig _config() {
  GatewayConfig cfg;
  cfg.ssh_identity_file = "/keys/id";
  cfg.ssh_known_hosts = "/keys/known";
  // Padded with blanks so that the expected "diagnostics" shows the default is trimmed.
  cfg.use_case_default = "  diagnostics ";
  return cfg;
}

// request_id, path and body are locals that outlive the execute_request call, which gets them
// through rc.
Outcome _execute(const Profile& profile, const GatewayConfig& cfg,
                 const std::string& host = "10.0.0.7",
                 const std::string& event = "disk full") {
  Outcome run;
  const Value body =
      _mapping({{"host", Value::text(host)}, {"event", Value::text(event)}});
  const std::string request_id = "rid-1";
  const std::string path = "/hook";
  RequestContext rc{.summary = run.summary,
                    .request_id = request_id,
                    .path = path,
                    .profile = profile,
                    .body = body,
                    .full_input = false,
                    .full_output = false,
                    .cfg = cfg,
                    .send = [&run](int code, std::optional<std::string_view> b,
                                   const Headers& h) {
                      // Post-increment: only the first call is recorded, and later calls still
                      // raise the count, so the check that calls equals 1 catches a second answer.
                      if (run.answer.calls++ > 0) return;
                      run.answer.code = code;
                      if (b) run.answer.body = std::string(*b);
                      run.answer.headers = h;
                    }};
  execute_request(rc);
  return run;
}

// 52 output bytes are the 43-byte command line with '|' plus the 9 bytes of "disk full";
// "reports/daily" adds 2. Stages run in order: the evaluation fails before any host is recorded,
// and a bad use case is found after the host was validated and normalised ("Host.Example." is
// stored as "host.example"). A nonzero exit still answers 200 with X-Exit-Code, unless the profile
// asks for 502 or for no result (204). With max_output_bytes 10, the answer is the 28-byte notice
// alone.
TEST(ExecutionTest, AnswersEveryWayThroughTheStage) {
  FakeSsh fake;
  const std::string cmd = "orvik-ops --use-case diagnostics --event -|";
  const Headers exit0 = {{"X-Exit-Code", "0"}};
  const Headers exit3 = {{"X-Exit-Code", "3"}};
  struct Case {
    std::string name;
    Profile profile;
    GatewayConfig cfg;
    std::string host;
    std::string then;
    int code;
    std::optional<std::string> body;
    Headers headers;
    std::string detail, error, target_host, use_case;
    std::optional<std::int64_t> exit_code;
    std::int64_t output_bytes;
  };
  Profile failing = _profile();
  // A path with a token the evaluator rejects, so evaluation fails before the dedup key is set.
  failing.target_host_expr = _mapping({{"path", Value::text("a[0][1]")}});
  Profile flagged = _profile();
  flagged.http_error_on_orvik_ops_failure = true;
  Profile silent = _profile();
  silent.return_result = false;
  GatewayConfig only_check = _config();
  only_check.use_case_allow = "check";
  GatewayConfig denied = _config();
  denied.targets_deny_cidrs = {"10.0.0.0/8"};
  GatewayConfig tiny = _config();
  tiny.max_output_bytes = 10;
  GatewayConfig none = _config();
  none.max_output_bytes = 0;
  const std::vector<Case> cases = {
      {"ok", _profile(), _config(), "10.0.0.7", "exit 0", 200,
       cmd + "disk full", exit0, "ok", "", "10.0.0.7", "diagnostics", 0, 52},
      {"trimmed use case", _profile(Value::text("  reports/daily ")), _config(),
       "10.0.0.7", "exit 0", 200,
       "orvik-ops --use-case reports/daily --event -|disk full", exit0, "ok",
       "", "10.0.0.7", "reports/daily", 0, 54},
      {"blank use case", _profile(Value::text(" \t")), _config(), "10.0.0.7",
       "exit 0", 200, cmd + "disk full", exit0, "ok", "", "10.0.0.7",
       "diagnostics", 0, 52},
      {"eval failure",
       failing,
       _config(),
       "10.0.0.7",
       "exit 0",
       400,
       "profile eval failed: invalid path token: 'a[0][1]'\n",
       {},
       "profile_eval_failed",
       "invalid path token: 'a[0][1]'",
       "",
       "",
       std::nullopt,
       0},
      {"empty host",
       _profile(),
       _config(),
       " ",
       "exit 0",
       400,
       "invalid target_host: missing/invalid target_host\n",
       {},
       "invalid_target_host",
       "missing/invalid target_host",
       "",
       "",
       std::nullopt,
       0},
      {"forbidden host",
       _profile(),
       denied,
       "10.0.0.7",
       "exit 0",
       400,
       "invalid target_host: target_host forbidden\n",
       {},
       "invalid_target_host",
       "target_host forbidden",
       "",
       "",
       std::nullopt,
       0},
      {"dot dot",
       _profile(Value::text("a/../b")),
       _config(),
       "Host.Example.",
       "exit 0",
       400,
       "invalid use_case: invalid use_case\n",
       {},
       "invalid_use_case",
       "invalid use_case",
       "host.example",
       "",
       std::nullopt,
       0},
      {"absolute",
       _profile(Value::text("/etc/x")),
       _config(),
       "10.0.0.7",
       "exit 0",
       400,
       "invalid use_case: use_case must be relative (filename or relative "
       "path)\n",
       {},
       "invalid_use_case",
       "use_case must be relative (filename or relative path)",
       "10.0.0.7",
       "",
       std::nullopt,
       0},
      {"not allowed",
       _profile(),
       only_check,
       "10.0.0.7",
       "exit 0",
       403,
       "use_case forbidden\n",
       {},
       "use_case_forbidden",
       "",
       "10.0.0.7",
       "diagnostics",
       std::nullopt,
       0},
      {"exit 3", _profile(), _config(), "10.0.0.7", "exit 3", 200,
       cmd + "disk full", exit3, "ok", "orvik-ops exit=3: " + cmd + "disk full",
       "10.0.0.7", "diagnostics", 3, 52},
      {"exit 3 flagged", flagged, _config(), "10.0.0.7", "exit 3", 502,
       "orvik-ops failed (exit=3)\n" + cmd + "disk full", exit3,
       "orvik_ops_failed", "orvik-ops exit=3: " + cmd + "disk full", "10.0.0.7",
       "diagnostics", 3, 52},
      {"no content", silent, _config(), "10.0.0.7", "exit 3", 204, std::nullopt,
       exit3, "no_content", "orvik-ops exit=3: " + cmd + "disk full",
       "10.0.0.7", "diagnostics", 3, 52},
      {"signal",
       _profile(),
       _config(),
       "10.0.0.7",
       "kill -15 $$",
       200,
       cmd + "disk full",
       {{"X-Exit-Code", "-15"}},
       "ok",
       "orvik-ops exit=-15: " + cmd + "disk full",
       "10.0.0.7",
       "diagnostics",
       -15,
       52},
      {"tiny limit", _profile(), tiny, "10.0.0.7", "exit 0", 200, NOTICE, exit0,
       "ok", "", "10.0.0.7", "diagnostics", 0, 28},
      {"zero limit", _profile(), none, "10.0.0.7", "exit 0", 200, "", exit0,
       "ok", "", "10.0.0.7", "diagnostics", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Per case, so each run of the script ends as the case requires; "kill -15 $$" makes it end by
    // signal, which is reported as exit code -15.
    ScopedEnv then("FAKE_SSH_THEN", c.then.c_str());
    const Outcome run = _execute(c.profile, c.cfg, c.host);
    EXPECT_EQ(run.answer.calls, 1);
    EXPECT_EQ(run.answer.code, c.code);
    EXPECT_EQ(run.answer.body, c.body);
    EXPECT_EQ(run.answer.headers, c.headers);
    EXPECT_EQ(run.summary.detail, c.detail);
    EXPECT_EQ(run.summary.error, c.error);
    EXPECT_EQ(run.summary.target_host, c.target_host);
    EXPECT_EQ(run.summary.use_case, c.use_case);
    EXPECT_EQ(run.summary.ssh_exit_code, c.exit_code);
    // A duration is recorded exactly when ssh ran and gave an exit code; cases stopped before ssh
    // have neither and 0 output bytes.
    EXPECT_EQ(run.summary.ssh_duration_ms.has_value(), c.exit_code.has_value());
    EXPECT_EQ(run.summary.output_bytes, c.output_bytes);
    EXPECT_EQ(run.summary.dedup_key,
              c.detail == "profile_eval_failed" ? "" : "dedup-1");
  }
}

TEST(ExecutionTest, TimeLimitAndStartFailureGoToTheFrame) {
  FakeSsh fake;
  GatewayConfig cfg = _config();
  // A negative connect timeout and a zero command timeout make the run exceed its time limit. The
  // SshTimeout then leaves execute_request for the frame to answer.
  cfg.ssh_connect_timeout_seconds = -5;
  cfg.ssh_command_timeout_seconds = 0;
  EXPECT_THROW(_execute(_profile(), cfg), SshTimeout);

  TempDir empty;
  // A PATH holding only an empty directory means ssh cannot be started at all, which surfaces as a
  // Failure with the errno text.
  ScopedEnv path("PATH", empty.path().c_str());
  EXPECT_THAT([] { _execute(_profile(), _config()); },
              testing::ThrowsMessage<Failure>(testing::StrEq(
                  "cannot start 'ssh': No such file or directory")));
}

TEST(ExecutionTest, WritesDebugEventsInOrder) {
  FakeSsh fake;
  ScopedEnv then("FAKE_SSH_THEN", "exit 2");
  std::string lines;
  set_log_capture_for_tests(&lines, Level::debug);
  // "café" is 5 bytes in UTF-8, which is the stdin_bytes expected below.
  _execute(_profile(), _config(), "10.0.0.7", "caf\xC3\xA9");
  // Capture is switched off before checking, so later logging does not write into lines.
  set_log_capture_for_tests(nullptr, Level::info);
  const std::vector<std::string> expected = {
      R"("msg": "profile_eval_ok", "request_id": "rid-1", "path": "/hook", "profile": "alert", )"
      R"("target_host_raw": "10.0.0.7", "use_case_raw": "diagnostics", "dedup_key": "dedup-1", )"
      R"("stdin_bytes": 5})",
      R"("msg": "target_host_validated", "request_id": "rid-1", "target_host": "10.0.0.7"})",
      R"("msg": "use_case_validated", "request_id": "rid-1", "use_case": "diagnostics", )"
      R"("allowed": true})",
      R"("msg": "ssh_start", "request_id": "rid-1", "target_host": "10.0.0.7", )"
      R"("use_case": "diagnostics"})",
      R"("msg": "ssh_done", "request_id": "rid-1", "target_host": "10.0.0.7", )"
      R"("use_case": "diagnostics", "ssh_exit_code": 2, "ssh_duration_ms": )",
  };
  std::size_t at = 0;
  for (const std::string& e : expected) {
    SCOPED_TRACE(e.substr(0, 30));
    // Searching from the end of the previous match makes the test require this order, not just the
    // presence of each event.
    const std::size_t found = lines.find(e, at);
    ASSERT_NE(found, std::string::npos) << lines;
    at = found + e.size();
  }
  // The preview follows ssh_done and is the echoed command line and input, with é intact.
  EXPECT_NE(
      lines.find(
          R"("output_preview": "orvik-ops --use-case diagnostics --event -|caf)",
          at),
      std::string::npos);
  // _execute sets full_output to false, so no full-output event may appear.
  EXPECT_EQ(lines.find("orvik_ops_output_full"), std::string::npos);
}

}  // namespace
}  // namespace orvik_ops_gateway
