/*
 * Exercises the profiles loader and build_execution_request through load_profiles_text, using
 * small YAML texts built from ENDPOINT, PROFILE and extra profile lines. The tables pin every
 * validation message and which error wins when several apply. They also pin the defaults of a
 * minimal profile, the trimming and case rules, sink parsing, time-limit conversions, and
 * duplicate names. The remaining tests cover the text forms placed in an ExecutionRequest and
 * which failures come back located, unlocated or as a plain Failure. The last test loads the
 * example file from the source tree when OOG_SOURCE_DIR is set and is skipped otherwise.
 */
#include "orvik_ops_gateway/profiles/profiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/profiles/load_errors.h"
#include "orvik_ops_gateway/profiles/yaml_reader.h"
#include "orvik_ops_gateway/test_util.h"

namespace orvik_ops_gateway {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// One endpoint /a routed to profile p, in flow style.
const std::string ENDPOINT = "endpoints:\n  - {path: /a, profile: p}\n";
// The smallest valid profile p in block style. Its fields sit at four spaces, so extra lines
// appended after it must use the same indentation.
const std::string PROFILE =
    "profiles:\n  p:\n    target_host: h\n    stdin_payload: s\n";

LoadedProfiles _load(const std::string& text) {
  // The path only shows up in load errors.
  return load_profiles_text(text, "p.yaml");
}

// The only profile of a file made of ENDPOINT, PROFILE and `extra` (lines
// of the profile p, indented by four spaces).
std::shared_ptr<const Profile> _profile(const std::string& extra) {
  // Throws if p is missing, so a test using this helper fails loudly when loading went wrong.
  return _load(ENDPOINT + PROFILE + extra).profiles.at("p");
}

// Each row must fail with exactly this message. The located error from load_profiles_text is
// matched as ValidationFailure, and only its message is compared.
TEST(ProfilesTest, EveryValidationMessage) {
  static const struct {
    std::string yaml, message;
  } cases[] = {
      {"", "profiles.yaml must be a mapping"},
      {"- a\n", "profiles.yaml must be a mapping"},
      {PROFILE, "profiles.yaml endpoints must be non-empty list"},
      {"endpoints: []\n" + PROFILE,
       "profiles.yaml endpoints must be non-empty list"},
      {"endpoints: {path: /a}\n" + PROFILE,
       "profiles.yaml endpoints must be non-empty list"},
      {"endpoints: [x]\n" + PROFILE, "endpoint must be mapping"},
      {"endpoints: [{path: hooks/alert, profile: p}]\n" + PROFILE,
       "endpoint.path must start with '/': 'hooks/alert'"},
      {"endpoints: [{profile: p}]\n" + PROFILE,
       "endpoint.path must start with '/': ''"},
      {"endpoints: [{path: ' /a ', profile: '  '}]\n" + PROFILE,
       "endpoint.profile missing"},
      {"endpoints: [{path: /a, profile: p}, {path: x}]\n" + PROFILE,
       "endpoint.path must start with '/': 'x'"},
      {ENDPOINT, "profiles.yaml profiles must be non-empty mapping"},
      {ENDPOINT + "profiles: {}\n",
       "profiles.yaml profiles must be non-empty mapping"},
      {ENDPOINT + "profiles: [p]\n",
       "profiles.yaml profiles must be non-empty mapping"},
      {ENDPOINT + "profiles: {1: {target_host: h, stdin_payload: s}}\n",
       "profile name must be non-empty string"},
      {ENDPOINT + "profiles: {on: {target_host: h, stdin_payload: s}}\n",
       "profile name must be non-empty string"},
      {ENDPOINT + "profiles: {'  ': {target_host: h, stdin_payload: s}}\n",
       "profile name must be non-empty string"},
      {ENDPOINT + "profiles: {' p ': [1]}\n", "profile  p  must be mapping"},
      {ENDPOINT + "profiles: {p: {stdin_payload: s}}\n",
       "profile p: missing target_host"},
      {ENDPOINT + "profiles: {p: {target_host: ~, stdin_payload: s}}\n",
       "profile p: missing target_host"},
      {ENDPOINT + "profiles: {p: {target_host: h, stdin_payload: }}\n",
       "profile p: missing stdin_payload"},
      {ENDPOINT + PROFILE + "    ctx_vars: [a]\n",
       "profile p: ctx_vars must be mapping"},
      {ENDPOINT + PROFILE + "    ctx_vars: {on: x}\n",
       "profile p: ctx_vars key must be non-empty string"},
      {ENDPOINT + PROFILE + "    ctx_vars: {' ': x}\n",
       "profile p: ctx_vars key must be non-empty string"},
      {ENDPOINT + PROFILE + "    ctx_vars: {ticket-id: x}\n",
       "profile p: ctx_vars key invalid: 'ticket-id'"},
      {ENDPOINT + PROFILE + "    ctx_vars: {9lives: x}\n",
       "profile p: ctx_vars key invalid: '9lives'"},
      {ENDPOINT + PROFILE + "    ctx_vars: {' target_host ': x}\n",
       "profile p: ctx_vars key reserved: 'target_host'"},
      {ENDPOINT + PROFILE + "    ctx_vars: {orvik_ops_output: x}\n",
       "profile p: ctx_vars key reserved: 'orvik_ops_output'"},
      {ENDPOINT + PROFILE + "    ctx_vars: {' t ': ~}\n",
       "profile p: ctx_vars.t missing expression"},
      {ENDPOINT + PROFILE + "    ctx_vars: {t: 5}\n",
       "profile p.ctx_vars.t: expr must be mapping or string"},
      {ENDPOINT +
           "profiles: {p: {target_host: {path: ''}, stdin_payload: s}}\n",
       "profile p.target_host: path must be non-empty string"},
      {ENDPOINT + "profiles: {p: {target_host: h, stdin_payload: []}}\n",
       "profile p.stdin_payload: expr must be mapping or string"},
      {ENDPOINT + PROFILE + "    dedup_key: {coalesce: []}\n",
       "profile p.dedup_key: coalesce must be non-empty list"},
      {ENDPOINT + PROFILE + "    use_case: {bogus: 1}\n",
       "profile p.use_case: unknown expr operator 'bogus'"},
      // The context variables are judged before the four expressions.
      {ENDPOINT + "profiles: {p: {target_host: 5, stdin_payload: s, ctx_vars: "
                  "{t: 5}}}\n",
       "profile p.ctx_vars.t: expr must be mapping or string"},
      {ENDPOINT + PROFILE + "    output: text\n",
       "profile p: output must be mapping"},
      {ENDPOINT + PROFILE +
           "    output: {http_error_on_orvik_ops_failure: 1.0}\n",
       "profile p: output.http_error_on_orvik_ops_failure must be bool"},
      {ENDPOINT + PROFILE + "    output: {http_error_on_orvik_ops_failure: }\n",
       "profile p: output.http_error_on_orvik_ops_failure must be bool"},
      {ENDPOINT + PROFILE + "    output: {sinks: x}\n",
       "profile p: output.sinks must be list"},
      {ENDPOINT + PROFILE + "    output: {sinks: [x]}\n",
       "profile p: sink must be mapping"},
      {ENDPOINT + PROFILE + "    output: {sinks: [{type: exec}]}\n",
       "profile p: exec sink requires command (string or list of strings)"},
      {ENDPOINT + PROFILE +
           "    output: {sinks: [{type: exec, command: '  '}]}\n",
       "profile p: exec sink requires command (string or list of strings)"},
      {ENDPOINT + PROFILE +
           "    output: {sinks: [{type: exec, command: [echo, 1]}]}\n",
       "profile p: exec sink requires command (string or list of strings)"},
      {ENDPOINT + PROFILE +
           "    output: {sinks: [{type: exec, command: x, stdin: [1]}]}\n",
       "profile p: exec sink stdin must be string"},
      {ENDPOINT + PROFILE +
           "    output: {sinks: [{type: webhook, url: ' '}]}\n",
       "profile p: webhook sink requires url"},
      {ENDPOINT + PROFILE +
           "    output: {sinks: [{type: webhook, url: u, headers: [1]}]}\n",
       "profile p: webhook sink headers must be mapping"},
      {ENDPOINT + PROFILE + "    output: {sinks: [{url: u}]}\n",
       "profile p: sink missing type"},
      {ENDPOINT + PROFILE + "    output: {sinks: [{type: ' Mail '}]}\n",
       "profile p: unknown sink type 'mail'"},
      {"endpoints: [{path: /hooks/alert, profile: alrt}]\n" + PROFILE,
       "endpoint /hooks/alert references unknown profile 'alrt'"},
      // Every profile is judged before the endpoints' profile names.
      {"endpoints: [{path: /x, profile: alrt}]\n" + PROFILE + "  q: []\n",
       "profile q must be mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_THAT([&] { _load(c.yaml); },
                ThrowsMessage<ValidationFailure>(StrEq(c.message)));
  }
}

// A profile with only the two required fields gets every default shown below.
TEST(ProfilesTest, MinimalProfileGetsTheDefaults) {
  const LoadedProfiles loaded = _load(ENDPOINT + PROFILE);
  ASSERT_EQ(loaded.endpoints.size(), 1u);
  EXPECT_EQ(loaded.endpoints[0].path, "/a");
  EXPECT_EQ(loaded.endpoints[0].profile, "p");
  const Profile& p = *loaded.profiles.at("p");
  EXPECT_EQ(p.name, "p");
  EXPECT_EQ(p.target_host_expr, Value::text("h"));
  EXPECT_EQ(p.dedup_key_expr, parse_yaml("{const: ''}"));
  EXPECT_EQ(p.use_case_expr, std::nullopt);
  EXPECT_TRUE(p.ctx_vars_expr.empty());
  EXPECT_TRUE(p.return_result);
  EXPECT_FALSE(p.http_error_on_orvik_ops_failure);
  EXPECT_TRUE(p.sinks.empty());

  // The default dedup key and the absent use_case both evaluate to "".
  const ExecutionRequest r =
      build_execution_request("/a", p, parse_yaml("{x: 1}"));
  EXPECT_EQ(r.endpoint_path, "/a");
  EXPECT_EQ(r.profile, "p");
  EXPECT_EQ(r.target_host, "h");
  EXPECT_EQ(r.stdin_payload, "s");
  EXPECT_EQ(r.dedup_key, "");
  EXPECT_EQ(r.use_case, "");
  EXPECT_TRUE(r.ctx_vars.empty());
}

TEST(ProfilesTest, TextFieldsTrimAndTakeTextForms) {
  // The unquoted endpoint profile 7 is converted to the text "7" and matches the quoted key '7'.
  // An unquoted number key would be refused as a profile name.
  const LoadedProfiles loaded = _load(
      "endpoints:\n  - {path: ' /a ', profile: ' p '}\n  - {path: /7, profile: "
      "7}\n"
      "profiles:\n  p: {target_host: h, stdin_payload: s}\n"
      "  '7': {target_host: h, stdin_payload: s}\n");
  ASSERT_EQ(loaded.endpoints.size(), 2u);
  EXPECT_EQ(loaded.endpoints[0].path, "/a");
  EXPECT_EQ(loaded.endpoints[0].profile, "p");
  EXPECT_EQ(loaded.endpoints[1].profile, "7");
}

// Each row pairs an output block with the two flags it should yield. An output of false or [] is
// skipped entirely, and the text 'false' still counts as true for return_result.
TEST(ProfilesTest, OutputFlags) {
  static const struct {
    std::string output;
    bool return_result, http_error;
  } cases[] = {
      {"", true, false},
      {"    output: false\n", true, false},
      {"    output: []\n", true, false},
      {"    output: {return_result: false}\n", false, false},
      {"    output: {return_result: 'false'}\n", true, false},
      {"    output: {return_result: }\n", false, false},
      {"    output: {return_result: 0}\n", false, false},
      {"    output: {http_error_on_orvik_ops_failure: true}\n", true, true},
      {"    output: {http_error_on_orvik_ops_failure: ' yes '}\n", true, true},
      {"    output: {http_error_on_orvik_ops_failure: ' On '}\n", true, true},
      {"    output: {http_error_on_orvik_ops_failure: 'no'}\n", true, false},
      {"    output: {http_error_on_orvik_ops_failure: y}\n", true, true},
      {"    output: {http_error_on_orvik_ops_failure: '1'}\n", true, true},
      {"    output: {http_error_on_orvik_ops_failure: enabled}\n", true, false},
      {"    output: {http_error_on_orvik_ops_failure: 2}\n", true, true},
      {"    output: {http_error_on_orvik_ops_failure: 0}\n", true, false},
      {"    output: {http_error_on_orvik_ops_failure: "
       "123456789012345678901234567890}\n",
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto p = _profile(c.output);
    EXPECT_EQ(p->return_result, c.return_result);
    EXPECT_EQ(p->http_error_on_orvik_ops_failure, c.http_error);
  }
}

// Each row shows how the type, command, stdin and time limit are read. A time limit of 0 falls
// back to 20, ' -7 ' and -5 stay negative, 2.9 becomes 2 and yes becomes 1.
TEST(ProfilesTest, ExecSinks) {
  using Argv = std::vector<std::string>;
  static const struct {
    std::string sink;
    Argv command;
    std::optional<std::string> stdin_template;
    std::int64_t timeout_seconds;
  } cases[] = {
      {"{type: exec, command: ' echo hello '}", Argv{"echo hello"},
       std::nullopt, 20},
      {"{type: ' EXEC ', command: [' echo ', ' a b ']}", Argv{"echo", "a b"},
       std::nullopt, 20},
      {"{type: exec, command: [], stdin: ' x ', timeout_seconds: 0}", Argv{},
       " x ", 20},
      {"{type: exec, command: c, stdin: ~, timeout_seconds: '30'}", Argv{"c"},
       std::nullopt, 30},
      {"{type: exec, command: c, timeout_seconds: ' -7 '}", Argv{"c"},
       std::nullopt, -7},
      {"{type: exec, command: c, timeout_seconds: 2.9}", Argv{"c"},
       std::nullopt, 2},
      {"{type: exec, command: c, timeout_seconds: yes}", Argv{"c"},
       std::nullopt, 1},
      {"{type: exec, command: c, timeout_seconds: -5}", Argv{"c"}, std::nullopt,
       -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sink);
    // The row's sink is placed in a flow list under a block-style output.
    const auto p = _profile("    output:\n      sinks: [" + c.sink + "]\n");
    ASSERT_EQ(p->sinks.size(), 1u);
    const SinkSpec& s = p->sinks[0];
    EXPECT_EQ(s.type, "exec");
    EXPECT_EQ(s.command, c.command);
    EXPECT_EQ(s.stdin_template, c.stdin_template);
    EXPECT_EQ(s.timeout_seconds, c.timeout_seconds);
    // An exec sink leaves the webhook fields unset.
    EXPECT_EQ(s.headers, std::nullopt);
    EXPECT_EQ(s.url, "");
  }
}

// URLs are trimmed but their templates are kept literally. Methods are upper-cased, bodies keep
// their spaces, and null headers become an empty mapping.
TEST(ProfilesTest, WebhookSinks) {
  const auto p = _profile(
      "    output:\n      sinks:\n"
      "        - {type: ' Webhook ', url: ' https://x/${ctx.profile} ', "
      "method: get}\n"
      "        - {type: webhook, url: u, method: ' patch ', body: ' {} ',\n"
      "           headers: {X-A: '${ctx.dedup_key}', 1: 2}}\n"
      "        - {type: webhook, url: u, method: stra\xC3\x9F"
      "e, headers: ~, body: 0}\n");
  ASSERT_EQ(p->sinks.size(), 3u);
  EXPECT_EQ(p->sinks[0].type, "webhook");
  EXPECT_EQ(p->sinks[0].url, "https://x/${ctx.profile}");
  EXPECT_EQ(p->sinks[0].method, "GET");
  EXPECT_EQ(p->sinks[0].headers, Value::mapping(Mapping{}));
  EXPECT_EQ(p->sinks[0].body, "");
  EXPECT_EQ(p->sinks[0].command, std::nullopt);
  EXPECT_EQ(p->sinks[0].timeout_seconds, 20);
  EXPECT_EQ(p->sinks[1].method, "PATCH");
  EXPECT_EQ(p->sinks[1].body, " {} ");
  // Header keys and values are kept as parsed, including the numeric key.
  EXPECT_EQ(p->sinks[1].headers, parse_yaml("{X-A: '${ctx.dedup_key}', 1: 2}"));
  EXPECT_EQ(p->sinks[2].method, "STRASSE");
  EXPECT_EQ(p->sinks[2].headers, Value::mapping(Mapping{}));
  EXPECT_EQ(p->sinks[2].body, "");
}

TEST(ProfilesTest, SinkTimeLimitFailures) {
  // A text that spells no whole number is a validation failure without a
  // location, even on a sink without a type.
  for (const std::string sink :
       {"{type: exec, command: c, timeout_seconds: abc}",
        "{timeout_seconds: '2.5'}",
        "{type: exec, command: c, timeout_seconds: .nan}"}) {
    SCOPED_TRACE(sink);
    try {
      _profile("    output:\n      sinks:\n        - " + sink + "\n");
      ADD_FAILURE() << "loaded";
    } catch (const ProfileLoadError& e) {
      EXPECT_FALSE(e.message.empty());
      // The message does not start with "profile", so the locator gives it no line.
      EXPECT_NE(e.message.substr(0, 7), "profile");
      EXPECT_EQ(e.line_no, std::nullopt);
    }
  }
  // Other kinds are plain failures.
  for (const std::string limit :
       {"[30]", "{a: 1}", "2024-01-02", ".inf", "-.inf"}) {
    SCOPED_TRACE(limit);
    try {
      _profile(
          "    output: {sinks: [{type: exec, command: c, timeout_seconds: " +
          limit + "}]}\n");
      ADD_FAILURE() << "loaded";
    } catch (const ValidationFailure& e) {
      ADD_FAILURE() << "validation failure: " << e.what();
    } catch (const Failure& e) {
      EXPECT_STRNE(e.what(), "");
    }
  }
}

// The second b replaces the first b's expression but keeps its first position, so three entries
// remain.
TEST(ProfilesTest, ContextVariablesKeepTheFirstPosition) {
  const auto p = _profile(
      "    ctx_vars:\n      ' b ': x\n      a: {path: a}\n      b: {const: 2}\n"
      "      _C9: z\n");
  ASSERT_EQ(p->ctx_vars_expr.size(), 3u);
  EXPECT_EQ(p->ctx_vars_expr[0].first, "b");
  EXPECT_EQ(p->ctx_vars_expr[0].second, parse_yaml("{const: 2}"));
  EXPECT_EQ(p->ctx_vars_expr[1].first, "a");
  EXPECT_EQ(p->ctx_vars_expr[2].first, "_C9");
}

// Both keys trim to "alert", so the map keeps one profile, the later one.
TEST(ProfilesTest, LaterProfileWithTheSameTrimmedNameReplaces) {
  const LoadedProfiles loaded = _load(
      "endpoints: [{path: /a, profile: alert}]\n"
      "profiles:\n  alert: {target_host: first, stdin_payload: s}\n"
      "  ' alert ': {target_host: second, stdin_payload: s}\n");
  ASSERT_EQ(loaded.profiles.size(), 1u);
  const Profile& p = *loaded.profiles.at("alert");
  EXPECT_EQ(p.name, "alert");
  EXPECT_EQ(p.target_host_expr, Value::text("second"));
}

// Context variables that are lists or mappings take JSON text with ", " separators and null. A
// missing path gives "", true gives "True", and the number 7 as dedup key gives "7".
TEST(ProfilesTest, ExecutionRequestTextForms) {
  const auto p = _profile(
      "    use_case: {path: uc}\n"
      "    dedup_key: {path: id}\n"
      "    ctx_vars:\n"
      "      nums: {path: nums}\n"
      "      names: {path: names}\n"
      "      obj: {path: obj}\n"
      "      none: {path: missing}\n"
      "      flag: {path: flag}\n"
      "      num: {path: num}\n");
  const Value body = parse_yaml(
      "{uc: restart, id: 7, nums: [1, 2], names: [a], obj: {k: [x, ~]}, flag: "
      "true,"
      " num: 1.5}");
  const ExecutionRequest r = build_execution_request("/a", *p, body);
  EXPECT_EQ(r.use_case, "restart");
  EXPECT_EQ(r.dedup_key, "7");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"nums", "[1, 2]"},
      {"names", "[\"a\"]"},
      {"obj", "{\"k\": [\"x\", null]}"},
      {"none", ""},
      {"flag", "True"},
      {"num", "1.5"}};
  EXPECT_EQ(r.ctx_vars, expected);

