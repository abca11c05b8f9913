/*
 * Tests run_check end to end with temporary files and scoped environment variables. They cover
 * load errors with their location, the printed request and both policy verdicts, how those
 * verdicts change with the settings, body and endpoint errors, and the bundled example profiles.
 */
#include "orvik_ops_gateway/startup/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "orvik_ops_gateway/startup/config.h"
#include "orvik_ops_gateway/test_util.h"

namespace orvik_ops_gateway {
namespace {

using ::testing::HasSubstr;

// The profile takes target_host, use_case and ctx_vars from body fields, and stdin_payload dumps
// the whole body via "$".
constexpr const char* PROFILES = R"(endpoints:
  - path: /hook
    profile: alert
profiles:
  alert:
    target_host:
      path: host
    stdin_payload:
      json_dump: {path: "$"}
    use_case:
      path: use_case
    ctx_vars:
      team: {path: labels}
)";

std::string _examples_dir() {
  const char* src = std::getenv("OOG_SOURCE_DIR");
  // The examples are found under OOG_SOURCE_DIR, or under the current directory when that variable
  // is unset.
  return std::string(src ? src : ".") + "/examples";
}

TEST(CheckTest, ReportsLoadFailuresWithTheirLocation) {
  TempDir dir;
  const std::string bad = dir.write(
      "bad.yaml",
      "endpoints:\n  - path: /hook\n    profile: alert\nprofiles:\n  alert:\n"
      "    target_host:\n      path: ''\n    stdin_payload: x\n");
  std::string out;
  EXPECT_EQ(run_check({bad}, out), 2);
  EXPECT_EQ(out, bad + ":6: profile alert.target_host: path must be non-empty string\n"
                       "        target_host:\n");
  out.clear();
  EXPECT_EQ(run_check({dir.path() + "/missing.yaml"}, out), 2);
  EXPECT_THAT(out, HasSubstr("missing.yaml"));
  out.clear();
  // No arguments fails the count check.
  EXPECT_EQ(run_check({}, out), 2);
  EXPECT_THAT(out, HasSubstr("usage:"));
}

TEST(CheckTest, PrintsTheExecutionRequestAndPolicyVerdicts) {
  TempDir dir;
  const std::string profiles = dir.write("p.yaml", PROFILES);
  const std::string body = dir.write(
      "b.json", R"({"host": "10.1.2.3", "use_case": " disk/usage ", "labels": {"team": "db"}})");
  ScopedEnv allow(ENV_TARGETS_ALLOW_CIDRS, "10.0.0.0/8");
  ScopedEnv deny(ENV_TARGETS_DENY_CIDRS, nullptr);
  ScopedEnv use_cases(ENV_USE_CASE_ALLOW, "disk/usage");
  std::string out;
  EXPECT_EQ(run_check({profiles, body, "/hook"}, out), 0) << out;
  EXPECT_THAT(out, HasSubstr("target_host:     10.1.2.3\n"));
  // The value of a ctx var that points at a mapping is printed as JSON text.
  EXPECT_THAT(out, HasSubstr("    team = {\"team\": \"db\"}\n"));
  EXPECT_THAT(out, HasSubstr("target policy:   allowed (10.1.2.3)\n"));
  // The use case in the body has surrounding spaces, which shows it is trimmed before the check.
  EXPECT_THAT(out, HasSubstr("use-case policy: allowed (disk/usage, from the profile)\n"));

  ScopedEnv denied(ENV_TARGETS_DENY_CIDRS, "10.1.0.0/16");
  ScopedEnv other(ENV_USE_CASE_ALLOW, "check");
  out.clear();
  EXPECT_EQ(run_check({profiles, body, "/hook"}, out), 2);
  EXPECT_THAT(out, HasSubstr("target policy:   refused: target_host forbidden\n"));
  EXPECT_THAT(out, HasSubstr("use-case policy: forbidden (disk/usage is not in 'check')\n"));
}

TEST(CheckTest, BodyAndEndpointProblems) {
  TempDir dir;
  const std::string profiles = dir.write("p.yaml", PROFILES);
  // "[1]" is valid JSON but not an object, so it takes the "must be a JSON object" path.
  const std::string array = dir.write("a.json", "[1]");
  const std::string object = dir.write("o.json", "{}");
  const struct {
    std::string body, path, expected;
  } cases[] = {
      {array, "/hook", "invalid json"},
      {object, "/other", "no endpoint '/other'"},
      {object, "/hook", "use-case policy: refused: missing use_case"},
  };
  // The default is cleared so the empty body in the third case has no use case to fall back on.
  ScopedEnv no_default(ENV_USE_CASE_DEFAULT, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string out;
    EXPECT_EQ(run_check({profiles, c.body, c.path}, out), 2);
    EXPECT_THAT(out, HasSubstr(c.expected));
  }
}

TEST(CheckTest, TheExampleProfilesLoadAndApply) {
  const std::string examples = _examples_dir();
  // The default use case is set so the run can pass even when the example body names none.
  ScopedEnv use_case(ENV_USE_CASE_DEFAULT, "diagnostics");
  std::string out;
  EXPECT_EQ(run_check({examples + "/profiles.yaml", examples + "/demo/alert.json",
                       "/hooks/alertmanager"},
                      out),
            0)
      << out;
  EXPECT_THAT(out, HasSubstr("target_host:     127.0.0.1\n"));
}

}  // namespace
}  // namespace orvik_ops_gateway
