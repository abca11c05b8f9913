#include "orvik_ops_gateway/profiles/regex.h"

#include <pcre2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/profiles/values.h"
#include "orvik_ops_gateway/startup/text.h"

namespace orvik_ops_gateway {

namespace {

// Backtracking steps one pcre2_match call may take (the JIT honours it
// too). A catastrophic pattern on a long text fails within a few tens of
// milliseconds; ordinary patterns on texts of megabytes stay far below.
constexpr std::uint32_t MATCH_LIMIT = 5'000'000;
// Nesting of backtracking points, and the heap for their frames in KiB,
// for the interpreter (used when JIT compiling is not possible).
constexpr std::uint32_t DEPTH_LIMIT = 100'000;
constexpr std::uint32_t HEAP_LIMIT_KIB = 32 * 1024;
// The per-thread JIT stack grows from START to MAX bytes (about 24 bytes
// per repetition of a group); a match that needs more fails.
constexpr std::size_t JIT_STACK_START = 32 * 1024;
constexpr std::size_t JIT_STACK_MAX = 4 * 1024 * 1024;

// PCRE2 refuses lone surrogates, so before matching each U+D800+k becomes
// the private-use code point U+10F800+k (the same 2048-wide range). Results
// are cut from the original text by offset, so nothing is mapped back.
constexpr char32_t SURROGATE_FIRST = 0xD800;
constexpr char32_t SURROGATE_LAST = 0xDFFF;
constexpr char32_t STAND_IN_FIRST = 0x10F800;
constexpr char32_t REPLACEMENT = 0xFFFD;

// Python's limit of octal escapes in templates.
constexpr int MAX_OCTAL = 0377;

// A text rewritten for PCRE2, with the way back to offsets of the original.
struct Rewritten {
  std::string text;
  // (end in `text`, end in the original) after each rewritten piece.
  std::vector<std::pair<std::size_t, std::size_t>> marks;
  bool changed = false;
};

// The offset in the original text of offset `at` of the rewritten one.
// `at` must lie on a code point boundary.
std::size_t _original_offset(const Rewritten& r, std::size_t at) {
  auto it = std::upper_bound(
      r.marks.begin(), r.marks.end(), at,
      [](std::size_t v, const auto& mark) { return v < mark.first; });
  if (it == r.marks.begin()) return at;
  --it;
  return at - it->first + it->second;
}

// Appends to `r` the original bytes from `copied` to `upto`, then
// `replacement`, and marks the new ends.
void _rewrite(Rewritten& r, std::string_view original, std::size_t& copied,
              std::size_t start, std::size_t end,
              std::string_view replacement) {
  if (!r.changed) {
    r.text.reserve(original.size() + 16);
    r.changed = true;
  }
  r.text.append(original.data() + copied, start - copied);
  r.text.append(replacement);
  copied = end;
  r.marks.emplace_back(r.text.size(), end);
}

// The stand-in for code point `c` when PCRE2 cannot take it; empty when
// `c` (decoded from `len` bytes) can go through unchanged.
std::string _stand_in(char32_t c, std::size_t len) {
  std::string out;
  if (c >= SURROGATE_FIRST && c <= SURROGATE_LAST) {
    append_code_point(out, STAND_IN_FIRST + (c - SURROGATE_FIRST));
  } else if (c == REPLACEMENT && len != 3) {
    append_code_point(out, REPLACEMENT);  // a stray byte
  }
  return out;
}

// `text` as PCRE2 can read it: valid UTF-8 without surrogates.
std::string_view _subject(std::string_view text, Rewritten& r) {
  std::size_t copied = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    const std::string stand_in = _stand_in(c, pos - start);
    if (!stand_in.empty()) _rewrite(r, text, copied, start, pos, stand_in);
  }
  if (!r.changed) return text;
  r.text.append(text.data() + copied, text.size() - copied);
  return r.text;
}

bool _is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

bool _is_digit(char c) { return c >= '0' && c <= '9'; }

// Writes code point `c` as a PCRE2 escape, surrogates as their stand-in.
std::string _hex_escape(char32_t c) {
  if (c >= SURROGATE_FIRST && c <= SURROGATE_LAST) {
    c = STAND_IN_FIRST + (c - SURROGATE_FIRST);
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(c));
  return buf;
}

// The pattern in PCRE2 syntax: surrogates replaced as in subjects, and the
// Python spellings \Z (end of text only), \uXXXX, \UXXXXXXXX and the
// quantifier {,n} turned into their PCRE2 forms.
std::string_view _pcre2_pattern(std::string_view p, Rewritten& r) {
  std::size_t copied = 0;
  bool in_class = false;
  std::size_t class_start = 0;  // where a leading "]" is still literal
  for (std::size_t pos = 0; pos < p.size();) {
    const std::size_t start = pos;
    const char ch = p[pos];
    if (static_cast<unsigned char>(ch) >= 0x80) {
      const char32_t c = next_code_point(p, pos);
      const std::string stand_in = _stand_in(c, pos - start);
      if (!stand_in.empty()) _rewrite(r, p, copied, start, pos, stand_in);
      continue;
    }
    ++pos;
    if (ch == '\\') {
      if (pos >= p.size()) break;
      const char e = p[pos];
      if (e == 'Z' && !in_class) {
        ++pos;
        _rewrite(r, p, copied, start, pos, "\\z");
      } else if (e == 'u' || e == 'U') {
        const std::size_t n = e == 'u' ? 4 : 8;
        bool hex = pos + 1 + n <= p.size();
        for (std::size_t i = 1; hex && i <= n; ++i) hex = _is_hex(p[pos + i]);
        if (hex) {
          const auto c = static_cast<char32_t>(
              std::stoul(std::string(p.substr(pos + 1, n)), nullptr, 16));
          pos += 1 + n;
          if (c > 0x10FFFF) {
            throw EvaluationFailure(
                "bad escape " + std::string(p.substr(start, pos - start)) +
                " at position " +
                std::to_string(count_code_points(p.substr(0, start))));
          }
          _rewrite(r, p, copied, start, pos, _hex_escape(c));
        }
        // Otherwise PCRE2 reports the bad escape itself.
      } else if (static_cast<unsigned char>(e) < 0x80) {
        ++pos;  // the escaped character is taken as it is
      }
      continue;
    }
    if (in_class) {
      if (ch == ']' && start != class_start) in_class = false;
      continue;
    }
    if (ch == '[') {
      in_class = true;
      class_start = pos;
      if (class_start < p.size() && p[class_start] == '^') ++class_start;
    } else if (ch == '{' && pos < p.size() && p[pos] == ',') {
      std::size_t end = pos + 1;
      while (end < p.size() && _is_digit(p[end])) ++end;
      if (end < p.size() && p[end] == '}') {
        ++pos;
        _rewrite(r, p, copied, start, pos, "{0,");
      }
    }
  }
  if (!r.changed) return p;
  r.text.append(p.data() + copied, p.size() - copied);
  return r.text;
}

std::string _engine_message(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) {
    return "regular expression error " + std::to_string(code);
  }
  return reinterpret_cast<const char*>(buf);
}

