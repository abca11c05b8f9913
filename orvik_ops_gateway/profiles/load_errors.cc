/*
 * Builds ProfileLoadError values for a refused profiles file and attaches a source location where
 * one can be found. A YAML refusal arrives with 0-based positions, which become 1-based, together
 * with the clipped source line. A validation message of the form "profile <name>.<field>" starts a
 * line-based search of the raw text. The search finds the `profiles:` block, then exactly one line
 * keyed by the profile name, then exactly one field line inside that profile's more-indented
 * block. When a search is ambiguous it gives no location rather than a guess. Small matchers
 * implement regex-like patterns over code points with next_code_point and is_white_space.
 */
#include "orvik_ops_gateway/profiles/load_errors.h"

#include <unicode/uchar.h>

#include "orvik_ops_gateway/startup/text.h"

namespace orvik_ops_gateway {

namespace {

// The limit is counted in code points, not bytes.
constexpr std::size_t MAX_LINE_CHARS = 400;

// A word character as the location patterns see it: a letter, a number of
// any script, or "_".
bool _is_word_char(char32_t c) {
  if (c == U'_') return true;
  if (c < 0x80) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
           (c >= U'0' && c <= U'9');
  }
  // Above ASCII, the ICU general category decides. The default branch also accepts any code point
  // that ICU gives a numeric type.
  const auto cp = static_cast<UChar32>(c);
  switch (u_charType(cp)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
  }
}

// Only ASCII field characters are accepted. A non-ASCII letter ends the field early and then fails
// the word-boundary check in _extract_profile_field_from_error.
bool _is_field_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

// The byte length of the white space that begins `s`.
std::size_t _space_prefix(std::string_view s) {
  // The result is a byte offset, so multi-byte white space advances by its full encoded length.
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!is_white_space(next_code_point(s, next))) break;
    pos = next;
  }
  return pos;
}

// Whether `rest` is "\s*(#.*)?" as a whole: white space, then nothing or a
// comment.
bool _is_comment_tail(std::string_view rest) {
  rest.remove_prefix(_space_prefix(rest));
  return rest.empty() || rest.front() == '#';
}

// Whether `rest` is "\s*:" followed by `tail_ok`.
template <typename Tail>
bool _colon_then(std::string_view rest, Tail tail_ok) {
  rest.remove_prefix(_space_prefix(rest));
  if (rest.empty() || rest.front() != ':') return false;
  return tail_ok(rest.substr(1));
}

// Matches `line` against "^(\s*)<key>\s*:<tail>" with `key` literal, trying
// the longest white-space prefix first. Returns the indentation in
// characters of the first match, or absent.
template <typename Tail>
std::optional<std::size_t> _match_key_line(std::string_view line,
                                           std::string_view key, Tail tail_ok) {
  // Byte offsets at which the white-space prefix may end, shortest first.
  std::vector<std::size_t> ends{0};
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t next = pos;
    if (!is_white_space(next_code_point(line, next))) break;
    pos = next;
    ends.push_back(pos);
  }
  // The loop walks from the longest prefix down and returns i, the number of white-space code
  // points, as the indentation. For "  a: 1" with key "a", ends is {0, 1, 2} and the result is 2.
  for (std::size_t i = ends.size(); i-- > 0;) {
    const std::string_view rest = line.substr(ends[i]);
    if (rest.substr(0, key.size()) != key) continue;
    if (_colon_then(rest.substr(key.size()), tail_ok)) return i;
  }
  return std::nullopt;
}

// Field lines accept any value after the colon. Profile keys and the `profiles` key must end the
// line, apart from a comment, because they open a block.
bool _any_tail(std::string_view) { return true; }

}  // namespace

// The base is initialised first from message_, so it sees the text before message_ is moved into
// the member.
ProfileLoadError::ProfileLoadError(std::string message_,
                                   std::string profiles_path_,
                                   std::optional<std::int64_t> line_no_,
                                   std::optional<std::int64_t> column_no_,
                                   std::optional<std::string> line_text_)
    : ValidationFailure(message_),
      message(std::move(message_)),
      profiles_path(std::move(profiles_path_)),
      line_no(line_no_),
      column_no(column_no_),
      line_text(std::move(line_text_)) {}

