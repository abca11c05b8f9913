/*
 * Carries one request through the steps that produce its answer: the profile builds an execution
 * request, then the target host and use case are validated and the use case is checked against the
 * allow list. After that the remote run executes, its output is cut, and the request is answered.
 * Each refusal records detail and error in rc.summary, sends a 400 or 403 through _refuse and
 * returns at once. Every later step fills in more of rc.summary. Most paths end in exactly one
 * rc.send. When run_post_actions returns true it has already answered, and exceptions thrown by
 * the remote run propagate to the caller.
 */
#include "orvik_ops_gateway/http/execution.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/http/post_actions.h"
#include "orvik_ops_gateway/policy/targets.h"
#include "orvik_ops_gateway/policy/use_cases.h"
#include "orvik_ops_gateway/profiles/profiles.h"
#include "orvik_ops_gateway/remote/ssh_runner.h"
#include "orvik_ops_gateway/startup/log.h"
#include "orvik_ops_gateway/startup/text.h"

namespace orvik_ops_gateway {
namespace {

// These 28 bytes are counted against the output limit: with a limit of 100, at most 72 bytes of
// output are kept.
constexpr std::string_view TRUNCATION_NOTICE = "\n[*** output truncated ***]\n";
// The preview limit counts code points, not bytes.
constexpr std::size_t PREVIEW_CHARS = 500;

using Clock = std::chrono::steady_clock;

std::int64_t _ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                               start)
      .count();
}

// Ends the request with a refusal: detail, error text and the answer.
void _refuse(RequestContext& rc, int code, const char* detail,
             std::string error, const std::string& body) {
  // The summary is filled before the answer is sent; the body is sent as UTF-8 with no extra
  // headers.
  rc.summary.detail = detail;
  rc.summary.error = std::move(error);
  rc.send(code, encode_utf8(body), {});
}

Value _text(const std::string& s) { return Value::text(s); }

}  // namespace

// A limit of zero or less yields empty text. Output that was not cut short upstream and fits the
// limit is returned unchanged. Otherwise the head is the limit minus 28 bytes, or 0 when the limit
// is 28 or less. For example, 500 bytes with a limit of 100 give 72 bytes plus the notice, 100 in
// all. A cut 50-byte output keeps all 50 bytes plus the notice. A limit of 10 yields just the
// 28-byte notice.
std::string _truncate(std::string output, bool output_cut, std::int64_t limit) {
  if (limit <= 0) return std::string();
  const auto max = static_cast<std::uint64_t>(limit);
  if (!output_cut && output.size() <= max) return output;
  // Cut in place: the output is never copied.
  const std::uint64_t head =
      max > TRUNCATION_NOTICE.size() ? max - TRUNCATION_NOTICE.size() : 0;
  output.resize(
      static_cast<std::size_t>(std::min<std::uint64_t>(head, output.size())));
  output += TRUNCATION_NOTICE;
  return output;
}

// The output is decoded to text first, so bad bytes are replaced before the cut by code points.
// Turning CR and LF into spaces keeps the preview on one line.
std::string _safe_preview(std::string_view bytes, std::size_t max_chars) {
  std::string text = decode_utf8(bytes);
  // CR and LF never occur inside a multi-byte sequence.
  std::replace(text.begin(), text.end(), '\r', ' ');
  std::replace(text.begin(), text.end(), '\n', ' ');
  return std::string(cut_code_points(text, max_chars));
}

