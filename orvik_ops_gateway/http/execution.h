#pragma once
// execution: runs one request that passed intake, from the profile to the
// answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvik_ops_gateway/http/request_frame.h"

namespace orvik_ops_gateway {

// Applies `request.profile` to `request.body`, checks the target host and
// the use case, runs the remote tool, hands over to the post-action stage
// and answers through `request.send`, updating `request.summary` on the
// way. Throws SshTimeout when the remote run passes its time limit and
// any unexpected failure; the request frame answers both. Starts one ssh
// child; writes the DEBUG events of the stage.
void execute_request(RequestContext& request);

// Declared for tests.

// The output cut to `limit` bytes: empty for a limit of zero or less; the
// output itself when it fits; else its first `limit` - 28 bytes (none when
// negative) and the 28-byte truncation notice. `output_cut` says that more
// came than `output` holds (the runner kept only `limit` bytes).
std::string _truncate(std::string output, bool output_cut, std::int64_t limit);

// `bytes` decoded as UTF-8 (U+FFFD for invalid sequences), every CR and LF
// a space, cut to `max_chars` code points.
std::string _safe_preview(std::string_view bytes, std::size_t max_chars);

}  // namespace orvik_ops_gateway
