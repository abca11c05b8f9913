/*
 * Reads one YAML document into a Value, resolving plain scalars by the YAML 1.1 forms. A Builder
 * pulls libyaml events one at a time and keeps a Frame for each open collection. Every finished
 * node, whether scalar, alias or closed collection, goes through _complete, which counts its nodes
 * and appends it to the innermost frame, or makes it the root when no frame is open. Anchors
 * record each named node's value and node count so aliases can share it, and merge keys collect
 * mappings that are applied before a mapping's own entries. Every problem throws YamlRefusal whose
 * message gives 1-based line and column.
 */
#include "orvik_ops_gateway/profiles/yaml_reader.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvik_ops_gateway/startup/text.h"

// The reader builds Values from libyaml's event stream with an explicit
// stack of open collections, so deep documents never deepen the C++ stack.
//
// Tags: untagged nodes and the non-specific "!" (a "!" scalar is always
// text) plus the standard tags tag:yaml.org,2002: str, null, bool, int,
// float, timestamp, binary (the decoded bytes read as UTF-8 text), merge
// (as a key), seq, map, set (a mapping as written), omap (a sequence of
// one-entry mappings, read as one mapping) and pairs (a sequence of
// one-entry mappings, read as a list of [key, value] lists). Any other tag
// is refused.

namespace orvik_ops_gateway {

namespace {

// Collections may be nested this deep; one more level is refused, so that
// the recursive walks over a Value (writers, destructors) stay shallow.
constexpr std::size_t MAX_DEPTH = 512;
// A document may hold at most this many nodes, each alias counted with the
// full size of the node it names, so that no alias bomb reaches the users
// of the Value.
constexpr std::uint64_t MAX_NODES = 1'000'000;
// Prefix of the standard tags; the code compares only the part after it, such as "int" or "omap".
constexpr std::string_view STANDARD = "tag:yaml.org,2002:";

// A 0-based position in the text.
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
};

// libyaml marks are 0-based and are kept that way; only message text adds one.
Mark _mark(const yaml_mark_t& m) { return {m.line, m.column}; }

std::string _mark_text(Mark m) {
  return "  at line " + std::to_string(m.line + 1) + ", column " +
         std::to_string(m.column + 1);
}

// Refuses with `problem` at `at`; `context` names what was being read.
[[noreturn]] void _refuse(const std::string& problem, Mark at,
                          const std::string& context = {},
                          std::optional<Mark> context_at = {}) {
  // The message is the context line and its position when there is a context, then the problem and
  // its position. The exception itself carries the 0-based line and column.
  std::string message;
  if (!context.empty()) {
    message += context + "\n";
    if (context_at) message += _mark_text(*context_at) + "\n";
  }
  message += problem + "\n" + _mark_text(at);
  throw YamlRefusal(message, at.line, at.column);
}

// --- Plain scalar forms of YAML 1.1 ---

bool _is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over one scalar for the hand-written form matchers.
struct Scan {
  // Scan lets the form matchers test characters without bounds checks: past the end, peek gives
  // '\0', which no matcher accepts.
  std::string_view s;
  std::size_t p = 0;

