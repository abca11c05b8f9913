/*
 * Implements the dynamic Value as a variant whose alternative index kind(), operator== and hash()
 * read directly, so all three must follow its order: null, boolean, int64, BigInteger, double,
 * text, list, mapping, date, timestamp. Lists, mappings, timestamps and big integers sit behind
 * shared pointers to const, so copies of a Value share them. Mapping keeps entries in insertion
 * order and searches them linearly until it has more than LINEAR_LIMIT, then through an
 * open-addressed index of entry positions. Dotted paths are parsed into name and index steps and
 * walked through nested mappings and lists, and the text forms follow Python's str and repr.
 */
#include "orvik_ops_gateway/profiles/values.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/startup/json_writer.h"
#include "orvik_ops_gateway/startup/text.h"

namespace orvik_ops_gateway {

namespace {

// Mappings up to this size are searched linearly, without an index.
constexpr std::size_t LINEAR_LIMIT = 8;

// Text keys are hashed only here. Value::hash returns this for text and find_text calls it
// directly, so an index built from Value::hash finds text keys looked up by string_view; both must
// keep using this one function.
std::size_t _text_hash(std::string_view s) noexcept {
  return std::hash<std::string_view>{}(s) ^ 0x5bd1e995u;
}

// Combines a kind tag `a` with a content hash `b`, so equal raw hashes of values of different
// kinds still give different results.
std::size_t _mix(std::size_t a, std::size_t b) noexcept {
  return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
}

// The first index slot for `hash`: the hash's bits are spread first, so
// that runs of neighbouring integer keys do not form one long probe chain.
std::size_t _first_slot(std::size_t hash, std::size_t mask) noexcept {
  std::uint64_t h = hash;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  // The index size is always a power of two, so masking with size minus one keeps the slot in
  // range.
  return static_cast<std::size_t>(h) & mask;
}

// Decides which code points repr-style text shows as themselves. Printable ASCII is shown, and
// everything below 0xA0 is not. Above that, every ICU category is shown except controls, format
// characters, surrogates, private use, unassigned code points and line, paragraph and space
// separators, so U+00A0 comes out as \xa0.
bool _is_printable(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return true;
  if (c < 0xA0) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// The value of a decimal digit of any script, or -1.
int _decimal_digit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c < 0x80) return -1;
  // A non-ASCII character counts only when ICU files it as a decimal digit (Nd), whose digit value
  // is 0 to 9.
  if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(c));
}

void _append_hex_escape(std::string& out, char32_t c) {
  char buf[16];
  if (c < 0x100) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
  } else if (c < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
  }
  out += buf;
}

std::string _two_digits(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

std::string _date_text(const Date& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

// Writes "YYYY-MM-DD HH:MM:SS", then ".fraction" when fraction text is kept and a signed "HH:MM"
// when an offset is set. An offset of -90 minutes gives "-01:30", and a set offset of zero still
// gives "+00:00".
std::string _timestamp_text(const Timestamp& t) {
  std::string out = _date_text(t.date) + " " + _two_digits(t.hour) + ":" +
                    _two_digits(t.minute) + ":" + _two_digits(t.second);
  if (!t.fraction.empty()) out += "." + t.fraction;
  if (t.offset_minutes) {
    const int m = *t.offset_minutes;
    const int a = m < 0 ? -m : m;
    out += m < 0 ? "-" : "+";
    out += _two_digits(a / 60) + ":" + _two_digits(a % 60);
  }
  return out;
}

void _append_debug(std::string& out, const Value& v);

void _append_debug_text(std::string& out, std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Chooses quotes as Python's repr does: double quotes only when the text has a single quote and
  // no double quote. So it's becomes "it's", while a text with both kinds keeps single quotes and
  // escapes its single quotes.
  const char quote = has_single && !has_double ? '"' : '\'';
  out += quote;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    // Printable ASCII is copied byte by byte, with only the backslash and the chosen quote
    // escaped. Any other byte starts a code point that next_code_point decodes, advancing pos past
    // it.
    if (byte >= 0x20 && byte < 0x7F) {
      if (byte == '\\' || byte == static_cast<unsigned char>(quote)) {
        out += '\\';
      }
      out += static_cast<char>(byte);
      ++pos;
      continue;
    }
    const char32_t c = next_code_point(text, pos);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (_is_printable(c)) {
      append_code_point(out, c);  // a stray byte shows as U+FFFD
    } else {
      _append_hex_escape(out, c);
    }
  }
  out += quote;
}

// Builds Python-style notation: None, quoted texts, [a, b] lists, {k: v} mappings in entry order
// and dates as datetime.date(y, m, d). Booleans, numbers and timestamps fall through to _to_str,
// so timestamps appear unquoted.
void _append_debug(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      out += "None";
      return;
    case Value::Kind::text:
      _append_debug_text(out, v.as_text());
      return;
    case Value::Kind::list: {
      out += '[';
      bool first = true;
      for (const Value& item : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        _append_debug(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::mapping: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.as_mapping()) {
        if (!first) out += ", ";
        first = false;
        _append_debug(out, key);
        out += ": ";
        _append_debug(out, value);
      }
      out += '}';
      return;
    }
    case Value::Kind::date: {
      const Date& d = v.as_date();
      out += "datetime.date(" + std::to_string(d.year) + ", " +
             std::to_string(d.month) + ", " + std::to_string(d.day) + ")";
      return;
    }
    default:
      out += _to_str(v);
  }
}

}  // namespace

