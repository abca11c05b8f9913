#pragma once
// text: white space, trimming and the UTF-8 helpers shared by every unit.
//
// Internal text is UTF-8 in a std::string. A lone surrogate (U+D800 to
// U+DFFF, which only a JSON \u escape can produce) is carried in its 3-byte
// form; encode_utf8() turns it into "?" for output. All functions here are
// pure and thread-safe.
#include <cstddef>
#include <string>
#include <string_view>

namespace orvik_ops_gateway {

// The 29 white-space code points: TAB, LF, VT, FF, CR, U+001C..U+001F,
// space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000. U+FEFF is not white space.
bool is_white_space(char32_t c);

// `text` without white space at both ends.
std::string_view trim(std::string_view text);
// Whether `text` holds nothing but white space (or nothing at all).
bool is_blank(std::string_view text);
// Whether `text` holds a white-space character anywhere.
bool has_white_space(std::string_view text);

// Decodes the code point starting at `pos` of internal text and advances
// `pos` past it. Bytes that are not well-formed count as one code point
// each (U+FFFD), so the walk always terminates.
char32_t next_code_point(std::string_view text, std::size_t& pos);
// Appends `c` in UTF-8 (surrogates in their 3-byte form).
void append_code_point(std::string& out, char32_t c);

// Number of code points of internal text.
std::size_t count_code_points(std::string_view text);
// The first `n` code points of `text` (all of it when shorter).
std::string_view cut_code_points(std::string_view text, std::size_t n);
// `text` unchanged when it has at most `max_chars` code points, else its
// first `max_chars` followed by "…" (U+2026).
std::string cut_with_ellipsis(std::string_view text, std::size_t max_chars);

// Decodes bytes as UTF-8; each maximal invalid subsequence (and any encoded
// surrogate) becomes U+FFFD. Never fails.
std::string decode_utf8(std::string_view bytes);
// Encodes internal text for output: a lone surrogate becomes "?". Never
// fails.
std::string encode_utf8(std::string_view text);
// Whether internal text holds a lone surrogate.
bool has_surrogate(std::string_view text);

// ASCII-only case changes (other bytes unchanged).
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

}  // namespace orvik_ops_gateway