  bool done() const { return p == s.size(); }
  char peek() const { return p < s.size() ? s[p] : '\0'; }
  // The done() check keeps eat('\0') from succeeding at the end of the scalar.
  bool eat(char c) {
    if (peek() != c || done()) return false;
    ++p;
    return true;
  }
  bool eat_sign() { return eat('-') || eat('+'); }
  bool eat_digit() {
    if (!_is_digit(peek())) return false;
    ++p;
    return true;
  }
  // [0-9_]*
  void eat_digits_() {
    while (_is_digit(peek()) || peek() == '_') ++p;
  }
  // ([eE][-+][0-9]+)?
  bool eat_exponent() {
    // No exponent counts as a match. An 'e' must be followed by a sign and a digit, so "1.0e5"
    // fails here and is not a float form, while "1.0e+5" is.
    if (peek() != 'e' && peek() != 'E') return true;
    ++p;
    if (!eat_sign() || !eat_digit()) return false;
    while (eat_digit()) {
    }
    return true;
  }
  // (:[0-5]?[0-9])+
  bool eat_sexagesimal() {
    bool any = false;
    while (eat(':')) {
      if (!_is_digit(peek())) return false;
      if (peek() <= '5' && p + 1 < s.size() && _is_digit(s[p + 1])) ++p;
      ++p;
      any = true;
    }
    return any;
  }
};

bool _is_null_form(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// The YAML 1.1 words in exactly three spellings each, so "yEs" is not a boolean here.
std::optional<bool> _bool_form(std::string_view s) {
  static constexpr struct {
    std::string_view word;
    bool value;
  } WORDS[] = {
      {"yes", true},  {"Yes", true},    {"YES", true},    {"no", false},
      {"No", false},  {"NO", false},    {"true", true},   {"True", true},
      {"TRUE", true}, {"false", false}, {"False", false}, {"FALSE", false},
      {"on", true},   {"On", true},     {"ON", true},     {"off", false},
      {"Off", false}, {"OFF", false},
  };
  for (const auto& w : WORDS) {
    if (s == w.word) return w.value;
  }
  return std::nullopt;
}

enum class IntForm { none, decimal, binary, octal, hex, sexagesimal };

// Examples: "0" is decimal, "017" octal, "09" none (it later resolves as text), "-0x1F" hex,
// "1_000" decimal and "190:20:30" sexagesimal. A lone "+" or "-" leaves rest empty and matches
// nothing.
IntForm _int_form(std::string_view s) {
  Scan sc{s};
  sc.eat_sign();
  const std::string_view rest = s.substr(sc.p);
  auto all_of = [](std::string_view t, std::string_view set) {
    return !t.empty() && t.find_first_not_of(set) == std::string_view::npos;
  };
  if (rest.starts_with("0b")) {
    return all_of(rest.substr(2), "01_") ? IntForm::binary : IntForm::none;
  }
  if (rest.starts_with("0x")) {
    return all_of(rest.substr(2), "0123456789abcdefABCDEF_") ? IntForm::hex
                                                             : IntForm::none;
  }
  // "0" by itself is decimal; any other leading zero makes the rest octal.
  if (rest == "0") return IntForm::decimal;
  if (rest.starts_with("0")) {
    return all_of(rest.substr(1), "01234567_") ? IntForm::octal : IntForm::none;
  }
  if (rest.empty() || rest[0] < '1' || rest[0] > '9') return IntForm::none;
  sc.eat_digits_();
  if (sc.done()) return IntForm::decimal;
  // After the leading digits, anything other than the end must be a complete run of ":NN" groups.
  return sc.eat_sexagesimal() && sc.done() ? IntForm::sexagesimal
                                           : IntForm::none;
}

// Every finite float form needs a point, so "1e5" is neither a float nor an integer and ends up as
// text. Only an explicit !!float tag accepts it as a number.
bool _is_float_form(std::string_view s) {
  {  // [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?
    Scan sc{s};
    sc.eat_sign();
    if (sc.eat_digit()) {
      sc.eat_digits_();
      if (sc.eat('.')) {
        sc.eat_digits_();
        if (sc.eat_exponent() && sc.done()) return true;
      }
    }
  }
  {  // \.[0-9][0-9_]*([eE][-+][0-9]+)?
    Scan sc{s};
    if (sc.eat('.') && sc.eat_digit()) {
      sc.eat_digits_();
      if (sc.eat_exponent() && sc.done()) return true;
    }
  }
  {  // [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
    Scan sc{s};
    sc.eat_sign();
    if (sc.eat_digit()) {
      sc.eat_digits_();
      if (sc.eat_sexagesimal() && sc.eat('.')) {
        sc.eat_digits_();
        if (sc.done()) return true;
      }
    }
  }
  // A sign is allowed only on infinity; "-.nan" is not a float form.
  std::string_view rest = s;
  if (rest.starts_with('-') || rest.starts_with('+')) {
    rest.remove_prefix(1);
    return rest == ".inf" || rest == ".Inf" || rest == ".INF";
  }
  return rest == ".inf" || rest == ".Inf" || rest == ".INF" || rest == ".nan" ||
         rest == ".NaN" || rest == ".NAN";
}

std::string _without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// An unsigned integer of any size, built digit by digit.
class BigAccumulator {
 public:
  // this = this * `base` + `digit`.
  void mul_add(std::uint32_t base, std::uint32_t digit) {
    // A limb is below 10^9 and the base is at most 60, so limb * base + carry always fits in 64
    // bits.
    std::uint64_t carry = digit;
    for (std::uint32_t& limb : limbs_) {
      const std::uint64_t t = std::uint64_t{limb} * base + carry;
      limb = static_cast<std::uint32_t>(t % LIMB);
      carry = t / LIMB;
    }
    while (carry != 0) {
      limbs_.push_back(static_cast<std::uint32_t>(carry % LIMB));
      carry /= LIMB;
    }
  }

  Value to_value(bool negative) const {
    std::string text = negative ? "-" : "";
    // Empty limbs mean zero, so no digit was ever non-zero. Returning before the sign is used
    // makes "-0x0" give 0, not "-0".
    if (limbs_.empty()) return Value::integer(0);
    text += std::to_string(limbs_.back());
    for (std::size_t i = limbs_.size() - 1; i-- > 0;) {
      const std::string part = std::to_string(limbs_[i]);
      // Inner limbs are zero-padded; for example, limbs {5, 1} print as "1" then "000000005".
      text.append(9 - part.size(), '0');
      text += part;
    }
    return Value::integer_from_decimal(text);
  }

 private:
  static constexpr std::uint64_t LIMB = 1'000'000'000;
  std::vector<std::uint32_t> limbs_;  // little end first, base LIMB
};

// Callers pass only characters that the form matchers accepted for the base; anything else falls
// into the upper-case branch.
std::uint32_t _digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  return static_cast<std::uint32_t>(c - 'A' + 10);
}

// The integer written as `s` in the form `form`; nothing when the form has
// no digits (as "0x_").
std::optional<Value> _read_int(std::string_view s, IntForm form) {
  // Underscores go first so that the sign and the prefix are at fixed positions.
  std::string t = _without_underscores(s);
  const bool negative = t[0] == '-';
  if (t[0] == '-' || t[0] == '+') t.erase(0, 1);
  BigAccumulator acc;
  auto digits = [&](std::string_view d, std::uint32_t base) {
    for (char c : d) acc.mul_add(base, _digit_value(c));
  };
  switch (form) {
    case IntForm::binary:
    case IntForm::hex:
      // Only the prefix remains, as in "0x_", so there are no digits to read.
      if (t.size() == 2) return std::nullopt;
      digits(std::string_view(t).substr(2), form == IntForm::hex ? 16 : 2);
      break;
    case IntForm::octal:
      // The leading "0" is read as an octal digit and adds nothing: "017" gives 15.
      digits(t, 8);
      break;
    // The first part is decimal and each later part is a base-60 digit: "190:20:30" gives
    // (190*60+20)*60+30 = 685230.
    case IntForm::sexagesimal: {
      std::size_t start = 0;
      bool first = true;
      while (start <= t.size()) {
        std::size_t end = t.find(':', start);
        if (end == std::string::npos) end = t.size();
        const std::string_view part =
            std::string_view(t).substr(start, end - start);
        if (first) {
          digits(part, 10);
        } else {
          std::uint32_t n = 0;
          // eat_sexagesimal let through at most two digits per part, so n stays below 100.
          for (char c : part) n = n * 10 + _digit_value(c);
          acc.mul_add(60, n);
        }
        first = false;
        start = end + 1;
      }
      break;
    }
    default:
      // Decimal digits go to integer_from_decimal as text with the sign put back, which keeps
      // values beyond 64 bits exact.
      return Value::integer_from_decimal((negative ? "-" : "") + t);
  }
  return acc.to_value(negative);
}

// The nearest double to decimal `t` (no sign, no underscores); beyond the
// double range an infinity, below it a zero.
double _decimal_to_double(const std::string& t) {
  double d = 0;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), d);
  // Only a range failure needs the fallback below; any other result is already the nearest double.
  if (res.ec != std::errc::result_out_of_range) return d;
  const std::size_t e = t.find_first_of("eE");
  const std::string_view mantissa = std::string_view(t).substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string::npos) {
    std::size_t p = e + 1;
    const bool negative = t[p] == '-';
    if (t[p] == '-' || t[p] == '+') ++p;
    for (; p < t.size(); ++p) {
      // The exponent stops growing at about 10^10, so a very long exponent cannot overflow the
      // 64-bit count.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (t[p] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // magnitude is the power of ten of the first non-zero digit, plus one. For "123.4e400" it is 3 +
  // 400 > 0, giving infinity. For "0.001e-400" the first digit is three places after the point, so
  // -2 - 400 gives zero.
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  const std::int64_t magnitude =
      first < point ? static_cast<std::int64_t>(point - first)
                    : -static_cast<std::int64_t>(first - point - 1);
  return magnitude + exponent > 0 ? std::numeric_limits<double>::infinity()
                                  : 0.0;
}

double _read_float(std::string_view s) {
  // Lower-casing lets ".INF" and ".Inf" match the same tests; the sign is taken off and applied
  // again at the end.
  std::string t = ascii_lower(_without_underscores(s));
  const double sign = t[0] == '-' ? -1.0 : 1.0;
  if (t[0] == '-' || t[0] == '+') t.erase(0, 1);
  if (t == ".inf") return sign * std::numeric_limits<double>::infinity();
  // A sign on NaN is dropped.
  if (t == ".nan") return std::numeric_limits<double>::quiet_NaN();
  if (t.find(':') == std::string::npos) return sign * _decimal_to_double(t);
  std::vector<double> parts;
  std::size_t start = 0;
  while (start <= t.size()) {
    std::size_t end = t.find(':', start);
    if (end == std::string::npos) end = t.size();
    parts.push_back(_decimal_to_double(t.substr(start, end - start)));
    start = end + 1;
  }
  double value = 0.0;
  double base = 1.0;
  // Parts count from the right in powers of 60: "1:30.5" gives 30.5 + 1*60 = 90.5.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    value += *it * base;
    base *= 60;
  }
  return sign * value;
}

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool _leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Year 0 and below are refused; February gets a 29th day only in leap years.
bool _valid_date(const Date& d) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30,
                                 31, 31, 30, 31, 30, 31};
  if (d.year < 1 || d.month < 1 || d.month > 12 || d.day < 1) return false;
  const int days = DAYS[d.month - 1] + (d.month == 2 && _leap(d.year) ? 1 : 0);
  return d.day <= days;
}