// Worked cases: "a//./b/" gives "a/b", "///x" gives "/x", and "//x" keeps "//x".
std::string normal_path(std::string_view path) {
  std::size_t leading = 0;
  while (leading < path.size() && path[leading] == '/') ++leading;
  std::string out = leading == 2 ? "//" : leading > 0 ? "/" : "";
  const std::size_t root_len = out.size();
  std::size_t pos = leading;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") {
      // The separator is added only after the root, so "/" plus "a" gives "/a".
      if (out.size() > root_len) out += '/';
      out += part;
    }
    // pos can pass the end by one after the last part, which ends the loop.
    pos = end + 1;
  }
  return out.empty() ? "." : out;
}

bool is_line_end(char32_t c) {
  return c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' ||
         (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::vector<std::string_view> split_lines(std::string_view raw) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t here = pos;
    const char32_t c = next_code_point(raw, pos);
    // Only the code point that ends the line is left out of the piece. A line end at the very
    // start gives an empty first line.
    if (!is_line_end(c)) continue;
    lines.push_back(raw.substr(start, here - start));
    // A CR followed by LF is taken as one line end, so no empty line appears between them.
    if (c == U'\r' && pos < raw.size() && raw[pos] == '\n') ++pos;
    start = pos;
  }
  // Text after the last line end becomes a line. Empty `raw` gives no lines.
  if (start < raw.size()) lines.push_back(raw.substr(start));
  return lines;
}

