/*
 * Evaluates expression nodes from profile data against an input value, and checks their shape when
 * profiles are loaded. A node is either null or text, returned as it is, or a mapping with exactly
 * one operator key beside an optional "transforms" list. _split finds these parts for both the
 * load-time _check and eval_expr. The operator (path, const, coalesce, join, map or json_dump)
 * yields a Value; when transforms are present, apply_transforms turns it into text and runs each
 * named step in order. Load-time faults throw ValidationFailure with a dotted location, and
 * evaluation faults throw EvaluationFailure.
 */
#include "orvik_ops_gateway/profiles/expressions.h"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/profiles/regex.h"
#include "orvik_ops_gateway/startup/json_writer.h"
#include "orvik_ops_gateway/startup/text.h"

namespace orvik_ops_gateway {

namespace {

// The one key a node mapping may hold besides its operator; every other key, text or not, counts
// as an operator.
constexpr std::string_view TRANSFORMS_KEY = "transforms";
// The cut-off of the text quoted in a failed number conversion.
constexpr std::size_t MAX_QUOTED_CHARS = 200;
// strip_port: the cut at the last colon followed by one to five digits.
constexpr std::string_view PORT_PATTERN = "^(.*):(\\d{1,5})$";
// Inclusive bounds of the UTF-16 surrogate range.
constexpr char32_t SURROGATE_FIRST = 0xD800;
constexpr char32_t SURROGATE_LAST = 0xDFFF;

// --- Operator nodes ---

// The parts of an operator node: its one operator entry and its transforms
// (nullptr when there are none).
struct OperatorNode {
  // All three point into the mapping given to _split, so they stay valid only as long as that
  // mapping does.
  const Value* key = nullptr;
  const Value* argument = nullptr;
  const List* transforms = nullptr;
};

// Splits the mapping node `m` into its parts. Returns false when it has not
// exactly one key besides `transforms`; sets `bad_transforms` when
// `transforms` is neither null nor a list.
bool _split(const Mapping& m, OperatorNode& out, bool& bad_transforms) {
  // Operators are counted rather than rejected on sight, and the last one seen is kept. {path:
  // "a", transforms: [trim]} counts 1, while {transforms: []} alone counts 0 and fails. A null
  // transforms value leaves the pointer nullptr.
  bad_transforms = false;
  std::size_t operators = 0;
  for (const auto& [key, value] : m) {
    if (key.is_text() && key.as_text() == TRANSFORMS_KEY) {
      if (value.is_list()) {
        out.transforms = &value.as_list();
      } else if (!value.is_null()) {
        bad_transforms = true;
      }
      continue;
    }
    ++operators;
    out.key = &key;
    out.argument = &value;
  }
  return operators == 1;
}

// The value under text key `key` of `m`, nullptr when absent.
const Value* _entry(const Value& m, std::string_view key) {
  // Precondition: m is a mapping; each caller checks is_mapping before asking for an entry.
  return m.as_mapping().find_text(key);
}

// The text of a name key; empty for keys of other kinds.
std::string_view _name_of(const Value& key) {
  // An empty name matches no operator or transform, so such keys end in an unknown-operator or
  // unknown-transform failure.
  if (!key.is_text()) return {};
  return key.as_text();
}

// A null entry counts the same as an absent one.
bool _present(const Value* v) { return v != nullptr && !v->is_null(); }

// The text form of `v` when it counts as true, else `otherwise`.
std::string _text_or(const Value* v, std::string_view otherwise) {
  // A value that counts as false also falls back, so a join without sep, or with a false sep, uses
  // "|".
  if (v == nullptr || counts_as_false(*v)) return std::string(otherwise);
  return _to_str(*v);
}

// --- Transforms ---

// Full case mapping of a text without surrogates (ICU, root locale).
std::string _case_map_segment(std::string_view text, bool upper) {
  UErrorCode err = U_ZERO_ERROR;
  // One UTF-16 unit per input byte is always enough, since no code point needs more UTF-16 units
  // than UTF-8 bytes. Invalid UTF-8 becomes U+FFFD rather than an error.
  std::u16string src(text.size(), u'\0');
  int32_t src_len = 0;
  u_strFromUTF8WithSub(src.data(), static_cast<int32_t>(src.size()), &src_len,
                       text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &err);
  if (U_FAILURE(err)) throw EvaluationFailure("case mapping failed");
  const auto map = upper ? u_strToUpper : u_strToLower;
  // Leaves room for three units per input unit plus four. If ICU still reports overflow, it has
  // returned the length it needs, and the mapping runs once more into a buffer of exactly that
  // size.
  std::u16string mapped(static_cast<std::size_t>(src_len) * 3 + 4, u'\0');
  err = U_ZERO_ERROR;
  int32_t mapped_len = map(mapped.data(), static_cast<int32_t>(mapped.size()),
                           src.data(), src_len, "", &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {  // more growth than any known mapping
    mapped.assign(static_cast<std::size_t>(mapped_len), u'\0');
    err = U_ZERO_ERROR;
    mapped_len = map(mapped.data(), static_cast<int32_t>(mapped.size()),
                     src.data(), src_len, "", &err);
  }
  if (U_FAILURE(err)) throw EvaluationFailure("case mapping failed");
  // Three bytes per UTF-16 unit covers every code point: a single unit needs at most three UTF-8
  // bytes, and a surrogate pair needs four.
  std::string out(static_cast<std::size_t>(mapped_len) * 3, '\0');
  int32_t out_len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &out_len,
                     mapped.data(), mapped_len, 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) throw EvaluationFailure("case mapping failed");
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

// Upper or lower case by the full case mapping. Lone surrogates are neither
// cased nor case-ignorable, so the text is mapped piecewise between them
// and they stay as they are (two lone halves never pair up).
std::string _case_map(std::string_view text, bool upper) {
  bool ascii = true;
  // Pure ASCII skips ICU, since the full root-locale mapping of ASCII is the plain letter swap.
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return upper ? ascii_upper(text) : ascii_lower(text);
  std::string out;
  std::size_t segment = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    // Ordinary code points just extend the current segment. For "ab", then a surrogate, then "c",
    // the segment "ab" is mapped, the surrogate's bytes are copied unchanged, and the next segment
    // starts at "c".
    if (c < SURROGATE_FIRST || c > SURROGATE_LAST) continue;
    out += _case_map_segment(text.substr(segment, start - segment), upper);
    out.append(text.substr(start, pos - start));
    segment = pos;
  }
  // The tail after the last surrogate, or the whole text when there is none.
  out += _case_map_segment(text.substr(segment), upper);
  return out;
}

std::string _sha256_hex(std::string_view text) {
  // Hashes the bytes encode_utf8 returns and writes each digest byte as two lowercase hex digits,
  // high nibble first. SHA-256 gives 32 bytes, so the result is 64 characters.
  const std::string bytes = encode_utf8(text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(),
                 nullptr) != 1) {
    throw Failure("SHA-256 is not available");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0xF]);
  }
  return out;
}