// One compiled pattern, or the message of its failure. Entries live as long
// as the process and are never changed once compiled.
struct Compiled {
  std::once_flag once;
  pcre2_code* code = nullptr;
  std::string error;
  std::uint32_t captures = 0;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// The process-wide cache; entries are never removed.
struct Cache {
  std::shared_mutex mutex;
  std::unordered_map<std::string, std::unique_ptr<Compiled>, TextHash,
                     std::equal_to<>>
      entries;  // guarded by mutex
};

void _compile(std::string_view pattern, Compiled& out) {
  Rewritten r;
  const std::string_view p = _pcre2_pattern(pattern, r);
  std::unique_ptr<pcre2_compile_context, void (*)(pcre2_compile_context*)>
      context(pcre2_compile_context_create(nullptr),
              pcre2_compile_context_free);
  if (!context) throw std::bad_alloc();
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  int code = 0;
  PCRE2_SIZE offset = 0;
  out.code = pcre2_compile(
      reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(),
      PCRE2_UTF | PCRE2_UCP | PCRE2_ALT_CIRCUMFLEX | PCRE2_NO_UTF_CHECK, &code,
      &offset, context.get());
  if (out.code == nullptr) {
    const std::size_t at =
        _original_offset(r, std::min<std::size_t>(offset, p.size()));
    out.error = _engine_message(code) + " at position " +
                std::to_string(count_code_points(pattern.substr(0, at)));
    return;
  }
  pcre2_jit_compile(out.code, PCRE2_JIT_COMPLETE);  // else the interpreter
  pcre2_pattern_info(out.code, PCRE2_INFO_CAPTURECOUNT, &out.captures);
}

// The compiled form of `pattern`, compiled on first use by exactly one
// thread. Throws EvaluationFailure when it does not compile.
const Compiled& _compiled(std::string_view pattern) {
  static Cache* const cache = new Cache;  // never destroyed: threads may
                                          // still match at exit
  Compiled* entry = nullptr;
  {
    std::shared_lock lock(cache->mutex);
    const auto it = cache->entries.find(pattern);
    if (it != cache->entries.end()) entry = it->second.get();
  }
  if (entry == nullptr) {
    std::unique_lock lock(cache->mutex);
    auto& slot = cache->entries[std::string(pattern)];
    if (!slot) slot = std::make_unique<Compiled>();
    entry = slot.get();
  }
  std::call_once(entry->once, [&] { _compile(pattern, *entry); });
  if (entry->code == nullptr) throw EvaluationFailure(entry->error);
  return *entry;
}

// Match data, match context and JIT stack of one thread; never shared.
class MatchState {
 public:
  MatchState() = default;
  MatchState(const MatchState&) = delete;
  MatchState& operator=(const MatchState&) = delete;
  ~MatchState() {
    pcre2_match_data_free(data_);
    pcre2_match_context_free(context_);
    pcre2_jit_stack_free(jit_stack_);
  }

