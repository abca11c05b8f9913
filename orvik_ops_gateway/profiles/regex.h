#pragma once
// regex: the regular-expression dialect of profile transforms (Python `re`
// style) on PCRE2, with a process-wide cache of compiled patterns.
//
// Patterns are Unicode-aware (\d \s \w by Unicode classes), "." stops at a
// line feed, "$" matches at the end or before a final line feed, named
// groups are written (?P<name>...); \Z, \uXXXX, \UXXXXXXXX and {,n} mean
// what they mean in Python. Texts may hold lone surrogates: they match as
// single characters and come back unchanged. Each pattern is compiled once
// per process; a pattern that does not compile fails every use with the
// same message. A match that exceeds the engine's limits (backtracking
// steps, depth, heap) fails instead of running on. All functions are
// thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvik_ops_gateway {

// `text` with every non-overlapping match of `pattern`, left to right,
// replaced by the template `repl` (\1..\99, \g<n>, \g<name>, \n \t \r \f \v
// \a \b \\ and octal escapes as Python's re.sub expands them; a group that
// took no part inserts nothing). An empty match next to a previous match
// is replaced too ("" on "ab" with "x" gives "xaxbx"). Throws
// EvaluationFailure for a pattern that does not compile, a bad template
// (such as "bad escape \q at position 0", "invalid group reference 3 at
// position 1", "unknown group name 'x'") and a match over the limits.
std::string regex_sub(std::string_view pattern, std::string_view repl,
                      std::string_view text);

// The text of group `group` (0: the whole match) of the first match of
// `pattern` in `text`: empty when that group took no part; absent when
// nothing matches. Throws EvaluationFailure "no such group" when the pattern
// matches but has no group `group` (negative numbers included), and as
// regex_sub for bad patterns and matches over the limits.
std::optional<std::string> regex_capture(std::string_view pattern,
                                         std::string_view text,
                                         std::int64_t group);

}  // namespace orvik_ops_gateway
