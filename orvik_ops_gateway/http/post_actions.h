#pragma once
// post_actions: the post-action stage: the context record and the sinks.
#include <string>

#include "orvik_ops_gateway/http/request_frame.h"
#include "orvik_ops_gateway/profiles/profiles.h"

namespace orvik_ops_gateway {

// Builds the context record from `er`, `validated_host`, `use_case`,
// `exit_code` and `cut_output`, runs every sink of `rc.profile` in order and
// updates `rc.summary`. Returns true when it answered (502, a sink failed),
// false when the caller is to answer.
bool run_post_actions(RequestContext& rc, const ExecutionRequest& er,
                      const std::string& validated_host,
                      const std::string& use_case, int exit_code,
                      const std::string& cut_output);

}  // namespace orvik_ops_gateway
