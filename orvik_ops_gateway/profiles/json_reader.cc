#include "orvik_ops_gateway/profiles/json_reader.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/startup/text.h"

namespace orvik_ops_gateway {

namespace {

// Containers may be nested this deep; one more level is refused, so that
// the recursive walks over a Value (writers, destructors) stay shallow.
constexpr std::size_t MAX_DEPTH = 512;
// An integer may be written with at most this many digits.
constexpr std::size_t MAX_INTEGER_DIGITS = 4300;

// Bytes that end the plain run of a string: the quote, the backslash and
// the raw control characters.
constexpr bool _ends_run(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20;
}

// The end of the plain run of a string that starts at `p`: the first quote,
// backslash or raw control character, or the end of `s`. Eight bytes are
// tested at a time.
std::size_t _run_end(std::string_view s, std::size_t p) {
  constexpr std::uint64_t ONES = 0x0101010101010101ull;
  constexpr std::uint64_t HIGHS = 0x8080808080808080ull;
  while (p + 8 <= s.size()) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + p, 8);
    const std::uint64_t quote = x ^ (ONES * '"');
    const std::uint64_t backslash = x ^ (ONES * '\\');
    // A byte is flagged when it is zero after the xor (quote, backslash) or
    // below 0x20; bytes of 0x80 and more are never flagged.
    const std::uint64_t hit =
        ((quote - ONES) | (backslash - ONES) | (x - ONES * 0x20)) & ~x & HIGHS;
    if (hit != 0) break;
    p += 8;
  }
  while (p < s.size() && !_ends_run(static_cast<unsigned char>(s[p]))) ++p;
  return p;
}

bool _is_digit(char c) { return c >= '0' && c <= '9'; }

int _hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The values of the open containers, in chunks that never move, so that a
// container of many items costs no reallocation and touches no more memory
// than it needs.
class ValueStack {
 public:
  std::size_t size() const { return size_; }
  Value& operator[](std::size_t i) { return chunks_[i / CHUNK][i % CHUNK]; }
  void push_back(Value v) {
    if (size_ == chunks_.size() * CHUNK) {
      chunks_.push_back(std::make_unique<Value[]>(CHUNK));
    }
    (*this)[size_++] = std::move(v);
  }
  // Drops the values from `n` on.
  void truncate(std::size_t n) {
    for (std::size_t i = n; i < size_; ++i) (*this)[i] = Value();
    size_ = n;
  }

 private:
  static constexpr std::size_t CHUNK = 1024;
  std::vector<std::unique_ptr<Value[]>> chunks_;
  std::size_t size_ = 0;
};

