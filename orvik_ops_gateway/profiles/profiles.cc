/*
 * Turns the text of a profiles file into validated endpoints and profiles, and applies a profile
 * to a request body to build an ExecutionRequest. load_profiles reads and UTF-8-checks the file,
 * and load_profiles_text unifies line ends and parses the YAML. It then hands the tree to
 * _read_document, which reads the endpoints, then each profile through _read_profile,
 * _read_ctx_vars, _read_output and _read_sink, then checks endpoint references. The readers throw
 * ValidationFailure with a message naming the profile and field. load_profiles_text rebuilds that
 * message as a located ProfileLoadError against the same unified text it parsed, so line numbers
 * match. build_execution_request evaluates the stored expressions for each request.
 */
#include "orvik_ops_gateway/profiles/profiles.h"

#include <fcntl.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/files.h"
#include "orvik_ops_gateway/fd.h"
#include "orvik_ops_gateway/profiles/expressions.h"
#include "orvik_ops_gateway/profiles/load_errors.h"
#include "orvik_ops_gateway/profiles/yaml_reader.h"
#include "orvik_ops_gateway/startup/json_writer.h"
#include "orvik_ops_gateway/startup/text.h"

namespace orvik_ops_gateway {

namespace {

// Also used when the value is 0 or false, not only when it is absent.
constexpr std::int64_t DEFAULT_SINK_TIMEOUT_SECONDS = 20;

// The root locale keeps the result independent of the process locale. For example, a sink type of
// " EXEC " is trimmed first and becomes "exec".
std::string _unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Full Unicode upper-casing can make the text longer, as a webhook method in the tests shows by
// gaining a letter.
std::string _unicode_upper(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// CR LF and a lone CR become LF.
std::string _unify_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    // Skipping the LF after a CR turns CR LF into one LF, so "a\r\nb\rc" becomes "a\nb\nc".
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}


// The value under the text key `key` of `m`, or nullptr.
const Value* _get(const Mapping& m, std::string_view key) {
  return m.find_text(key);
}

// A text field: `fallback` when absent or counting as false, else the text
// form of the value.
std::string _text_field(const Mapping& m, std::string_view key,
                        std::string_view fallback = "") {
  const Value* v = _get(m, key);
  if (v == nullptr || counts_as_false(*v)) return std::string(fallback);
  return _to_str(*v);
}

std::string _trimmed_text_field(const Mapping& m, std::string_view key,
                                std::string_view fallback = "") {
  // The fallback is trimmed too, since trimming happens after it is chosen.
  return std::string(trim(_text_field(m, key, fallback)));
}

// An ASCII letter or underscore must come first, and digits are allowed after it: "_C9" passes,
// while "9lives" and "ticket-id" fail.
bool _is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!alpha && !(digit && i > 0)) return false;
  }
  return true;
}

bool _is_reserved(std::string_view key) {
  // Keys are checked after trimming, so " target_host " is reserved as well.
  return std::find(CTX_RESERVED_KEYS.begin(), CTX_RESERVED_KEYS.end(), key) !=
         CTX_RESERVED_KEYS.end();
}

// Keys that parse as numbers or booleans are not text, so they fail here.
bool _is_non_blank_text(const Value& v) {
  return v.is_text() && !is_blank(v.as_text());
}

// Reads the endpoints; throws ValidationFailure.
std::vector<Endpoint> _read_endpoints(const Mapping& doc) {
  const Value* endpoints = _get(doc, "endpoints");
  // A mapping, such as "endpoints: {path: /a}", gets the same message as an empty or missing list.
  if (endpoints == nullptr || !endpoints->is_list() ||
      endpoints->as_list().empty()) {
    throw ValidationFailure("profiles.yaml endpoints must be non-empty list");
  }
  std::vector<Endpoint> out;
  for (const Value& item : endpoints->as_list()) {
    if (!item.is_mapping()) throw ValidationFailure("endpoint must be mapping");
    const Mapping& m = item.as_mapping();
    Endpoint e;
    e.path = _trimmed_text_field(m, "path");
    e.profile = _trimmed_text_field(m, "profile");
    // A missing path reads as "", so the message shows the quoted empty text. The path is checked
    // before the profile, so its error wins when both are wrong.
    if (e.path.empty() || e.path.front() != '/') {
      throw ValidationFailure("endpoint.path must start with '/': " +
                              debug_text(e.path));
    }
    if (e.profile.empty()) throw ValidationFailure("endpoint.profile missing");
    out.push_back(std::move(e));
  }
  return out;
}

