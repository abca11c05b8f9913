#pragma once
// templates: the "${...}" language of sink templates, with context, input
// and secret-file references, the two filters and the debug preview.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/profiles/values.h"

namespace orvik_ops_gateway {

// The one text that debug records show in place of rendered text into
// which a file reference went.
inline constexpr std::string_view TEMPLATE_MASK = "***";

// A template could not be rendered; what() is one line that never holds
// the contents of a file.
class RenderFailure : public Failure {
 public:
  using Failure::Failure;
};

// The outcome of one rendering.
struct Rendered {
  std::string text;
  bool file_ref_used = false;  // a `file.` reference was read
};

// Fills the placeholders of `tmpl` from `ctx` (the context record: text
// keys), `inp` (the request body) and secret files below the allowed
// prefixes. An absent template gives empty text. Throws RenderFailure at
// the first placeholder that fails. Reads the environment and files only;
// thread-safe.
Rendered render_template(std::optional<std::string_view> tmpl,
                         const Mapping& ctx, const Value& inp);

// The value of one reference ("ctx.x", "in.a.b", "file./run/secrets/t";
// any other reference gives empty text). Throws RenderFailure as
// render_template.
Rendered _resolve_ref(std::string_view ref, const Mapping& ctx,
                      const Value& inp);

// The allowed prefixes from ORVIK_OPS_GATEWAY_TEMPLATE_FILE_ALLOW_PREFIXES,
// read at each call; each ends with one "/"; never empty.
std::vector<std::string> _file_allow_prefixes();

// `path` normalised without the file system: empty and "." components
// dropped, ".." removes the component before it (dropped at the root).
std::string _normalise_path(std::string_view path);

// The first line of the file at `path` that is, once trimmed, non-empty and
// not a "#" comment, trimmed; empty text when there is none. Throws
// RenderFailure naming `path` (never the contents) when it cannot be read.
std::string _read_first_value_file(const std::string& path);

// `text` escaped for use inside a JSON string, without the quotes.
std::string _json_escape_string_fragment(std::string_view text);

// `text` as UTF-8 with every byte but A-Z a-z 0-9 "_" "." "-" "~" written
// as %XX. Throws RenderFailure when `text` holds a lone surrogate.
std::string _urlenc(std::string_view text);

// One line of at most `n` code points: CR and LF each become a space; an
// absent text counts as empty.
std::string _preview(std::optional<std::string_view> text, std::size_t n = 500);

}  // namespace orvik_ops_gateway
