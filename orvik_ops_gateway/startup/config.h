#pragma once
// config: the settings readers and the immutable GatewayConfig record.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvik_ops_gateway {

// Every environment variable the service reads.
inline constexpr const char* ENV_CFG = "ORVIK_OPS_GATEWAY_CFG";
inline constexpr const char* ENV_LOG_LEVEL = "ORVIK_OPS_GATEWAY_LOG_LEVEL";
inline constexpr const char* ENV_LOG_FULL_INPUT = "ORVIK_OPS_GATEWAY_LOG_FULL_INPUT";
inline constexpr const char* ENV_LOG_FULL_OUTPUT = "ORVIK_OPS_GATEWAY_LOG_FULL_OUTPUT";
inline constexpr const char* ENV_LISTEN = "ORVIK_OPS_GATEWAY_LISTEN";
inline constexpr const char* ENV_MAX_BODY_BYTES = "ORVIK_OPS_GATEWAY_MAX_BODY_BYTES";
inline constexpr const char* ENV_PROFILES_YAML = "ORVIK_OPS_GATEWAY_PROFILES_YAML";
inline constexpr const char* ENV_BEARER_TOKEN_FILE = "ORVIK_OPS_GATEWAY_BEARER_TOKEN_FILE";
inline constexpr const char* ENV_SSH_USER = "ORVIK_OPS_GATEWAY_SSH_USER";
inline constexpr const char* ENV_SSH_PORT = "ORVIK_OPS_GATEWAY_SSH_PORT";
inline constexpr const char* ENV_SSH_IDENTITY_FILE = "ORVIK_OPS_GATEWAY_SSH_IDENTITY_FILE";
inline constexpr const char* ENV_SSH_STRICT_HOST_KEY_CHECKING =
    "ORVIK_OPS_GATEWAY_SSH_STRICT_HOST_KEY_CHECKING";
inline constexpr const char* ENV_SSH_KNOWN_HOSTS = "ORVIK_OPS_GATEWAY_SSH_KNOWN_HOSTS";
inline constexpr const char* ENV_SSH_CONNECT_TIMEOUT_SECONDS =
    "ORVIK_OPS_GATEWAY_SSH_CONNECT_TIMEOUT_SECONDS";
inline constexpr const char* ENV_SSH_COMMAND_TIMEOUT_SECONDS =
    "ORVIK_OPS_GATEWAY_SSH_COMMAND_TIMEOUT_SECONDS";
inline constexpr const char* ENV_SSH_PROXY_JUMP = "ORVIK_OPS_GATEWAY_SSH_PROXY_JUMP";
inline constexpr const char* ENV_TARGETS_ALLOW_CIDRS = "ORVIK_OPS_GATEWAY_TARGETS_ALLOW_CIDRS";
inline constexpr const char* ENV_TARGETS_DENY_CIDRS = "ORVIK_OPS_GATEWAY_TARGETS_DENY_CIDRS";
inline constexpr const char* ENV_TARGETS_ALLOW_DNS_SUFFIXES =
    "ORVIK_OPS_GATEWAY_TARGETS_ALLOW_DNS_SUFFIXES";
inline constexpr const char* ENV_TARGETS_DENY_DNS_SUFFIXES =
    "ORVIK_OPS_GATEWAY_TARGETS_DENY_DNS_SUFFIXES";
inline constexpr const char* ENV_USE_CASE_ALLOW = "ORVIK_OPS_GATEWAY_USE_CASE_ALLOW";
inline constexpr const char* ENV_USE_CASE_DEFAULT = "ORVIK_OPS_GATEWAY_USE_CASE_DEFAULT";
inline constexpr const char* ENV_MAX_OUTPUT_BYTES = "ORVIK_OPS_GATEWAY_MAX_OUTPUT_BYTES";
inline constexpr const char* ENV_TEMPLATE_FILE_ALLOW_PREFIXES =
    "ORVIK_OPS_GATEWAY_TEMPLATE_FILE_ALLOW_PREFIXES";

// Conventional variables of the environment that the webhook client reads:
// proxies (lower case first, then upper case) and the trust store.
inline constexpr const char* ENV_HTTP_PROXY_LOWER = "http_proxy";
inline constexpr const char* ENV_HTTP_PROXY_UPPER = "HTTP_PROXY";
inline constexpr const char* ENV_HTTPS_PROXY_LOWER = "https_proxy";
inline constexpr const char* ENV_HTTPS_PROXY_UPPER = "HTTPS_PROXY";
inline constexpr const char* ENV_NO_PROXY_LOWER = "no_proxy";
inline constexpr const char* ENV_NO_PROXY_UPPER = "NO_PROXY";
inline constexpr const char* ENV_SSL_CERT_FILE = "SSL_CERT_FILE";
inline constexpr const char* ENV_SSL_CERT_DIR = "SSL_CERT_DIR";

// The settings of the service. Built once at start-up by load_config;
// immutable once built, safe to share between threads.
struct GatewayConfig {
  std::string listen = "0.0.0.0:8080";
  std::int64_t max_body_bytes = 1048576;
  std::string profiles_yaml;       // never empty
  std::string bearer_token_file;   // never empty
  std::string ssh_user = "orvikops";
  std::int64_t ssh_port = 22;
  std::string ssh_identity_file;   // never empty
  std::string ssh_known_hosts;     // empty only without strict checking
  bool ssh_strict_host_key_checking = true;
  std::int64_t ssh_connect_timeout_seconds = 5;
  std::int64_t ssh_command_timeout_seconds = 300;
  std::string ssh_proxy_jump;      // empty: no jump host
  std::vector<std::string> targets_allow_cidrs;
  std::vector<std::string> targets_deny_cidrs;
  std::vector<std::string> targets_allow_dns_suffixes;
  std::vector<std::string> targets_deny_dns_suffixes;
  std::string use_case_allow = "ALL";  // never empty
  std::string use_case_default;        // never empty
  std::int64_t max_output_bytes = 1048576;
};

// The variable trimmed, or `def` when it is unset or blank.
std::string _get(const char* name, const std::string& def = "");
// A whole decimal number (sign, leading zeros, single "_" between digits),
// else `def` (also beyond signed 64 bits).
std::int64_t _get_int(const char* name, std::int64_t def);
// `def` when unset or blank; else true for 1/true/yes/y/on (any case).
bool _get_bool(const char* name, bool def = false);
// Comma list: pieces trimmed, empty pieces dropped.
std::vector<std::string> _get_csv(const char* name);
// A switch: true exactly for 1/true/yes/y/on after trimming and
// lower-casing; unset gives false.
bool _env_bool(const char* name);

// Reads the settings in their order. Throws ValidationFailure with one of
// "Missing ORVIK_OPS_GATEWAY_PROFILES_YAML", "...BEARER_TOKEN_FILE",
// "...SSH_IDENTITY_FILE", "...SSH_KNOWN_HOSTS" (strict checking only),
// "...USE_CASE_DEFAULT", the first that holds.
GatewayConfig load_config();

}  // namespace orvik_ops_gateway