// The context variables of a profile, in file order under trimmed names.
std::vector<std::pair<std::string, Value>> _read_ctx_vars(
    const Value& ctx_vars, const std::string& name) {
  const std::string where = "profile " + name;
  if (!ctx_vars.is_mapping()) {
    throw ValidationFailure(where + ": ctx_vars must be mapping");
  }
  std::vector<std::pair<std::string, Value>> out;
  for (const auto& [key, expr] : ctx_vars.as_mapping()) {
    // The checks run in this order: text key, identifier, reserved name, missing expression, then
    // expression validation. The first failure ends the load.
    if (!_is_non_blank_text(key)) {
      throw ValidationFailure(where +
                              ": ctx_vars key must be non-empty string");
    }
    const std::string k(trim(key.as_text()));
    if (!_is_identifier(k)) {
      throw ValidationFailure(where +
                              ": ctx_vars key invalid: " + debug_text(k));
    }
    if (_is_reserved(k)) {
      throw ValidationFailure(where +
                              ": ctx_vars key reserved: " + debug_text(k));
    }
    if (expr.is_null()) {
      throw ValidationFailure(where + ": ctx_vars." + k +
                              " missing expression");
    }
    validate_expr_node(expr, where + ".ctx_vars." + k);
    // A repeated trimmed name keeps its first position but takes the later expression: "' b '"
    // then "b" leave b first, holding b's expression.
    const auto same =
        std::find_if(out.begin(), out.end(),
                     [&](const auto& entry) { return entry.first == k; });
    if (same != out.end()) {
      same->second = expr;
    } else {
      out.emplace_back(k, expr);
    }
  }
  return out;
}

// The sink time limit: 20 when the value counts as false, else converted to
// a whole number. A text or not-a-number the converter refuses is a
// validation failure; other kinds stay plain failures.
std::int64_t _read_timeout(const Mapping& sink) {
  const Value* v = _get(sink, "timeout_seconds");
  // Absent, null, 0 and false all give 20 seconds.
  if (v == nullptr || counts_as_false(*v)) return DEFAULT_SINK_TIMEOUT_SECONDS;
  try {
    return to_whole_number(*v);
  } catch (const EvaluationFailure& e) {
    // Only converter refusals (such as "abc", "2.5" or NaN) become validation failures. Their
    // message has no "profile" prefix, so the load error gets no line. Lists, mappings, dates and
    // infinities escape as the plain failures the converter throws.
    throw ValidationFailure(e.what());
  }
}

SinkSpec _read_sink(const Value& item, const std::string& name) {
  const std::string where = "profile " + name;
  if (!item.is_mapping())
    throw ValidationFailure(where + ": sink must be mapping");
  const Mapping& m = item.as_mapping();
  SinkSpec s;
  s.type = _unicode_lower(_trimmed_text_field(m, "type"));
  // The time limit is read before the type is judged, so a bad limit fails even on a sink with no
  // type.
  s.timeout_seconds = _read_timeout(m);
  if (s.type == "exec") {
    const Value* command = _get(m, "command");
    std::vector<std::string> argv;
    bool ok = false;
    if (command != nullptr && _is_non_blank_text(*command)) {
      // A single text command becomes one argv entry and is not split at spaces: " echo hello "
      // gives ["echo hello"].
      argv.emplace_back(trim(command->as_text()));
      ok = true;
    } else if (command != nullptr && command->is_list()) {
      // An empty list passes all_of and leaves an empty argv. A list with a non-text item, such as
      // [echo, 1], rejects the whole command.
      ok = std::all_of(command->as_list().begin(), command->as_list().end(),
                       _is_non_blank_text);
      if (ok) {
        for (const Value& arg : command->as_list())
          argv.emplace_back(trim(arg.as_text()));
      }
    }
    if (!ok) {
      throw ValidationFailure(
          where + ": exec sink requires command (string or list of strings)");
    }
    s.command = std::move(argv);
    const Value* stdin_value = _get(m, "stdin");
    if (stdin_value != nullptr && !stdin_value->is_null()) {
      if (!stdin_value->is_text()) {
        throw ValidationFailure(where + ": exec sink stdin must be string");
      }
      // The stdin template is kept untrimmed; null counts the same as absent.
      s.stdin_template = stdin_value->as_text();
    }
    return s;
  }
  if (s.type == "webhook") {
    s.url = _trimmed_text_field(m, "url");
    if (s.url.empty())
      throw ValidationFailure(where + ": webhook sink requires url");
    // The method defaults to POST and is trimmed, then upper-cased: " patch " gives "PATCH".
    s.method = _unicode_upper(_trimmed_text_field(m, "method", "POST"));
    const Value* headers = _get(m, "headers");
    if (headers == nullptr || headers->is_null()) {
      s.headers = Value::mapping(Mapping{});
    } else if (headers->is_mapping()) {
      // Headers are kept as parsed, including non-text keys such as 1: 2.
      s.headers = *headers;
    } else {
      throw ValidationFailure(where + ": webhook sink headers must be mapping");
    }
    // The body is not trimmed, and a body that counts as false, such as 0, becomes "".
    s.body = _text_field(m, "body");
    return s;
  }
  // Known types are matched first, and an unknown type is reported in lower case: " Mail " gives
  // 'mail'.
  if (s.type.empty()) throw ValidationFailure(where + ": sink missing type");
  throw ValidationFailure(where + ": unknown sink type " + debug_text(s.type));
}