  // Match data with room for `captures` groups, and the limits context.
  void prepare(std::uint32_t captures) {
    if (context_ == nullptr) {
      context_ = pcre2_match_context_create(nullptr);
      if (context_ == nullptr) throw std::bad_alloc();
      pcre2_set_match_limit(context_, MATCH_LIMIT);
      pcre2_set_depth_limit(context_, DEPTH_LIMIT);
      pcre2_set_heap_limit(context_, HEAP_LIMIT_KIB);
      jit_stack_ =
          pcre2_jit_stack_create(JIT_STACK_START, JIT_STACK_MAX, nullptr);
      if (jit_stack_ != nullptr) {
        pcre2_jit_stack_assign(context_, nullptr, jit_stack_);
      }
    }
    if (data_ == nullptr || pairs_ < captures + 1) {
      pcre2_match_data_free(data_);
      data_ = nullptr;
      pairs_ = std::max<std::uint32_t>(captures + 1, 10);
      data_ = pcre2_match_data_create(pairs_, nullptr);
      if (data_ == nullptr) throw std::bad_alloc();
    }
  }

  // Searches `subject` from `start`; false when nothing matches. Throws
  // EvaluationFailure with the engine's message on any other outcome.
  bool match(const Compiled& c, std::string_view subject, std::size_t start,
             std::uint32_t options) {
    prepare(c.captures);
    const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
    const int rc = pcre2_match(c.code, s, subject.size(), start,
                               options | PCRE2_NO_UTF_CHECK, data_, context_);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) throw EvaluationFailure(_engine_message(rc));
    return true;
  }

  // Start and end of group `g` of the last match; start is PCRE2_UNSET when
  // the group took no part.
  std::pair<std::size_t, std::size_t> group(std::uint32_t g) const {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
    return {ov[2 * g], ov[2 * g + 1]};
  }

 private:
  pcre2_match_context* context_ = nullptr;
  pcre2_jit_stack* jit_stack_ = nullptr;
  pcre2_match_data* data_ = nullptr;
  std::uint32_t pairs_ = 0;
};

MatchState& _match_state() {
  thread_local MatchState state;
  return state;
}

// One piece of a replacement template: literal text, or a group.
struct Piece {
  std::string literal;
  std::uint32_t group = 0;
  bool is_group = false;
};

std::string _at(std::string_view text, std::size_t byte_offset) {
  return " at position " +
         std::to_string(count_code_points(text.substr(0, byte_offset)));
}

