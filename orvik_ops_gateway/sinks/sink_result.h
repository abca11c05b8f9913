#pragma once
// sink_result: the outcome of one post-action sink.
#include <optional>
#include <string>

#include "orvik_ops_gateway/profiles/values.h"

namespace orvik_ops_gateway {

// The outcome of one sink. Immutable once returned.
struct SinkResult {
  bool ok = false;
  std::string kind;              // "exec" or "webhook"
  std::string detail;
  std::optional<Mapping> debug;  // absent only where a sink says so
};

}  // namespace orvik_ops_gateway