std::string _strip_port(std::string text) {
  // The greedy .* puts the cut at the last colon, so "example.com:8443" gives "example.com".
  // "host:123456" has six digits, does not match and comes back unchanged.
  std::optional<std::string> host = regex_capture(PORT_PATTERN, text, 1);
  return host ? std::move(*host) : text;
}

// The pattern (or replacement) of a regex transform: the text form of the
// entry `key` of `arg` when it counts as true, else the empty text.
std::string _regex_part(const Value& arg, std::string_view key) {
  return _text_or(_entry(arg, key), "");
}

std::string _regex_sub(std::string text, const Value* arg) {
  if (arg == nullptr || !arg->is_mapping()) {
    throw EvaluationFailure("regex_sub must be mapping");
  }
  return regex_sub(_regex_part(*arg, "pattern"), _regex_part(*arg, "repl"),
                   text);
}

std::string _regex_capture(std::string text, const Value* arg) {
  if (arg == nullptr || !arg->is_mapping()) {
    throw EvaluationFailure("regex_capture must be mapping");
  }
  const std::string pattern = _regex_part(*arg, "pattern");
  const Value* group = _entry(*arg, "group");
  // An absent or false group means group 1; any other value goes through to_whole_number and may
  // throw. No match gives empty text.
  const std::int64_t n =
      group == nullptr || counts_as_false(*group) ? 1 : to_whole_number(*group);
  return regex_capture(pattern, text, n).value_or("");
}

std::string _truncate(std::string text, const Value* arg) {
  // A missing, zero or negative length leaves the text as it is. Otherwise cut_code_points picks
  // the head, and the original string is kept when the head already covers all of it.
  const std::int64_t n = arg == nullptr ? 0 : to_whole_number(*arg);
  if (n <= 0) return text;
  const std::string_view head =
      cut_code_points(text, static_cast<std::size_t>(n));
  if (head.size() == text.size()) return text;
  return std::string(head);
}

