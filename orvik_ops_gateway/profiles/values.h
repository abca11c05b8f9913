#pragma once
// values: the dynamic Value of request bodies, the profiles file and
// expression results, with paths, emptiness, counting as false, the text
// form and the debug notation.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvik_ops_gateway {

class Value;
class Mapping;
using List = std::vector<Value>;

// A calendar date (profiles file only).
struct Date {
  int year = 1970;
  int month = 1;
  int day = 1;
  bool operator==(const Date&) const = default;
};

// A date with a time of day (profiles file only).
struct Timestamp {
  Date date;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::string fraction;               // digits after the point; may be empty
  std::optional<int> offset_minutes;  // absent: no zone was written
  bool operator==(const Timestamp&) const = default;
};

// An integer beyond 64 bits, kept as its decimal digits.
struct BigInteger {
  bool negative = false;
  std::string digits;  // no leading zeros, never "0"
  bool operator==(const BigInteger&) const = default;
};

// One dynamic value. Cheap to copy: lists and mappings are shared.
// Immutable once built; safe to share between threads.
class Value {
 public:
  enum class Kind {
    null,
    boolean,
    integer,
    floating,
    text,
    list,
    mapping,
    date,
    timestamp
  };

  Value() noexcept = default;  // null
  static Value boolean(bool b);
  static Value integer(std::int64_t i);
  // An integer from optional "-" and decimal digits (leading zeros allowed);
  // kept in 64 bits when it fits. `decimal` must be well-formed.
  static Value integer_from_decimal(std::string_view decimal);
  static Value floating(double d);
  static Value text(std::string s);
  static Value list(List items);
  static Value list(std::shared_ptr<const List> items);
  static Value mapping(Mapping m);
  static Value mapping(std::shared_ptr<const Mapping> m);
  static Value date(Date d);
  static Value timestamp(Timestamp t);

  Kind kind() const noexcept;
  bool is_null() const noexcept { return v_.index() == 0; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_int() const noexcept { return kind() == Kind::integer; }
  bool is_float() const noexcept { return kind() == Kind::floating; }
  bool is_text() const noexcept { return kind() == Kind::text; }
  bool is_list() const noexcept { return kind() == Kind::list; }
  bool is_mapping() const noexcept { return kind() == Kind::mapping; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  // Whether an integer fits in 64 bits (then as_int() gives it).
  bool int_fits() const noexcept { return std::holds_alternative<std::int64_t>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  const BigInteger& as_big_int() const {
    return *std::get<std::shared_ptr<const BigInteger>>(v_);
  }
  // The exact decimal digits of an integer, "-" first when negative.
  std::string integer_text() const;
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_text() const { return std::get<std::string>(v_); }
  const List& as_list() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const Mapping& as_mapping() const {
    return *std::get<std::shared_ptr<const Mapping>>(v_);
  }
  const Date& as_date() const { return std::get<Date>(v_); }
  const Timestamp& as_timestamp() const {
    return *std::get<std::shared_ptr<const Timestamp>>(v_);
  }

  // Deep equality; values of different kinds are never equal (a text never
  // equals a number, a boolean never equals an integer).
  bool operator==(const Value& other) const;
  // A hash consistent with operator==.
  std::size_t hash() const noexcept;

 private:
  // Rare and large kinds sit behind a pointer, so that a Value is no larger
  // than a text (40 bytes).
  std::variant<std::monostate, bool, std::int64_t,
               std::shared_ptr<const BigInteger>, double, std::string,
               std::shared_ptr<const List>, std::shared_ptr<const Mapping>,
               Date, std::shared_ptr<const Timestamp>>
      v_;
};

// An ordered mapping with distinct keys; iteration follows first insertion.
// Lookup and insertion are O(1) on average (a hash index beside the order).
// Built through set(); immutable once wrapped in a Value.
class Mapping {
 public:
  using Entry = std::pair<Value, Value>;

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

  // The value under `key`, or nullptr when there is none.
  const Value* find(const Value& key) const;
  // The value under the text key `key`, or nullptr.
  const Value* find_text(std::string_view key) const;

  // Inserts `key`, or replaces its value keeping its first position.
  void set(Value key, Value value);
  // Shorthand for set(Value::text(key), value).
  void set_text(std::string key, Value value) {
    set(Value::text(std::move(key)), std::move(value));
  }
  // Makes room for `n` entries in all.
  void reserve(std::size_t n);

 private:
  // The position of `key`, or SIZE_MAX; `hash` is used only with an index.
  std::size_t _find_index(const Value& key, std::size_t hash) const;
  std::size_t _find_text_index(std::string_view key, std::size_t hash) const;
  void _index_entry(std::size_t i, std::size_t hash);
  void _rebuild_index(std::size_t entries);

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> index_;  // open addressing; 0 = free, else i+1
};

// One step of a path: a key name and an optional list index.
struct PathStep {
  std::string_view name;
  std::optional<std::size_t> index;  // saturates at SIZE_MAX
};

// Splits `path` at "." (empty pieces skipped) and parses each piece as
// name[index]. Throws EvaluationFailure "invalid path token: '<piece>'" for
// a bad piece. The steps borrow from `path`.
std::vector<PathStep> _parse_path(std::string_view path);

// The value at `path` in `input`, or a null value when a step finds
// nothing. "$" as the whole path gives `input`. Throws as _parse_path. The
// result borrows from `input` (or is a static null).
const Value& _get_by_path(const Value& input, std::string_view path);

// Null, a blank text, an empty list or an empty mapping.
bool _is_empty(const Value& v);
// Null, false, integer 0, float zero, empty text, empty list or mapping.
bool counts_as_false(const Value& v);

// The text form: null "", booleans "True"/"False", numbers as written by
// format_float / integer_text, lists and mappings in debug notation, dates
// as YYYY-MM-DD.
std::string _to_str(const Value& v);
// The debug notation used inside the text form and in failure messages.
std::string debug_notation(const Value& v);
// The debug notation of a text: quoted and escaped.
std::string debug_text(std::string_view text);
// A float in the text form: shortest round trip; "inf", "-inf", "nan".
std::string format_float(double d);

}  // namespace orvik_ops_gateway