// --- Value ---

Value Value::boolean(bool b) {
  Value v;
  v.v_ = b;
  return v;
}

Value Value::integer(std::int64_t i) {
  Value v;
  v.v_ = i;
  return v;
}

// Takes an optional sign and decimal digits. Leading zeros are dropped first, so BigInteger digits
// are canonical and equal numbers compare equal; "000" keeps one zero. A text left empty or
// holding only a sign gives 0, because from_chars then leaves n at 0.
Value Value::integer_from_decimal(std::string_view decimal) {
  bool negative = false;
  if (!decimal.empty() && (decimal[0] == '-' || decimal[0] == '+')) {
    negative = decimal[0] == '-';
    decimal.remove_prefix(1);
  }
  while (decimal.size() > 1 && decimal[0] == '0') decimal.remove_prefix(1);
  // Up to eighteen digits means at most 999999999999999999, which fits int64 with either sign, so
  // this path cannot overflow.
  if (decimal.size() <= 18) {
    std::int64_t n = 0;
    std::from_chars(decimal.data(), decimal.data() + decimal.size(), n);
    return integer(negative ? -n : n);
  }
  // Longer texts may still fit. -9223372036854775808, for instance, only parses with its sign
  // attached. Anything from_chars rejects or reads only in part becomes a BigInteger.
  std::string text = (negative ? "-" : "") + std::string(decimal);
  std::int64_t n = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), n);
  if (res.ec == std::errc() && res.ptr == text.data() + text.size()) {
    return integer(n);
  }
  Value v;
  v.v_ = std::make_shared<const BigInteger>(
      BigInteger{negative, std::string(decimal)});
  return v;
}

Value Value::floating(double d) {
  Value v;
  v.v_ = d;
  return v;
}

Value Value::text(std::string s) {
  Value v;
  v.v_ = std::move(s);
  return v;
}

Value Value::list(List items) {
  return list(std::make_shared<const List>(std::move(items)));
}

Value Value::list(std::shared_ptr<const List> items) {
  Value v;
  v.v_ = std::move(items);
  return v;
}

Value Value::mapping(Mapping m) {
  return mapping(std::make_shared<const Mapping>(std::move(m)));
}

Value Value::mapping(std::shared_ptr<const Mapping> m) {
  Value v;
  v.v_ = std::move(m);
  return v;
}

Value Value::date(Date d) {
  Value v;
  v.v_ = d;
  return v;
}

Value Value::timestamp(Timestamp t) {
  Value v;
  v.v_ = std::make_shared<const Timestamp>(std::move(t));
  return v;
}

