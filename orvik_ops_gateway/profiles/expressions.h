#pragma once
// expressions: the profile expression language: evaluation, transforms and
// the load-time shape check.
#include <cstdint>
#include <string>
#include <string_view>

#include "orvik_ops_gateway/profiles/values.h"

namespace orvik_ops_gateway {

// Evaluates the expression `node` against the request body `inp`. Throws
// EvaluationFailure with the first failure's message (operators, paths,
// transforms, the regex engine, number conversion). Thread-safe; `node`
// is only read.
Value eval_expr(const Value& node, const Value& inp);

// The text form of `v` with the transform entries `transforms` applied in
// order. Throws EvaluationFailure.
std::string apply_transforms(const Value& v, const List& transforms);

// Checks the shape of `node`; throws ValidationFailure whose message starts
// with `where` (for example "profile alert.target_host: expr is missing").
void validate_expr_node(const Value& node, std::string_view where);

// A whole number from `v`: integers unchanged (saturated to 64 bits), floats
// cut toward zero, true 1 and false 0, texts that spell a whole decimal
// number (sign and surrounding white space allowed). Throws
// EvaluationFailure with the converter's message for other texts and for
// not-a-number, and Failure for infinities, lists, mappings, null, dates
// and timestamps.
std::int64_t to_whole_number(const Value& v);

}  // namespace orvik_ops_gateway
