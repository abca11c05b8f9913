/*
 * Sends one outbound HTTP request built from templates and reports the outcome as a SinkResult.
 * run_webhook_sink renders the URL, header values and body, and records a debug mapping that masks
 * any text read from a file. It then checks the URL and headers before any byte leaves, merging
 * header names that differ only in case. _exchange calls _send_once once per hop and follows
 * redirects itself, turning each hop into a bodiless GET. Three curl callbacks share a Transfer
 * record holding the capped body, the latest Location and an idle timer, and every failure
 * surfaces as a WebhookFailure caught at the top.
 */
#include "orvik_ops_gateway/sinks/webhook_sink.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/sinks/templates.h"
#include "orvik_ops_gateway/startup/config.h"
#include "orvik_ops_gateway/startup/text.h"

namespace orvik_ops_gateway {
namespace {

// Cap on the answer bytes kept. _on_body stops the read once it is reached, so a 10000-byte answer
// yields its first 4096 bytes.
constexpr std::size_t ANSWER_BYTES = 4096;
// Length handed to _preview for both body_preview and response_preview.
constexpr std::size_t PREVIEW_CHARS = 500;
// Most redirect hops _exchange follows, so one call sends at most 11 requests.
constexpr int MAX_REDIRECTS = 10;
// Longer limits are cut here so that milliseconds never overflow.
constexpr std::int64_t MAX_TIMEOUT_SECONDS = std::int64_t{1} << 40;
// Adjacent literals join at compile time, so OOG_VERSION must expand to a string literal. Sent
// only when no User-Agent header is configured.
constexpr const char* USER_AGENT = "orvik-gateway/" OOG_VERSION;
// Used only when a body is sent and no Content-Type is configured.
constexpr const char* DEFAULT_CONTENT_TYPE =
    "application/x-www-form-urlencoded";

// The exchange cannot go on; what() is the description behind
// "webhook failed: ".
class WebhookFailure : public Failure {
 public:
  using Failure::Failure;
};

// These deleters let unique_ptr release curl handles, header lists, URL handles and curl-allocated
// strings on every exit, including a throw from _set.
struct CurlDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* p) const noexcept { curl_free(p); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// One configured header after rendering; `value` holds ISO-8859-1 bytes.
struct Header {
  std::string name;
  std::string value;
};

// One request on the wire.
struct OneRequest {
  std::string method;  // "POST", "PUT", "PATCH" or "GET"
  std::string url;     // absolute http or https URL, without fragment
  // Not owned: the vector lives in run_webhook_sink's frame for the whole exchange, redirect hops
  // included.
  const std::vector<Header>* headers;  // merged configured headers
  const std::string* body;             // nullptr: no body (GET)
  // Serves as both the connect limit and the idle limit in _on_progress. It arrives already capped
  // at MAX_TIMEOUT_SECONDS.
  std::int64_t timeout_seconds;
  // When set, curl's error-buffer text is kept out of the failure detail.
  bool url_secret;  // a file reference went into the URL
};

// One answer: its status and the first ANSWER_BYTES of its body.
struct Answer {
  // Stays 0 when no status line was received.
  long status = 0;
  std::string body;
  // Trimmed value of the Location header of the last answer; absent if that answer had none.
  std::optional<std::string> location;
};

// What the curl callbacks of one transfer share.
struct Transfer {
  std::string body;
  // Set when _on_body stops at the cap, so the write error that follows can be told apart from a
  // real one.
  bool body_full = false;
  std::optional<std::string> location;
  // True once the blank line after the current answer's headers has arrived; a later status line
  // resets it.
  bool headers_done = false;
  // Refreshed by both data callbacks and by _on_progress whenever bytes move in either direction.
  std::chrono::steady_clock::time_point last_activity;
  // Starts at -1 so the first progress report after connecting counts as movement.
  curl_off_t last_down = -1;
  curl_off_t last_up = -1;
  // Stays false until curl reports a pretransfer time. Until then the idle limit does not run, and
  // CONNECTTIMEOUT governs instead.
  bool connected = false;
  std::chrono::milliseconds limit{0};
  // Set when _on_progress aborts, so the abort is reported as an idle timeout rather than as
  // curl's own error.
  bool stalled = false;
  // _on_progress needs it to ask curl for the pretransfer time.
  CURL* handle = nullptr;
};

Value _text(std::string_view s) { return Value::text(std::string(s)); }

SinkResult _result(bool ok, std::string detail, std::optional<Mapping> debug) {
  return SinkResult{.ok = ok,
                    .kind = "webhook",
                    .detail = std::move(detail),
                    .debug = std::move(debug)};
}

// The text form of a configured header name or value; null is "None".
std::string _header_text(const Value& v) {
  // Non-null values go through _to_str; the tests expect the integer 5 as "5" and true as "True".
  return v.is_null() ? "None" : _to_str(v);
}

// The lower-case variable wins. When it is set, even to an empty value, the upper-case one is
// never read. Returns "" when neither is set.
std::string _env_first(const char* lower, const char* upper) {
  if (const char* v = std::getenv(lower)) return v;
  if (const char* v = std::getenv(upper)) return v;
  return "";
}

// --- Checks before anything is sent ---

bool _is_url_char_ok(unsigned char c) { return c > 0x20 && c < 0x7F; }

// Checks `url` (fragment removed) and returns it with the host header
// value ("host" or "host:port" as written).
std::string _check_url(const std::string& url, std::string& host_header) {
  std::size_t colon = url.find(':');
  const auto scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  // A scheme must start with a letter and hold only letters, digits, '+', '-' or '.'.
  // "example/hook" fails because it has no colon.
  bool has_scheme =
      colon != std::string::npos && colon > 0 &&
      ((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z'));
  for (std::size_t i = 0; has_scheme && i < colon; ++i) {
    has_scheme = scheme_char(url[i]);
  }
  if (!has_scheme) throw WebhookFailure("the URL has no scheme");
  const std::string scheme = ascii_lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") {
    throw WebhookFailure("the URL scheme is neither http nor https");
  }
  // Requires "//" right after the colon, so "http:x" is reported as having no host.
  if (url.compare(colon + 1, 2, "//") != 0) {
    throw WebhookFailure("the URL has no host");
  }
  // The authority runs up to the first '/' or '?', or to the end when neither follows.
  const std::size_t auth_start = colon + 3;
  std::size_t auth_end = url.find_first_of("/?", auth_start);
  if (auth_end == std::string::npos) auth_end = url.size();
  std::string authority = url.substr(auth_start, auth_end - auth_start);
  // Userinfo ends at the last '@', so "u:p@h:8" leaves "h:8". The later checks and the host header
  // see only host and port.
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  std::string host = authority;
  // For a bracketed IPv6 literal the port colon follows the ']', so "[::1]:8080" gives host
  // "[::1]". Any other host ends at its first colon.
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close != std::string::npos) host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) throw WebhookFailure("the URL has no host");
  // Path and query go to curl exactly as written, so spaces and bytes outside printable ASCII are
  // refused here rather than encoded.
  for (std::size_t i = auth_end; i < url.size(); ++i) {
    if (!_is_url_char_ok(static_cast<unsigned char>(url[i]))) {
      throw WebhookFailure(
          "the URL path or query holds a space, a control character or a "
          "character outside ASCII");
    }
  }
  // The host may hold bytes of 0x80 and up, so a non-ASCII name can reach curl. Spaces, control
  // bytes and DEL are still refused.
  for (const char c : authority) {
    if (!_is_url_char_ok(static_cast<unsigned char>(c)) &&
        static_cast<unsigned char>(c) < 0x80) {
      throw WebhookFailure("the URL host holds a space or a control character");
    }
  }
  host_header = authority;
  return scheme;
}

void _check_header_name(const std::string& name) {
  // Empty names and names that start with whitespace are refused; the loop then checks every byte.
  bool ok = !name.empty() && name.front() != ' ' && name.front() != '\t' &&
            name.front() != '\v' && name.front() != '\f';
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // A byte of 0x80 or more, a colon, CR, LF or NUL would break the header line or how it is
    // parsed.
    if (c >= 0x80 || c == ':' || c == '\r' || c == '\n' || c == '\0') {
      ok = false;
    }
  }
  if (!ok) {
    throw WebhookFailure("the header name " + debug_text(name) +
                         " is not a valid field name");
  }
}

