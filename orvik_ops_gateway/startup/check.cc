/*
 * Implements the offline profile checker. run_check checks the argument count, loads the profiles
 * file and reports how many distinct endpoint paths and profiles it holds. When a body file and an
 * endpoint path are also given, _check_body parses the body, picks the endpoint and builds the
 * execution request, then prints its fields. _check_policies then gives the target and use-case
 * verdicts, which it reads from environment settings. Each helper appends to the same `out`
 * report, and each caught Failure becomes a report line and exit status 2.
 */
#include "orvik_ops_gateway/startup/check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/files.h"
#include "orvik_ops_gateway/fd.h"
#include "orvik_ops_gateway/policy/targets.h"
#include "orvik_ops_gateway/policy/use_cases.h"
#include "orvik_ops_gateway/profiles/json_reader.h"
#include "orvik_ops_gateway/profiles/load_errors.h"
#include "orvik_ops_gateway/profiles/profiles.h"
#include "orvik_ops_gateway/startup/config.h"
#include "orvik_ops_gateway/startup/text.h"

namespace orvik_ops_gateway {

namespace {

constexpr const char* USAGE =
    "usage: orvik-ops-gateway-check PROFILES.yaml [BODY.json ENDPOINT_PATH]\n";


// Indents every line of `text` by four spaces.
std::string _indented(std::string_view text) {
  // The first line is indented too, because the output starts with the indent; "a\nb" becomes "
  // a\n    b".
  std::string out = "    ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

void _report_load_error(const ProfileLoadError& e, std::string& out) {
  out += e.profiles_path;
  // Line and column are optional, so a load error with only a line number prints as "p.yaml:6:
  // message".
  if (e.line_no) out += ":" + std::to_string(*e.line_no);
  if (e.column_no) out += ":" + std::to_string(*e.column_no);
  out += ": ";
  out += e.message;
  out += "\n";
  // The offending source line follows on its own line, indented under the message.
  if (e.line_text) out += _indented(*e.line_text) + "\n";
}

// The verdicts of both policies for `er`; true when both pass.
bool _check_policies(const ExecutionRequest& er, std::string& out) {
  // The policy lists are read from the environment on every call, so they reflect the settings at
  // the time of checking.
  const std::vector<std::string> allow_cidrs = _get_csv(ENV_TARGETS_ALLOW_CIDRS);
  const std::vector<std::string> deny_cidrs = _get_csv(ENV_TARGETS_DENY_CIDRS);
  const std::vector<std::string> allow_suffixes =
      _get_csv(ENV_TARGETS_ALLOW_DNS_SUFFIXES);
  const std::vector<std::string> deny_suffixes =
      _get_csv(ENV_TARGETS_DENY_DNS_SUFFIXES);
  bool ok = true;
  try {
    const std::string host = validate_target_host(
        {.target_host = er.target_host,
         .allow_cidrs = allow_cidrs,
         .deny_cidrs = deny_cidrs,
         .allow_suffixes = allow_suffixes,
         .deny_suffixes = deny_suffixes,
         .dns_timeout_seconds = _get_int(ENV_SSH_CONNECT_TIMEOUT_SECONDS, 5)});
    out += "target policy:   allowed (" + host + ")\n";
  } catch (const Failure& e) {
    out += std::string("target policy:   refused: ") + e.what() + "\n";
    // A refused target does not stop the use-case check, so the report always carries both
    // verdicts.
    ok = false;
  }
  // The profile's use case is trimmed, so " disk/usage " becomes "disk/usage". If nothing is left,
  // the default from the environment is used, and `source` records which one applied.
  std::string use_case(trim(er.use_case));
  std::string source = "from the profile";
  if (use_case.empty()) {
    use_case = _get(ENV_USE_CASE_DEFAULT);
    source = "the default, ORVIK_OPS_GATEWAY_USE_CASE_DEFAULT";
  }
  try {
    const std::string name = validate_use_case_name(use_case);
    // An unset allow list defaults to "ALL".
    const std::string allow = _get(ENV_USE_CASE_ALLOW, "ALL");
    if (use_case_allowed(name, allow)) {
      out += "use-case policy: allowed (" + name + ", " + source + ")\n";
    } else {
      out += "use-case policy: forbidden (" + name + " is not in " +
             debug_text(allow) + ")\n";
      ok = false;
    }
  } catch (const Failure& e) {
    out += std::string("use-case policy: refused: ") + e.what() + "\n";
    ok = false;
  }
  return ok;
}

int _check_body(const LoadedProfiles& loaded, const std::string& body_path,
                const std::string& endpoint_path, std::string& out) {
  Value body;
  try {
    body = parse_json(decode_utf8(read_whole_file(body_path)));
  } catch (const Failure& e) {
    out += body_path + ": invalid json: " + e.what() + "\n";
    // Body errors return before any endpoint lookup, so a bad body hides an unknown path.
    return 2;
  }
  if (!body.is_mapping()) {
    out += body_path + ": invalid json: the body must be a JSON object\n";
    return 2;
  }
  // The later endpoint of the same path serves it, as in the gateway.
  const Endpoint* endpoint = nullptr;
  // There is no break, so the last endpoint with a matching path wins.
  for (const Endpoint& e : loaded.endpoints) {
    if (e.path == endpoint_path) endpoint = &e;
  }
  if (endpoint == nullptr) {
    out += "no endpoint " + debug_text(endpoint_path) +
           " (the gateway answers 404)\n";
    return 2;
  }
  const Profile& profile = *loaded.profiles.at(endpoint->profile);
  ExecutionRequest er;
  try {
    er = build_execution_request(endpoint_path, profile, body);
  } catch (const Failure& e) {
    out += std::string("profile eval failed: ") + e.what() + "\n";
    return 2;
  }
  out += "endpoint:        " + er.endpoint_path + "\n";
  out += "profile:         " + er.profile + "\n";
  out += "target_host:     " + er.target_host + "\n";
  out += "use_case:        " + er.use_case + "\n";
  out += "dedup_key:       " + er.dedup_key + "\n";
  out += "ctx_vars:\n";
  for (const auto& [name, value] : er.ctx_vars) {
    out += "    " + name + " = " + value + "\n";
  }
  // The count is of UTF-8 bytes, not characters, so non-ASCII text reports more bytes than it has
  // characters.
  out += "stdin_payload (" + std::to_string(encode_utf8(er.stdin_payload).size()) +
         " bytes):\n" + _indented(er.stdin_payload) + "\n";
  out += "return_result:   " + std::string(profile.return_result ? "true" : "false") +
         "\n";
  out += "sinks:           " + std::to_string(profile.sinks.size()) + "\n";
  // The status is 0 only when both policy checks pass; any refusal gives 2.
  return _check_policies(er, out) ? 0 : 2;
}

}  // namespace

int run_check(const std::vector<std::string>& args, std::string& out) {
  // Only one or three arguments are accepted; a body file without an endpoint path gets the usage
  // text.
  if (args.size() != 1 && args.size() != 3) {
    out += USAGE;
    return 2;
  }
  LoadedProfiles loaded;
  try {
    loaded = load_profiles(args[0]);
  } catch (const ProfileLoadError& e) {
    _report_load_error(e, out);
    return 2;
  } catch (const Failure& e) {
    out += args[0] + ": " + e.what() + "\n";
    return 2;
  }
  // Several endpoints may share a path, so only distinct paths are counted; for /a, /b, /a the
  // count is 2.
  std::size_t paths = 0;
  {
    std::vector<std::string> seen;
    for (const Endpoint& e : loaded.endpoints) {
      bool found = false;
      for (const std::string& s : seen) found = found || s == e.path;
      if (!found) seen.push_back(e.path);
    }
    paths = seen.size();
  }
  out += args[0] + ": ok: " + std::to_string(paths) + " endpoint path(s), " +
         std::to_string(loaded.profiles.size()) + " profile(s)\n";
  if (args.size() == 1) return 0;
  return _check_body(loaded, args[1], args[2], out);
}

}  // namespace orvik_ops_gateway
