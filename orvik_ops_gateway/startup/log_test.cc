/*
 * Tests the JSON-line logger: how the level is read from the environment, the rule that full
 * input/output logging needs DEBUG, the exact key order and escaping of formatted lines,
 * local-time timestamps, threshold filtering with `exc_info`, and whole lines under concurrent
 * writers. The writer and its threshold are process-wide state. Every test that captures output or
 * calls setup_logging therefore ends by pointing the writer back at standard error with an INFO
 * threshold, so later tests start clean. Timestamps differ on each run, so lines are normalised
 * with _without_ts before exact comparison.
 */
#include "orvik_ops_gateway/startup/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <thread>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/startup/config.h"
#include "orvik_ops_gateway/test_util.h"

namespace orvik_ops_gateway {
namespace {

using ::testing::MatchesRegex;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Strips the `ts` value so lines can be compared exactly.
std::string _without_ts(const std::string& line) {
  // Anchored at the start, so only the leading `ts` value becomes "T". A line that does not begin
  // with the `ts` key comes back unchanged and then fails the comparison.
  return std::regex_replace(line, std::regex("^\\{\"ts\": \"[^\"]*\""),
                            "{\"ts\": \"T\"");
}

// Only exact level names count after trimming and case folding: " Warning " gives WARNING, while
// the alias "WARN", the unknown "TRACE", the number "10", all-space text and an unset variable all
// fall back to INFO.
TEST(LogTest, LevelNames) {
  const struct {
    const char* value;
    Level expected;
  } cases[] = {
      {nullptr, Level::info},        {"debug", Level::debug},
      {" Warning ", Level::warning}, {"WARN", Level::info},
      {"TRACE", Level::info},        {"10", Level::info},
      {"   ", Level::info},          {"CRITICAL", Level::critical},
      {"error", Level::error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // A nullptr value stands for the unset variable, as the trace label shows.
    ScopedEnv env(ENV_LOG_LEVEL, c.value);
    EXPECT_EQ(_get_log_level(), c.expected);
  }
}

// The first two blocks turn a full-logging switch on at INFO (once by default, once explicitly,
// with a padded " on ") and expect the guard text exactly. The third shows that DEBUG lets setup
// succeed and enables debug events.
TEST(LogTest, FullLoggingNeedsDebug) {
  const std::string guard =
      "ORVIK_OPS_GATEWAY_LOG_FULL_INPUT/OUTPUT requires "
      "ORVIK_OPS_GATEWAY_LOG_LEVEL=DEBUG";
  {
    ScopedEnv level(ENV_LOG_LEVEL, nullptr);
    ScopedEnv input(ENV_LOG_FULL_INPUT, "yes");
    EXPECT_THAT([] { setup_logging(); },
                ThrowsMessage<Failure>(StrEq(guard)));
  }
  {
    ScopedEnv level(ENV_LOG_LEVEL, "info");
    ScopedEnv output(ENV_LOG_FULL_OUTPUT, " on ");
    EXPECT_THAT([] { setup_logging(); },
                ThrowsMessage<Failure>(StrEq(guard)));
  }
  {
    ScopedEnv level(ENV_LOG_LEVEL, "debug");
    ScopedEnv output(ENV_LOG_FULL_OUTPUT, "1");
    EXPECT_NO_THROW(setup_logging());
    EXPECT_TRUE(log_enabled(Level::debug));
  }
  // The successful setup above left a DEBUG threshold on standard error; this restores the INFO
  // default for the tests that follow.
  set_log_capture_for_tests(nullptr, Level::info);
}

// The cases pin down several rules. A field named `msg` replaces the message value but stays in
// the fourth slot. A non-empty `exc_info` argument replaces an `exc_info` field in place, before
// later fields. Floats keep ".0" and an empty Value prints null. Only the line feed and the 0x01
// control byte are escaped; é and 0x7f pass through raw.
TEST(LogTest, FormatKeepsTheFourKeysFirst) {
  const struct {
    Fields fields;
    std::string exc_info;
    std::string expected;
  } cases[] = {
      {{},
       "",
       R"({"ts": "T", "level": "ERROR", "logger": "orvik_ops_gateway", "msg": "config error"})"},
      {{{"error", Value::text("Missing ORVIK_OPS_GATEWAY_PROFILES_YAML")}},
       "",
       R"({"ts": "T", "level": "ERROR", "logger": "orvik_ops_gateway", "msg": "config error", "error": "Missing ORVIK_OPS_GATEWAY_PROFILES_YAML"})"},
      {{{"a", Value::integer(3)}, {"msg", Value::text("x")}, {"b", Value::floating(3.0)}},
       "",
       R"({"ts": "T", "level": "ERROR", "logger": "orvik_ops_gateway", "msg": "x", "a": 3, "b": 3.0})"},
      {{{"request_id", Value::text("r")}},
       "Trace\nFailure: boom",
       R"({"ts": "T", "level": "ERROR", "logger": "orvik_ops_gateway", "msg": "config error", "request_id": "r", "exc_info": "Trace\nFailure: boom"})"},
      {{{"exc_info", Value::text("old")}, {"z", Value()}},
       "new",
       R"({"ts": "T", "level": "ERROR", "logger": "orvik_ops_gateway", "msg": "config error", "exc_info": "new", "z": null})"},
      {{{"text", Value::text("line\n\xC3\xA9\x01\x7f")}},
       "",
       "{\"ts\": \"T\", \"level\": \"ERROR\", \"logger\": \"orvik_ops_gateway\", "
       "\"msg\": \"config error\", \"text\": \"line\\n\xC3\xA9\\u0001\x7f\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(_without_ts(format_event(Level::error, "config error", c.fields,
                                       c.exc_info)),
              c.expected);
  }
}

TEST(LogTest, TimestampUsesLocalTimeWithNumericOffset) {
  for (const char* tz : {"UTC", "Asia/Kolkata", "America/New_York"}) {
    ScopedEnv env("TZ", tz);
    // tzset makes the C library re-read TZ for this zone, so the offset printed is that zone's,
    // e.g. +0530 for Asia/Kolkata.
    tzset();
    const std::string line = format_event(Level::info, "m", {}, "");
    EXPECT_THAT(line, MatchesRegex("\\{\"ts\": \"[0-9]{4}-[0-9]{2}-[0-9]{2}T"
                                   "[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{4}\", .*"))
        << tz;
    if (std::string(tz) == "UTC") {
      EXPECT_NE(line.find("+0000\""), std::string::npos);
    }
    if (std::string(tz) == "Asia/Kolkata") {
      EXPECT_NE(line.find("+0530\""), std::string::npos);
    }
  }
  // Re-reads TZ after the last scope has put it back, so later tests see the process's own zone.
  tzset();
}

TEST(LogTest, ThresholdAndExcInfo) {
  std::string captured;
  // With a WARNING threshold, the INFO event below must leave no line, while log_failure writes at
  // ERROR and passes.
  set_log_capture_for_tests(&captured, Level::warning);
  log_event(Level::info, "dropped");
  log_event(Level::warning, "kept", {{"n", Value::integer(1)}});
  try {
    throw EvaluationFailure("bad thing");
  } catch (...) {
    log_failure("gateway_unhandled_exception", {{"request_id", Value::text("r")}},
                std::current_exception());
  }
  // The writer is put back before `captured` is read, so no later event can append to the string.
  set_log_capture_for_tests(nullptr, Level::info);
  std::istringstream lines(captured);
  std::string first, second, third;
  std::getline(lines, first);
  std::getline(lines, second);
  // Exactly two lines are expected: the dropped event left nothing behind.
  EXPECT_FALSE(std::getline(lines, third));
  EXPECT_EQ(_without_ts(first),
            R"({"ts": "T", "level": "WARNING", "logger": "orvik_ops_gateway", "msg": "kept", "n": 1})");
  // The newlines inside `exc_info` appear escaped as \n, and the last trace line is "kind:
  // message", here EvaluationFailure: bad thing.
  EXPECT_THAT(second, MatchesRegex(".*\"msg\": \"gateway_unhandled_exception\", "
                                   "\"request_id\": \"r\", \"exc_info\": \"[^\"]*"
                                   "\\\\nEvaluationFailure: bad thing\"\\}"));
}

// 4 threads × 200 events give 800 lines. Each pad is 100 copies of the thread's own letter, and
// the back-reference \2{99} only matches a pad made of one letter, so bytes interleaved from
// another thread's line would break the match or the count.
TEST(LogTest, ConcurrentWritersProduceWholeLines) {
  std::string captured;
  set_log_capture_for_tests(&captured, Level::info);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        log_event(Level::info, "event",
                  {{"thread", Value::integer(t)},
                   {"pad", Value::text(std::string(100, 'a' + static_cast<char>(t)))}});
      }
    });
  }
  for (auto& th : threads) th.join();
  set_log_capture_for_tests(nullptr, Level::info);
  std::istringstream lines(captured);
  std::string line;
  int count = 0;
  const std::regex whole(
      R"(\{"ts": "[^"]+", "level": "INFO", "logger": "orvik_ops_gateway", "msg": "event", "thread": ([0-3]), "pad": "([a-d])\2{99}"\})");
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
  }
  EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace orvik_ops_gateway
