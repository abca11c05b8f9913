#include "orvik_ops_gateway/http/execution.h"

#include "orvik_ops_gateway/failures.h"

namespace orvik_ops_gateway {

// Stands in until the execution stage is built: every request that passed
// intake is answered by the frame's branch for unexpected failures.
void execute_request(RequestContext& /*request*/) {
  throw Failure("request execution is not available");
}

}  // namespace orvik_ops_gateway
