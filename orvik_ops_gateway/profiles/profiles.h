#pragma once
// profiles: the profiles file loader and the building of execution requests.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvik_ops_gateway/profiles/values.h"

namespace orvik_ops_gateway {

// One endpoint of the profiles file. Immutable once built.
struct Endpoint {
  std::string path;     // trimmed, begins with "/"
  std::string profile;  // trimmed, never empty
};

// One post-action. Immutable once built; safe to share between threads.
struct SinkSpec {
  std::string type;                  // "exec" or "webhook"
  std::string url;                   // webhook: URL template, trimmed
  std::string method = "POST";       // webhook: trimmed, upper-cased
  std::optional<Value> headers;      // webhook: a mapping (empty if none)
  std::string body;                  // webhook: body template
  std::optional<std::vector<std::string>> command;  // exec: argv templates
  std::optional<std::string> stdin_template;        // exec: stdin template
  std::int64_t timeout_seconds = 20;
};

// One profile. Immutable once built; safe to share between threads.
struct Profile {
  std::string name;
  Value target_host_expr;
  Value stdin_payload_expr;
  Value dedup_key_expr;
  std::optional<Value> use_case_expr;
  bool return_result = true;
  std::vector<SinkSpec> sinks;
  std::vector<std::pair<std::string, Value>> ctx_vars_expr;
  bool http_error_on_orvik_ops_failure = false;
};

// What one profile made of one request body. Immutable once built.
struct ExecutionRequest {
  std::string endpoint_path;
  std::string profile;
  std::string target_host;
  std::string use_case;
  std::string stdin_payload;
  std::string dedup_key;
  std::vector<std::pair<std::string, std::string>> ctx_vars;
};

// The endpoints in file order and the profiles by trimmed name. Immutable
// once built; safe to share between threads.
struct LoadedProfiles {
  std::vector<Endpoint> endpoints;
  std::map<std::string, std::shared_ptr<const Profile>> profiles;
};

// The names of the context record's well-known fields, which no context
// variable may take.
inline constexpr std::array<std::string_view, 7> CTX_RESERVED_KEYS = {
    "endpoint_path",   "profile",   "target_host",
    "use_case",        "dedup_key", "orvik_ops_exit_code",
    "orvik_ops_output"};

// Reads and validates the profiles file at `path`. Throws ProfileLoadError
// (load_errors.h) for a YAML refusal or a validation failure, with the
// source location where one is found, and a plain Failure when the file
// cannot be read, is not valid UTF-8, or holds a sink time limit of the
// wrong kind.
LoadedProfiles load_profiles(const std::string& path);

// As load_profiles, for the file text `text` (CR LF and lone CR read as
// LF); `path` names the file in ProfileLoadError. Pure.
LoadedProfiles load_profiles_text(std::string_view text,
                                  const std::string& path);

// Applies `profile` to the request body `inp` routed under `endpoint_path`:
// the text forms of the expression results (context variables that are
// lists or mappings in the JSON text form). Throws EvaluationFailure with
// the first failure. Pure; `profile` and `inp` are only read.
ExecutionRequest build_execution_request(std::string_view endpoint_path,
                                         const Profile& profile,
                                         const Value& inp);

}  // namespace orvik_ops_gateway
