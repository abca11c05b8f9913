/*
 * Turns a Value tree into JSON text by appending to one string. append_json recurses through lists
 * and mappings, writing each key through _append_key and each string through
 * append_json_string_body. _append_key quotes non-text keys in their JSON form.
 * append_json_string_body escapes only quotes, backslashes and control bytes. Float keys and float
 * values both use float_repr, so they share one layout. Dates and timestamps throw Failure
 * wherever they appear.
 */
#include "orvik_ops_gateway/startup/json_writer.h"

#include <charconv>
#include <cmath>

#include "orvik_ops_gateway/failures.h"

namespace orvik_ops_gateway {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// A key always becomes a JSON string: null as "null", booleans as "true" or "false", integers from
// integer_text and floats from float_repr. So the key 7 becomes "7" and 1.5 becomes "1.5".
void _append_key(std::string& out, const Value& key) {
  switch (key.kind()) {
    case Value::Kind::text:
      append_json_string(out, key.as_text());
      return;
    case Value::Kind::null:
      out += "\"null\"";
      return;
    case Value::Kind::boolean:
      out += key.as_bool() ? "\"true\"" : "\"false\"";
      return;
    case Value::Kind::integer:
      out += '"';
      out += key.integer_text();
      out += '"';
      return;
    case Value::Kind::floating:
      out += '"';
      out += float_repr(key.as_float());
      out += '"';
      return;
    // Dates, timestamps, lists and mappings reach this case; the message names which kind it was.
    default:
      throw Failure("keys must be str, int, float, bool or None, not " +
                    std::string(key.kind() == Value::Kind::date ? "date"
                                : key.kind() == Value::Kind::timestamp
                                    ? "datetime"
                                    : "a container"));
  }
}

}  // namespace

// Takes the shortest digits and the decimal exponent from to_chars, drops the point, then places
// the point itself. Example: 123.456 arrives as "1.23456e+02", giving digits "123456" and exponent
// 2, so three digits come before the point.
std::string float_repr(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]xx".
  const auto res = std::to_chars(buf, buf + sizeof buf, d,
                                 std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars for an int accepts a leading '-' but not '+', so a '+' after the 'e' is skipped
  // first.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'),
                  sci.data() + sci.size(), exp);
  // Fixed notation covers exponents -4 to 15. Example: 0.0001 ("1e-04") becomes "0.", then three
  // zeros, then "1".
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else {
      const auto int_len = static_cast<std::size_t>(exp) + 1;
      // When every digit lies before the point, zeros pad out to the exponent and ".0" marks a
      // float. So 1e15 gives "1", fifteen zeros and ".0", and -0.0 gives "-0.0".
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len);
      }
    }
  } else {
    // The exponent always has at least two digits: 0.00001 gives "1e-05" and 1.5e300 gives
    // "1.5e+300".
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
  }
  return out;
}

void append_json_string_body(std::string& out, std::string_view text) {
  // run marks the first byte not yet copied, so each stretch of plain bytes is copied with one
  // append.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up pass through, as do 0x7f and '/', so non-ASCII text keeps its own UTF-8
    // bytes.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 0xF];
    }
  }
  // Copies the tail after the last escape, or the whole text when nothing needed escaping.
  out.append(text.data() + run, text.size() - run);
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  append_json_string_body(out, text);
  out += '"';
}

void append_json(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      out += "null";
      return;
    case Value::Kind::boolean:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::integer:
      // A value that fits is printed with to_chars; 24 bytes hold any 64-bit value with its sign.
      // Larger integers are written from their stored decimal text.
      if (v.int_fits()) {
        char buf[24];
        const auto res = std::to_chars(buf, buf + sizeof buf, v.as_int());
        out.append(buf, res.ptr);
      } else {
        out += v.integer_text();
      }
      return;
    case Value::Kind::floating:
      out += float_repr(v.as_float());
      return;
    case Value::Kind::text:
      append_json_string(out, v.as_text());
      return;
    case Value::Kind::list: {
      out += '[';
      bool first = true;
      for (const Value& item : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        append_json(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::mapping: {
      out += '{';
      bool first = true;
      // Entries are written in the mapping's iteration order, with ", " between them.
      for (const auto& [key, value] : v.as_mapping()) {
        if (!first) out += ", ";
        first = false;
        _append_key(out, key);
        out += ": ";
        append_json(out, value);
      }
      out += '}';
      return;
    }
    // Date and timestamp values have no JSON form here and throw Failure.
    case Value::Kind::date:
      throw Failure("Object of type date is not JSON serializable");
    case Value::Kind::timestamp:
      throw Failure("Object of type datetime is not JSON serializable");
  }
}

std::string to_json_text(const Value& v) {
  std::string out;
  append_json(out, v);
  return out;
}

}  // namespace orvik_ops_gateway