// Reads 1 to `max` digits (at least `min`) as a number.
std::optional<int> _number(Scan& sc, std::size_t min, std::size_t max) {
  int n = 0;
  std::size_t count = 0;
  while (count < max && _is_digit(sc.peek())) {
    n = n * 10 + (sc.peek() - '0');
    ++sc.p;
    ++count;
  }
  if (count < min) return std::nullopt;
  return n;
}

enum class TimeForm { none, date, timestamp };

// Matches the YAML 1.1 timestamp forms: YYYY-MM-DD, or a date (month and
// day of one or two digits), "T", "t" or blanks, H[H]:MM:SS, an optional
// fraction, and an optional zone (blanks, then Z or +-H[H][:MM]).
TimeForm _time_form(std::string_view s, Timestamp& out) {
  // out is filled in as the match goes, even when it ends in none; callers read it only when a
  // form is returned.
  Scan sc{s};
  const auto year = _number(sc, 4, 4);
  if (!year || !sc.eat('-')) return TimeForm::none;
  const std::size_t month_at = sc.p;
  const auto month = _number(sc, 1, 2);
  if (!month || !sc.eat('-')) return TimeForm::none;
  const std::size_t day_at = sc.p;
  const auto day = _number(sc, 1, 2);
  if (!day) return TimeForm::none;
  out.date = {*year, *month, *day};
  if (sc.done()) {
    // A date on its own needs exactly two digits for month and day, so "2024-5-01" is not a date
    // and stays text. A timestamp accepts one digit, as in "2024-5-1 10:00:00".
    return day_at - month_at == 3 && sc.p - day_at == 2 ? TimeForm::date
                                                        : TimeForm::none;
  }
  // Between date and time there must be "T", "t", or at least one blank or tab.
  if (!sc.eat('T') && !sc.eat('t')) {
    if (sc.peek() != ' ' && sc.peek() != '\t') return TimeForm::none;
    while (sc.eat(' ') || sc.eat('\t')) {
    }
  }
  const auto hour = _number(sc, 1, 2);
  if (!hour || !sc.eat(':')) return TimeForm::none;
  const auto minute = _number(sc, 2, 2);
  if (!minute || !sc.eat(':')) return TimeForm::none;
  const auto second = _number(sc, 2, 2);
  if (!second) return TimeForm::none;
  out.hour = *hour;
  out.minute = *minute;
  out.second = *second;
  out.fraction.clear();
  // The fraction is kept as six digits: ".1" becomes "100000", ".1234567" is cut to "123456", and
  // ".000" leaves it empty.
  if (sc.eat('.')) {
    const std::size_t from = sc.p;
    while (sc.eat_digit()) {
    }
    // Microseconds: at most six digits, padded; none when zero.
    std::string micro(s.substr(from, std::min<std::size_t>(sc.p - from, 6)));
    micro.append(6 - micro.size(), '0');
    if (micro != "000000") out.fraction = micro;
  }
  out.offset_minutes.reset();
  // Blanks may come before the zone.
  while (sc.eat(' ') || sc.eat('\t')) {
  }
  if (sc.eat('Z')) {
    out.offset_minutes = 0;
  } else if (sc.peek() == '+' || sc.peek() == '-') {
    const int sign = sc.peek() == '-' ? -1 : 1;
    ++sc.p;
    const auto tz_hour = _number(sc, 1, 2);
    if (!tz_hour) return TimeForm::none;
    int tz_minute = 0;
    if (sc.eat(':')) {
      const auto m = _number(sc, 2, 2);
      if (!m) return TimeForm::none;
      tz_minute = *m;
    }
    // The offset is signed minutes: "-5" gives -300 and "+05:30" gives 330.
    out.offset_minutes = sign * (*tz_hour * 60 + tz_minute);
  }
  return sc.done() ? TimeForm::timestamp : TimeForm::none;
}