// Indices 2 and 3 both report integer; int_fits() tells the int64 form from the BigInteger form.
Value::Kind Value::kind() const noexcept {
  switch (v_.index()) {
    case 0:
      return Kind::null;
    case 1:
      return Kind::boolean;
    case 2:
    case 3:
      return Kind::integer;
    case 4:
      return Kind::floating;
    case 5:
      return Kind::text;
    case 6:
      return Kind::list;
    case 7:
      return Kind::mapping;
    case 8:
      return Kind::date;
    default:
      return Kind::timestamp;
  }
}

// A BigInteger {negative, "12345678901234567890"} gives "-12345678901234567890".
std::string Value::integer_text() const {
  if (int_fits()) return std::to_string(as_int());
  const BigInteger& b = as_big_int();
  return (b.negative ? "-" : "") + b.digits;
}

// Values of different alternatives never compare equal, so 1 and 1.0 are distinct mapping keys. An
// int64 and a BigInteger with the same number stay apart only because integer_from_decimal stores
// every value that fits as int64.
bool Value::operator==(const Value& other) const {
  if (v_.index() != other.v_.index()) return false;
  switch (v_.index()) {
    // Lists, mappings and timestamps are compared by content, not by the shared pointers the
    // variant holds.
    case 6: {
      const List& a = as_list();
      const List& b = other.as_list();
      return a == b;
    }
    // Two mappings are equal when they have the same keys with equal values, in any entry order.
    case 7: {
      const Mapping& a = as_mapping();
      const Mapping& b = other.as_mapping();
      if (a.size() != b.size()) return false;
      for (const auto& [key, value] : a) {
        const Value* found = b.find(key);
        if (found == nullptr || !(*found == value)) return false;
      }
      return true;
    }
    case 3:
      return as_big_int() == other.as_big_int();
    case 4:
      return as_float() == other.as_float();
    case 9:
      return as_timestamp() == other.as_timestamp();
    default:
      // Null, booleans, int64, text and dates compare through the variant's own ==.
      return v_ == other.v_;
  }
}

// Equal values must hash equally. Each kind mixes its tag with its content, but text uses
// _text_hash without a tag so that it agrees with find_text.
std::size_t Value::hash() const noexcept {
  switch (v_.index()) {
    case 0:
      return 0x1234;
    case 1:
      return as_bool() ? 0x51 : 0x50;
    case 2:
      return _mix(2, std::hash<std::int64_t>{}(as_int()));
    case 3:
      return _mix(3, _text_hash(as_big_int().digits));
    case 4:
      return _mix(4, std::hash<double>{}(as_float()));
    case 5:
      return _text_hash(as_text());
    case 8: {
      const Date& d = as_date();
      // Packs the fields as year*10000 + month*100 + day, so year 7, month 1, day 2 gives 70102.
      return _mix(8, static_cast<std::size_t>(d.year * 10000 + d.month * 100 + d.day));
    }
    case 9:
      // Timestamps hash through their text form, which carries the date, time, fraction and
      // offset.
      return _mix(9, _text_hash(_timestamp_text(as_timestamp())));
    default:
      // Lists and mappings hash to their tag alone, which stays consistent with == because equal
      // containers share a tag.
      return v_.index();  // containers are never keys in practice
  }
}

// --- Mapping ---

const Value* Mapping::find(const Value& key) const {
  // Text keys take the text path, so this lookup and Mapping::set agree on how text is hashed.
  if (key.is_text()) return find_text(key.as_text());
  // While there is no index a zero hash is passed, because a linear scan never uses the key's
  // hash.
  const std::size_t i = _find_index(key, index_.empty() ? 0 : key.hash());
  return i == SIZE_MAX ? nullptr : &entries_[i].second;
}

const Value* Mapping::find_text(std::string_view key) const {
  const std::size_t i =
      _find_text_index(key, index_.empty() ? 0 : _text_hash(key));
  return i == SIZE_MAX ? nullptr : &entries_[i].second;
}