bool _is_identifier(std::string_view name) {
  if (name.empty()) return false;
  std::size_t pos = 0;
  bool first = true;
  while (pos < name.size()) {
    const char32_t c = next_code_point(name, pos);
    const auto u = static_cast<UChar32>(c);
    const bool ok =
        c == '_' ||
        u_hasBinaryProperty(u, first ? UCHAR_XID_START : UCHAR_XID_CONTINUE);
    if (!ok) return false;
    first = false;
  }
  return true;
}

// The template `repl` split into pieces, as Python's re parses it.
std::vector<Piece> _parse_template(std::string_view repl, const Compiled& c) {
  // A lone backslash at the very end fails as soon as the reading reaches
  // it, before the piece just read is looked at (re reads one ahead).
  bool lone_tail = false;
  for (std::size_t i = 0; i < repl.size(); ++i) {
    if (repl[i] != '\\') continue;
    if (i + 1 == repl.size()) lone_tail = true;
    ++i;
  }
  const std::size_t end = lone_tail ? repl.size() - 1 : repl.size();
  std::size_t pos = 0;
  auto read_up_to = [&](std::size_t to) {
    pos = to;
    if (lone_tail && pos >= end) {
      throw EvaluationFailure("bad escape (end of pattern)" + _at(repl, end));
    }
  };
  std::vector<Piece> pieces;
  std::string literal;
  auto add_group = [&](std::uint64_t index, const std::string& shown,
                       std::size_t at) {
    if (index > c.captures) {
      throw EvaluationFailure("invalid group reference " + shown +
                              _at(repl, at));
    }
    if (!literal.empty()) pieces.push_back({std::move(literal), 0, false});
    literal.clear();
    pieces.push_back({"", static_cast<std::uint32_t>(index), true});
  };
  auto is_octal = [&](std::size_t i) {
    return i < end && repl[i] >= '0' && repl[i] <= '7';
  };
  read_up_to(0);
  while (pos < end) {
    const std::size_t start = pos;
    if (repl[pos] != '\\') {
      const std::size_t next = repl.find('\\', pos);
      read_up_to(next == std::string_view::npos ? end : next);
      literal.append(repl.substr(start, pos - start));
      continue;
    }
    std::size_t after = pos + 1;
    next_code_point(repl, after);
    read_up_to(after);  // the backslash and the character after it
    const char e = repl[start + 1];
    if (e == 'g') {
      if (pos >= end || repl[pos] != '<') {
        throw EvaluationFailure("missing <" + _at(repl, pos));
      }
      read_up_to(pos + 1);
      const std::size_t name_start = pos;
      // The name ends at the first ">" that no backslash escapes.
      std::size_t close = name_start;
      while (close < end && repl[close] != '>') {
        close += repl[close] == '\\' ? 2 : 1;
      }
      if (close >= end) {
        read_up_to(end);
        if (name_start == end) {
          throw EvaluationFailure("missing group name" + _at(repl, name_start));
        }
        throw EvaluationFailure("missing >, unterminated name" +
                                _at(repl, name_start));
      }
      read_up_to(close + 1);
      if (close == name_start) {
        throw EvaluationFailure("missing group name" + _at(repl, name_start));
      }
      const std::string name(repl.substr(name_start, close - name_start));
      if (_is_identifier(name)) {
        const int n = pcre2_substring_number_from_name(
            c.code, reinterpret_cast<PCRE2_SPTR>(name.c_str()));
        if (n < 0) {
          throw EvaluationFailure("unknown group name " + debug_text(name));
        }
        add_group(static_cast<std::uint64_t>(n), std::to_string(n), name_start);
        continue;
      }
      const bool digits = std::all_of(name.begin(), name.end(),
                                      [](char d) { return _is_digit(d); });
      if (!digits) {
        throw EvaluationFailure("bad character in group name " +
                                debug_text(name) + _at(repl, name_start));
      }
      std::uint64_t index = 0;
      for (char d : name) {
        index =
            std::min<std::uint64_t>(index * 10 + static_cast<unsigned>(d - '0'),
                                    std::numeric_limits<std::uint32_t>::max());
      }
      std::string shown =
          name.substr(std::min(name.find_first_not_of('0'), name.size() - 1));
      add_group(index, shown, name_start);
      continue;
    }
    if (e == '0') {
      int value = 0;
      for (int i = 0; i < 2 && is_octal(pos); ++i) {
        value = value * 8 + (repl[pos] - '0');
        read_up_to(pos + 1);
      }
      append_code_point(literal, static_cast<char32_t>(value & 0xFF));
      continue;
    }
    if (_is_digit(e)) {
      if (pos < end && _is_digit(repl[pos])) {
        read_up_to(pos + 1);
        if (is_octal(pos - 2) && is_octal(pos - 1) && is_octal(pos)) {
          read_up_to(pos + 1);
          const int value = (repl[pos - 3] - '0') * 64 +
                            (repl[pos - 2] - '0') * 8 + (repl[pos - 1] - '0');
          if (value > MAX_OCTAL) {
            throw EvaluationFailure(
                "octal escape value " + std::string(repl.substr(start, 4)) +
                " outside of range 0-0o377" + _at(repl, start));
          }
          append_code_point(literal, static_cast<char32_t>(value));
          continue;
        }
      }
      const std::string digits(repl.substr(start + 1, pos - start - 1));
      add_group(std::stoul(digits), std::to_string(std::stoul(digits)),
                start + 1);
      continue;
    }
    static constexpr std::pair<char, char> ESCAPES[] = {
        {'a', '\a'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'},
        {'r', '\r'}, {'t', '\t'}, {'v', '\v'}, {'\\', '\\'}};
    const auto* escape =
        std::find_if(std::begin(ESCAPES), std::end(ESCAPES),
                     [&](const auto& entry) { return entry.first == e; });
    if (escape != std::end(ESCAPES)) {
      literal.push_back(escape->second);
      continue;
    }
    if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z')) {
      throw EvaluationFailure("bad escape \\" + std::string(1, e) +
                              _at(repl, start));
    }
    // Any other escaped character stays as written, backslash included.
    literal.append(repl.substr(start, pos - start));
  }
  if (!literal.empty()) pieces.push_back({std::move(literal), 0, false});
  return pieces;
}

