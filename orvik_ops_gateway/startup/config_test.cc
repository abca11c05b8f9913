/*
 * Tests the environment readers and load_config by setting variables through ScopedEnv and
 * checking the parsed result. Table-driven cases trace the number, boolean and list rules case by
 * case. The load_config tests start from RequiredSettings, which fills every required variable,
 * then blank the ones under test. Each case shows which setting is reported first and which
 * defaults are filled in.
 */
#include "orvik_ops_gateway/startup/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/test_util.h"

namespace orvik_ops_gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// One scratch variable shared by the reader tests. Each ScopedEnv for it lives for only one loop
// pass or block.
constexpr const char* VAR = "OOG_TEST_SETTING";

TEST(ConfigTest, GetInt) {
  const struct {
    const char* value;  // nullptr: unset
    std::int64_t expected;
  } cases[] = {
      {nullptr, 7},
      {"", 7},
      {"   ", 7},
      {"2048", 2048},
      {" 2048 ", 2048},
      {"2_048", 2048},
      {"1_048_576", 1048576},
      {"-1", -1},
      {"+12", 12},
      {"007", 7},
      {"2048.0", 7},
      {"abc", 7},
      {"0x10", 7},
      {"1e3", 7},
      {"1__0", 7},
      {"_1", 7},
      {"1_", 7},
      {"-", 7},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 7},
      {"-9223372036854775808", INT64_MIN},
      {"\xd9\xa3", 7},  // ARABIC-INDIC DIGIT THREE
  };
  // Each row expects _get_int with default 7, so 7 marks a rejected or absent value.
  // "9223372036854775808" is one past the signed 64-bit maximum and falls back. INT64_MIN parses
  // because the sign is joined back before conversion. The two-byte row shows that non-ASCII
  // digits do not count.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv env(VAR, c.value);
    EXPECT_EQ(_get_int(VAR, 7), c.expected);
  }
}

TEST(ConfigTest, GetBoolAndSwitches) {
  const struct {
    const char* value;
    bool get_bool_default_true;
    bool env_bool;
  } cases[] = {
      {nullptr, true, false},  {"", true, false},      {"  ", true, false},
      {"no", false, false},    {"maybe", false, false}, {"TRUE", true, true},
      {" on ", true, true},    {"yes", true, true},     {"Y", true, true},
      {"1", true, true},       {"enabled", false, false}, {"0", false, false},
  };
  // _get_bool with default true and _env_bool differ only for unset or blank values: the first
  // returns its default and the second returns false. Unknown words such as "maybe" and "enabled"
  // give false for both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv env(VAR, c.value);
    EXPECT_EQ(_get_bool(VAR, true), c.get_bool_default_true);
    EXPECT_EQ(_env_bool(VAR), c.env_bool);
  }
}

TEST(ConfigTest, GetAndCsv) {
  {
    // Spaces and tabs are removed from both ends.
    ScopedEnv env(VAR, "  /etc/profiles.yaml \t");
    EXPECT_EQ(_get(VAR, "d"), "/etc/profiles.yaml");
  }
  {
    // Whitespace alone counts as unset: _get returns its default and _get_csv returns an empty
    // list.
    ScopedEnv env(VAR, " \t ");
    EXPECT_EQ(_get(VAR, "d"), "d");
    EXPECT_TRUE(_get_csv(VAR).empty());
  }
  {
    // Blank middle and trailing pieces are dropped after trimming.
    ScopedEnv env(VAR, " 10.0.0.0/8 ,  , 192.168.0.0/16,");
    EXPECT_THAT(_get_csv(VAR), ElementsAre("10.0.0.0/8", "192.168.0.0/16"));
  }
  {
    // Duplicates are kept in their original order.
    ScopedEnv env(VAR, "a,b,a");
    EXPECT_THAT(_get_csv(VAR), ElementsAre("a", "b", "a"));
  }
}

// Sets the required settings; each test clears what it needs to.
struct RequiredSettings {
  // These values satisfy every check in load_config, so a case fails only through what it changes.
  ScopedEnv profiles{ENV_PROFILES_YAML, "/p.yaml"};
  ScopedEnv token{ENV_BEARER_TOKEN_FILE, "/t"};
  ScopedEnv identity{ENV_SSH_IDENTITY_FILE, "/id"};
  ScopedEnv known{ENV_SSH_KNOWN_HOSTS, "/kh"};
  // Unset, so strict checking takes its default of true and known hosts are demanded.
  ScopedEnv strict{ENV_SSH_STRICT_HOST_KEY_CHECKING, nullptr};
  ScopedEnv use_case{ENV_USE_CASE_DEFAULT, "diag"};
};

