#pragma once
// json_reader: request bodies as Values (RFC 8259 plus NaN, Infinity and
// -Infinity).
#include <string_view>

#include "orvik_ops_gateway/profiles/values.h"

namespace orvik_ops_gateway {

// Parses `text` (UTF-8 text, already decoded with U+FFFD replacement) as
// exactly one JSON value with optional white space around it. Objects
// become mappings (a repeated key keeps its first position and its last
// value), integers stay exact up to 4300 digits, other numbers become the
// nearest double. Throws Failure with a one-line description on any error:
// trailing data, raw control characters in strings, a leading U+FEFF, more
// than 4300 digits, nesting beyond the reader's limit. Never overflows the
// stack. Pure and thread-safe.
Value parse_json(std::string_view text);

}  // namespace orvik_ops_gateway
