#pragma once
// ssh_timeout: the failure of an SSH run that reached its overall time limit.
#include "orvik_ops_gateway/failures.h"

namespace orvik_ops_gateway {

// Thrown by run_orvik_ops_over_ssh when the overall time limit passed; the
// `ssh` child was killed and reaped and its output discarded. Distinct from
// every other failure of the run (those are plain Failures).
class SshTimeout : public Failure {
 public:
  SshTimeout() : Failure("ssh timeout") {}
};

}  // namespace orvik_ops_gateway