// A date or timestamp Value for `s` of form `form`; refuses impossible
// calendar values at `at`.
Value _time_value(std::string_view s, TimeForm form, const Timestamp& t,
                  Mark at) {
  // Form matching checks only digit counts, so ranges are checked here. "2023-02-29", hour 24,
  // second 60 and offsets of 24 hours or more are refused rather than kept as text.
  const bool valid =
      _valid_date(t.date) &&
      (form == TimeForm::date ||
       (t.hour < 24 && t.minute < 60 && t.second < 60 &&
        (!t.offset_minutes || std::abs(*t.offset_minutes) < 24 * 60)));
  if (!valid) _refuse("invalid date or time " + debug_text(s), at);
  return form == TimeForm::date ? Value::date(t.date) : Value::timestamp(t);
}

// The Value of a plain scalar by the YAML 1.1 rules.
Value _resolve_plain(std::string_view s, Mark at) {
  // The order decides overlaps: an empty scalar is null, booleans are tried before numbers, and
  // dates are tried only after the number forms.
  if (_is_null_form(s)) return Value();
  if (const auto b = _bool_form(s)) return Value::boolean(*b);
  if (const IntForm form = _int_form(s); form != IntForm::none) {
    if (auto v = _read_int(s, form)) return *std::move(v);
    // An integer form is refused only when it has no digits, as in "0x_".
    _refuse("cannot read " + debug_text(s) + " as an integer", at);
  }
  if (_is_float_form(s)) return Value::floating(_read_float(s));
  Timestamp t;
  if (const TimeForm form = _time_form(s, t); form != TimeForm::none) {
    return _time_value(s, form, t, at);
  }
  return Value::text(std::string(s));
}