// Reads `output` into `p`.
void _read_output(const Mapping* output, const std::string& name, Profile& p) {
  const std::string where = "profile " + name;
  if (output == nullptr) return;
  if (const Value* rr = _get(*output, "return_result")) {
    // Any value is judged only by whether it counts as false: the text 'false' keeps true, while
    // null, 0 and false give false.
    p.return_result = !counts_as_false(*rr);
  }
  if (const Value* flag = _get(*output, "http_error_on_orvik_ops_failure")) {
    if (flag->is_bool()) {
      p.http_error_on_orvik_ops_failure = flag->as_bool();
    } else if (flag->is_int()) {
      // An integer too large to fit still counts as true; only an integer that fits and equals 0
      // gives false.
      p.http_error_on_orvik_ops_failure =
          !(flag->int_fits() && flag->as_int() == 0);
    } else if (flag->is_text()) {
      // Text is trimmed and ASCII-lowered before matching, so " On " is true, while "no" and
      // "enabled" are false. Floats and null fall through to the failure below.
      const std::string word = ascii_lower(trim(flag->as_text()));
      p.http_error_on_orvik_ops_failure = word == "1" || word == "true" ||
                                          word == "yes" || word == "y" ||
                                          word == "on";
    } else {
      throw ValidationFailure(
          where + ": output.http_error_on_orvik_ops_failure must be bool");
    }
  }
  const Value* sinks = _get(*output, "sinks");
  if (sinks == nullptr || sinks->is_null()) return;
  if (!sinks->is_list())
    throw ValidationFailure(where + ": output.sinks must be list");
  // Sinks keep file order. The untrimmed name is passed so messages show the key as written.
  for (const Value& item : sinks->as_list())
    p.sinks.push_back(_read_sink(item, name));
}

// Reads one profile; `name` is its key as written.
Profile _read_profile(const std::string& name, const Value& body) {
  const std::string where = "profile " + name;
  if (!body.is_mapping()) throw ValidationFailure(where + " must be mapping");
  const Mapping& m = body.as_mapping();
  Profile p;
  // The stored name is trimmed, but messages use the key as written: ' p ' gives "profile  p  must
  // be mapping".
  p.name = std::string(trim(name));

  const Value* target_host = _get(m, "target_host");
  // Only absence or null counts as missing here; other kinds are judged by expression validation
  // below.
  if (target_host == nullptr || target_host->is_null()) {
    throw ValidationFailure(where + ": missing target_host");
  }
  const Value* stdin_payload = _get(m, "stdin_payload");
  if (stdin_payload == nullptr || stdin_payload->is_null()) {
    throw ValidationFailure(where + ": missing stdin_payload");
  }
  p.target_host_expr = *target_host;
  p.stdin_payload_expr = *stdin_payload;

  const Value* dedup_key = _get(m, "dedup_key");
  if (dedup_key == nullptr || dedup_key->is_null()) {
    // The default dedup key is a constant expression of empty text, so the request's dedup_key is
    // "".
    Mapping constant;
    constant.set_text("const", Value::text(""));
    p.dedup_key_expr = Value::mapping(std::move(constant));
  } else {
    p.dedup_key_expr = *dedup_key;
  }
  const Value* use_case = _get(m, "use_case");
  if (use_case != nullptr && !use_case->is_null()) p.use_case_expr = *use_case;

  const Value* ctx_vars = _get(m, "ctx_vars");
  if (ctx_vars != nullptr && !ctx_vars->is_null()) {
    // Context variables are validated inside _read_ctx_vars, before the four main expressions
    // below, so their errors win.
    p.ctx_vars_expr = _read_ctx_vars(*ctx_vars, name);
  }

  // Validation runs in this order: target_host, stdin_payload, dedup_key, then use_case. The first
  // failure is the one reported.
  validate_expr_node(p.target_host_expr, where + ".target_host");
  validate_expr_node(p.stdin_payload_expr, where + ".stdin_payload");
  validate_expr_node(p.dedup_key_expr, where + ".dedup_key");
  if (p.use_case_expr)
    validate_expr_node(*p.use_case_expr, where + ".use_case");

  const Value* output = _get(m, "output");
  // An output that counts as false, such as false or [], is skipped and the defaults stay. Other
  // non-mappings are rejected.
  if (output != nullptr && !counts_as_false(*output)) {
    if (!output->is_mapping())
      throw ValidationFailure(where + ": output must be mapping");
    _read_output(&output->as_mapping(), name, p);
  }
  return p;
}

