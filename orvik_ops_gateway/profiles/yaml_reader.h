#pragma once
// yaml_reader: one YAML 1.1 document (the profiles file) as a Value.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/profiles/values.h"

namespace orvik_ops_gateway {

// A refusal of the YAML reader: its message (possibly several lines) and
// the 0-based line and column of the problem, else of its context, when
// the reader gave one.
class YamlRefusal : public ValidationFailure {
 public:
  YamlRefusal(const std::string& message, std::optional<std::size_t> at_line,
              std::optional<std::size_t> at_column)
      : ValidationFailure(message), line(at_line), column(at_column) {}
  std::optional<std::size_t> line;
  std::optional<std::size_t> column;
};

// Parses `text` as one YAML 1.1 document (an empty one is null), resolving
// plain scalars by the YAML 1.1 rules, with anchors, aliases and merge
// keys; only the standard YAML 1.1 tags are accepted. Throws YamlRefusal.
// Pure and thread-safe.
Value parse_yaml(std::string_view text);

}  // namespace orvik_ops_gateway
