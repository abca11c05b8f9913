#pragma once
// json_writer: the JSON text form, the one way the service writes JSON
// (log lines, json_dump, context variables, template references).
//
// Members are separated by ", " and keys from values by ": "; keys keep
// their order; no other white space. Non-ASCII text is written as itself.
#include <string>
#include <string_view>

#include "orvik_ops_gateway/profiles/values.h"

namespace orvik_ops_gateway {

// Appends `v` as JSON text to `out`. Throws Failure for a date or a
// timestamp (as a value or as a key); `out` may then hold a partial text.
void append_json(std::string& out, const Value& v);
// `v` as JSON text. Throws as append_json.
std::string to_json_text(const Value& v);
// Appends `text` as a JSON string, with its quotes. Lone surrogates are
// carried through as they are (encode_utf8 turns them into "?").
void append_json_string(std::string& out, std::string_view text);
// Appends `text` escaped as inside a JSON string, without the quotes.
void append_json_string_body(std::string& out, std::string_view text);
// A finite double by the float layout: shortest round-trip digits, fixed
// notation for decimal exponents -4..15 ("1.0", "0.0001"), else
// "1e+16", "2.5e-07". NaN and the infinities give "NaN", "Infinity",
// "-Infinity" (their JSON forms).
std::string float_repr(double d);

}  // namespace orvik_ops_gateway
