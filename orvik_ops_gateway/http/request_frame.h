#pragma once
// request_frame: the frame around every POST: request id, routing, bearer
// check, body intake, the responder, the failure branches and the summary.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvik_ops_gateway/http/http_server.h"
#include "orvik_ops_gateway/profiles/profiles.h"
#include "orvik_ops_gateway/profiles/values.h"
#include "orvik_ops_gateway/startup/config.h"

namespace orvik_ops_gateway {

// The record of one request; its fields, in this order, plus `duration_ms`
// form the closing event "gateway_request_done". Owned by the request's
// thread.
struct RequestSummary {
  std::string request_id;
  std::string path;
  std::int64_t status = 500;  // set by the responder when an answer begins
  std::string detail = "init";
  std::string error;
  std::string profile;
  std::string target_host;
  std::string use_case;
  std::string dedup_key;
  std::optional<std::int64_t> ssh_exit_code;    // absent: written as null
  std::optional<std::int64_t> ssh_duration_ms;  // absent: written as null
  std::int64_t output_bytes = 0;
  std::int64_t sinks_total = 0;
  std::int64_t sinks_failed = 0;
};

// Answer headers (name, value), written in this order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The responder of one request: answers with `code`, the optional `body`
// (bytes; "Content-Type: text/plain; charset=utf-8" iff given, empty
// included) and `headers`. Only the first call of a request has effect; it
// records `code` as the summary's status before writing. Throws Failure
// when the header block cannot be written, or the body for any reason
// other than a broken pipe.
using SendFn = std::function<void(
    int code, std::optional<std::string_view> body, const Headers& headers)>;

// What request execution receives once a request passed intake. Every
// reference stays valid until execution returns; `summary` is the one
// field meant to be changed. Belongs to the request's thread.
struct RequestContext {
  RequestSummary& summary;
  const std::string& request_id;
  const std::string& path;   // the request target, as routed
  const Profile& profile;    // the endpoint's profile
  const Value& body;         // the parsed JSON object (a mapping)
  bool full_input = false;   // ORVIK_OPS_GATEWAY_LOG_FULL_INPUT is on
  bool full_output = false;  // ORVIK_OPS_GATEWAY_LOG_FULL_OUTPUT is on
  const GatewayConfig& cfg;
  SendFn send;
};

// Handles one POST from start to summary: takes the request id, writes
// "gateway_request_start", routes `request.target` through
// `ctx.endpoints_by_path` (404), checks the bearer token (401), the length
// (413), reads and parses the body from `connection` (400), then runs
// execute_request. Answers at most once; turns any failure into 504 (SSH
// time limit) or 500 with "gateway_unhandled_exception"; always writes
// "gateway_request_done" last. Throws only when writing a failure answer
// fails (the summary is written by then).
void do_POST(const HttpRequest& request, Connection& connection,
             const ServerContext& ctx);

// A fresh random (version 4) UUID as 32 lowercase hexadecimal digits.
// Throws Failure when the system has no random bytes to give.
std::string new_request_id();

}  // namespace orvik_ops_gateway