void execute_request(RequestContext& rc) {
  const GatewayConfig& cfg = rc.cfg;
  // Checked once, so the debug event fields below are built only when DEBUG logging is on.
  const bool debug = log_enabled(Level::debug);

  // 1. The execution request. Any failure while the profile is applied is
  // this request's fault: it is answered here, not by the frame.
  ExecutionRequest er;
  try {
    // Any std::exception counts here, not only Failure, and becomes a 400.
    er = build_execution_request(rc.path, rc.profile, rc.body);
  } catch (const std::exception& e) {
    const std::string message = e.what();
    _refuse(rc, 400, "profile_eval_failed", message,
            "profile eval failed: " + message + "\n");
    return;
  }

  // 2-4. The use case, the dedup key.
  std::string chosen(trim(er.use_case));
  // A use case that is blank after trimming falls back to the configured default.
  if (chosen.empty()) chosen = std::string(trim(cfg.use_case_default));
  // The dedup key is recorded before validation, so refusals below still carry it.
  rc.summary.dedup_key = er.dedup_key;
  if (debug) {
    log_event(Level::debug, "profile_eval_ok",
              {{"request_id", _text(rc.request_id)},
               {"path", _text(rc.path)},
               {"profile", _text(rc.profile.name)},
               {"target_host_raw", _text(er.target_host)},
               {"use_case_raw", _text(chosen)},
               {"dedup_key", _text(er.dedup_key)},
               {"stdin_bytes", Value::integer(static_cast<std::int64_t>(
                                   encode_utf8(er.stdin_payload).size()))}});
  }

  // 5-6. The target host.
  std::string host;
  try {
    // The DNS lookup timeout reuses the SSH connect timeout.
    host = validate_target_host(
        {.target_host = er.target_host,
         .allow_cidrs = cfg.targets_allow_cidrs,
         .deny_cidrs = cfg.targets_deny_cidrs,
         .allow_suffixes = cfg.targets_allow_dns_suffixes,
         .deny_suffixes = cfg.targets_deny_dns_suffixes,
         .dns_timeout_seconds = cfg.ssh_connect_timeout_seconds});
  } catch (const ValidationFailure& e) {
    const std::string message = e.what();
    _refuse(rc, 400, "invalid_target_host", message,
            "invalid target_host: " + message + "\n");
    return;
  }
  rc.summary.target_host = host;
  if (debug) {
    log_event(
        Level::debug, "target_host_validated",
        {{"request_id", _text(rc.request_id)}, {"target_host", _text(host)}});
  }

  // 7-10. The use case.
  std::string use_case;
  try {
    use_case = validate_use_case_name(chosen);
  } catch (const ValidationFailure& e) {
    const std::string message = e.what();
    _refuse(rc, 400, "invalid_use_case", message,
            "invalid use_case: " + message + "\n");
    return;
  }
  rc.summary.use_case = use_case;
  // The allow list is consulted only for a name that passed validation; a name that is not allowed
  // is refused with 403, not 400.
  const bool allowed = use_case_allowed(use_case, cfg.use_case_allow);
  if (debug) {
    log_event(Level::debug, "use_case_validated",
              {{"request_id", _text(rc.request_id)},
               {"use_case", _text(use_case)},
               {"allowed", Value::boolean(allowed)}});
  }
  if (!allowed) {
    _refuse(rc, 403, "use_case_forbidden", std::string(),
            "use_case forbidden\n");
    return;
  }

  // 11-12. The remote run. SshTimeout and a start failure go to the frame.
  if (debug) {
    log_event(Level::debug, "ssh_start",
              {{"request_id", _text(rc.request_id)},
               {"target_host", _text(host)},
               {"use_case", _text(use_case)}});
  }
  const Clock::time_point started = Clock::now();
  // A negative max_output_bytes is clamped to keep_bytes 0, matching _truncate returning empty
  // text for such limits.
  SSHResult result = run_orvik_ops_over_ssh({
      .host = host,
      .user = cfg.ssh_user,
      .port = cfg.ssh_port,
      .identity_file = cfg.ssh_identity_file,
      .known_hosts = cfg.ssh_known_hosts,
      .strict_host_key_checking = cfg.ssh_strict_host_key_checking,
      .connect_timeout_seconds = cfg.ssh_connect_timeout_seconds,
      .command_timeout_seconds = cfg.ssh_command_timeout_seconds,
      .proxy_jump = cfg.ssh_proxy_jump,
      .use_case = use_case,
      .event_text = std::string_view(er.stdin_payload),
      // Only what the cut below can use is kept; the rest is read and
      // dropped.
      .keep_bytes = static_cast<std::size_t>(
          std::max<std::int64_t>(cfg.max_output_bytes, 0)),
  });
  // The duration covers only the remote run, from its start until it returns.
  rc.summary.ssh_duration_ms = _ms_since(started);
  rc.summary.ssh_exit_code = result.exit_code;
  const int exit_code = result.exit_code;
  const std::string exit_text = std::to_string(exit_code);

  // 13-14. The cut output and the error text of a failed run.
  const std::string cut = _truncate(std::move(result.output), result.output_cut,
                                    cfg.max_output_bytes);
  rc.summary.output_bytes = static_cast<std::int64_t>(cut.size());
  std::string preview;
  // The preview is built only for a failed run. On success it stays empty, including in the debug
  // event.
  if (exit_code != 0) {
    preview = _safe_preview(cut, PREVIEW_CHARS);
    rc.summary.error = "orvik-ops exit=" + exit_text + ": " + preview;
  }

  // 15. The DEBUG events of the run.
  if (debug) {
    log_event(Level::debug, "ssh_done",
              {{"request_id", _text(rc.request_id)},
               {"target_host", _text(host)},
               {"use_case", _text(use_case)},
               {"ssh_exit_code", Value::integer(exit_code)},
               {"ssh_duration_ms", Value::integer(*rc.summary.ssh_duration_ms)},
               {"output_bytes", Value::integer(rc.summary.output_bytes)},
               {"output_preview", _text(preview)}});
    // The full output is logged only when both DEBUG logging and the request's full_output flag
    // are on.
    if (rc.full_output) {
      log_event(Level::debug, "orvik_ops_output_full",
                {{"request_id", _text(rc.request_id)},
                 {"target_host", _text(host)},
                 {"use_case", _text(use_case)},
                 {"ssh_exit_code", Value::integer(exit_code)},
                 {"output", _text(decode_utf8(cut))}});
    }
  }

  // X-Exit-Code is sent on every answer after the run, whether 502, 204 or 200.
  const Headers exit_header = {{"X-Exit-Code", exit_text}};
  // 16. A failed run answered as an error; no sink runs.
  if (rc.profile.http_error_on_orvik_ops_failure && exit_code != 0) {
    rc.summary.detail = "orvik_ops_failed";
    // The 502 body is the status line followed by the cut output bytes as they are.
    rc.send(502, "orvik-ops failed (exit=" + exit_text + ")\n" + cut,
            exit_header);
    return;
  }

  // 17. The post-action stage; it answers itself when a sink failed.
  if (run_post_actions(rc, er, host, use_case, exit_code, cut)) return;

  // 18-19. The answer.
  if (!rc.profile.return_result) {
    rc.summary.detail = "no_content";
    // A 204 answer carries no body.
    rc.send(204, std::nullopt, exit_header);
    return;
  }
  rc.summary.detail = "ok";
  rc.send(200, std::string_view(cut), exit_header);
}

}  // namespace orvik_ops_gateway