// Base64 `s` (white space ignored) decoded, or nothing when malformed.
std::optional<std::string> _base64(std::string_view s) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t padding = 0;
  std::size_t symbols = 0;
  // Blanks, tabs and line breaks are skipped and "=" counts as a symbol, so a padded group still
  // makes four.
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '=') {
      ++padding;
      ++symbols;
      continue;
    }
    // Any data after padding is refused.
    if (padding > 0) return std::nullopt;
    std::uint32_t v;
    if (c >= 'A' && c <= 'Z') {
      v = static_cast<std::uint32_t>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      v = static_cast<std::uint32_t>(c - 'a' + 26);
    } else if (c >= '0' && c <= '9') {
      v = static_cast<std::uint32_t>(c - '0' + 52);
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else {
      return std::nullopt;
    }
    ++symbols;
    // Each symbol adds 6 bits, and a byte is emitted whenever 8 are waiting. Two symbols give 12
    // bits, so one byte, and the 4 bits left over are dropped.
    bits = (bits << 6) | v;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  if (symbols % 4 != 0 || padding > 2) return std::nullopt;
  return out;
}

// The Value of a scalar with the standard tag `name` (after the prefix).
Value _resolve_tagged(std::string_view name, std::string_view s, Mark at) {
  const std::string tag = std::string(STANDARD) + std::string(name);
  auto invalid = [&]() -> Value {
    _refuse(
        "invalid value for the tag " + debug_text(tag) + ": " + debug_text(s),
        at);
  };
  if (name == "str") return Value::text(std::string(s));
  if (name == "null") return Value();
  if (name == "bool") {
    // Lower-casing first lets a tagged boolean take any casing, such as "yEs".
    const std::string lower = ascii_lower(s);
    if (const auto b = _bool_form(lower)) return Value::boolean(*b);
    return invalid();
  }
  if (name == "int") {
    const IntForm form = _int_form(s);
    if (form == IntForm::none) return invalid();
    if (auto v = _read_int(s, form)) return *std::move(v);
    return invalid();
  }
  // Whole numbers and exponents without a point are accepted here, so "!!float 3" gives 3.0 and
  // "!!float 1e5" gives 100000.0.
  if (name == "float") {
    if (_is_float_form(s)) return Value::floating(_read_float(s));
    // Whole numbers, with an optional exponent, are floats here too.
    Scan sc{s};
    sc.eat_sign();
    if (!sc.eat_digit()) return invalid();
    sc.eat_digits_();
    if (sc.peek() == 'e' || sc.peek() == 'E') {
      ++sc.p;
      sc.eat_sign();
      if (!sc.eat_digit()) return invalid();
      while (sc.eat_digit()) {
      }
    }
    if (!sc.done()) return invalid();
    return Value::floating(_read_float(s));
  }
  if (name == "timestamp") {
    Timestamp t;
    const TimeForm form = _time_form(s, t);
    if (form == TimeForm::none) return invalid();
    return _time_value(s, form, t, at);
  }
  if (name == "binary") {
    // The decoded bytes are passed through decode_utf8 to become the text.
    const auto bytes = _base64(s);
    if (!bytes) return invalid();
    return Value::text(decode_utf8(*bytes));
  }
  // A collection tag on a scalar names the kind of node the tag wanted.
  if (name == "seq" || name == "map" || name == "set" || name == "omap" ||
      name == "pairs") {
    _refuse("expected a " +
                std::string(name == "seq" || name == "omap" || name == "pairs"
                                ? "sequence"
                                : "mapping") +
                " node, but found scalar",
            at);
  }
  _refuse("could not determine a constructor for the tag " + debug_text(tag),
          at);
}

// Used in messages; anything that is not a list or mapping is called a scalar.
std::string _node_kind(const Value& v) {
  if (v.is_list()) return "sequence";
  if (v.is_mapping()) return "mapping";
  return "scalar";
}

// Saturates at the maximum, so repeated alias counts cannot wrap around below MAX_NODES.
std::uint64_t _add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// --- Building Values from events ---

