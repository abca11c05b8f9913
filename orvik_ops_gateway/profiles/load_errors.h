#pragma once
// load_errors: ProfileLoadError and the search for the source line of a
// profiles file fault.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvik_ops_gateway/failures.h"

namespace orvik_ops_gateway {

// A refusal of the profiles file with its source location where one was
// found. what() is `message`. Immutable once built.
class ProfileLoadError : public ValidationFailure {
 public:
  ProfileLoadError(std::string message, std::string profiles_path,
                   std::optional<std::int64_t> line_no = std::nullopt,
                   std::optional<std::int64_t> column_no = std::nullopt,
                   std::optional<std::string> line_text = std::nullopt);

  std::string message;
  std::string profiles_path;              // normal form of the file's path
  std::optional<std::int64_t> line_no;    // from 1
  std::optional<std::int64_t> column_no;  // from 1; YAML refusals only
  std::optional<std::string> line_text;   // clipped
};

// `path` in the normal form of a file-system path: runs of "/" become one
// (exactly two leading slashes stay), "." components and a trailing "/" are
// dropped, ".." stays; "" and "." give ".".
std::string normal_path(std::string_view path);

// Whether `c` ends a line of the profiles file: LF, VT, FF, CR, U+001C to
// U+001E, NEL, LS and PS.
bool is_line_end(char32_t c);
// The lines of `raw`, split at every line end (CR LF counts as one); a
// final line end adds no empty line. The pieces borrow from `raw`.
std::vector<std::string_view> split_lines(std::string_view raw);
// The number of leading space characters of `line` (tabs do not count).
std::size_t indent_len(std::string_view line);

// `line` without trailing line feeds, cut to 400 characters + "..." when
// longer than 400 characters.
std::string _clip_line(std::string_view line);
// The clipped line of `raw` at the 0-based `index`, or absent when there is
// no such line.
std::optional<std::string> _line_at(std::string_view raw, std::int64_t index);

// The profile name and field name that a validation message of the form
// "profile <name>.<field>..." names, or absent.
std::optional<std::pair<std::string, std::string>>
_extract_profile_field_from_error(std::string_view message);

// Where the field `field` of the profile `profile` is written in `raw`,
// when found with confidence: the 1-based line number and the clipped line.
// Never fails.
std::optional<std::pair<std::int64_t, std::string>>
_structured_locate_profile_field(std::string_view raw, std::string_view profile,
                                 std::string_view field);

// What the YAML reader said when it refused a text: its message and the
// 0-based position it gave, if any.
struct YamlRefusalAt {
  std::string_view message;
  std::optional<std::size_t> line;
  std::optional<std::size_t> column;
};

// The ProfileLoadError of the YAML refusal `refusal` of `raw`, read from
// `path`: line and column when the reader gave them, and the line's text
// when that line exists.
ProfileLoadError locate_yaml_refusal(const YamlRefusalAt& refusal,
                                     std::string_view raw,
                                     std::string_view path);
// The ProfileLoadError of the validation message `message` about `raw`,
// read from `path`: with line number and text when the message names a
// profile field that the search finds.
ProfileLoadError locate_validation_failure(const std::string& message,
                                           std::string_view raw,
                                           std::string_view path);

}  // namespace orvik_ops_gateway
