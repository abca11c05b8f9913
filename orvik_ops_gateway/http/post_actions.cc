/*
 * Builds one shared context record and runs each sink of the request's profile against it and the
 * request body. Each run is timed and wrapped in DEBUG events. Failure details are collected in
 * sink order and joined with "; ". When any failure exists, the stage stores the cut text in the
 * summary, logs one ERROR event and answers 502 through rc.send. The caller answers on its own
 * only when false comes back.
 */
#include "orvik_ops_gateway/http/post_actions.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "orvik_ops_gateway/sinks/exec_sink.h"
#include "orvik_ops_gateway/sinks/webhook_sink.h"
#include "orvik_ops_gateway/startup/log.h"
#include "orvik_ops_gateway/startup/text.h"

namespace orvik_ops_gateway {
namespace {

// Limit for the joined failure text kept in the summary and the ERROR event; the 502 body below
// carries the uncut text.
constexpr std::size_t MAX_ERROR_CHARS = 800;
// The debug entries that "sink_done" shows while full logging is off.
constexpr std::string_view PARAM_KEYS[] = {"url", "meth", "body_bytes", "argv",
                                           "stdin_bytes"};

Value _text(std::string_view s) { return Value::text(std::string(s)); }

// The `params` field of "sink_done".
Value _params(const SinkResult& r, bool full) {
  // A sink with no debug record logs null. With full logging the whole record is copied; otherwise
  // only the PARAM_KEYS entries it contains are kept, in PARAM_KEYS order, so a record holding
  // none of them logs {}.
  if (!r.debug) return Value();
  if (full) return Value::mapping(*r.debug);
  Mapping out;
  for (const std::string_view key : PARAM_KEYS) {
    if (const Value* v = r.debug->find_text(key)) {
      out.set_text(std::string(key), *v);
    }
  }
  return Value::mapping(std::move(out));
}

SinkResult _run_sink(const SinkSpec& sink, const Mapping& ctx,
                     const Value& inp) {
  // Every type other than "exec" takes the webhook path.
  if (sink.type == "exec") {
    // A missing command is passed on as an empty list, and the exec sink reports that as its own
    // failure.
    static const std::vector<std::string> NO_COMMAND;
    std::optional<std::string_view> stdin_template;
    if (sink.stdin_template) stdin_template = *sink.stdin_template;
    return run_exec_sink(
        {.command_template = sink.command ? *sink.command : NO_COMMAND,
         .stdin_template = stdin_template,
         .timeout_seconds = sink.timeout_seconds,
         .ctx = ctx,
         .inp = inp});
  }
  static const Mapping NO_HEADERS;
  // Headers that are absent or are not a mapping count as no headers.
  const Mapping& headers = sink.headers && sink.headers->is_mapping()
                               ? sink.headers->as_mapping()
                               : NO_HEADERS;
  return run_webhook_sink({.url_tmpl = sink.url,
                           .method = sink.method,
                           .headers_tmpl = headers,
                           .body_tmpl = sink.body,
                           .timeout_seconds = sink.timeout_seconds,
                           .ctx = ctx,
                           .inp = inp});
}

}  // namespace

Mapping build_sink_context(const ExecutionRequest& er,
                           const std::string& validated_host,
                           const std::string& use_case, int exit_code,
                           const std::string& cut_output) {
  Mapping ctx;
  ctx.set_text("endpoint_path", _text(er.endpoint_path));
  ctx.set_text("profile", _text(er.profile));
  ctx.set_text("target_host", _text(validated_host));
  ctx.set_text("use_case", _text(use_case));
  ctx.set_text("dedup_key", _text(er.dedup_key));
  ctx.set_text("orvik_ops_exit_code", Value::integer(exit_code));
  // The output is decoded here, so invalid bytes are replaced before any sink template sees them.
  ctx.set_text("orvik_ops_output", Value::text(decode_utf8(cut_output)));
  // A ctx var cannot replace a fixed key or an earlier var of the same name; for example, a var
  // named use_case is dropped and the validated use_case stays.
  for (const auto& [name, value] : er.ctx_vars) {
    if (ctx.find_text(name) == nullptr) ctx.set_text(name, _text(value));
  }
  return ctx;
}

bool run_post_actions(RequestContext& rc, const ExecutionRequest& er,
                      const std::string& validated_host,
                      const std::string& use_case, int exit_code,
                      const std::string& cut_output) {
  const Mapping ctx =
      build_sink_context(er, validated_host, use_case, exit_code, cut_output);
  const std::vector<SinkSpec>& sinks = rc.profile.sinks;
  // This counts the configured sinks, and every one of them is run.
  rc.summary.sinks_total = static_cast<std::int64_t>(sinks.size());
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    const SinkSpec& sink = sinks[i];
    const auto start = std::chrono::steady_clock::now();
    if (log_enabled(Level::debug)) {
      log_event(Level::debug, "sink_start",
                {{"request_id", _text(rc.request_id)},
                 {"sink_index", Value::integer(static_cast<std::int64_t>(i))},
                 {"sink_type", _text(sink.type)}});
    }
    // All sinks see the same ctx and body. A failure is only recorded and never stops the loop.
    const SinkResult r = _run_sink(sink, ctx, rc.body);
    const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (!r.ok) {
      ++rc.summary.sinks_failed;
      failures.push_back(r.detail);
    }
    if (log_enabled(Level::debug)) {
      // params falls back to the full record when either full-logging flag is on.
      log_event(Level::debug, "sink_done",
                {{"request_id", _text(rc.request_id)},
                 {"sink_index", Value::integer(static_cast<std::int64_t>(i))},
                 {"sink_type", _text(sink.type)},
                 {"ok", Value::boolean(r.ok)},
                 {"duration_ms", Value::integer(duration.count())},
                 {"detail", _text(r.detail)},
                 {"params", _params(r, rc.full_input || rc.full_output)}});
    }
  }
  // With no failures nothing is answered, and the summary's detail and error keep their earlier
  // values.
  if (failures.empty()) return false;

  std::string joined;
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += failures[i];
  }
  // The summary and the ERROR event get this cut text; the answer body below is built from the
  // full joined text.
  const std::string cut = cut_with_ellipsis(joined, MAX_ERROR_CHARS);
  rc.summary.detail = "sink_failed";
  rc.summary.error = cut;
  log_event(Level::error, "sink_failed",
            {{"request_id", _text(rc.request_id)},
             {"path", _text(rc.path)},
             {"profile", _text(rc.profile.name)},
             {"target_host", _text(validated_host)},
             {"use_case", _text(use_case)},
             {"errors", _text(cut)}});
  const std::string body = encode_utf8("sink failed: " + joined + "\n");
  // X-Exit-Code carries the exit code passed in, not the exit code of any sink.
  rc.send(502, body, {{"X-Exit-Code", std::to_string(exit_code)}});
  return true;
}

}  // namespace orvik_ops_gateway