  // Only context variables use JSON. A list in target_host takes the other text form, "['a']".
  const auto list_host = _profile("    target_host: {path: names}\n");
  EXPECT_EQ(build_execution_request("/a", *list_host, body).target_host,
            "['a']");
}

// A date reached through the map fails only when a request selects it: key d fails and key e does
// not. A bad path token is likewise found at evaluation time.
TEST(ProfilesTest, ExecutionRequestFailures) {
  const auto p = _profile(
      "    ctx_vars:\n"
      "      when: {map: {key: {path: k}, table: {d: [2024-01-02]}}}\n");
  EXPECT_THROW(build_execution_request("/a", *p, parse_yaml("{k: d}")),
               EvaluationFailure);
  EXPECT_NO_THROW(build_execution_request("/a", *p, parse_yaml("{k: e}")));

  const auto bad_path = _profile("    use_case: {path: 'a[0][1]'}\n");
  EXPECT_THAT(
      [&] { build_execution_request("/a", *bad_path, parse_yaml("{}")); },
      ThrowsMessage<EvaluationFailure>(StrEq("invalid path token: 'a[0][1]'")));
}

TEST(ProfilesTest, LoadErrorsCarryTheirLocation) {
  const std::string text =
      "endpoints:\r\n  - path: /a\r\n    profile: alert\r\nprofiles:\r\n  "
      "alert:\r\n"
      "    target_host:\r\n      path: ''\r\n    stdin_payload: x\r\n";
  try {
    load_profiles_text(text, "./conf//profiles.yaml");
    ADD_FAILURE() << "loaded";
  } catch (const ProfileLoadError& e) {
    EXPECT_EQ(e.message,
              "profile alert.target_host: path must be non-empty string");
    EXPECT_EQ(e.profiles_path, "conf/profiles.yaml");
    EXPECT_EQ(e.line_no, 6);
    EXPECT_EQ(e.column_no, std::nullopt);
    EXPECT_EQ(e.line_text, "    target_host:");
  }
  try {
    // The unterminated flow list is refused one line past the end of the two-line text, so it gets
    // a line and a column but no line text.
    load_profiles_text("endpoints: [\n  {path: /a}\n", "profiles.yaml");
    ADD_FAILURE() << "loaded";
  } catch (const ProfileLoadError& e) {
    EXPECT_EQ(e.profiles_path, "profiles.yaml");
    EXPECT_EQ(e.line_no, 3);
    EXPECT_TRUE(e.column_no.has_value());
    EXPECT_EQ(e.line_text, std::nullopt);
  }
}