std::size_t indent_len(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

std::string _clip_line(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // Lines are measured in code points, so a line of 400 two-byte characters is kept whole.
  if (count_code_points(line) <= MAX_LINE_CHARS) return std::string(line);
  return std::string(cut_code_points(line, MAX_LINE_CHARS)) + "...";
}

std::optional<std::string> _line_at(std::string_view raw, std::int64_t index) {
  const std::vector<std::string_view> lines = split_lines(raw);
  // A negative or out-of-range index gives absent, so a refusal placed just past the final line
  // end has no line_text.
  if (index < 0 || static_cast<std::size_t>(index) >= lines.size()) {
    return std::nullopt;
  }
  return _clip_line(lines[static_cast<std::size_t>(index)]);
}

std::optional<std::pair<std::string, std::string>>
_extract_profile_field_from_error(std::string_view message) {
  // ^profile\s+(?P<name>[^.\s]+)\.(?P<field>[a-zA-Z0-9_]+)\b
  constexpr std::string_view PREFIX = "profile";
  // Worked case: "profile web.port must be set" gives ("web", "port"). "profile web.portü" gives
  // absent, because the field stops at ü and ü is a word character.
  if (message.substr(0, PREFIX.size()) != PREFIX) return std::nullopt;
  std::string_view rest = message.substr(PREFIX.size());
  const std::size_t space = _space_prefix(rest);
  // At least one white-space character must follow "profile".
  if (space == 0) return std::nullopt;
  rest.remove_prefix(space);
  std::size_t pos = 0;
  std::size_t name_end = 0;
  while (pos < rest.size()) {
    std::size_t next = pos;
    const char32_t c = next_code_point(rest, next);
    if (c == U'.' || is_white_space(c)) break;
    pos = next;
  }
  name_end = pos;
  // The name must be non-empty and end at a '.'. A name that ends at white space or at the end of
  // the message is refused.
  if (name_end == 0 || name_end >= rest.size() || rest[name_end] != '.') {
    return std::nullopt;
  }
  const std::size_t field_start = name_end + 1;
  std::size_t field_end = field_start;
  while (field_end < rest.size() && _is_field_char(rest[field_end]))
    ++field_end;
  if (field_end == field_start) return std::nullopt;
  if (field_end < rest.size()) {
    // The field must end at a word boundary; the character before the end
    // is a word character, so the next one must not be.
    std::size_t next = field_end;
    if (_is_word_char(next_code_point(rest, next))) return std::nullopt;
  }
  return std::make_pair(
      std::string(rest.substr(0, name_end)),
      std::string(rest.substr(field_start, field_end - field_start)));
}

std::optional<std::pair<std::int64_t, std::string>>
_structured_locate_profile_field(std::string_view raw, std::string_view profile,
                                 std::string_view field) {
  const std::vector<std::string_view> lines = split_lines(raw);
  // The search region: the block below a `profiles:` line, else everything.
  std::size_t begin = 0;
  std::size_t end = lines.size();
  // Only the first `profiles:` line sets the region. Its block ends at the first non-blank line
  // indented no deeper than it, or at the end of the file. Without such a line the whole file is
  // searched.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!_match_key_line(lines[i], "profiles", _is_comment_tail)) continue;
    const std::size_t indent = indent_len(lines[i]);
    begin = i + 1;
    for (std::size_t j = begin; j < lines.size(); ++j) {
      if (!is_blank(lines[j]) && indent_len(lines[j]) <= indent) {
        end = j;
        break;
      }
    }
    break;
  }

  std::optional<std::size_t> key_line;
  std::size_t key_indent = 0;
  // Key lines match at any indentation inside the region, so a nested key with the profile's name
  // also counts and makes the result ambiguous.
  for (std::size_t i = begin; i < end; ++i) {
    const auto indent = _match_key_line(lines[i], profile, _is_comment_tail);
    if (!indent) continue;
    if (key_line) return std::nullopt;  // several key lines: not confident
    key_line = i;
    key_indent = *indent;
  }
  if (!key_line) return std::nullopt;

  std::size_t block_end = end;
  // key_indent counts leading white-space code points, while indent_len counts only spaces. The
  // two agree for lines indented with spaces.
  for (std::size_t i = *key_line + 1; i < end; ++i) {
    if (!is_blank(lines[i]) && indent_len(lines[i]) <= key_indent) {
      block_end = i;
      break;
    }
  }
  std::optional<std::size_t> field_line;
  // The field may sit at any depth inside the profile block. A second match gives absent.
  for (std::size_t i = *key_line + 1; i < block_end; ++i) {
    if (!_match_key_line(lines[i], field, _any_tail)) continue;
    if (field_line) return std::nullopt;
    field_line = i;
  }
  if (!field_line) return std::nullopt;
  // The 0-based index becomes a 1-based line number. No column is given for validation failures.
  return std::make_pair(static_cast<std::int64_t>(*field_line) + 1,
                        _clip_line(lines[*field_line]));
}

ProfileLoadError locate_yaml_refusal(const YamlRefusalAt& refusal,
                                     std::string_view raw,
                                     std::string_view path) {
  std::optional<std::int64_t> line_no;
  std::optional<std::int64_t> column_no;
  std::optional<std::string> line_text;
  if (refusal.line) {
    // The reader's line is 0-based. line_text stays absent when that line does not exist in `raw`.
    const auto index = static_cast<std::int64_t>(*refusal.line);
    line_no = index + 1;
    line_text = _line_at(raw, index);
  }
  if (refusal.column)
    column_no = static_cast<std::int64_t>(*refusal.column) + 1;
  return ProfileLoadError(std::string(refusal.message), normal_path(path),
                          line_no, column_no, std::move(line_text));
}

ProfileLoadError locate_validation_failure(const std::string& message,
                                           std::string_view raw,
                                           std::string_view path) {
  // A message that names no field, or a field the search cannot place with confidence, gives an
  // error with only the message and the path.
  if (const auto named = _extract_profile_field_from_error(message)) {
    if (const auto found = _structured_locate_profile_field(raw, named->first,
                                                            named->second)) {
      return ProfileLoadError(message, normal_path(path), found->first,
                              std::nullopt, found->second);
    }
  }
  return ProfileLoadError(message, normal_path(path));
}

}  // namespace orvik_ops_gateway
