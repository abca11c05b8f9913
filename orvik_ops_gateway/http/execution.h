#pragma once
// execution: runs one request that passed intake, from the profile to the
// answer.
#include "orvik_ops_gateway/http/request_frame.h"

namespace orvik_ops_gateway {

// Applies `request.profile` to `request.body`, checks the target host and
// the use case, runs the remote tool, hands over to the post-action stage
// and answers through `request.send`, updating `request.summary` on the
// way. Throws SshTimeout when the remote run passes its time limit and
// any unexpected failure; the request frame answers both.
void execute_request(RequestContext& request);

}  // namespace orvik_ops_gateway