// Appends the original text of group `g` of the current match, if it took
// part.
void _append_group(std::string& out, const MatchState& state, std::uint32_t g,
                   std::string_view text, const Rewritten& r) {
  const auto [begin, end] = state.group(g);
  if (begin == PCRE2_UNSET) return;
  const std::size_t b = _original_offset(r, begin);
  out.append(text.substr(b, _original_offset(r, end) - b));
}

}  // namespace

std::string regex_sub(std::string_view pattern, std::string_view repl,
                      std::string_view text) {
  const Compiled& c = _compiled(pattern);
  const std::vector<Piece> pieces = _parse_template(repl, c);
  Rewritten r;
  const std::string_view subject = _subject(text, r);
  MatchState& state = _match_state();
  std::string out;
  std::size_t copied = 0;  // original text before this is in `out`
  std::size_t at = 0;      // where the next search starts (in `subject`)
  std::uint32_t options = 0;
  while (at <= subject.size() && state.match(c, subject, at, options)) {
    const auto [begin, end] = state.group(0);
    const std::size_t b = _original_offset(r, begin);
    out.append(text.substr(copied, b - copied));
    for (const Piece& piece : pieces) {
      if (piece.is_group) {
        _append_group(out, state, piece.group, text, r);
      } else {
        out.append(piece.literal);
      }
    }
    copied = _original_offset(r, end);
    // After an empty match the next one must not be empty at the same place;
    // an empty match right after a non-empty one is allowed.
    options = begin == end ? PCRE2_NOTEMPTY_ATSTART : 0;
    at = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::optional<std::string> regex_capture(std::string_view pattern,
                                         std::string_view text,
                                         std::int64_t group) {
  const Compiled& c = _compiled(pattern);
  Rewritten r;
  const std::string_view subject = _subject(text, r);
  MatchState& state = _match_state();
  if (!state.match(c, subject, 0, 0)) return std::nullopt;
  if (group < 0 || group > static_cast<std::int64_t>(c.captures)) {
    throw EvaluationFailure("no such group");
  }
  std::string out;
  _append_group(out, state, static_cast<std::uint32_t>(group), text, r);
  return out;
}

}  // namespace orvik_ops_gateway
