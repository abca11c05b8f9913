/*
 * Checks a requested use-case name and matches a request against a comma-separated allow list.
 * Both functions trim their input first, then walk it component by component by splitting on a
 * separator.
 */
#include "orvik_ops_gateway/policy/use_cases.h"

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/startup/text.h"

namespace orvik_ops_gateway {

std::string validate_use_case_name(std::string_view name) {
  const std::string_view trimmed = trim(name);
  if (trimmed.empty()) throw ValidationFailure("missing use_case");
  if (trimmed.front() == '/') {
    throw ValidationFailure(
        "use_case must be relative (filename or relative path)");
  }
  std::size_t start = 0;
  // Looping while start <= size also visits a final empty component. For "a/..", the loop yields
  // "a" and then "..", and stops with start one past the end.
  while (start <= trimmed.size()) {
    std::size_t end = trimmed.find('/', start);
    if (end == std::string_view::npos) end = trimmed.size();
    const std::string_view component = trimmed.substr(start, end - start);
    if (component == "." || component == "..")
      throw ValidationFailure("invalid use_case");
    start = end + 1;
  }
  if (trimmed.find('\0') != std::string_view::npos) {
    throw ValidationFailure("invalid use_case");
  }
  return std::string(trimmed);
}

bool use_case_allowed(std::string_view requested, std::string_view allow_spec) {
  const std::string_view spec_text = trim(allow_spec);
  if (spec_text.empty() || ascii_upper(spec_text) == "ALL") return true;
  std::size_t start = 0;
  while (start <= spec_text.size()) {
    std::size_t end = spec_text.find(',', start);
    if (end == std::string_view::npos) end = spec_text.size();
    const std::string_view item = trim(spec_text.substr(start, end - start));
    // The match is exact and case-sensitive, and `requested` itself is not trimmed.
    if (!item.empty() && item == requested) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace orvik_ops_gateway
