#pragma once
// ssh_timeout: the failure of a remote run that exceeded its time limit.
#include "orvik_ops_gateway/failures.h"

namespace orvik_ops_gateway {

// Thrown by the SSH runner when the run passed its time limit and the
// `ssh` child was stopped; the request frame answers it with 504.
class SshTimeout : public Failure {
 public:
  using Failure::Failure;
  SshTimeout() : Failure("ssh timeout") {}
};

}  // namespace orvik_ops_gateway