struct Parser {
  // Owns the libyaml parser for one run; failure to initialize is reported as out of memory.
  explicit Parser(std::string_view text) {
    if (yaml_parser_initialize(&p) == 0) {
      throw YamlRefusal("out of memory while reading YAML", std::nullopt,
                        std::nullopt);
    }
    yaml_parser_set_input_string(
        &p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() { yaml_parser_delete(&p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  yaml_parser_t p;
};

// Frees the event's data when it leaves scope, so each loop turn in run releases its event even
// when a refusal is thrown.
struct Event {
  Event() = default;
  ~Event() { yaml_event_delete(&e); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  yaml_event_t e{};
};

// A null pointer becomes the empty string, which the callers read as no tag or no anchor.
std::string _c_text(const yaml_char_t* s) {
  return s == nullptr ? std::string() : reinterpret_cast<const char*>(s);
}

// One collection being read.
struct Frame {
  // Collection kind; the end event does not repeat it, so it is kept here.
  bool is_mapping = false;
  std::string tag;     // as written, empty when none
  std::string anchor;  // empty when none
  Mark start;
  // In a mapping, keys sit at even positions and values at odd ones.
  std::vector<Value> items;   // items, or keys and values alternating
  std::vector<Value> merges;  // mappings to merge, later ones winning
  // Starts at 1 to count the collection itself; children add their own counts through _complete.
  std::uint64_t nodes = 1;
  // True while the next node of a mapping is a key, false while it is a value.
  bool expect_key = true;
  bool merge_pending = false;  // the key just read was "<<"
};

// A named node. An anchor whose collection is still open has no value yet.
struct Anchor {
  // Set only when the node closes; an open anchor's value is not used.
  Value value;
  // Charged again to the parent each time an alias names this node.
  std::uint64_t nodes = 0;
  Mark mark;
  bool open = false;
};

class Builder {
 public:
  explicit Builder(std::string_view text) : text_(text) {}

  // Handles one event per turn until the stream ends. The root stays null when the stream holds no
  // content, and events not listed, such as document end, are ignored.
  Value run() {
    Parser parser(text_);
    bool seen_document = false;
    Mark document_mark;
    for (;;) {
      Event ev;
      if (yaml_parser_parse(&parser.p, &ev.e) == 0) _refuse_parser(parser.p);
      const Mark at = _mark(ev.e.start_mark);
      switch (ev.e.type) {
        case YAML_STREAM_END_EVENT:
          return root_;
        case YAML_DOCUMENT_START_EVENT:
          // A second document start is refused, citing where the first document began.
          if (seen_document) {
            _refuse("but found another document", at,
                    "expected a single document in the stream", document_mark);
          }
          seen_document = true;
          document_mark = at;
          break;
        case YAML_ALIAS_EVENT:
          _alias(_c_text(ev.e.data.alias.anchor), at);
          break;
        case YAML_SCALAR_EVENT:
          _scalar(ev.e, at);
          break;
        case YAML_SEQUENCE_START_EVENT:
          _open(false, _c_text(ev.e.data.sequence_start.tag),
                _c_text(ev.e.data.sequence_start.anchor), at);
          break;
        case YAML_MAPPING_START_EVENT:
          _open(true, _c_text(ev.e.data.mapping_start.tag),
                _c_text(ev.e.data.mapping_start.anchor), at);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          _close();
          break;
        default:
          break;
      }
    }
  }

 private:
  [[noreturn]] void _refuse_parser(const yaml_parser_t& p) const {
    const std::string problem =
        p.problem != nullptr ? p.problem : "cannot read the YAML text";
    // Reader errors give only a byte offset, so line and column are worked out by counting
    // newlines up to it.
    if (p.error == YAML_READER_ERROR) {
      // The reader reports a byte offset only.
      const std::size_t offset = std::min(p.problem_offset, text_.size());
      Mark at;
      std::size_t line_start = 0;
      for (std::size_t i = 0; i < offset; ++i) {
        if (text_[i] == '\n') {
          ++at.line;
          line_start = i + 1;
        }
      }
      // The column counts code points, not bytes, since the text before the offset may hold
      // multi-byte characters.
      at.column =
          count_code_points(text_.substr(line_start, offset - line_start));
      std::string what = problem;
      // -1 means there is no problem value; otherwise the value is added in hex.
      if (p.problem_value != -1) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "#x%04x", p.problem_value);
        what += ": " + std::string(hex);
      }
      _refuse(what, at);
    }
    if (p.error == YAML_MEMORY_ERROR) {
      throw YamlRefusal("out of memory while reading YAML", std::nullopt,
                        std::nullopt);
    }
    // When libyaml names a context, the message shows it and its position before the problem.
    if (p.context != nullptr) {
      _refuse(problem, _mark(p.problem_mark), p.context, _mark(p.context_mark));
    }
    _refuse(problem, _mark(p.problem_mark));
  }

  // "<<" is a merge key only as a key of the innermost open mapping; anywhere else it is an
  // ordinary scalar.
  bool _at_key() const {
    return !frames_.empty() && frames_.back().is_mapping &&
           frames_.back().expect_key;
  }

  // Anchor names must be unique in the document; a second definition is refused, citing the first.
  void _define(const std::string& anchor, Mark at, Anchor entry) {
    const auto found = anchors_.find(anchor);
    if (found != anchors_.end()) {
      _refuse(
          "second occurrence", at,
          "found duplicate anchor " + debug_text(anchor) + "; first occurrence",
          found->second.mark);
    }
    anchors_[anchor] = std::move(entry);
  }

  void _alias(const std::string& anchor, Mark at) {
    const auto found = anchors_.find(anchor);
    if (found == anchors_.end()) {
      _refuse("found undefined alias " + debug_text(anchor), at);
    }
    // An anchor whose collection is still open is being aliased from inside itself, as in "&a
    // [*a]", and is refused.
    if (found->second.open) {
      _refuse("found recursive alias " + debug_text(anchor), at);
    }
    // The alias shares the anchored Value and is charged that node's full count, so repeated
    // aliases to large nodes reach MAX_NODES quickly.
    _complete(found->second.value, at, found->second.nodes, false);
  }

  void _scalar(const yaml_event_t& e, Mark at) {
    const auto& sc = e.data.scalar;
    const std::string_view s(reinterpret_cast<const char*>(sc.value),
                             sc.length);
    const std::string tag = _c_text(sc.tag);
    bool merge_key = false;
    Value v;
    if (tag.empty()) {
      // Quoted and block scalars skip resolution, so "true" in quotes stays text.
      if (sc.style != YAML_PLAIN_SCALAR_STYLE) {
        v = Value::text(std::string(s));
      } else if (s == "<<" && _at_key()) {
        merge_key = true;
      } else {
        v = _resolve_plain(s, at);
      }
    } else if (tag == "!") {
      v = Value::text(std::string(s));
    } else if (tag.starts_with(STANDARD)) {
      const std::string_view name =
          std::string_view(tag).substr(STANDARD.size());
      // A merge tag counts as a merge key only in key position; anywhere else _resolve_tagged
      // refuses it.
      if (name == "merge" && _at_key()) {
        merge_key = true;
      } else {
        v = _resolve_tagged(name, s, at);
      }
    } else {
      _refuse(
          "could not determine a constructor for the tag " + debug_text(tag),
          at);
    }
    const std::string anchor = _c_text(sc.anchor);
    if (!anchor.empty()) {
      // An anchor on a merge key stores the text "<<", so an alias to it later reads as plain
      // text, not as a merge key.
      _define(anchor, at, {merge_key ? Value::text("<<") : v, 1, at, false});
    }
    _complete(std::move(v), at, 1, merge_key);
  }

  void _open(bool is_mapping, std::string tag, std::string anchor, Mark at) {
    // At most MAX_DEPTH collections can be open at once; opening one more is refused.
    if (frames_.size() >= MAX_DEPTH) {
      _refuse("the document is nested deeper than " +
                  std::to_string(MAX_DEPTH) + " levels",
              at);
    }
    const std::string_view kind = is_mapping ? "mapping" : "sequence";
    // No tag and "!" fit either collection kind; a standard tag must name one that fits this kind.
    if (!tag.empty() && tag != "!") {
      if (!tag.starts_with(STANDARD)) {
        _refuse(
            "could not determine a constructor for the tag " + debug_text(tag),
            at);
      }
      const std::string_view name =
          std::string_view(tag).substr(STANDARD.size());
      const bool fits =
          is_mapping ? name == "map" || name == "set"
                     : name == "seq" || name == "omap" || name == "pairs";
      if (!fits) {
        // A known tag of the wrong kind gives a message naming the kind it wanted; an unknown tag
        // is refused as having no constructor.
        const bool known = name == "str" || name == "null" || name == "bool" ||
                           name == "int" || name == "float" ||
                           name == "timestamp" || name == "binary" ||
                           name == "merge" || name == "seq" || name == "map" ||
                           name == "set" || name == "omap" || name == "pairs";
        if (!known) {
          _refuse("could not determine a constructor for the tag " +
                      debug_text(tag),
                  at);
        }
        const bool wants_sequence =
            name == "seq" || name == "omap" || name == "pairs";
        const bool wants_mapping = name == "map" || name == "set";
        _refuse("expected a " +
                    std::string(wants_sequence  ? "sequence"
                                : wants_mapping ? "mapping"
                                                : "scalar") +
                    " node, but found " + std::string(kind),
                at);
      }
    }
    // The anchor is defined open now, so aliases to it from inside the collection are refused as
    // recursive.
    if (!anchor.empty()) _define(anchor, at, {Value(), 0, at, true});
    Frame f;
    f.is_mapping = is_mapping;
    f.tag = std::move(tag);
    f.anchor = std::move(anchor);
    f.start = at;
    frames_.push_back(std::move(f));
  }

  void _close() {
    // The frame is popped before the value is built, so _complete hands the value to the parent
    // rather than to the collection itself.
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    Value v = f.is_mapping ? _build_mapping(f) : _build_sequence(f);
    // The anchor gets its value and count only now, once the collection is complete.
    if (!f.anchor.empty()) {
      Anchor& a = anchors_[f.anchor];
      a.value = v;
      a.nodes = f.nodes;
      a.open = false;
    }
    _complete(std::move(v), f.start, f.nodes, false);
  }

  Value _build_mapping(Frame& f) {
    Mapping m;
    // Merged mappings go in first, so the mapping's own entries replace merged values while the
    // merged keys keep their earlier positions. Among merges a later source wins, since set
    // replaces values.
    for (const Value& source : f.merges) {
      for (const auto& [key, value] : source.as_mapping()) m.set(key, value);
    }
    for (std::size_t i = 0; i + 1 < f.items.size(); i += 2) {
      m.set(std::move(f.items[i]), std::move(f.items[i + 1]));
    }
    return Value::mapping(std::move(m));
  }

  Value _build_sequence(Frame& f) {
    // Only omap and pairs tags change the result; any other tag gives a plain list.
    const bool omap = f.tag == std::string(STANDARD) + "omap";
    const bool pairs = f.tag == std::string(STANDARD) + "pairs";
    if (!omap && !pairs) return Value::list(std::move(f.items));
    const std::string context =
        omap ? "while constructing an ordered map" : "while constructing pairs";
    Mapping m;
    List out;
    for (const Value& item : f.items) {
      // Each item must be a mapping with exactly one entry. A repeated key in an omap replaces the
      // earlier value at its first position.
      if (!item.is_mapping() || item.as_mapping().size() != 1) {
        _refuse("expected a mapping of length 1, but found " + _node_kind(item),
                f.start, context, f.start);
      }
      const auto& [key, value] = item.as_mapping().entries()[0];
      if (omap) {
        m.set(key, value);
      } else {
        out.push_back(Value::list(List{key, value}));
      }
    }
    return omap ? Value::mapping(std::move(m)) : Value::list(std::move(out));
  }

  // A finished node `v` of `nodes` nodes, begun at `at`, joins its parent.
  void _complete(Value v, Mark at, std::uint64_t nodes, bool merge_key) {
    // With no open frame, the node is the whole document.
    if (frames_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& f = frames_.back();
    // The count includes everything under the node, so one check here bounds the whole document as
    // it grows.
    f.nodes = _add(f.nodes, nodes);
    if (f.nodes > MAX_NODES) {
      _refuse("the document holds more than " + std::to_string(MAX_NODES) +
                  " nodes (each alias counted with the node it names)",
              at);
    }
    if (!f.is_mapping) {
      f.items.push_back(std::move(v));
      return;
    }
    if (f.expect_key) {
      f.expect_key = false;
      if (merge_key) {
        f.merge_pending = true;
        return;
      }
      // List and mapping keys are refused; every other kind may be a key.
      if (v.is_list() || v.is_mapping()) {
        _refuse("found unhashable key", at, "while constructing a mapping",
                f.start);
      }
      f.items.push_back(std::move(v));
      return;
    }
    f.expect_key = true;
    if (!f.merge_pending) {
      f.items.push_back(std::move(v));
      return;
    }
    f.merge_pending = false;
    // A single mapping is merged as it is; a list must hold only mappings.
    if (v.is_mapping()) {
      f.merges.push_back(std::move(v));
      return;
    }
    if (!v.is_list()) {
      _refuse("expected a mapping or list of mappings for merging, but found " +
                  _node_kind(v),
              at, "while constructing a mapping", f.start);
    }
    // Earlier mappings of the list win over later ones.
    const List& sources = v.as_list();
    for (const Value& source : sources) {
      if (!source.is_mapping()) {
        _refuse(
            "expected a mapping for merging, but found " + _node_kind(source),
            at, "while constructing a mapping", f.start);
      }
    }
    // The list is pushed in reverse, so its first mapping lands last and wins. With "<<: [*a, *b]"
    // and a key in both, *a's value is kept.
    for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
      f.merges.push_back(*it);
    }
  }

  // Borrowed text; the caller's string must stay alive until run returns.
  std::string_view text_;
  Value root_;
  std::vector<Frame> frames_;
  // Anchor names to their nodes.
  std::unordered_map<std::string, Anchor> anchors_;
};

}  // namespace

// A fresh Builder for each call, so no anchors or frames carry over between texts.
Value parse_yaml(std::string_view text) { return Builder(text).run(); }

}  // namespace orvik_ops_gateway
