/*
 * Reads the gateway's settings from environment variables into a GatewayConfig. The readers built
 * on _get trim the raw value and treat unset and blank alike, as absent. _get_int, _get_bool and
 * _get_csv then parse the text _get returns. load_config reads the settings in a fixed order and
 * throws ValidationFailure at the first required one that is absent, so no later setting is read
 * after that. _env_bool reads its variable directly and takes no default.
 */
#include "orvik_ops_gateway/startup/config.h"

#include <charconv>
#include <cstdlib>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/startup/text.h"

namespace orvik_ops_gateway {

namespace {

// Callers lower-case the value first, so "TRUE" and "On" match too. Any other text, including "no"
// and unknown words, counts as false.
bool _is_true_word(const std::string& lowered) {
  return lowered == "1" || lowered == "true" || lowered == "yes" ||
         lowered == "y" || lowered == "on";
}

// Parses [+-]digits with single "_" between digits; false otherwise.
bool _parse_whole(std::string_view s, std::int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone sign such as "-" leaves nothing to parse and is rejected.
  if (s.empty()) return false;
  std::string digits;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c == '_' && i > 0 && i + 1 < s.size() && s[i - 1] >= '0' &&
               s[i - 1] <= '9' && s[i + 1] >= '0' && s[i + 1] <= '9') {
      // An underscore is dropped only with an ASCII digit on both sides. "1_048_576" gives
      // 1048576, while "_1", "1_" and "1__0" fail because a neighbour is not a digit.
      continue;
    } else {
      // Only ASCII digits count, so '.', 'x', 'e' or any non-ASCII byte rejects the whole text.
      return false;
    }
  }
  // The sign is joined back before conversion, so "-9223372036854775808" parses even though its
  // magnitude alone would not fit in 64 bits.
  if (negative) digits.insert(digits.begin(), '-');
  const auto res =
      std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // from_chars fails with result_out_of_range past 64 bits, so "9223372036854775808" is rejected.
  // The pointer check rejects text that was not fully consumed.
  return res.ec == std::errc() && res.ptr == digits.data() + digits.size();
}

}  // namespace

std::string _get(const char* name, const std::string& def) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return def;
  const std::string_view trimmed = trim(raw);
  // Example: "  /etc/p.yaml \t" gives "/etc/p.yaml", and "   " gives def.
  return trimmed.empty() ? def : std::string(trimmed);
}

std::int64_t _get_int(const char* name, std::int64_t def) {
  const std::string value = _get(name);
  if (value.empty()) return def;
  std::int64_t out = 0;
  // Text that fails to parse falls back to def rather than throwing, so "abc" quietly yields the
  // default.
  return _parse_whole(value, out) ? out : def;
}

bool _get_bool(const char* name, bool def) {
  const std::string value = _get(name);
  if (value.empty()) return def;
  // A set value that is not a true word gives false even when def is true. For example, "maybe"
  // with def true is false.
  return _is_true_word(ascii_lower(value));
}

std::vector<std::string> _get_csv(const char* name) {
  std::vector<std::string> items;
  const std::string value = _get(name);
  std::size_t start = 0;
  // The start <= size test allows one more pass after a trailing comma; that piece is empty and
  // dropped. Example: "a,,b," yields "a" and "b". Duplicates are kept.
  while (!value.empty() && start <= value.size()) {
    std::size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    const std::string_view piece =
        trim(std::string_view(value).substr(start, end - start));
    if (!piece.empty()) items.emplace_back(piece);
    start = end + 1;
  }
  return items;
}

bool _env_bool(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return false;
  // There is no default here: unset, blank and unknown words all give false.
  return _is_true_word(ascii_lower(trim(raw)));
}

GatewayConfig load_config() {
  GatewayConfig cfg;
  // Each required check throws before the next setting is read, so the first missing setting in
  // this order is the one reported.
  cfg.listen = _get(ENV_LISTEN, "0.0.0.0:8080");
  cfg.max_body_bytes = _get_int(ENV_MAX_BODY_BYTES, 1048576);
  cfg.profiles_yaml = _get(ENV_PROFILES_YAML);
  if (cfg.profiles_yaml.empty()) {
    throw ValidationFailure("Missing ORVIK_OPS_GATEWAY_PROFILES_YAML");
  }
  cfg.bearer_token_file = _get(ENV_BEARER_TOKEN_FILE);
  if (cfg.bearer_token_file.empty()) {
    throw ValidationFailure("Missing ORVIK_OPS_GATEWAY_BEARER_TOKEN_FILE");
  }
  cfg.ssh_user = _get(ENV_SSH_USER, "orvikops");
  cfg.ssh_port = _get_int(ENV_SSH_PORT, 22);
  cfg.ssh_identity_file = _get(ENV_SSH_IDENTITY_FILE);
  if (cfg.ssh_identity_file.empty()) {
    throw ValidationFailure("Missing ORVIK_OPS_GATEWAY_SSH_IDENTITY_FILE");
  }
  cfg.ssh_strict_host_key_checking =
      _get_bool(ENV_SSH_STRICT_HOST_KEY_CHECKING, true);
  cfg.ssh_known_hosts = _get(ENV_SSH_KNOWN_HOSTS);
  // Known hosts are required only while strict checking is on. A set value that is not a true
  // word, such as "maybe", turns strict checking off and lifts the requirement.
  if (cfg.ssh_strict_host_key_checking && cfg.ssh_known_hosts.empty()) {
    throw ValidationFailure("Missing ORVIK_OPS_GATEWAY_SSH_KNOWN_HOSTS");
  }
  cfg.ssh_connect_timeout_seconds = _get_int(ENV_SSH_CONNECT_TIMEOUT_SECONDS, 5);
  cfg.ssh_command_timeout_seconds =
      _get_int(ENV_SSH_COMMAND_TIMEOUT_SECONDS, 300);
  cfg.ssh_proxy_jump = _get(ENV_SSH_PROXY_JUMP);
  // The pieces are stored as given; nothing here checks that they are valid CIDRs or DNS suffixes.
  cfg.targets_allow_cidrs = _get_csv(ENV_TARGETS_ALLOW_CIDRS);
  cfg.targets_deny_cidrs = _get_csv(ENV_TARGETS_DENY_CIDRS);
  cfg.targets_allow_dns_suffixes = _get_csv(ENV_TARGETS_ALLOW_DNS_SUFFIXES);
  cfg.targets_deny_dns_suffixes = _get_csv(ENV_TARGETS_DENY_DNS_SUFFIXES);
  cfg.use_case_allow = _get(ENV_USE_CASE_ALLOW, "ALL");
  cfg.use_case_default = _get(ENV_USE_CASE_DEFAULT);
  if (cfg.use_case_default.empty()) {
    throw ValidationFailure("Missing ORVIK_OPS_GATEWAY_USE_CASE_DEFAULT");
  }
  cfg.max_output_bytes = _get_int(ENV_MAX_OUTPUT_BYTES, 1048576);
  return cfg;
}

}  // namespace orvik_ops_gateway