// Applies the transform `name` with argument `arg` (nullptr for a bare
// name) to `text`.
std::string _apply_one(const Value& name, const Value* arg, std::string text) {
  // Only regex_sub, regex_capture and truncate read the argument; the other transforms ignore it.
  const std::string_view n = _name_of(name);
  if (n == "trim") return std::string(trim(text));
  if (n == "lower") return _case_map(text, false);
  if (n == "upper") return _case_map(text, true);
  if (n == "strip_port") return _strip_port(std::move(text));
  if (n == "regex_sub") return _regex_sub(std::move(text), arg);
  if (n == "regex_capture") return _regex_capture(std::move(text), arg);
  if (n == "truncate") return _truncate(std::move(text), arg);
  if (n == "sha256_hex") return _sha256_hex(text);
  throw EvaluationFailure("unknown transform: " + debug_notation(name));
}

// --- Whole numbers ---

// Magnitudes beyond 2^63 are held as 2^63.
constexpr std::uint64_t MAGNITUDE_CAP = std::uint64_t{1} << 63;

// Clamps a sign and magnitude into int64. -2^63 fits exactly and becomes min, while +2^63 does not
// fit and becomes max, 2^63 - 1.
std::int64_t _saturate(bool negative, std::uint64_t magnitude) {
  if (negative) {
    if (magnitude >= MAGNITUDE_CAP)
      return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude >= MAGNITUDE_CAP)
    return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(magnitude);
}

// A whole decimal number in `text`: optional sign, decimal digits of any
// script with single "_" between them, white space around.
std::optional<std::int64_t> _parse_whole(std::string_view text) {
  const std::string_view t = trim(text);
  std::size_t pos = 0;
  bool negative = false;
  if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    negative = t[pos] == '-';
    ++pos;
  }
  std::uint64_t magnitude = 0;
  bool digit_before = false;  // the previous character was a digit
  bool any = false;
  while (pos < t.size()) {
    const char32_t c = next_code_point(t, pos);
    // An underscore must follow a digit, and it resets digit_before. So "1_000" parses, while
    // "_1", "1__2" and "1_" fail, the last one at the final check.
    if (c == '_') {
      if (!digit_before) return std::nullopt;
      digit_before = false;
      continue;
    }
    // Any Unicode decimal digit counts, at the value u_charDigitValue gives it, so digits of other
    // scripts mix with ASCII ones.
    if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) {
      return std::nullopt;
    }
    const auto d =
        static_cast<unsigned>(u_charDigitValue(static_cast<UChar32>(c)));
    // Clamps instead of overflowing. Once magnitude * 10 + d would pass 2^63, magnitude is set to
    // 2^63 and stays there, because the test holds for every later digit.
    magnitude = magnitude > (MAGNITUDE_CAP - d) / 10 ? MAGNITUDE_CAP
                                                     : magnitude * 10 + d;
    digit_before = any = true;
  }
  // Rejects an empty text, a lone sign and a trailing underscore.
  if (!any || !digit_before) return std::nullopt;
  return _saturate(negative, magnitude);
}

// Names used in to_whole_number's type failure; every kind not listed, null among them, shows as
// NoneType.
std::string _type_name(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::list:
      return "list";
    case Value::Kind::mapping:
      return "dict";
    case Value::Kind::date:
      return "datetime.date";
    case Value::Kind::timestamp:
      return "datetime.datetime";
    default:
      return "NoneType";
  }
}

// --- Load-time check ---

