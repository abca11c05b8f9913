/*
 * Runs one POST from start to finish. It picks or generates the request id, logs the start event,
 * then routes the request, checks the bearer token, validates Content-Length, reads and parses the
 * body, and hands a RequestContext to execute_request. Every answer goes through one Responder,
 * which lets only the first send through and records its status in the RequestSummary owned by
 * do_POST. Failures thrown during intake or execution become 504 or 500 answers. The summary is
 * logged last, at a level derived from the status. Only a failure while writing a failure answer
 * leaves do_POST, and it does so after the summary.
 */
#include "orvik_ops_gateway/http/request_frame.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/http/auth.h"
#include "orvik_ops_gateway/http/execution.h"
#include "orvik_ops_gateway/profiles/json_reader.h"
#include "orvik_ops_gateway/remote/ssh_timeout.h"
#include "orvik_ops_gateway/startup/log.h"
#include "orvik_ops_gateway/startup/text.h"

namespace orvik_ops_gateway {

namespace {

// Limit for the error text in the summary event.
constexpr std::size_t MAX_ERROR_CHARS = 800;
constexpr const char* TEXT_PLAIN = "text/plain; charset=utf-8";

using Clock = std::chrono::steady_clock;

// The announced body length: a decimal integer with white space around it,
// an optional sign and single "_" between digits; anything else is 0.
// Saturates beyond 64 bits.
std::int64_t _content_length(std::optional<std::string_view> header) {
  // A missing header counts as 0, which the caller refuses with 413.
  if (!header) return 0;
  std::string_view text = trim(*header);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone sign leaves nothing to read and counts as 0.
  if (text.empty()) return 0;
  std::int64_t value = 0;
  bool after_digit = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A "_" is skipped only right after a digit and before another character: "+1_0" gives 10,
    // while "1__0" and "1_" give 0.
    if (c == '_' && after_digit && i + 1 < text.size()) {
      after_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return 0;
    after_digit = true;
    // Saturates: once value*10+9 could pass the maximum, the value is pinned there. So
    // "99999999999999999999999" gives the int64 maximum and is refused as too large.
    if (value <= (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
      value = value * 10 + (c - '0');
    } else {
      value = std::numeric_limits<std::int64_t>::max();
    }
  }
  if (!after_digit) return 0;
  // A negative length such as "-1" is returned as it is, and the caller refuses it.
  return negative ? -value : value;
}

// The answer of one request: written at most once.
class Responder {
 public:
  // Keeps references to the summary and the request id, which must outlive the responder; do_POST
  // creates both first.
  Responder(Connection& connection, RequestSummary& summary,
            const std::string& request_id)
      : connection_(connection), summary_(summary), request_id_(request_id) {}

  bool answered() const { return answered_; }

  void send(int code, std::optional<std::string_view> body,
            const Headers& headers) {
    // Later sends are dropped, so a failure branch cannot begin a second answer.
    if (answered_) return;
    // The answer is marked and the status recorded before writing, so a failed write still counts
    // as the answer and keeps its status. For example, a 404 whose write breaks stays 404 in the
    // summary.
    answered_ = true;
    summary_.status = code;
    std::string head = answer_head(code);
    append_header(head, "X-Request-Id", request_id_);
    for (const auto& [name, value] : headers) append_header(head, name, value);
    // An empty body still gets the content type, but no body bytes are written.
    if (body) append_header(head, "Content-Type", TEXT_PLAIN);
    head += "\r\n";
    // more tells the connection whether body bytes follow the header block.
    const bool more = body && !body->empty();
    if (const int err = connection_.write_all(head, more); err != 0) {
      throw Failure(_errno_text("cannot write the answer", err));
    }
    if (!more) return;
    const int err = connection_.write_all(*body);
    // A broken pipe: the client is gone, and the answer counts as sent.
    if (err != 0 && err != EPIPE) {
      throw Failure(_errno_text("cannot write the answer body", err));
    }
  }

 private:
  Connection& connection_;
  RequestSummary& summary_;
  const std::string& request_id_;
  bool answered_ = false;
};

// Status 500 and above logs ERROR, 400 to 499 logs WARNING, and so does a nonzero SSH exit code.
// The default status 500 of an unanswered request therefore logs ERROR.
Level _summary_level(const RequestSummary& s) {
  if (s.status >= 500) return Level::error;
  if (s.status >= 400) return Level::warning;
  if (s.ssh_exit_code && *s.ssh_exit_code != 0) return Level::warning;
  return Level::info;
}

Value _optional_int(const std::optional<std::int64_t>& v) {
  return v ? Value::integer(*v) : Value();
}

void _write_summary(const RequestSummary& s, Clock::time_point start) {
  const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(
                            Clock::now() - start)
                            .count();
  const Level level = _summary_level(s);
  // The event, including the cut of its error text, is built only when its level would be written.
  if (!log_enabled(level)) return;
  log_event(
      level, "gateway_request_done",
      {
          {"request_id", Value::text(s.request_id)},
          {"path", Value::text(s.path)},
          {"status", Value::integer(s.status)},
          {"detail", Value::text(s.detail)},
          {"error", Value::text(cut_with_ellipsis(s.error, MAX_ERROR_CHARS))},
          {"profile", Value::text(s.profile)},
          {"target_host", Value::text(s.target_host)},
          {"use_case", Value::text(s.use_case)},
          {"dedup_key", Value::text(s.dedup_key)},
          {"ssh_exit_code", _optional_int(s.ssh_exit_code)},
          {"ssh_duration_ms", _optional_int(s.ssh_duration_ms)},
          {"output_bytes", Value::integer(s.output_bytes)},
          {"sinks_total", Value::integer(s.sinks_total)},
          {"sinks_failed", Value::integer(s.sinks_failed)},
          {"duration_ms", Value::integer(duration)},
      });
}

// Steps from routing to execution. Returns when the request is answered;
// throws what the failure branches handle.
void _intake_and_execute(const HttpRequest& request, Connection& connection,
                         const ServerContext& ctx, RequestSummary& summary,
                         Responder& responder) {
  // Every intake answer and every RequestContext::send go through the one responder.
  const SendFn send = [&responder](int code,
                                   std::optional<std::string_view> body,
                                   const Headers& headers) {
    responder.send(code, body, headers);
  };
  // This is an exact match on the full target, query included, so "/hook?x=1" and "/hook/" are not
  // found. Routing comes before the token check, so an unknown path answers 404 even without a
  // token.
  const auto found = ctx.endpoints_by_path.find(summary.path);
  if (found == ctx.endpoints_by_path.end()) {
    summary.detail = "not_found";
    send(404, std::nullopt, {});
    return;
  }
  const Profile& profile = *found->second;
  // Set before the checks, so the 401, 413 and 400 summaries name the profile.
  summary.profile = profile.name;

  if (!check_bearer(find_header(request, "Authorization"), ctx.bearer_token)) {
    summary.detail = "unauthorized";
    send(401, "unauthorized\n", {});
    return;
  }

  const std::int64_t length =
      _content_length(find_header(request, "Content-Length"));
  // Zero, negative, unparsable and missing lengths all count as too large, as do lengths above
  // max_body_bytes.
  if (length <= 0 || length > ctx.cfg.max_body_bytes) {
    summary.detail = "request_too_large";
    send(413, "request too large\n", {});
    return;
  }
  // Reads the announced number of bytes; nothing beyond them is read.
  const std::string raw =
      connection.read_body(static_cast<std::size_t>(length));

  Value body;
  try {
    // Invalid UTF-8 is replaced before parsing, so a body holding such bytes can still parse.
    body = parse_json(decode_utf8(raw));
  } catch (const Failure&) {
    // Any reader refusal is the sender's bad body, not a service failure.
    body = Value();
  }
  // A parsed array, null or scalar is refused the same way as unparsable text.
  if (!body.is_mapping()) {
    summary.detail = "invalid_json";
    send(400, "invalid json\n", {});
    return;
  }

  // Both flags are read for each request.
  const bool full_input = _env_bool(ENV_LOG_FULL_INPUT);
  const bool full_output = _env_bool(ENV_LOG_FULL_OUTPUT);
  if (log_enabled(Level::debug)) {
    log_event(Level::debug, "parse_ok",
              {{"request_id", Value::text(summary.request_id)},
               {"path", Value::text(summary.path)},
               {"body_bytes", Value::integer(length)},
               {"top_level_keys", Value::integer(static_cast<std::int64_t>(
                                      body.as_mapping().size()))}});
    if (full_input) {
      log_event(Level::debug, "input_full",
                {{"request_id", Value::text(summary.request_id)},
                 {"path", Value::text(summary.path)},
                 {"input", body}});
    }
  }

  RequestContext context{
      .summary = summary,
      .request_id = summary.request_id,
      .path = summary.path,
      .profile = profile,
      .body = body,
      .full_input = full_input,
      .full_output = full_output,
      .cfg = ctx.cfg,
      .send = send,
  };
  // Execution answers through send itself; whatever it throws reaches the branches in do_POST.
  execute_request(context);
}

}  // namespace

std::string new_request_id() {
  // Random bytes come from the kernel in blocks; each thread keeps the
  // unused rest of its block for its next requests. Bytes are used once.
  thread_local unsigned char pool[512];
  thread_local std::size_t pool_used = sizeof pool;
  unsigned char bytes[16];
  // Refills when fewer than 16 unused bytes remain, so one 512-byte block serves 32 ids.
  if (pool_used + sizeof bytes > sizeof pool) {
    std::size_t got = 0;
    while (got < sizeof pool) {
      // getrandom may return fewer bytes than asked for; the loop keeps reading and retries on
      // EINTR.
      const ssize_t n = ::getrandom(pool + got, sizeof pool - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Failure(_errno_text("cannot read random bytes", errno));
      got += static_cast<std::size_t>(n);
    }
    pool_used = 0;
  }
  std::memcpy(bytes, pool + pool_used, sizeof bytes);
  // The copied bytes are wiped from the pool.
  std::memset(pool + pool_used, 0, sizeof bytes);
  pool_used += sizeof bytes;
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] =
      static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char HEX[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  // Two hex digits per byte, high nibble first. The 16 bytes give 32 digits, with the version
  // digit 4 at index 12 and the variant digit (8, 9, a or b) at index 16.
  for (const unsigned char b : bytes) {
    id += HEX[b >> 4];
    id += HEX[b & 0x0f];
  }
  return id;
}

void do_POST(const HttpRequest& request, Connection& connection,
             const ServerContext& ctx) {
  const Clock::time_point start = Clock::now();
  RequestSummary summary;
  // A given id is trimmed and used as it is; a missing or all-blank header gets a generated id.
  const auto given_id = find_header(request, "X-Request-Id");
  const std::string_view trimmed =
      given_id ? trim(*given_id) : std::string_view();
  summary.request_id =
      trimmed.empty() ? new_request_id() : std::string(trimmed);
  // The path is the raw target, query included.
  summary.path = request.target;
  log_event(Level::info, "gateway_request_start",
            {{"request_id", Value::text(summary.request_id)},
             {"path", Value::text(summary.path)}});

  Responder responder(connection, summary, summary.request_id);
  // A failure of a failure branch's own answer; it leaves do_POST once the
  // summary is written.
  std::exception_ptr escaped;
  try {
    _intake_and_execute(request, connection, ctx, summary, responder);
  } catch (const SshTimeout&) {
    // An SSH time limit answers 504 with a fixed error text.
    summary.detail = "ssh_timeout";
    summary.error = "ssh timeout";
    // If the answer cannot be written, that failure is kept and rethrown after the summary.
    try {
      responder.send(504, "ssh timeout\n", {});
    } catch (...) {
      escaped = std::current_exception();
    }
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    summary.detail = "unhandled_exception";
    // An error already recorded during execution is kept; otherwise one is formed from the caught
    // failure.
    if (summary.error.empty()) {
      try {
        // Rethrows the current failure to find out whether it is a std::exception.
        throw;
      } catch (const std::exception& e) {
        summary.error = failure_kind(e) + ": " + e.what();
      } catch (...) {
        summary.error = "UnknownFailure: a failure of unknown kind";
      }
    }
    log_failure("gateway_unhandled_exception",
                {{"request_id", Value::text(summary.request_id)},
                 {"path", Value::text(summary.path)}},
                failure);
    try {
      // The responder drops this when an answer was already begun, for example when the failure
      // came from writing that answer.
      responder.send(500, "internal server error\n", {});
    } catch (...) {
      escaped = std::current_exception();
    }
  }
  // Runs on every path, so each request ends with its summary even when a failure answer could not
  // be written.
  _write_summary(summary, start);
  if (escaped) std::rethrow_exception(escaped);
}

}  // namespace orvik_ops_gateway
