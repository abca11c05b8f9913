#pragma once
// exec_sink: runs a local command with templated arguments and input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvik_ops_gateway/profiles/values.h"
#include "orvik_ops_gateway/sinks/sink_result.h"

namespace orvik_ops_gateway {

// The inputs of run_exec_sink. The references must stay alive during the
// call.
struct ExecSinkInputs {
  const std::vector<std::string>& command_template;  // one per argument
  // Absent: the child shares the service's standard input.
  std::optional<std::string_view> stdin_template;
  std::int64_t timeout_seconds = 20;  // over the whole run of the child
  const Mapping& ctx;                 // the context record
  const Value& inp;                   // the request body
};

// Renders the arguments and the standard input, runs the program without a
// shell under the time limit and returns a SinkResult of kind "exec"; never
// throws a Failure. The debug record (absent for an empty command list)
// shows TEMPLATE_MASK for rendered text that read a file. Starts a child;
// safe from any thread.
SinkResult run_exec_sink(const ExecSinkInputs& in);

}  // namespace orvik_ops_gateway