// The ISO-8859-1 bytes of `text`, checked for line breaks.
std::string _latin1_value(const std::string& name, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each code point becomes one byte, which re-encodes UTF-8 text as ISO-8859-1. A code point
  // above 0xFF or a NUL refuses the whole request.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = next_code_point(text, pos);
    if (c > 0xFF) {
      throw WebhookFailure("the value of header " + debug_text(name) +
                           " holds a character outside ISO-8859-1");
    }
    if (c == 0) {
      throw WebhookFailure("the value of header " + debug_text(name) +
                           " holds a NUL character");
    }
    out += static_cast<char>(c);
  }
  // A line break is allowed only as folding: LF must be followed by a space or tab, and CR by a
  // space, tab or LF. "a\r\n b" passes because its CR is followed by LF and its LF by a space,
  // while "a\nb" fails.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char next = i + 1 < out.size() ? out[i + 1] : '\0';
    const bool folded = next == ' ' || next == '\t';
    if ((out[i] == '\n' && !folded) ||
        (out[i] == '\r' && !folded && next != '\n')) {
      throw WebhookFailure("the value of header " + debug_text(name) +
                           " holds a line break that is not followed by a "
                           "space or a tab");
    }
  }
  return out;
}

// --- One exchange ---

std::size_t _on_body(char* data, std::size_t size, std::size_t n, void* arg) {
  // Returning fewer bytes than offered makes curl abort with a write error, which _send_once
  // accepts only when body_full is set.
  auto* t = static_cast<Transfer*>(arg);
  const std::size_t len = size * n;
  t->last_activity = std::chrono::steady_clock::now();
  // Never underflows, since body.size() is at most ANSWER_BYTES. With 4000 bytes held and 500
  // offered, 96 are kept and the transfer stops.
  const std::size_t take = std::min(len, ANSWER_BYTES - t->body.size());
  t->body.append(data, take);
  if (t->body.size() >= ANSWER_BYTES) {
    // Enough of the answer: the rest is not read.
    t->body_full = true;
    return 0;
  }
  return len;
}