// A missing file, a file holding non-UTF-8 bytes, and a directory all give plain Failures whose
// message names the path.
TEST(ProfilesTest, FileFailuresArePlain) {
  const TempDir dir;
  const std::string missing = dir.path() + "/missing.yaml";
  const std::string latin1 = dir.write("latin1.yaml", "endpoints: [caf\xE9]\n");
  for (const std::string& path : {missing, latin1, dir.path()}) {
    SCOPED_TRACE(path);
    try {
      load_profiles(path);
      ADD_FAILURE() << "loaded";
    } catch (const ValidationFailure& e) {
      ADD_FAILURE() << "validation failure: " << e.what();
    } catch (const Failure& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(path));
    }
  }
}

// The example file is optional to the suite; the test is skipped when OOG_SOURCE_DIR is unset.
TEST(ProfilesTest, ExampleFileLoads) {
  const char* source_dir = std::getenv("OOG_SOURCE_DIR");
  if (source_dir == nullptr) GTEST_SKIP() << "OOG_SOURCE_DIR is not set";
  const LoadedProfiles loaded =
      load_profiles(std::string(source_dir) + "/examples/profiles.yaml");
  ASSERT_EQ(loaded.endpoints.size(), 4u);
  EXPECT_EQ(loaded.endpoints[0].path, "/hooks/alertmanager");
  const Profile& am = *loaded.profiles.at(loaded.endpoints[0].profile);
  ASSERT_EQ(am.sinks.size(), 1u);
  EXPECT_EQ(am.sinks[0].type, "exec");
  EXPECT_EQ(am.sinks[0].timeout_seconds, 15);
  const Profile& grafana = *loaded.profiles.at("grafana");
  ASSERT_EQ(grafana.sinks.size(), 1u);
  EXPECT_EQ(grafana.sinks[0].type, "webhook");
  EXPECT_EQ(grafana.sinks[0].method, "POST");
  EXPECT_EQ(grafana.sinks[0].timeout_seconds, 10);

  const Value alert = parse_yaml(
      "{groupKey: '{}:{alertname=\"HostOutOfDiskSpace\"}', status: firing,"
      " externalURL: 'http://alertmanager.example.internal:9093',"
      " commonLabels: {alertname: HostOutOfDiskSpace},"
      " alerts: [{labels: {alertname: HostOutOfDiskSpace, instance: ' "
      "DB1.example.internal:9100',"
      " severity: critical}, annotations: {summary: ' Disk almost full '},"
      " fingerprint: abc}]}");
  const ExecutionRequest r =
      build_execution_request("/hooks/alertmanager", am, alert);
  // The example profile's expressions trim, lower-case and drop the port from the instance label.
  EXPECT_EQ(r.target_host, "db1.example.internal");
  EXPECT_EQ(r.use_case, "disk_cleanup");
  // Only the length of the dedup key is pinned, not its value.
  EXPECT_EQ(r.dedup_key.size(), 64u);
  const std::vector<std::pair<std::string, std::string>> ctx = {
      {"alertname", "HostOutOfDiskSpace"},
      {"status", "firing"},
      {"severity", "critical"},
      {"summary", "Disk almost full"},
      {"headline", "HostOutOfDiskSpace alerts"},
      {"labels", "{\"alertname\": \"HostOutOfDiskSpace\"}"},
      {"source", "alertmanager.example.internal"}};
  EXPECT_EQ(r.ctx_vars, ctx);
}

}  // namespace
}  // namespace orvik_ops_gateway
