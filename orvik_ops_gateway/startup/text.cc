/*
 * Walks, checks and rewrites UTF-8 text byte by byte, with no shared state. _sequence_length
 * decides whether a well-formed sequence starts at a byte, _decode_at turns one into a code point,
 * and _maximal_subpart sizes a bad run for replacement. next_code_point allows encoded surrogates
 * and steps over one bad byte at a time, so counting, cutting and trimming treat each stray byte
 * as one code point. decode_utf8 rejects surrogates and replaces each maximal bad run. encode_utf8
 * turns well-formed surrogate sequences into "?".
 */
#include "orvik_ops_gateway/startup/text.h"

namespace orvik_ops_gateway {

namespace {

// U+FFFD, which stands in output for each bad sequence.
constexpr char32_t REPLACEMENT = 0xFFFD;

// Length of a well-formed sequence starting at `pos` (surrogates in 3-byte
// form allowed), or 0 when the bytes there are not well-formed.
std::size_t _sequence_length(std::string_view s, std::size_t pos,
                             bool allow_surrogates) {
  // The lead byte picks the length, and the second byte is range-checked to refuse overlongs (E0
  // needs A0 or more, F0 needs 90 or more), values past U+10FFFF (F4 needs below 90), and encoded
  // surrogates (ED with A0 or more) unless allowed. C0, C1, F5 to FF and stray continuation bytes
  // give 0. Example: C3 A9 gives 2.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  const std::size_t left = s.size() - pos;
  auto cont = [&](std::size_t i) {
    return i < left && (static_cast<unsigned char>(s[pos + i]) & 0xC0) == 0x80;
  };
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // Guards the read of the second byte. Later bytes are bounds-checked by `cont`, so a sequence
    // cut off by the end of the text gives 0.
    if (left < 2) return 0;
    const auto b1 = static_cast<unsigned char>(s[pos + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;
    if (b0 == 0xED && b1 >= 0xA0 && !allow_surrogates) return 0;
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 2) return 0;
    const auto b1 = static_cast<unsigned char>(s[pos + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 >= 0x90) return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// The caller passes a length already checked by _sequence_length. The masks drop the marker bits,
// e.g. C3 A9: (0x03 << 6) | 0x29 = 0xE9.
char32_t _decode_at(std::string_view s, std::size_t pos, std::size_t len) {
  const auto b = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i]));
  };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) |
             ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Length of the maximal subpart of an ill-formed sequence at `pos` (at
// least 1), as the Unicode standard recommends for U+FFFD substitution.
std::size_t _maximal_subpart(std::string_view s, std::size_t pos) {
  // The first continuation byte must lie in the narrowed lo..hi range and later ones in 80..BF;
  // the run stops at the first byte that misfits. Examples: E2 82 62 gives 2, and ED A0 80 gives
  // 1, since A0 is above 9F, so A0 and 80 then count 1 each, making three U+FFFD. Bytes that
  // cannot start a sequence give 1.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  // Also bounded by the end of the text, so a truncated tail counts as one subpart.
  for (; i < need && pos + i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (i == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
  }
  return i;
}

// Needs three bytes available and checks only ED followed by A0 or more. Callers that need a whole
// sequence also check _sequence_length.
bool _is_surrogate_at(std::string_view s, std::size_t pos) {
  return pos + 2 < s.size() && static_cast<unsigned char>(s[pos]) == 0xED &&
         static_cast<unsigned char>(s[pos + 1]) >= 0xA0;
}

}  // namespace

bool is_white_space(char32_t c) {
  // Everything up to the space is settled with one range test, and values from 0x21 to 0x84 can be
  // nothing but non-space.
  if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `pos` must be below text.size(). A bad byte advances by exactly one, unlike decode_utf8, so each
// stray byte counts as one code point.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const std::size_t len = _sequence_length(text, pos, true);
  if (len == 0) {
    ++pos;
    return REPLACEMENT;
  }
  const char32_t c = _decode_at(text, pos, len);
  pos += len;
  return c;
}

// No range check is made. A surrogate such as 0xD800 is written as ED A0 80, the form that
// has_surrogate detects.
void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  // The front is scanned forward one code point at a time until something other than white space
  // appears.
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    // The step back stops at `begin` and after at most three continuation bytes, the most a 4-byte
    // sequence has.
    while (start > begin &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    // Decoding forward from the candidate start must land exactly on `end`. Example: for "a\x80",
    // the step back reaches 'a', which decodes to length 1, so the probe ends short of `end` and
    // trimming stops.
    std::size_t probe = start;
    const char32_t c = next_code_point(text, probe);
    if (probe != end) {
      // Not a whole code point ending at `end`: a stray byte, not space.
      break;
    }
    if (!is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

bool has_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_white_space(next_code_point(text, pos))) return true;
  }
  return false;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  // Each bad byte adds one, matching next_code_point.
  for (std::size_t pos = 0; pos < text.size(); ++n) next_code_point(text, pos);
  return n;
}

// Returns a view into `text`, so it is valid only while `text` is.
std::string_view cut_code_points(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) {
    next_code_point(text, pos);
  }
  return text.substr(0, pos);
}

std::string cut_with_ellipsis(std::string_view text, std::size_t max_chars) {
  const std::string_view head = cut_code_points(text, max_chars);
  // Equal sizes mean nothing was cut. Example: 801 'x' with max 800 gives a head of 800 bytes, so
  // the ellipsis is added, for 801 code points in all. A max of 0 on non-empty text gives the
  // ellipsis alone.
  if (head.size() == text.size()) return std::string(text);
  std::string out(head);
  // The UTF-8 bytes of U+2026, the ellipsis.
  out += "\xE2\x80\xA6";
  return out;
}

std::string decode_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Fast path for ASCII runs.
    std::size_t run = pos;
    // ASCII bytes are copied in runs without being checked one by one.
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) {
      ++run;
    }
    out.append(bytes.data() + pos, run - pos);
    pos = run;
    if (pos >= bytes.size()) break;
    // Surrogates are refused here, so ED A0 80 takes the replacement path.
    const std::size_t len = _sequence_length(bytes, pos, false);
    if (len > 0) {
      out.append(bytes.data() + pos, len);
      pos += len;
    } else {
      append_code_point(out, REPLACEMENT);
      pos += _maximal_subpart(bytes, pos);
    }
  }
  return out;
}

bool has_surrogate(std::string_view text) {
  // Tests every byte position, so a surrogate is found wherever it starts.
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (_is_surrogate_at(text, pos)) return true;
  }
  return false;
}

std::string encode_utf8(std::string_view text) {
  if (!has_surrogate(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    // Only a well-formed 3-byte surrogate becomes "?". Any other byte, valid or not, is copied
    // unchanged.
    if (_is_surrogate_at(text, pos) && _sequence_length(text, pos, true) == 3) {
      out.push_back('?');
      pos += 3;
    } else {
      out.push_back(text[pos]);
      ++pos;
    }
  }
  return out;
}

// Only A to Z change, so UTF-8 multibyte sequences pass through intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace orvik_ops_gateway
