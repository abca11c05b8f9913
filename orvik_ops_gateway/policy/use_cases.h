#pragma once
// use_cases: the use-case name check and the allow list.
#include <string>
#include <string_view>

namespace orvik_ops_gateway {

// The name trimmed, when it is non-empty, does not begin with "/", has no
// "/"-separated component "." or "..", and holds no NUL. Throws
// ValidationFailure "missing use_case", "use_case must be relative
// (filename or relative path)" or "invalid use_case", in that order.
std::string validate_use_case_name(std::string_view name);

// Whether `requested` may run under `allow_spec`: "ALL" in any case (or a
// blank allow list) allows everything; otherwise the comma list of trimmed,
// non-empty items must hold `requested` exactly. Never fails.
bool use_case_allowed(std::string_view requested, std::string_view allow_spec);

}  // namespace orvik_ops_gateway
