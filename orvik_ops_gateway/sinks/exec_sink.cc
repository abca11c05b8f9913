/*
 * Turns a list of argument templates and an optional standard-input template into one child run,
 * reported as a SinkResult of kind "exec". The arguments are rendered in order, then the input,
 * then every argument is checked for NUL, and only then is run_child called. The debug record
 * gains keys at each stage, so the keys present show how far a run got. Every failure, from
 * rendering to starting or timing out the child, comes back as ok=false instead of being thrown.
 */
#include "orvik_ops_gateway/sinks/exec_sink.h"

#include <algorithm>
#include <chrono>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/remote/child_process.h"
#include "orvik_ops_gateway/sinks/templates.h"
#include "orvik_ops_gateway/startup/text.h"

namespace orvik_ops_gateway {
namespace {

// The detail keeps at most this many code points of the decoded output; in the tests, 5000 printed
// zeros give a detail of exactly 4000.
constexpr std::size_t DETAIL_CHARS = 4000;
constexpr std::size_t PREVIEW_CHARS = 500;
// Longer limits are cut here so that milliseconds never overflow.
constexpr std::int64_t MAX_TIMEOUT_SECONDS = std::int64_t{1} << 40;

SinkResult _result(bool ok, std::string detail, std::optional<Mapping> debug) {
  return SinkResult{.ok = ok,
                    .kind = "exec",
                    .detail = std::move(detail),
                    .debug = std::move(debug)};
}

Value _text(std::string_view s) { return Value::text(std::string(s)); }

}  // namespace

SinkResult run_exec_sink(const ExecSinkInputs& in) {
  if (in.command_template.empty()) {
    return _result(false, "exec sink missing command", std::nullopt);
  }
  // The raw templates go in before any rendering, so even a failure in the first argument returns
  // a record that holds them.
  Mapping debug;
  List templates;
  for (const std::string& t : in.command_template)
    templates.push_back(_text(t));
  debug.set_text("command_template", Value::list(std::move(templates)));

  std::vector<std::string> argv;
  List shown;
  for (const std::string& t : in.command_template) {
    Rendered r;
    try {
      r = render_template(t, in.ctx, in.inp);
    } catch (const RenderFailure& e) {
      return _result(false,
                     std::string("exec argv template error: ") + e.what(),
                     std::move(debug));
    }
    // The record shows the mask for any argument that read a file, while argv keeps the real text
    // for the child.
    shown.push_back(r.file_ref_used ? _text(TEMPLATE_MASK) : _text(r.text));
    argv.push_back(std::move(r.text));
  }
  debug.set_text("argv", Value::list(std::move(shown)));

  std::optional<std::string> input;
  if (in.stdin_template) {
    Rendered r;
    try {
      r = render_template(in.stdin_template, in.ctx, in.inp);
    } catch (const RenderFailure& e) {
      return _result(false,
                     std::string("exec stdin template error: ") + e.what(),
                     std::move(debug));
    }
    // stdin_bytes counts the encoded bytes the child reads, e.g. 12 for "line1\r\nline2".
    input = encode_utf8(r.text);
    debug.set_text("stdin_bytes",
                   Value::integer(static_cast<std::int64_t>(input->size())));
    debug.set_text("stdin_preview",
                   r.file_ref_used ? _text(TEMPLATE_MASK)
                                   : _text(_preview(r.text, PREVIEW_CHARS)));
  }

  // This check runs after the stdin keys are set, so a NUL failure's record holds all four keys
  // set before a run.
  for (std::size_t i = 0; i < argv.size(); ++i) {
    // A C argument vector cannot carry a NUL; the argument is not quoted
    // since it may hold a secret.
    if (argv[i].find('\0') != std::string::npos) {
      return _result(false,
                     "exec failed: argument " + std::to_string(i) +
                         " holds a NUL character and cannot be passed",
                     std::move(debug));
    }
  }

  // A negative limit becomes 0 and a huge one 2^40, while the message below still quotes the value
  // given, so -1 reports "-1 seconds".
  const std::int64_t seconds =
      std::clamp<std::int64_t>(in.timeout_seconds, 0, MAX_TIMEOUT_SECONDS);
  ChildOutcome outcome;
  try {
    // The whole output is kept here; only the detail is cut, after decoding.
    outcome = run_child(ChildSpec{
        .argv = std::move(argv),
        .input = input ? std::optional<std::string_view>(*input) : std::nullopt,
        .keep_bytes = SIZE_MAX,
        .time_limit = std::chrono::seconds(seconds)});
  } catch (const ChildTimeout&) {
    return _result(false,
                   "exec failed: time limit of " +
                       std::to_string(in.timeout_seconds) +
                       " seconds reached; the command was killed",
                   std::move(debug));
  } catch (const std::exception& e) {
    // Failure (the program cannot be started) and anything else that keeps
    // the child from running: the sink reports it and never throws.
    return _result(false, std::string("exec failed: ") + e.what(),
                   std::move(debug));
  }

  // An invalid byte in the output comes back as the three bytes EF BF BD, as the tests show,
  // before the preview and the detail are cut by code points.
  const std::string output = decode_utf8(outcome.output);
  debug.set_text("exit_code", Value::integer(outcome.exit_code));
  debug.set_text("output_preview", _text(_preview(output, PREVIEW_CHARS)));
  const std::string_view kept = cut_code_points(output, DETAIL_CHARS);
  // Any non-zero code fails, including the negative code that a kill by signal gives in the tests
  // (exit=-9 with empty output).
  if (outcome.exit_code != 0) {
    return _result(false,
                   "exec exit=" + std::to_string(outcome.exit_code) + ": " +
                       std::string(kept),
                   std::move(debug));
  }
  return _result(true, std::string(kept), std::move(debug));
}

}  // namespace orvik_ops_gateway
