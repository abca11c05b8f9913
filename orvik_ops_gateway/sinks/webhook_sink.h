#pragma once
// webhook_sink: sends one templated outbound HTTP request (libcurl).
#include <cstdint>
#include <optional>
#include <string_view>

#include "orvik_ops_gateway/profiles/values.h"
#include "orvik_ops_gateway/sinks/sink_result.h"

namespace orvik_ops_gateway {

// The inputs of run_webhook_sink. The references must stay alive during
// the call.
struct WebhookSinkInputs {
  std::string_view url_tmpl;
  std::string_view method;      // empty counts as "POST"
  const Mapping& headers_tmpl;  // name to value template; may be empty
  std::optional<std::string_view> body_tmpl;  // absent counts as empty
  std::int64_t timeout_seconds = 20;          // connect, and each read or write
  const Mapping& ctx;                         // the context record
  const Value& inp;                           // the request body
};

// Renders the URL, the header values and the body, sends the request over
// a new connection (proxies from the environment, TLS verified, redirects
// of a POST and of the follow-up GET followed up to a bound) and returns a
// SinkResult of kind "webhook"; never throws a Failure. The debug record
// (absent when the URL fails to render) shows TEMPLATE_MASK for rendered
// text that read a file. Uses the network; needs curl_global_init done
// once before; safe from any thread.
SinkResult run_webhook_sink(const WebhookSinkInputs& in);

}  // namespace orvik_ops_gateway