void _check(const Value& node, const std::string& where) {
  if (node.is_null()) throw ValidationFailure(where + ": expr is missing");
  if (node.is_text()) return;
  if (!node.is_mapping()) {
    throw ValidationFailure(where + ": expr must be mapping or string");
  }
  OperatorNode op;
  bool bad_transforms = false;
  // A bad transforms value is reported before a wrong operator count. Transform entries themselves
  // are checked only when evaluated.
  const bool one = _split(node.as_mapping(), op, bad_transforms);
  if (bad_transforms) {
    throw ValidationFailure(where + ": transforms must be list");
  }
  if (!one) {
    throw ValidationFailure(
        where +
        ": expr must have exactly 1 operator key (+ optional transforms)");
  }
  const std::string_view name = _name_of(*op.key);
  const Value& arg = *op.argument;
  if (name == "path") {
    if (!arg.is_text() || arg.as_text().empty()) {
      throw ValidationFailure(where + ": path must be non-empty string");
    }
  } else if (name == "const") {
    // Any argument is accepted for const.
    return;
  } else if (name == "coalesce") {
    if (!arg.is_list() || arg.as_list().empty()) {
      throw ValidationFailure(where + ": coalesce must be non-empty list");
    }
    const List& items = arg.as_list();
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Nested nodes are checked recursively with the location extended. A fault in the second
      // join part reads "<where>.join.parts[1]: ...".
      _check(items[i], where + ".coalesce[" + std::to_string(i) + "]");
    }
  } else if (name == "join") {
    if (!arg.is_mapping())
      throw ValidationFailure(where + ": join must be mapping");
    const Value* parts = _entry(arg, "parts");
    if (parts == nullptr || !parts->is_list() || parts->as_list().empty()) {
      throw ValidationFailure(where + ": join.parts must be non-empty list");
    }
    const List& items = parts->as_list();
    for (std::size_t i = 0; i < items.size(); ++i) {
      _check(items[i], where + ".join.parts[" + std::to_string(i) + "]");
    }
  } else if (name == "json_dump") {
    if (!arg.is_mapping()) {
      throw ValidationFailure(where + ": json_dump must be mapping");
    }
    const Value* path = _entry(arg, "path");
    if (path == nullptr || !path->is_text() || path->as_text().empty()) {
      throw ValidationFailure(where +
                              ": json_dump.path must be non-empty string");
    }
  } else if (name == "map") {
    if (!arg.is_mapping())
      throw ValidationFailure(where + ": map must be mapping");
    const Value* key = _entry(arg, "key");
    if (key == nullptr) throw ValidationFailure(where + ": map.key missing");
    _check(*key, where + ".map.key");
    // Only key and table are checked; default may be any value or absent.
    const Value* table = _entry(arg, "table");
    if (table == nullptr || !table->is_mapping()) {
      throw ValidationFailure(where + ": map.table must be mapping");
    }
  } else {
    throw ValidationFailure(where + ": unknown expr operator " +
                            debug_notation(*op.key));
  }
}

// --- Evaluation ---

Value _eval_operator(const Value& key, const Value& arg, const Value& inp) {
  const std::string_view name = _name_of(key);
  if (name == "path") {
    if (!arg.is_text()) throw EvaluationFailure("path must be string");
    return _get_by_path(inp, arg.as_text());
  }
  // The constant comes back as its text form, so a number argument yields text.
  if (name == "const") return Value::text(_to_str(arg));
  if (name == "coalesce") {
    if (!arg.is_list()) throw EvaluationFailure("coalesce must be list");
    for (const Value& item : arg.as_list()) {
      // The first item whose result is not empty by _is_empty wins, and later items are not
      // evaluated. If all items are empty, the result is empty text.
      Value result = eval_expr(item, inp);
      if (!_is_empty(result)) return result;
    }
    return Value::text("");
  }
  if (name == "join") {
    if (!arg.is_mapping()) throw EvaluationFailure("join must be mapping");
    const std::string sep = _text_or(_entry(arg, "sep"), "|");
    const Value* parts = _entry(arg, "parts");
    if (parts == nullptr || !parts->is_list()) {
      throw EvaluationFailure("join.parts must be list");
    }
    std::string out;
    bool first = true;
    // The sep goes between parts and never before the first, so parts giving "a" and "b" join as
    // "a|b" by default.
    for (const Value& part : parts->as_list()) {
      if (!first) out += sep;
      first = false;
      const Value result = eval_expr(part, inp);
      if (result.is_text()) {
        out += result.as_text();
      } else {
        out += _to_str(result);
      }
    }
    return Value::text(std::move(out));
  }
  if (name == "map") {
    if (!arg.is_mapping()) throw EvaluationFailure("map must be mapping");
    const Value* key_node = _entry(arg, "key");
    if (!_present(key_node)) throw EvaluationFailure("map.key missing");
    const Value* table = _entry(arg, "table");
    if (table == nullptr || !table->is_mapping()) {
      throw EvaluationFailure("map.table must be mapping");
    }
    const Value* fallback = _entry(arg, "default");
    const Value result = eval_expr(*key_node, inp);
    // The table is searched by the text of the key's result. A found value keeps its own kind;
    // otherwise default is returned as it stands when present, or else empty text.
    const Value* found = table->as_mapping().find_text(
        result.is_text() ? result.as_text() : _to_str(result));
    if (found != nullptr) return *found;
    return _present(fallback) ? *fallback : Value::text("");
  }
  if (name == "json_dump") {
    if (!arg.is_mapping()) throw EvaluationFailure("json_dump must be mapping");
    const Value* path = _entry(arg, "path");
    if (path == nullptr || !path->is_text()) {
      throw EvaluationFailure("json_dump.path must be string");
    }
    const Value& found = _get_by_path(inp, path->as_text());
    // An EvaluationFailure is rethrown unchanged before the broader Failure handler can see it.
    try {
      return Value::text(to_json_text(found));
    } catch (const EvaluationFailure&) {
      throw;
    } catch (const Failure& e) {
      // A value the JSON text form cannot write fails this request only.
      throw EvaluationFailure(e.what());
    }
  }
  throw EvaluationFailure("unknown expr type: " + debug_notation(key));
}

}  // namespace