std::size_t _on_header(char* data, std::size_t size, std::size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const std::size_t len = size * n;
  t->last_activity = std::chrono::steady_clock::now();
  const std::string_view line(data, len);
  // Each interim 1xx answer brings its own status line, so only the headers of the final answer
  // count.
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 1xx one): forget what the last one said.
    t->location.reset();
    t->headers_done = false;
  } else if (line == "\r\n" || line == "\n") {
    t->headers_done = true;
  } else {
    // The name is matched without regard to case. The value loses surrounding blanks and the line
    // ending, so "Location:  /next\r\n" gives "/next".
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        ascii_lower(line.substr(0, colon)) == "location") {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' ||
                                value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      t->location = std::string(value);
    }
  }
  // Returning the full length tells curl the header line was taken.
  return len;
}

// Ends the transfer when no byte has moved for the time limit once the
// connection stands.
int _on_progress(void* arg, curl_off_t, curl_off_t dlnow, curl_off_t,
                 curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(arg);
  const auto now = std::chrono::steady_clock::now();
  // Until curl reports a positive pretransfer time the connection is still being set up. Returning
  // 0 keeps the transfer going under the connect limit alone.
  if (!t->connected) {
    curl_off_t pretransfer = 0;
    if (curl_easy_getinfo(t->handle, CURLINFO_PRETRANSFER_TIME_T,
                          &pretransfer) != CURLE_OK ||
        pretransfer <= 0) {
      return 0;
    }
    t->connected = true;
    t->last_activity = now;
  }
  // Any change in either running total counts as activity.
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_activity = now;
  }
  // With a 1-second limit, once a full second passes after connecting with no byte moved, the
  // transfer ends here. Returning non-zero makes curl abort.
  if (now - t->last_activity >= t->limit) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

void _append_header(curl_slist*& list, const std::string& name,
                    const std::string& value) {
  // "Name;" is curl's way of sending a header with an empty value.
  const std::string line = value.empty() ? name + ";" : name + ": " + value;
  // The old pointer is kept until the append succeeds, so the caller can still free the list after
  // the throw.
  curl_slist* grown = curl_slist_append(list, line.c_str());
  if (grown == nullptr) throw WebhookFailure("out of memory");
  list = grown;
}

const Header* _find_header(const std::vector<Header>& headers,
                           std::string_view lower_name) {
  for (const Header& h : headers) {
    // lower_name must already be lower case. Only the first match is returned, and after
    // _merge_header there is only one.
    if (ascii_lower(h.name) == lower_name) return &h;
  }
  return nullptr;
}

