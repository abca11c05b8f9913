#include "orvik_ops_gateway/http/post_actions.h"

namespace orvik_ops_gateway {

// Stands in until the post-action stage is built: no sink runs.
bool run_post_actions(RequestContext& /*rc*/, const ExecutionRequest& /*er*/,
                      const std::string& /*validated_host*/,
                      const std::string& /*use_case*/, int /*exit_code*/,
                      const std::string& /*cut_output*/) {
  return false;
}

}  // namespace orvik_ops_gateway