TEST(ConfigTest, LoadConfigReportsTheFirstMissingSetting) {
  const struct {
    std::vector<const char*> unset;
    const char* strict;
    const char* message;
  } cases[] = {
      {{ENV_PROFILES_YAML, ENV_USE_CASE_DEFAULT}, nullptr,
       "Missing ORVIK_OPS_GATEWAY_PROFILES_YAML"},
      {{ENV_BEARER_TOKEN_FILE}, nullptr,
       "Missing ORVIK_OPS_GATEWAY_BEARER_TOKEN_FILE"},
      {{ENV_SSH_IDENTITY_FILE}, nullptr,
       "Missing ORVIK_OPS_GATEWAY_SSH_IDENTITY_FILE"},
      {{ENV_SSH_KNOWN_HOSTS}, nullptr,
       "Missing ORVIK_OPS_GATEWAY_SSH_KNOWN_HOSTS"},
      {{ENV_SSH_KNOWN_HOSTS}, "", "Missing ORVIK_OPS_GATEWAY_SSH_KNOWN_HOSTS"},
      {{ENV_USE_CASE_DEFAULT}, nullptr,
       "Missing ORVIK_OPS_GATEWAY_USE_CASE_DEFAULT"},
  };
  // Each row blanks its variables with "  ", which _get trims to empty and treats as missing. The
  // first row blanks two variables and expects the one read earlier. A strict value of "" counts
  // as unset, keeps the default of true and so still demands known hosts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    RequiredSettings required;
    std::vector<std::unique_ptr<ScopedEnv>> cleared;
    for (const char* name : c.unset) {
      cleared.push_back(std::make_unique<ScopedEnv>(name, "  "));
    }
    // Constructed after required, so this value is the one in force for the row.
    ScopedEnv strict(ENV_SSH_STRICT_HOST_KEY_CHECKING, c.strict);
    // The lambda discards the returned config; only the exception type and the exact message are
    // checked.
    EXPECT_THAT([] { load_config(); },
                ThrowsMessage<ValidationFailure>(StrEq(c.message)));
  }
}

TEST(ConfigTest, LoadConfigDefaultsAndValues) {
  // Only the required variables are set, so the first block shows every default.
  RequiredSettings required;
  {
    const GatewayConfig cfg = load_config();
    EXPECT_EQ(cfg.listen, "0.0.0.0:8080");
    EXPECT_EQ(cfg.max_body_bytes, 1048576);
    EXPECT_EQ(cfg.profiles_yaml, "/p.yaml");
    EXPECT_EQ(cfg.ssh_user, "orvikops");
    EXPECT_EQ(cfg.ssh_port, 22);
    EXPECT_TRUE(cfg.ssh_strict_host_key_checking);
    EXPECT_EQ(cfg.ssh_connect_timeout_seconds, 5);
    EXPECT_EQ(cfg.ssh_command_timeout_seconds, 300);
    EXPECT_EQ(cfg.ssh_proxy_jump, "");
    EXPECT_EQ(cfg.use_case_allow, "ALL");
    EXPECT_EQ(cfg.use_case_default, "diag");
    EXPECT_EQ(cfg.max_output_bytes, 1048576);
  }
  // "maybe" is not a true word, so strict checking is off and the unset known hosts no longer
  // throws. "abc" falls back to the body default, and "70000" is kept because _get_int applies no
  // range.
  ScopedEnv strict(ENV_SSH_STRICT_HOST_KEY_CHECKING, "maybe");
  ScopedEnv known(ENV_SSH_KNOWN_HOSTS, nullptr);
  ScopedEnv allow(ENV_USE_CASE_ALLOW, "  a, b  ");
  ScopedEnv body(ENV_MAX_BODY_BYTES, "abc");
  ScopedEnv port(ENV_SSH_PORT, "70000");
  const GatewayConfig cfg = load_config();
  EXPECT_FALSE(cfg.ssh_strict_host_key_checking);
  EXPECT_EQ(cfg.ssh_known_hosts, "");
  // Only the ends are trimmed, so the inner space stays.
  EXPECT_EQ(cfg.use_case_allow, "a, b");
  EXPECT_EQ(cfg.max_body_bytes, 1048576);
  EXPECT_EQ(cfg.ssh_port, 70000);
}

}  // namespace
}  // namespace orvik_ops_gateway