template <typename T>
void _set(CURL* h, CURLoption option, T value) {
  // curl_easy_setopt takes variadic arguments, so T must be the type curl expects for the option:
  // long, a pointer or a function pointer.
  if (curl_easy_setopt(h, option, value) != CURLE_OK) {
    throw WebhookFailure("the HTTP client refused an option");
  }
}

std::string _curl_description(CURLcode code, const char* errbuf,
                              bool url_secret) {
  // The error buffer may name the host; it is left out when the URL holds
  // a secret.
  if (url_secret || errbuf[0] == '\0') return curl_easy_strerror(code);
  return errbuf;
}

Answer _send_once(const OneRequest& rq) {
  std::string host_header;
  // The URL is checked again here because redirect targets reach this function without passing
  // run_webhook_sink's check.
  _check_url(rq.url, host_header);

  CurlHandle handle(curl_easy_init());
  if (!handle) throw WebhookFailure("the HTTP client could not start");
  CURL* h = handle.get();
  Transfer t;
  t.handle = h;
  t.limit = std::chrono::seconds(rq.timeout_seconds);
  // curl fills this buffer on failure and keeps its address, so it must outlive curl_easy_perform.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* raw_list = nullptr;
  const bool with_body = rq.body != nullptr;
  // Looked up before the loop because they decide whether the body is framed here.
  const Header* configured_te = _find_header(*rq.headers, "transfer-encoding");
  const Header* configured_cl = _find_header(*rq.headers, "content-length");
  std::string chunked_body;
  const std::string* body = rq.body;
  // Until HeaderList takes raw_list below, it is owned by hand, and the catch frees it when an
  // append throws.
  try {
    for (const Header& hd : *rq.headers) {
      const std::string lower = ascii_lower(hd.name);
      // A configured Connection is dropped in favour of the "close" added after the loop.
      if (lower == "connection") continue;
      // On a redirected GET these headers would describe a body that is not sent.
      if (!with_body && (lower == "content-type" || lower == "content-length" ||
                         lower == "transfer-encoding")) {
        continue;
      }
      _append_header(raw_list, hd.name, hd.value);
    }
    _append_header(raw_list, "Connection", "close");
    // Host is added by hand only for an ASCII host, and a configured Host is kept as it is.
    const bool ascii_host = std::all_of(
        host_header.begin(), host_header.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // A host beyond ASCII is left to the client, which sends its IDNA form.
    if (ascii_host && !_find_header(*rq.headers, "host")) {
      _append_header(raw_list, "Host", host_header);
    }
    if (with_body && !_find_header(*rq.headers, "content-type")) {
      _append_header(raw_list, "Content-Type", DEFAULT_CONTENT_TYPE);
    }
    if (!_find_header(*rq.headers, "accept-encoding")) {
      _append_header(raw_list, "Accept-Encoding", "identity");
    }
    if (!_find_header(*rq.headers, "user-agent")) {
      _append_header(raw_list, "User-Agent", USER_AGENT);
    }
    if (!_find_header(*rq.headers, "expect")) {
      // No "Expect: 100-continue": the body goes out with the headers.
      curl_slist* grown = curl_slist_append(raw_list, "Expect:");
      if (grown == nullptr) throw WebhookFailure("out of memory");
      raw_list = grown;
    }
    // Example: with Transfer-Encoding "gzip" and body "hello", the bytes sent are
    // "5\r\nhello\r\n0\r\n\r\n"; an empty body sends only "0\r\n\r\n". When Content-Length is also
    // configured, nothing is framed here.
    if (with_body && configured_te != nullptr && configured_cl == nullptr &&
        ascii_lower(configured_te->value).find("chunked") ==
            std::string::npos) {
      // curl chunks by itself only when the configured coding names
      // "chunked"; otherwise the body is framed here and curl's own
      // Content-Length is suppressed.
      char size[32];
      // The chunk size is hexadecimal, so a 26-byte body gives "1a\r\n".
      std::snprintf(size, sizeof size, "%zx\r\n", rq.body->size());
      if (!rq.body->empty()) chunked_body = size + *rq.body + "\r\n";
      chunked_body += "0\r\n\r\n";
      body = &chunked_body;
      curl_slist* grown = curl_slist_append(raw_list, "Content-Length:");
      if (grown == nullptr) throw WebhookFailure("out of memory");
      raw_list = grown;
    }
  } catch (...) {
    curl_slist_free_all(raw_list);
    throw;
  }
  // From here the list is freed on every exit. curl reads it during the transfer, so it must
  // outlive curl_easy_perform.
  const HeaderList headers(raw_list);

  // curl is told not to use signals, which matters when transfers run on several threads.
  _set(h, CURLOPT_NOSIGNAL, 1L);
  _set(h, CURLOPT_ERRORBUFFER, errbuf);
  // No URL reaching this point carries a fragment: run_webhook_sink cuts it, and _resolve_location
  // clears it.
  _set(h, CURLOPT_URL, rq.url.c_str());
  _set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  _set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The path goes out exactly as given, with no dot-segment folding.
  _set(h, CURLOPT_PATH_AS_IS, 1L);
  // curl never follows redirects here; _exchange decides which ones to follow.
  _set(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Together with FRESH_CONNECT, every request, each redirect hop included, uses a new connection
  // that is not reused afterwards.
  _set(h, CURLOPT_FORBID_REUSE, 1L);
  _set(h, CURLOPT_FRESH_CONNECT, 1L);
  _set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  _set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty variable is ignored, so curl's default trust store stays in force.
  if (const char* file = std::getenv(ENV_SSL_CERT_FILE); file && *file) {
    _set(h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv(ENV_SSL_CERT_DIR); dir && *dir) {
    _set(h, CURLOPT_CAPATH, dir);
  }
  // The proxy variable is chosen by URL scheme. Setting PROXY and NOPROXY explicitly replaces
  // curl's own environment lookup.
  const bool https = ascii_lower(rq.url.substr(0, 6)) == "https:";
  const std::string proxy =
      https ? _env_first(ENV_HTTPS_PROXY_LOWER, ENV_HTTPS_PROXY_UPPER)
            : _env_first(ENV_HTTP_PROXY_LOWER, ENV_HTTP_PROXY_UPPER);
  const std::string no_proxy =
      _env_first(ENV_NO_PROXY_LOWER, ENV_NO_PROXY_UPPER);
  _set(h, CURLOPT_PROXY, proxy.c_str());       // "" : no proxy at all
  _set(h, CURLOPT_NOPROXY, no_proxy.c_str());  // "" : no exception
  // The proxy's answer to CONNECT is kept away from _on_header, so its status line cannot reset or
  // mix with the real answer.
  _set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Cannot overflow: the limit is capped at 2^40 seconds before it gets here.
  _set(h, CURLOPT_CONNECTTIMEOUT_MS,
       static_cast<long>(rq.timeout_seconds * 1000));
  _set(h, CURLOPT_HTTPHEADER, headers.get());
  if (with_body) {
    // The size is set explicitly so that bytes after a NUL still count.
    _set(h, CURLOPT_POST, 1L);
    _set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    // curl does not copy POSTFIELDS, so *body must stay alive until perform returns. chunked_body
    // and the caller's string both do.
    _set(h, CURLOPT_POSTFIELDS, body->data());
    // PUT and PATCH keep POST's body handling but send their own method word.
    if (rq.method != "POST") _set(h, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
  } else {
    // Redirect hops arrive here with no body and go out as plain GET.
    _set(h, CURLOPT_HTTPGET, 1L);
  }
  _set(h, CURLOPT_WRITEFUNCTION, &_on_body);
  _set(h, CURLOPT_WRITEDATA, &t);
  _set(h, CURLOPT_HEADERFUNCTION, &_on_header);
  _set(h, CURLOPT_HEADERDATA, &t);
  // Progress reports are off by default; they drive the idle limit.
  _set(h, CURLOPT_NOPROGRESS, 0L);
  _set(h, CURLOPT_XFERINFOFUNCTION, &_on_progress);
  _set(h, CURLOPT_XFERINFODATA, &t);

  // Set before perform so a callback that runs before the connection stands sees a current time.
  t.last_activity = std::chrono::steady_clock::now();
  const CURLcode code = curl_easy_perform(h);
  Answer answer;
  // The status stays 0 if no answer line came.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.location = t.location;
  // A stop at the byte cap surfaces as CURLE_WRITE_ERROR but is a complete success.
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.body_full)) {
    answer.body = std::move(t.body);
    return answer;
  }
  // A complete non-2xx header block counts as an answer even if the transfer then failed; for
  // example, a 500 whose body broke off is returned with an empty body. A 2xx that broke off falls
  // through and becomes a failure.
  const bool answered = answer.status >= 200 && t.headers_done;
  if (answered && (answer.status < 200 || answer.status > 299)) {
    // The answer came but its body broke off: its body text is empty.
    return answer;
  }
  // Checked before the timeout code because an idle abort and a connect timeout carry different
  // curl codes and messages.
  if (t.stalled) {
    throw WebhookFailure("timed out: nothing moved for " +
                         std::to_string(rq.timeout_seconds) + " seconds");
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    throw WebhookFailure("timed out: no connection within " +
                         std::to_string(rq.timeout_seconds) + " seconds");
  }
  // Covers every other failure, such as a refused connection or a certificate curl rejects.
  throw WebhookFailure(_curl_description(code, errbuf, rq.url_secret));
}

// `location` with every byte that is no printable ASCII percent-encoded.
std::string _quote_location(std::string_view location) {
  // Each unacceptable byte becomes '%' plus two upper-case hex digits, so a space becomes "%20";
  // printable ASCII is kept.
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : location) {
    const auto c = static_cast<unsigned char>(ch);
    if (_is_url_char_ok(c)) {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

// `location` resolved against `base`, without its fragment; absent when it
// cannot be resolved or leads to a scheme other than http and https.
std::optional<std::string> _resolve_location(const std::string& base,
                                             const std::string& location) {
  const UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  const std::string quoted = _quote_location(location);
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, quoted.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* raw_scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const CurlText scheme(raw_scheme);
  const std::string s = ascii_lower(scheme.get());
  // An "ftp:" location is refused here, so the redirect answer itself becomes the result.
  if (s != "http" && s != "https") return std::nullopt;
  char* raw_url = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &raw_url, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const CurlText url(raw_url);
  return std::string(url.get());
}

bool _follows(const std::string& method, long status) {
  // A POST follows only 301, 302 and 303, and returns a 307 or 308 unfollowed. PUT and PATCH
  // follow none.
  if (method == "POST") return status == 301 || status == 302 || status == 303;
  if (method == "GET") {
    return status == 301 || status == 302 || status == 303 || status == 307 ||
           status == 308;
  }
  return false;
}

Answer _exchange(OneRequest rq) {
  // hops counts the redirects already taken. The 11th answer is returned even when it redirects,
  // so a redirect loop costs 11 requests.
  for (int hops = 0;; ++hops) {
    Answer a = _send_once(rq);
    if (!_follows(rq.method, a.status) || !a.location ||
        hops >= MAX_REDIRECTS) {
      return a;
    }
    // An unusable Location ends the chain with the redirect answer, which run_webhook_sink then
    // reports as not ok.
    std::optional<std::string> next = _resolve_location(rq.url, *a.location);
    if (!next) return a;
    rq.url = std::move(*next);
    // Every hop becomes a bodiless GET. It keeps the configured headers but loses the body ones in
    // _send_once, and it lets later 307 or 308 answers be followed.
    rq.method = "GET";
    rq.body = nullptr;
  }
}

// `headers` with `h` merged in: a name equal but for case replaces the
// earlier header in its place.
void _merge_header(std::vector<Header>& headers, Header h) {
  // Example: "X-Dup: first" then "x-dup: second" leaves one header named "x-dup" with value
  // "second", in the first one's position.
  const std::string lower = ascii_lower(h.name);
  for (Header& existing : headers) {
    if (ascii_lower(existing.name) == lower) {
      existing = std::move(h);
      return;
    }
  }
  headers.push_back(std::move(h));
}

}  // namespace

// Each step adds its debug key before the next step can fail, so the keys present show how far a
// call got.
SinkResult run_webhook_sink(const WebhookSinkInputs& in) {
  Mapping debug;
  debug.set_text("url_tmpl", _text(in.url_tmpl));
  debug.set_text("method", _text(in.method));

  Rendered url;
  // A URL that fails to render returns with no debug record at all.
  try {
    url = render_template(in.url_tmpl, in.ctx, in.inp);
  } catch (const RenderFailure& e) {
    return _result(false, std::string("url template error: ") + e.what(),
                   std::nullopt);
  }
  // Blanks around the rendered URL are dropped, so a template that renders to spaces counts as
  // missing.
  url.text = std::string(trim(url.text));
  // The shown URL is masked whenever any part of it came from a file, even just a port.
  debug.set_text("url",
                 url.file_ref_used ? _text(TEMPLATE_MASK) : _text(url.text));
  if (url.text.empty()) {
    return _result(false, "missing webhook url", std::move(debug));
  }

  const std::string_view trimmed_method = trim(in.method);
  // A blank method means POST, and " put " becomes "PUT".
  const std::string meth = ascii_upper(
      trimmed_method.empty() ? std::string_view("POST") : trimmed_method);
  debug.set_text("meth", _text(meth));
  // GET is refused here even though redirect hops send it.
  if (meth != "POST" && meth != "PUT" && meth != "PATCH") {
    return _result(false, "unsupported method: " + meth, std::move(debug));
  }

  std::vector<std::pair<std::string, Rendered>> rendered_headers;
  Mapping shown_headers;
  // Names are only converted to text, never rendered; values go through the template. The shown
  // mapping keeps every configured name, so case-variant duplicates both appear there while only
  // the last one is sent.
  for (const auto& [name_value, value_tmpl] : in.headers_tmpl) {
    const std::string name = _header_text(name_value);
    Rendered value;
    try {
      value = render_template(_header_text(value_tmpl), in.ctx, in.inp);
    } catch (const RenderFailure& e) {
      return _result(false, std::string("headers template error: ") + e.what(),
                     std::move(debug));
    }
    shown_headers.set_text(
        name, value.file_ref_used ? _text(TEMPLATE_MASK) : _text(value.text));
    rendered_headers.emplace_back(name, std::move(value));
  }
  debug.set_text("headers", Value::mapping(std::move(shown_headers)));

  Rendered body_text;
  try {
    // An absent body template renders as empty text, which is still sent as a zero-length body.
    body_text = render_template(in.body_tmpl.value_or(""), in.ctx, in.inp);
  } catch (const RenderFailure& e) {
    return _result(false, std::string("body template error: ") + e.what(),
                   std::move(debug));
  }
  // body_bytes counts encoded bytes, not characters.
  const std::string body = encode_utf8(body_text.text);
  debug.set_text("body_bytes",
                 Value::integer(static_cast<std::int64_t>(body.size())));
  debug.set_text("body_preview",
                 body_text.file_ref_used
                     ? _text(TEMPLATE_MASK)
                     : _text(_preview(body_text.text, PREVIEW_CHARS)));

  Answer answer;
  try {
    // Everything from the first '#' is dropped, so "/p?x#frag" sends "/p?x". The checks below run
    // before any connection, and their failures share the "webhook failed: " prefix.
    std::string target = url.text.substr(0, url.text.find('#'));
    std::string host_header;
    _check_url(target, host_header);
    std::vector<Header> headers;
    for (const auto& [name, value] : rendered_headers) {
      _check_header_name(name);
      _merge_header(headers, Header{name, _latin1_value(name, value.text)});
    }
    // Checked after the URL and headers, so a bad URL is reported first even when the limit is
    // zero.
    if (in.timeout_seconds <= 0) {
      throw WebhookFailure("a time limit of " +
                           std::to_string(in.timeout_seconds) +
                           " seconds leaves no time to connect");
    }
    // std::min holds the limit to 2^40 seconds, about 1.1e15 milliseconds, far inside the int64
    // range.
    answer = _exchange(OneRequest{
        .method = meth,
        .url = std::move(target),
        .headers = &headers,
        .body = &body,
        .timeout_seconds = std::min(in.timeout_seconds, MAX_TIMEOUT_SECONDS),
        .url_secret = url.file_ref_used});
  } catch (const std::exception& e) {
    // WebhookFailure and anything else the client throws: the sink reports
    // it and never throws.
    return _result(false, std::string("webhook failed: ") + e.what(),
                   std::move(debug));
  }

  // The kept bytes may end inside a multi-byte character at the cap. The tests expect decode_utf8
  // to turn the broken part into text rather than fail.
  const std::string text = decode_utf8(answer.body);
  // An unfollowed redirect counts as a failure here, for example a 302 without Location.
  const bool ok = answer.status >= 200 && answer.status <= 299;
  if (!ok) {
    debug.set_text("http_status", Value::integer(answer.status));
    debug.set_text("response_preview", _text(_preview(text, PREVIEW_CHARS)));
  }
  // detail carries the whole kept answer, up to 4096 bytes; only response_preview is cut to
  // PREVIEW_CHARS.
  return _result(ok, "http " + std::to_string(answer.status) + ": " + text,
                 std::move(debug));
}

}  // namespace orvik_ops_gateway
