#pragma once
// failures: what every unit throws; what() is always one line (load errors
// from the YAML reader may carry the reader's own multi-line message).
#include <stdexcept>
#include <string>

namespace orvik_ops_gateway {

// A plain failure (a file that cannot be read, a child that cannot start).
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bad input found while loading configuration or profiles.
class ValidationFailure : public Failure {
 public:
  using Failure::Failure;
};

// A profile could not be applied to a request.
class EvaluationFailure : public Failure {
 public:
  using Failure::Failure;
};

// Returns "<what>: <strerror(err)>", the one place where an errno becomes
// text. Thread-safe.
std::string _errno_text(const std::string& what, int err);

}  // namespace orvik_ops_gateway