Value eval_expr(const Value& node, const Value& inp) {
  // Null and text nodes are returned with no transforms, because transforms can only sit in a
  // mapping node.
  if (node.is_null() || node.is_text()) return node;
  if (!node.is_mapping()) {
    throw EvaluationFailure("invalid expr: expected mapping, got: " +
                            debug_notation(node));
  }
  OperatorNode op;
  bool bad_transforms = false;
  const bool one = _split(node.as_mapping(), op, bad_transforms);
  if (bad_transforms) throw EvaluationFailure("transforms must be list");
  if (!one) {
    throw EvaluationFailure(
        "invalid expr: expected 1 operator key (+ optional transforms), got: " +
        debug_notation(node));
  }
  Value result = _eval_operator(*op.key, *op.argument, inp);
  // Without transforms, the operator's Value keeps its kind, such as a mapping found by path. Any
  // transform, even trim alone, makes the result text.
  if (op.transforms == nullptr || op.transforms->empty()) return result;
  return Value::text(apply_transforms(result, *op.transforms));
}

std::string apply_transforms(const Value& v, const List& transforms) {
  std::string text = v.is_text() ? v.as_text() : _to_str(v);
  for (const Value& entry : transforms) {
    if (entry.is_text()) {
      text = _apply_one(entry, nullptr, std::move(text));
    } else if (entry.is_mapping() && entry.as_mapping().size() == 1) {
      const auto& [name, arg] = entry.as_mapping().entries().front();
      text = _apply_one(name, &arg, std::move(text));
    } else {
      throw EvaluationFailure("invalid transform: " + debug_notation(entry));
    }
  }
  return text;
}

void validate_expr_node(const Value& node, std::string_view where) {
  _check(node, std::string(where));
}

// Integers outside int64 clamp to min or max by sign, and booleans give 1 or 0. Floats are cut
// toward zero, so -2.7 gives -2, and those at or beyond ±2^63 clamp; 2^63 is exact as a double, so
// the bounds compare exactly. NaN and unparsable text throw EvaluationFailure, the text quoted up
// to MAX_QUOTED_CHARS. Infinity and other kinds throw plain Failure.
std::int64_t to_whole_number(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::integer:
      if (v.int_fits()) return v.as_int();
      return v.as_big_int().negative ? std::numeric_limits<std::int64_t>::min()
                                     : std::numeric_limits<std::int64_t>::max();
    case Value::Kind::boolean:
      return v.as_bool() ? 1 : 0;
    case Value::Kind::floating: {
      const double d = v.as_float();
      if (std::isnan(d)) {
        throw EvaluationFailure("cannot convert float NaN to integer");
      }
      if (std::isinf(d)) {
        throw Failure("cannot convert float infinity to integer");
      }
      constexpr double LIMIT = 9223372036854775808.0;  // 2^63
      if (d >= LIMIT) return std::numeric_limits<std::int64_t>::max();
      if (d <= -LIMIT) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(std::trunc(d));
    }
    case Value::Kind::text: {
      const std::optional<std::int64_t> n = _parse_whole(v.as_text());
      if (n) return *n;
      throw EvaluationFailure("invalid literal for int() with base 10: " +
                              std::string(cut_code_points(
                                  debug_text(v.as_text()), MAX_QUOTED_CHARS)));
    }
    default:
      throw Failure(
          "int() argument must be a string, a bytes-like object or a real "
          "number, not '" +
          _type_name(v) + "'");
  }
}

}  // namespace orvik_ops_gateway