std::size_t Mapping::_find_index(const Value& key, std::size_t hash) const {
  if (index_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == key) return i;
    }
    return SIZE_MAX;
  }
  // Each index_ slot holds an entry position plus one, with 0 marking a free slot; probing goes
  // linearly from _first_slot and wraps through the mask.
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = _first_slot(hash, mask);; slot = (slot + 1) & mask) {
    const std::uint32_t e = index_[slot];
    // A free slot ends the chain. Rebuilding keeps at least half the slots free, so every probe
    // reaches one.
    if (e == 0) return SIZE_MAX;
    if (entries_[e - 1].first == key) return e - 1;
  }
}

std::size_t Mapping::_find_text_index(std::string_view key,
                                      std::size_t hash) const {
  if (index_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Value& k = entries_[i].first;
      if (k.is_text() && k.as_text() == key) return i;
    }
    return SIZE_MAX;
  }
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = _first_slot(hash, mask);; slot = (slot + 1) & mask) {
    const std::uint32_t e = index_[slot];
    if (e == 0) return SIZE_MAX;
    const Value& k = entries_[e - 1].first;
    // Only text keys can equal a string_view key, so keys of other kinds in the chain are passed
    // over.
    if (k.is_text() && k.as_text() == key) return e - 1;
  }
}

// Requires a free slot in index_ and entry i not yet indexed. Positions are stored as 32-bit
// values offset by one.
void Mapping::_index_entry(std::size_t i, std::size_t hash) {
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = _first_slot(hash, mask);
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = static_cast<std::uint32_t>(i + 1);
}

// Sizes the index for `entries`, which can exceed the current count when reserve calls this; 9
// entries need 18 slots, so the size doubles from 16 to 32. Every present entry is then hashed
// again into the fresh slots.
void Mapping::_rebuild_index(std::size_t entries) {
  // At most half of the slots are ever in use.
  std::size_t cap = 16;
  while (cap < entries * 2) cap <<= 1;
  index_.assign(cap, 0);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    _index_entry(i, entries_[i].first.hash());
  }
}

void Mapping::reserve(std::size_t n) {
  entries_.reserve(n);
  // Building the index ahead lets the next n set calls add slots without rebuilding. Reserving
  // LINEAR_LIMIT or fewer leaves the mapping linear.
  if (n > LINEAR_LIMIT && index_.size() < n * 2) _rebuild_index(n);
}

// Setting a key that is already there replaces its value in place, keeping its position in entry
// order; a new key is appended.
void Mapping::set(Value key, Value value) {
  // Small mappings have no index and need no hash.
  const std::size_t hash = index_.empty() ? 0 : key.hash();
  const std::size_t i = key.is_text() ? _find_text_index(key.as_text(), hash)
                                      : _find_index(key, hash);
  if (i != SIZE_MAX) {
    entries_[i].second = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  const std::size_t n = entries_.size();
  // The ninth entry creates the first index. After that the index is rebuilt once entries would
  // fill more than half its slots; otherwise only the new entry is placed, using the hash computed
  // above.
  if (index_.empty()) {
    if (n > LINEAR_LIMIT) _rebuild_index(n);
  } else if (n * 2 > index_.size()) {
    _rebuild_index(n);
  } else {
    _index_entry(n - 1, hash);
  }
}

// --- Paths ---

std::vector<PathStep> _parse_path(std::string_view path) {
  // Splits on "." and skips empty pieces, so "a..b" gives a then b, and an empty path gives no
  // steps. A piece that is not a name with an optional "[digits]" throws EvaluationFailure,
  // quoting the piece.
  std::vector<PathStep> steps;
  std::size_t start = 0;
  // The `<=` lets the piece after the last "." be read, or the whole path when it has none; start
  // then passes the size and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('.', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // name: one or more characters, none "." or "["; then at most one
    // "[digits]" reaching the end of the piece.
    const std::size_t bracket = piece.find('[');
    PathStep step;
    // A piece starting with "[" has no name and is rejected.
    bool ok = bracket != 0;
    if (ok && bracket == std::string_view::npos) {
      step.name = piece;
    } else if (ok) {
      step.name = piece.substr(0, bracket);
      const std::string_view rest = piece.substr(bracket);
      // The bracket part needs at least one character between "[" and a final "]", so "a[]" and
      // "a[1]x" fail. "a[1][2]" fails too, because "]" is not a digit.
      ok = rest.size() >= 3 && rest.back() == ']';
      // Digits are any Unicode decimal digits (category Nd), as "\d".
      const std::string_view digits =
          ok ? rest.substr(1, rest.size() - 2) : std::string_view();
      std::size_t value = 0;
      for (std::size_t pos = 0; ok && pos < digits.size();) {
        const int digit = _decimal_digit(next_code_point(digits, pos));
        if (digit < 0) {
          ok = false;
          break;
        }
        const auto d = static_cast<std::size_t>(digit);
        // Overflow saturates at SIZE_MAX instead of wrapping, and no list reaches that length, so
        // a huge index just finds nothing.
        value = value > (SIZE_MAX - d) / 10 ? SIZE_MAX : value * 10 + d;
      }
      step.index = value;
    }
    if (!ok) {
      throw EvaluationFailure("invalid path token: " + debug_text(piece));
    }
    steps.push_back(step);
  }
  return steps;
}