// One open container while reading: its items (or alternating keys and
// values) sit on the shared value stack from `start` on.
struct Frame {
  bool is_mapping;
  std::size_t start;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Value read() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") {
      _fail("Unexpected UTF-8 BOM", 0);
    }
    Value value;
    for (;;) {
      // A value is expected at `pos_`.
      _skip_white_space();
      if (pos_ >= s_.size()) _fail("Expecting value", pos_);
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        if (frames_.size() >= MAX_DEPTH) {
          _fail("Maximum nesting depth of " + std::to_string(MAX_DEPTH) +
                    " exceeded",
                pos_);
        }
        ++pos_;
        _skip_white_space();
        if (c == '{') {
          if (_peek() == '}') {
            ++pos_;
            value = Value::mapping(Mapping());
          } else {
            frames_.push_back({true, stack_.size()});
            _read_key();
            continue;
          }
        } else if (_peek() == ']') {
          ++pos_;
          value = Value::list(List());
        } else {
          frames_.push_back({false, stack_.size()});
          continue;
        }
      } else {
        value = _read_scalar();
      }
      // A value is complete: close every container it completes.
      for (;;) {
        if (frames_.empty()) {
          _skip_white_space();
          if (pos_ != s_.size()) _fail("Extra data", pos_);
          return value;
        }
        const Frame frame = frames_.back();
        stack_.push_back(std::move(value));
        _skip_white_space();
        const char next = _peek();
        if (next == ',') {
          ++pos_;
          if (frame.is_mapping) {
            _skip_white_space();
            _read_key();
          }
          break;
        }
        if (next == (frame.is_mapping ? '}' : ']')) {
          ++pos_;
          value = frame.is_mapping ? _close_mapping(frame.start)
                                   : _close_list(frame.start);
          frames_.pop_back();
          continue;
        }
        _fail("Expecting ',' delimiter", pos_);
      }
    }
  }

 private:
  char _peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

  void _skip_white_space() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  [[noreturn]] void _fail(const std::string& what, std::size_t at) const {
    // Line, column and offset count characters, as a reader of the decoded
    // text would see them.
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    const std::size_t column =
        count_code_points(s_.substr(line_start, at - line_start)) + 1;
    const std::size_t offset = count_code_points(s_.substr(0, at));
    throw Failure(what + ": line " + std::to_string(line) + " column " +
                  std::to_string(column) + " (char " + std::to_string(offset) +
                  ")");
  }

  // Reads `"key"`, white space and ":"; pushes the key.
  void _read_key() {
    if (_peek() != '"') {
      _fail("Expecting property name enclosed in double quotes", pos_);
    }
    stack_.push_back(Value::text(_read_string()));
    _skip_white_space();
    if (_peek() != ':') _fail("Expecting ':' delimiter", pos_);
    ++pos_;
  }

  Value _close_list(std::size_t start) {
    List items;
    items.reserve(stack_.size() - start);
    for (std::size_t i = start; i < stack_.size(); ++i) {
      items.push_back(std::move(stack_[i]));
    }
    stack_.truncate(start);
    return Value::list(std::move(items));
  }

  Value _close_mapping(std::size_t start) {
    Mapping m;
    m.reserve((stack_.size() - start) / 2);
    for (std::size_t i = start; i + 1 < stack_.size(); i += 2) {
      m.set(std::move(stack_[i]), std::move(stack_[i + 1]));
    }
    stack_.truncate(start);
    return Value::mapping(std::move(m));
  }

  Value _read_scalar() {
    const char c = s_[pos_];
    if (c == '"') return Value::text(_read_string());
    if (c == '-' || _is_digit(c)) return _read_number();
    static constexpr struct {
      std::string_view word;
      double number;
    } WORDS[] = {
        {"NaN", std::numeric_limits<double>::quiet_NaN()},
        {"Infinity", std::numeric_limits<double>::infinity()},
    };
    const std::string_view rest = s_.substr(pos_);
    if (rest.starts_with("null")) {
      pos_ += 4;
      return Value();
    }
    if (rest.starts_with("true")) {
      pos_ += 4;
      return Value::boolean(true);
    }
    if (rest.starts_with("false")) {
      pos_ += 5;
      return Value::boolean(false);
    }
    for (const auto& w : WORDS) {
      if (rest.starts_with(w.word)) {
        pos_ += w.word.size();
        return Value::floating(w.number);
      }
    }
    _fail("Expecting value", pos_);
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? or -Infinity.
  Value _read_number() {
    const std::size_t start = pos_;
    const bool negative = s_[pos_] == '-';
    if (negative) {
      ++pos_;
      if (s_.substr(pos_).starts_with("Infinity")) {
        pos_ += 8;
        return Value::floating(-std::numeric_limits<double>::infinity());
      }
    }
    const std::size_t int_start = pos_;
    if (_peek() == '0') {
      ++pos_;
    } else if (_is_digit(_peek())) {
      while (_is_digit(_peek())) ++pos_;
    } else {
      _fail("Expecting value", start);
    }
    const std::size_t int_end = pos_;
    bool is_float = false;
    if (_peek() == '.' && pos_ + 1 < s_.size() && _is_digit(s_[pos_ + 1])) {
      pos_ += 2;
      while (_is_digit(_peek())) ++pos_;
      is_float = true;
    }
    const std::size_t mantissa_end = pos_;
    if (_peek() == 'e' || _peek() == 'E') {
      std::size_t p = pos_ + 1;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
      if (p < s_.size() && _is_digit(s_[p])) {
        while (p < s_.size() && _is_digit(s_[p])) ++p;
        pos_ = p;
        is_float = true;
      }
    }
    if (!is_float) {
      const std::size_t digits = int_end - int_start;
      if (digits > MAX_INTEGER_DIGITS) {
        _fail("Exceeds the limit (" + std::to_string(MAX_INTEGER_DIGITS) +
                  " digits) for integer string conversion: value has " +
                  std::to_string(digits) + " digits",
              start);
      }
      if (digits <= 18) {
        std::int64_t n = 0;
        for (std::size_t i = int_start; i < int_end; ++i)
          n = n * 10 + (s_[i] - '0');
        return Value::integer(negative ? -n : n);
      }
      return Value::integer_from_decimal(s_.substr(start, int_end - start));
    }
    return Value::floating(_to_double(start, int_start, int_end, mantissa_end));
  }

  // The nearest double to the number written at [start, pos_); beyond the
  // double range an infinity, below it a zero.
  double _to_double(std::size_t start, std::size_t int_start,
                    std::size_t int_end, std::size_t mantissa_end) const {
    double d = 0;
    const auto res = std::from_chars(s_.data() + start, s_.data() + pos_, d);
    if (res.ec != std::errc::result_out_of_range) return d;
    // Decimal magnitude of the first significant digit plus the exponent
    // tells an overflow from an underflow.
    std::int64_t magnitude = 0;
    bool found = false;
    for (std::size_t i = int_start; i < int_end && !found; ++i) {
      if (s_[i] != '0') {
        magnitude = static_cast<std::int64_t>(int_end - i);
        found = true;
      }
    }
    for (std::size_t i = int_end + 1; i < mantissa_end && !found; ++i) {
      if (s_[i] != '0') {
        magnitude = -static_cast<std::int64_t>(i - int_end - 1);
        found = true;
      }
    }
    std::int64_t exponent = 0;
    std::size_t p = mantissa_end + 1;
    bool exp_negative = false;
    if (p < pos_ && (s_[p] == '+' || s_[p] == '-')) {
      exp_negative = s_[p] == '-';
      ++p;
    }
    for (; p < pos_; ++p) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s_[p] - '0');
    }
    const bool negative = s_[start] == '-';
    const std::int64_t scale =
        magnitude + (exp_negative ? -exponent : exponent);
    const double size =
        scale > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -size : size;
  }

  // Reads a string whose opening quote is at `pos_`.
  std::string _read_string() {
    const std::size_t open = pos_;
    std::size_t p = _run_end(s_, ++pos_);
    if (p < s_.size() && s_[p] == '"') {
      std::string out(s_.substr(pos_, p - pos_));
      pos_ = p + 1;
      return out;
    }
    std::string out;
    for (;;) {
      out.append(s_.data() + pos_, p - pos_);
      pos_ = p;
      if (pos_ >= s_.size()) _fail("Unterminated string starting at", open);
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c != '\\') _fail("Invalid control character at", pos_);
      _read_escape(out, open);
      p = _run_end(s_, pos_);
    }
  }

  // Reads the escape whose backslash is at `pos_` and appends its character;
  // the string began at `open`.
  void _read_escape(std::string& out, std::size_t open) {
    const std::size_t at = pos_;
    if (pos_ + 1 >= s_.size()) _fail("Unterminated string starting at", open);
    const char e = s_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"':
        out += '"';
        return;
      case '\\':
        out += '\\';
        return;
      case '/':
        out += '/';
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'u':
        break;
      default:
        _fail("Invalid \\escape", at);
    }
    char32_t c = _read_hex4(at);
    if (c >= 0xD800 && c <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
      // A high surrogate pairs with a directly following low one; else it
      // stays a lone code point.
      const std::size_t save = pos_;
      pos_ += 2;
      const char32_t low = _read_hex4(save);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      } else {
        pos_ = save;
      }
    }
    append_code_point(out, c);
  }

  // Four hex digits at `pos_`; `at` is the escape's position for messages.
  char32_t _read_hex4(std::size_t at) {
    if (pos_ + 4 > s_.size()) _fail("Invalid \\uXXXX escape", at);
    char32_t c = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int h = _hex_value(s_[pos_ + i]);
      if (h < 0) _fail("Invalid \\uXXXX escape", at);
      c = (c << 4) | static_cast<char32_t>(h);
    }
    pos_ += 4;
    return c;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  ValueStack stack_;
  std::vector<Frame> frames_;
};

}  // namespace

Value parse_json(std::string_view text) { return Reader(text).read(); }

}  // namespace orvik_ops_gateway
