#pragma once
// post_actions: the post-action stage: the context record, every sink of
// the profile in order, their events and the 502 answer for failed sinks.
#include <string>

#include "orvik_ops_gateway/http/request_frame.h"
#include "orvik_ops_gateway/profiles/profiles.h"
#include "orvik_ops_gateway/profiles/values.h"

namespace orvik_ops_gateway {

// The context record of the sinks: endpoint_path, profile, target_host
// (`validated_host`), use_case, dedup_key, orvik_ops_exit_code (integer),
// orvik_ops_output (`cut_output` decoded with U+FFFD), then the ctx vars of
// `er` whose names are not taken yet. Pure.
Mapping build_sink_context(const ExecutionRequest& er,
                           const std::string& validated_host,
                           const std::string& use_case, int exit_code,
                           const std::string& cut_output);

// Runs every sink of `rc.profile` in order, whatever the earlier ones did,
// writing "sink_start"/"sink_done" (DEBUG) and setting the summary's
// `sinks_total` and `sinks_failed`. When a sink failed, sets the detail
// "sink_failed" and `error`, writes "sink_failed" (ERROR), answers 502
// with X-Exit-Code through `rc.send` and returns true; else returns false
// without answering. Throws only what `rc.send` throws. Starts children
// and uses the network through the sinks.
bool run_post_actions(RequestContext& rc, const ExecutionRequest& er,
                      const std::string& validated_host,
                      const std::string& use_case, int exit_code,
                      const std::string& cut_output);

}  // namespace orvik_ops_gateway