// Validates the parsed document; throws ValidationFailure (and a plain
// Failure for a time limit of the wrong kind).
LoadedProfiles _read_document(const Value& doc) {
  if (!doc.is_mapping())
    throw ValidationFailure("profiles.yaml must be a mapping");
  LoadedProfiles loaded;
  // Endpoints are read first, so their errors come before any profile error.
  loaded.endpoints = _read_endpoints(doc.as_mapping());

  const Value* profiles = _get(doc.as_mapping(), "profiles");
  if (profiles == nullptr || !profiles->is_mapping() ||
      profiles->as_mapping().empty()) {
    throw ValidationFailure("profiles.yaml profiles must be non-empty mapping");
  }
  for (const auto& [key, body] : profiles->as_mapping()) {
    if (!_is_non_blank_text(key)) {
      throw ValidationFailure("profile name must be non-empty string");
    }
    // Profiles are stored as shared const objects so callers can share them read-only.
    auto profile =
        std::make_shared<const Profile>(_read_profile(key.as_text(), body));
    // A later key with the same trimmed name replaces the earlier profile.
    loaded.profiles[profile->name] = std::move(profile);
  }
  // References are checked only after every profile has been read and validated, by exact match on
  // the trimmed name.
  for (const Endpoint& e : loaded.endpoints) {
    if (loaded.profiles.count(e.profile) == 0) {
      throw ValidationFailure("endpoint " + e.path +
                              " references unknown profile " +
                              debug_text(e.profile));
    }
  }
  return loaded;
}

// The text of a context variable: null gives "", lists and mappings their
// JSON text form, anything else its text form.
std::string _ctx_var_text(const Value& v) {
  if (v.is_null()) return "";
  if (v.is_list() || v.is_mapping()) {
    try {
      return to_json_text(v);
    } catch (const EvaluationFailure&) {
      // An EvaluationFailure is rethrown unchanged; only other Failures from the JSON writer are
      // turned into one.
      throw;
    } catch (const Failure& e) {
      // A date or timestamp cannot be written as JSON: the profile cannot
      // be applied to this request.
      throw EvaluationFailure(e.what());
    }
  }
  // Scalars take their text form: true gives "True" and 1.5 gives "1.5".
  return _to_str(v);
}

}  // namespace

LoadedProfiles load_profiles_text(std::string_view text,
                                  const std::string& path) {
  // The parser and the locator both see the unified text, so a located line number counts lines
  // the same way the parser did.
  const std::string raw = _unify_line_ends(text);
  Value doc;
  try {
    doc = parse_yaml(raw);
  } catch (const YamlRefusal& refusal) {
    throw locate_yaml_refusal({.message = refusal.what(),
                               .line = refusal.line,
                               .column = refusal.column},
                              raw, path);
  }
  try {
    return _read_document(doc);
  } catch (const ValidationFailure& e) {
    throw locate_validation_failure(e.what(), raw, path);
  }
}

LoadedProfiles load_profiles(const std::string& path) {
  const std::string data = read_whole_file(path);
  // The file is refused when decoding it as UTF-8 does not give back the same bytes. The message
  // names the path.
  if (decode_utf8(data) != data) {
    throw Failure("cannot read " + path + ": not valid UTF-8");
  }
  return load_profiles_text(data, path);
}

ExecutionRequest build_execution_request(std::string_view endpoint_path,
                                         const Profile& profile,
                                         const Value& inp) {
  ExecutionRequest r;
  r.endpoint_path = std::string(endpoint_path);
  r.profile = profile.name;
  // Each expression is evaluated against the whole body. The first failure propagates and no
  // partial request is returned.
  r.target_host = _to_str(eval_expr(profile.target_host_expr, inp));
  r.stdin_payload = _to_str(eval_expr(profile.stdin_payload_expr, inp));
  r.dedup_key = _to_str(eval_expr(profile.dedup_key_expr, inp));
  // Without a use_case expression the field stays "".
  if (profile.use_case_expr)
    r.use_case = _to_str(eval_expr(*profile.use_case_expr, inp));
  r.ctx_vars.reserve(profile.ctx_vars_expr.size());
  // Context variables keep the order the loader stored them in, which is file order with
  // duplicates merged.
  for (const auto& [name, expr] : profile.ctx_vars_expr) {
    r.ctx_vars.emplace_back(name, _ctx_var_text(eval_expr(expr, inp)));
  }
  return r;
}

}  // namespace orvik_ops_gateway