// Walks the steps from `input`: "a.b[1]" on {"a": {"b": [x, y]}} yields y. A step on a
// non-mapping, a missing name, or an index on a non-list or past its end yields a shared static
// null instead. The result refers into `input` and is valid only while `input` is.
const Value& _get_by_path(const Value& input, std::string_view path) {
  static const Value null_value;
  // "$" alone names the whole input; an empty path also returns it, as it has no steps.
  if (path == "$") return input;
  const std::vector<PathStep> steps = _parse_path(path);
  const Value* cur = &input;
  for (const PathStep& step : steps) {
    if (!cur->is_mapping()) return null_value;
    cur = cur->as_mapping().find_text(step.name);
    if (cur == nullptr) return null_value;
    if (step.index) {
      if (!cur->is_list() || *step.index >= cur->as_list().size()) {
        return null_value;
      }
      cur = &cur->as_list()[*step.index];
    }
  }
  return *cur;
}

// --- Tests and text forms ---

bool _is_empty(const Value& v) {
  // Unlike counts_as_false, this treats blank text, as is_blank judges it, as empty, and never
  // treats a zero number or false as empty.
  switch (v.kind()) {
    case Value::Kind::null:
      return true;
    case Value::Kind::text:
      return is_blank(v.as_text());
    case Value::Kind::list:
      return v.as_list().empty();
    case Value::Kind::mapping:
      return v.as_mapping().empty();
    default:
      return false;
  }
}

// Only exactly empty text is false here. A BigInteger is never false, since zero always fits
// int64, and dates and timestamps are never false.
bool counts_as_false(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      return true;
    case Value::Kind::boolean:
      return !v.as_bool();
    case Value::Kind::integer:
      return v.int_fits() && v.as_int() == 0;
    case Value::Kind::floating:
      return v.as_float() == 0.0;
    case Value::Kind::text:
      return v.as_text().empty();
    case Value::Kind::list:
      return v.as_list().empty();
    case Value::Kind::mapping:
      return v.as_mapping().empty();
    default:
      return false;
  }
}

// NaN and the infinities get Python's names; finite values go to float_repr.
std::string format_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return float_repr(d);
}

// Follows Python's str: null becomes empty text, booleans True and False, containers their debug
// notation and dates YYYY-MM-DD.
std::string _to_str(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      return "";
    case Value::Kind::boolean:
      return v.as_bool() ? "True" : "False";
    case Value::Kind::integer:
      return v.integer_text();
    case Value::Kind::floating:
      return format_float(v.as_float());
    case Value::Kind::text:
      return v.as_text();
    case Value::Kind::list:
    case Value::Kind::mapping:
      return debug_notation(v);
    case Value::Kind::date:
      return _date_text(v.as_date());
    case Value::Kind::timestamp:
      return _timestamp_text(v.as_timestamp());
  }
  return "";
}

std::string debug_notation(const Value& v) {
  std::string out;
  _append_debug(out, v);
  return out;
}

std::string debug_text(std::string_view text) {
  std::string out;
  _append_debug_text(out, text);
  return out;
}

}  // namespace orvik_ops_gateway
