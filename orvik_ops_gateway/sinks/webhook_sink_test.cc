/*
 * Drives run_webhook_sink against real loopback servers and checks both the SinkResult and the
 * bytes those servers recorded. Peer spawns tests/peers/http_peer.py, takes its port from the
 * first line it prints, and reads every recorded request back from .req files. TestCa makes a
 * private authority and server certificate with openssl for the TLS and proxy cases. Each test
 * calls WebhookSinkTest::run, whose fixture unsets every proxy and trust-store variable, and tests
 * set them again through scoped guards.
 */
#include "orvik_ops_gateway/sinks/webhook_sink.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "orvik_ops_gateway/sinks/templates.h"
#include "orvik_ops_gateway/startup/config.h"
#include "orvik_ops_gateway/startup/json_writer.h"
#include "orvik_ops_gateway/startup/text.h"
#include "orvik_ops_gateway/test_util.h"

// Passed to posix_spawnp so the peer inherits the test's environment, including the variables the
// fixture cleared.
extern char** environ;

namespace orvik_ops_gateway {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The service initialises curl once at start-up; the tests do it here.
const bool CURL_READY = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

// Resolved from the test source's own path, so it relies on __FILE__ naming that path.
const std::string PEER_SCRIPT = (std::filesystem::path(__FILE__).parent_path() /
                                 "../../tests/peers/http_peer.py")
                                    .lexically_normal()
                                    .string();

// One request as the peer received it.
struct Received {
  std::string request_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the only header named `name` (any case); "<absent>" or
  // "<repeated>" otherwise.
  std::string header(std::string_view name) const {
    // A second match turns the answer into "<repeated>", so a test can tell a duplicated header
    // from a single one.
    std::string found = "<absent>";
    for (const auto& [n, v] : headers) {
      if (ascii_lower(n) != ascii_lower(name)) continue;
      found = found == "<absent>" ? v : "<repeated>";
    }
    return found;
  }
};

// A loopback peer (tests/peers/http_peer.py) started for one test.
class Peer {
 public:
  // Blocks until the peer prints its first line, which is taken as the port. If the peer exits
  // first, the read sees end of file and the port stays empty.
  explicit Peer(std::vector<std::string> extra = {}) {
    // The system interpreter starts fastest; any python3 on PATH will do.
    const char* python = ::access("/usr/bin/python3", X_OK) == 0
                             ? "/usr/bin/python3"
                             : "python3";
    // The peer records each request it receives into dir_, and received() reads them back.
    std::vector<std::string> args = {python, PEER_SCRIPT, "--record",
                                     dir_.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child, except the write end that dup2 places on
    // its stdout.
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (posix_spawnp(&pid_, python, &actions, nullptr, argv.data(), environ) !=
        0) {
      std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is already closed, so the loop below ends at end of file if the child
    // never prints a newline.
    std::string line;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    port_ = line;
  }
  // SIGKILL stops the peer at once, and waitpid reaps it so no zombie outlives the test.
  ~Peer() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const std::string& port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + port_ + std::string(path);
  }

  // Every request received so far, in order.
  std::vector<Received> received() const {
    // Files are sorted by name, which the tests take as the order of arrival.
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.path().extension() == ".req") files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    std::vector<Received> out;
    for (const std::string& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      const std::string raw = ss.str();
      // Example: "GET / HTTP/1.1\r\nHost: a\r\n\r\nxyz" gives request line "GET / HTTP/1.1", one
      // header Host = "a" and body "xyz".
      const std::size_t head_end = raw.find("\r\n\r\n");
      Received r;
      r.body = raw.substr(head_end + 4);
      std::size_t pos = raw.find("\r\n");
      r.request_line = raw.substr(0, pos);
      // pos sits on the CRLF before each header line, and the loop ends when it reaches the CRLF
      // that starts the blank line.
      while (pos < head_end) {
        const std::size_t next = raw.find("\r\n", pos + 2);
        const std::string line = raw.substr(pos + 2, next - pos - 2);
        const std::size_t colon = line.find(':');
        r.headers.emplace_back(line.substr(0, colon),
                               std::string(trim(line.substr(colon + 1))));
        pos = next;
      }
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  // The destructor body kills the peer before members are destroyed, so the record directory
  // outlives the process writing into it.
  TempDir dir_;
  pid_t pid_ = -1;
  std::string port_;
};

// A private certificate authority and a server certificate for 127.0.0.1
// and localhost, made with the openssl command.
class TestCa {
 public:
  TestCa() {
    const std::string d = dir_.path();
    dir_.write("ext.cnf",
               "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
               "basicConstraints=CA:FALSE\n");
    const std::string cmd =
        "(cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt "
        "ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj /CN=oog-test-ca"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -keyout server.key -out server.csr -subj /CN=localhost"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
        "-CAcreateserial -out server.pem -days 2 -extfile ext.cnf)";
    // openssl output is discarded. ok() reports whether the whole command chain succeeded, and
    // tests assert it before using the files.
    ok_ = std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  bool ok() const { return ok_; }
  std::string file(const char* name) const { return dir_.path() + "/" + name; }

 private:
  TempDir dir_;
  bool ok_ = false;
};

// Returns keys in the mapping's iteration order, which the tests compare with the order
// run_webhook_sink adds them. Empty when there is no debug record.
std::vector<std::string> _keys(const std::optional<Mapping>& debug) {
  std::vector<std::string> out;
  if (!debug) return out;
  for (const auto& [k, v] : *debug) out.push_back(k.as_text());
  return out;
}

// Returns the value as JSON text, so strings come back quoted, e.g. "\"PUT\"".
std::string _json(const Mapping& m, std::string_view key) {
  const Value* v = m.find_text(key);
  return v ? to_json_text(*v) : "<absent>";
}

// Keys of a call that got past rendering and then either received a 2xx answer or failed.
const std::vector<std::string> SENT_KEYS = {
    "url_tmpl", "method",     "url",         "meth",
    "headers",  "body_bytes", "body_preview"};
// A non-2xx answer adds http_status and response_preview.
const std::vector<std::string> ALL_KEYS = {
    "url_tmpl",     "method",      "url",
    "meth",         "headers",     "body_bytes",
    "body_preview", "http_status", "response_preview"};

// Templates reach these values as in.msg, in.nl, in.euro and in.e; in.nl holds a line feed.
Value _input() {
  Mapping m;
  m.set_text("msg", Value::text("hello"));
  m.set_text("nl", Value::text("a\nb"));
  m.set_text("euro", Value::text("\xE2\x82\xAC"));
  m.set_text("e", Value::text("\xC3\xA9"));
  return Value::mapping(std::move(m));
}

// Clears the proxy and trust-store variables for each test.
class WebhookSinkTest : public ::testing::Test {
 protected:
  // curl_global_init ran once during static initialisation, so a failure there fails every test.
  void SetUp() override { ASSERT_TRUE(CURL_READY); }

  // The timeout defaults to 10 seconds here rather than the 20 of WebhookSinkInputs.
  SinkResult run(std::string_view url, std::string_view method = "POST",
                 const Mapping& headers = Mapping(),
                 std::optional<std::string_view> body = std::nullopt,
                 std::int64_t timeout_seconds = 10) {
    // Static so that the references handed to run_webhook_sink stay alive and are shared by every
    // call.
    static const Value inp = _input();
    static const Mapping ctx;
    return run_webhook_sink({.url_tmpl = url,
                             .method = method,
                             .headers_tmpl = headers,
                             .body_tmpl = body,
                             .timeout_seconds = timeout_seconds,
                             .ctx = ctx,
                             .inp = inp});
  }

  // Unset for each test so an outside proxy or trust store cannot change where requests go or
  // which certificates pass.
  ScopedEnv http_proxy_{ENV_HTTP_PROXY_LOWER, nullptr};
  ScopedEnv http_proxy_upper_{ENV_HTTP_PROXY_UPPER, nullptr};
  ScopedEnv https_proxy_{ENV_HTTPS_PROXY_LOWER, nullptr};
  ScopedEnv https_proxy_upper_{ENV_HTTPS_PROXY_UPPER, nullptr};
  ScopedEnv no_proxy_{ENV_NO_PROXY_LOWER, nullptr};
  ScopedEnv no_proxy_upper_{ENV_NO_PROXY_UPPER, nullptr};
  ScopedEnv all_proxy_{"all_proxy", nullptr};
  ScopedEnv all_proxy_upper_{"ALL_PROXY", nullptr};
  ScopedEnv cert_file_{ENV_SSL_CERT_FILE, nullptr};
  ScopedEnv cert_dir_{ENV_SSL_CERT_DIR, nullptr};
};

// The fragment never reaches the wire. An absent body template still sends a POST with
// Content-Length 0 and the default Content-Type.
TEST_F(WebhookSinkTest, PostWithDefaultHeaders) {
  const Peer peer;
  const SinkResult r = run(peer.url("/status/201?body=created#frag"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.kind, "webhook");
  // detail is "http <status>: " followed by the answer body.
  EXPECT_EQ(r.detail, "http 201: created");
  EXPECT_EQ(_keys(r.debug), SENT_KEYS);
  const auto got = peer.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].request_line, "POST /status/201?body=created HTTP/1.1");
  EXPECT_EQ(got[0].header("Host"), "127.0.0.1:" + peer.port());
  EXPECT_EQ(got[0].header("Connection"), "close");
  EXPECT_EQ(got[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(got[0].header("Content-Length"), "0");
  EXPECT_EQ(got[0].header("Accept-Encoding"), "identity");
  EXPECT_EQ(got[0].header("User-Agent"), "orvik-gateway/0.1.0");
  EXPECT_EQ(got[0].header("Transfer-Encoding"), "<absent>");
  EXPECT_EQ(got[0].body, "");
}

// Covers header value conversion, case-variant duplicates, the forced Connection: close, a
// configured User-Agent, folding, and a header whose name is null.
TEST_F(WebhookSinkTest, ConfiguredHeadersAndBody) {
  const Peer peer;
  Mapping headers;
  headers.set_text("content-type", Value::text("application/json"));
  headers.set_text("X-None", Value());
  headers.set_text("X-Five", Value::integer(5));
  headers.set_text("X-Flag", Value::boolean(true));
  headers.set_text("X-Dup", Value::text("first"));
  headers.set_text("x-dup", Value::text("second"));
  headers.set_text("Connection", Value::text("keep-alive"));
  headers.set_text("User-Agent", Value::text("mine/1"));
  headers.set_text("X-Latin", Value::text("${in.e}"));
  headers.set_text("X-Empty", Value::text(""));
  headers.set_text("X-Folded", Value::text("a\r\n b"));
  headers.set(Value(), Value::text("null name"));
  // The method " put " is trimmed and upper-cased before use.
  const SinkResult r = run(peer.url("/status/200"), " put ", headers,
                           "{\"m\": \"${json_escape:in.msg}\"}");
  EXPECT_TRUE(r.ok) << r.detail;
  EXPECT_EQ(_json(*r.debug, "meth"), "\"PUT\"");
  // The record shows both X-Dup spellings and the folded value as configured, while the wire
  // carries only the merged, re-encoded headers.
  EXPECT_EQ(_json(*r.debug, "headers"),
            "{\"content-type\": \"application/json\", \"X-None\": \"None\", "
            "\"X-Five\": \"5\", \"X-Flag\": \"True\", \"X-Dup\": \"first\", "
            "\"x-dup\": \"second\", \"Connection\": \"keep-alive\", "
            "\"User-Agent\": \"mine/1\", \"X-Latin\": \"\xC3\xA9\", "
            "\"X-Empty\": \"\", \"X-Folded\": \"a\\r\\n b\", "
            "\"None\": \"null name\"}");
  // 14 is the byte length of {"m": "hello"} once json_escape has rendered in.msg.
  EXPECT_EQ(_json(*r.debug, "body_bytes"), "14");
  EXPECT_EQ(_json(*r.debug, "body_preview"), "\"{\\\"m\\\": \\\"hello\\\"}\"");
  const auto got = peer.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].request_line, "PUT /status/200 HTTP/1.1");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header("X-None"), "None");
  EXPECT_EQ(got[0].header("X-Five"), "5");
  EXPECT_EQ(got[0].header("X-Flag"), "True");
  EXPECT_EQ(got[0].header("X-Dup"), "second");
  EXPECT_EQ(got[0].header("Connection"), "close");
  EXPECT_EQ(got[0].header("User-Agent"), "mine/1");
  // The value arrives re-encoded, one ISO-8859-1 byte per character, as _latin1_value produces.
  EXPECT_EQ(got[0].header("X-Latin"), "\xE9");
  EXPECT_EQ(got[0].header("X-Empty"), "");
  EXPECT_EQ(got[0].header("None"), "null name");
  EXPECT_EQ(got[0].header("Content-Length"), "14");
  EXPECT_EQ(got[0].body, "{\"m\": \"hello\"}");
}

// With a Transfer-Encoding that names chunked, curl frames the body and sends no Content-Length. A
// configured Content-Length passes through, and the body goes unframed.
TEST_F(WebhookSinkTest, ConfiguredFraming) {
  const Peer peer;
  const struct {
    const char* name;
    const char* value;
    const char* body;
    const char* expected_body;
    const char* expected_length;
  } cases[] = {
      {"Transfer-Encoding", "chunked", "hello", "5\r\nhello\r\n0\r\n\r\n",
       "<absent>"},
      {"transfer-encoding", "chunked", "", "0\r\n\r\n", "<absent>"},
      {"Content-Length", "3", "abc", "abc", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mapping headers;
    headers.set_text(c.name, Value::text(c.value));
    // The peer lives across all cases, so each case looks only at the request it added.
    const std::size_t before = peer.received().size();
    const SinkResult r = run(peer.url("/status/200"), "POST", headers, c.body);
    EXPECT_TRUE(r.ok) << r.detail;
    const auto got = peer.received();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().body, c.expected_body);
    EXPECT_EQ(got.back().header("Content-Length"), c.expected_length);
  }
}

// Covers an empty 204, the 4096-byte cap both exactly at and above the limit, previews of non-2xx
// answers, and a 302 with nothing to follow.
TEST_F(WebhookSinkTest, Answers) {
  const Peer peer;
  const struct {
    std::string path;
    bool ok;
    std::string detail;
    std::string preview;  // empty: no http_status / response_preview
  } cases[] = {
      {"/status/204", true, "http 204: ", ""},
      {"/status/200?size=4096", true, "http 200: " + std::string(4096, 'x'),
       ""},
      {"/status/200?size=10000", true, "http 200: " + std::string(4096, 'x'),
       ""},
      {"/status/500?size=10000", false, "http 500: " + std::string(4096, 'x'),
       std::string(500, 'x')},
      {"/status/404?body=%0Anot%0D%0Afound", false, "http 404: \nnot\r\nfound",
       " not  found"},
      {"/status/302", false, "http 302: ", "-"},
  };
  // For size=10000 the body stops at 4096 bytes yet the call succeeds. For the 500 case the detail
  // keeps 4096 bytes while response_preview keeps 500 characters, and line breaks show as spaces
  // in the preview.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const SinkResult r = run(peer.url(c.path));
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.detail, c.detail);
    if (c.preview.empty()) {
      EXPECT_EQ(_keys(r.debug), SENT_KEYS);
    } else {
      EXPECT_EQ(_keys(r.debug), ALL_KEYS);
      // The status is the three digits after "/status/", e.g. "500".
      const std::string status = c.path.substr(8, 3);
      EXPECT_EQ(_json(*r.debug, "http_status"), status);
      // A preview of "-" skips the preview comparison and checks only the keys.
      if (c.preview != "-") {
        EXPECT_EQ(_json(*r.debug, "response_preview"), "\"" + c.preview + "\"");
      }
    }
  }
}

TEST_F(WebhookSinkTest, InvalidUtf8AnswerCutInACharacter) {
  const Peer peer;
  // 4095 bytes "x", then a two-byte character cut by the limit.
  const SinkResult r =
      run(peer.url("/status/200?body=" + std::string(4095, 'x') + "%C3%A9"));
  // The lone first byte of the cut character comes back as the bytes expected here, and the call
  // does not fail.
  EXPECT_EQ(r.detail, "http 200: " + std::string(4095, 'x') + "\xEF\xBF\xBD");
}

// POST follows 301, 302 and 303 as a GET. PUT, PATCH and a POST answered with 307 are returned
// unfollowed, as are a redirect without Location and one to ftp.
TEST_F(WebhookSinkTest, Redirects) {
  const Peer peer;
  const std::string ok = "/status/200?body=done";
  // The location value is escaped so its '?' and '=' stay inside this one query parameter.
  const std::string to_ok = "location=/status/200%3Fbody%3Ddone";
  Mapping headers;
  headers.set_text("X-Keep", Value::text("kept"));
  headers.set_text("Content-Type", Value::text("text/plain"));
  const struct {
    std::string method;
    std::string path;
    bool ok;
    std::string detail;
    std::vector<std::string> request_lines;
  } cases[] = {
      {"POST",
       "/status/302?" + to_ok,
       true,
       "http 200: done",
       {"POST /status/302?" + to_ok + " HTTP/1.1", "GET " + ok + " HTTP/1.1"}},
      {"POST",
       "/status/303?" + to_ok,
       true,
       "http 200: done",
       {"POST /status/303?" + to_ok + " HTTP/1.1", "GET " + ok + " HTTP/1.1"}},
      {"POST",
       "/status/301?location=http://127.0.0.1:" + peer.port() +
           "/status/308%3Flocation%3D/status/200",
       true,
       "http 200: ",
       {}},
      {"PUT",
       "/status/302?" + to_ok,
       false,
       "http 302: ",
       {"PUT /status/302?" + to_ok + " HTTP/1.1"}},
      {"PATCH",
       "/status/301?" + to_ok,
       false,
       "http 301: ",
       {"PATCH /status/301?" + to_ok + " HTTP/1.1"}},
      {"POST",
       "/status/307?" + to_ok,
       false,
       "http 307: ",
       {"POST /status/307?" + to_ok + " HTTP/1.1"}},
      {"POST",
       "/status/302",
       false,
       "http 302: ",
       {"POST /status/302 HTTP/1.1"}},
      {"POST",
       "/status/302?location=ftp://127.0.0.1/x",
       false,
       "http 302: ",
       {"POST /status/302?location=ftp://127.0.0.1/x HTTP/1.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const std::size_t before = peer.received().size();
    const SinkResult r = run(peer.url(c.path), c.method, headers, "body");
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.detail, c.detail);
    const auto all = peer.received();
    const std::vector<Received> got(all.begin() + before, all.end());
    // The case with no request lines is the 301-then-308 chain. After the first hop the method is
    // GET, so the 308 is followed too and three requests arrive.
    if (c.request_lines.empty()) {
      ASSERT_EQ(got.size(), 3u);
      EXPECT_THAT(got[1].request_line, StartsWith("GET /status/308?"));
      EXPECT_EQ(got[2].request_line, "GET /status/200 HTTP/1.1");
      continue;
    }
    ASSERT_EQ(got.size(), c.request_lines.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].request_line, c.request_lines[i]);
    }
    // On a followed redirect the GET carries no body and none of the body headers, yet keeps
    // X-Keep and Connection: close.
    if (got.size() == 2) {
      EXPECT_EQ(got[1].body, "");
      EXPECT_EQ(got[1].header("Content-Type"), "<absent>");
      EXPECT_EQ(got[1].header("Content-Length"), "<absent>");
      EXPECT_EQ(got[1].header("X-Keep"), "kept");
      EXPECT_EQ(got[1].header("Connection"), "close");
    }
  }
}

// /loop is expected to keep redirecting. The first request plus MAX_REDIRECTS hops makes 11, and
// the last 302 becomes the result.
TEST_F(WebhookSinkTest, RedirectChainIsBounded) {
  const Peer peer;
  const SinkResult r = run(peer.url("/loop"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.detail, "http 302: ");
  EXPECT_EQ(peer.received().size(), 11u);
}

// Every case fails in the checks before curl starts, so the peer records nothing while the debug
// record still holds every key set during rendering.
TEST_F(WebhookSinkTest, RefusedBeforeAnythingIsSent) {
  const Peer peer;
  Mapping bad_value;
  bad_value.set_text("X-Note", Value::text("${in.nl}"));
  Mapping euro;
  euro.set_text("X-Note", Value::text("${in.euro}"));
  Mapping colon;
  colon.set_text("Bad:Name", Value::text("v"));
  Mapping blank;
  blank.set_text(" X", Value::text("v"));
  Mapping empty;
  empty.set_text("", Value::text("v"));
  Mapping non_ascii;
  non_ascii.set_text("X-\xC3\xA9", Value::text("v"));
  const Mapping none;
  const struct {
    const char* name;
    std::string url;
    const Mapping& headers;
    std::string detail;
  } cases[] = {
      {"no scheme", "example/hook", none,
       "webhook failed: the URL has no scheme"},
      {"ftp", "ftp://127.0.0.1:" + peer.port() + "/x", none,
       "webhook failed: the URL scheme is neither http nor https"},
      {"file", "file:///etc/passwd", none,
       "webhook failed: the URL scheme is neither http nor https"},
      {"no host", "http:///x", none, "webhook failed: the URL has no host"},
      {"no slashes", "http:x", none, "webhook failed: the URL has no host"},
      {"space in path", peer.url("/a b"), none,
       "webhook failed: the URL path or query holds a space, a control "
       "character or a character outside ASCII"},
      {"non-ASCII query", peer.url("/a?q=\xC3\xA9"), none,
       "webhook failed: the URL path or query holds a space, a control "
       "character or a character outside ASCII"},
      {"line feed in a value", peer.url("/status/200"), bad_value,
       "webhook failed: the value of header 'X-Note' holds a line break that "
       "is not followed by a space or a tab"},
      {"value outside ISO-8859-1", peer.url("/status/200"), euro,
       "webhook failed: the value of header 'X-Note' holds a character "
       "outside ISO-8859-1"},
      {"colon in a name", peer.url("/status/200"), colon,
       "webhook failed: the header name 'Bad:Name' is not a valid field name"},
      {"blank first", peer.url("/status/200"), blank,
       "webhook failed: the header name ' X' is not a valid field name"},
      {"empty name", peer.url("/status/200"), empty,
       "webhook failed: the header name '' is not a valid field name"},
      {"non-ASCII name", peer.url("/status/200"), non_ascii,
       "webhook failed: the header name 'X-\xC3\xA9' is not a valid field "
       "name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SinkResult r = run(c.url, "POST", c.headers, "b");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(_keys(r.debug), SENT_KEYS);
  }
  EXPECT_EQ(peer.received().size(), 0u);
}

// Each outcome is decided before the URL checks, so port 9 is never contacted. The keys show how
// far each call got, and a URL that fails to render leaves no debug record.
TEST_F(WebhookSinkTest, EarlyOutcomes) {
  Mapping bad_header;
  bad_header.set_text("X", Value::text("${in:x}"));
  const Mapping none;
  // Expected message for the colon form ${in:x}, which the renderer refuses.
  const std::string legacy =
      "legacy template ref notation is not supported; use ctx./in./file.: "
      "'in:x'";
  const struct {
    const char* name;
    const char* url;
    const char* method;
    const Mapping& headers;
    const char* body;
    std::string detail;
    std::vector<std::string> keys;
  } cases[] = {
      {"url fails",
       "${in:x}",
       "POST",
       none,
       "",
       "url template error: " + legacy,
       {}},
      {"url blank",
       " ${in.missing} ",
       "POST",
       none,
       "",
       "missing webhook url",
       {"url_tmpl", "method", "url"}},
      {"method get",
       "http://127.0.0.1:9/",
       "get",
       none,
       "",
       "unsupported method: GET",
       {"url_tmpl", "method", "url", "meth"}},
      {"header fails",
       "http://127.0.0.1:9/",
       "POST",
       bad_header,
       "",
       "headers template error: " + legacy,
       {"url_tmpl", "method", "url", "meth"}},
      {"body fails",
       "http://127.0.0.1:9/",
       "POST",
       none,
       "${in:x}",
       "body template error: " + legacy,
       {"url_tmpl", "method", "url", "meth", "headers"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SinkResult r = run(c.url, c.method, c.headers, c.body);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(_keys(r.debug), c.keys);
    EXPECT_EQ(r.debug.has_value(), !c.keys.empty());
  }
}

// The raw method stays under "method" and the normalised one goes under "meth".
TEST_F(WebhookSinkTest, BlankMethodIsPost) {
  const Peer peer;
  const SinkResult r = run(peer.url("/status/200"), "  ");
  EXPECT_TRUE(r.ok) << r.detail;
  EXPECT_EQ(_json(*r.debug, "meth"), "\"POST\"");
  EXPECT_EQ(_json(*r.debug, "method"), "\"  \"");
}

// A file read anywhere in a value masks that value in the record, yet the request still carries
// the file's content.
TEST_F(WebhookSinkTest, FileValuesReachThePeerButNotTheRecord) {
  const Peer peer;
  const TempDir dir;
  const ScopedEnv env(ENV_TEMPLATE_FILE_ALLOW_PREFIXES, dir.path().c_str());
  // The tests expect the sent value without the file's trailing newline.
  const std::string token = dir.write("token", "s3cret\n");
  const std::string port = dir.write("port", peer.port() + "\n");
  Mapping headers;
  headers.set_text("Authorization",
                   Value::text("Bearer ${file." + token + "}"));
  headers.set_text("X-Plain", Value::text("plain"));
  const SinkResult r =
      run("http://127.0.0.1:${file." + port + "}/status/500?body=no", "POST",
          headers, "t=${file." + token + "}");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.detail, "http 500: no");
  const std::string mask =
      to_json_text(Value::text(std::string(TEMPLATE_MASK)));
  EXPECT_EQ(_json(*r.debug, "url"), mask);
  EXPECT_EQ(_json(*r.debug, "headers"),
            "{\"Authorization\": " + mask + ", \"X-Plain\": \"plain\"}");
  EXPECT_EQ(_json(*r.debug, "body_preview"), mask);
  // 8 is the byte length of the rendered body: "t=" plus the six-character token.
  EXPECT_EQ(_json(*r.debug, "body_bytes"), "8");
  const auto got = peer.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(got[0].body, "t=s3cret");
}

// With a 1-second limit, the silent peer is expected to let the connection stand but move no
// bytes, so _on_progress ends the transfer.
TEST_F(WebhookSinkTest, SilentPeerTimesOut) {
  const Peer peer;
  const SinkResult r = run(peer.url("/silent"), "POST", Mapping(), "x", 1);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.detail, "webhook failed: timed out: nothing moved for 1 seconds");
  EXPECT_EQ(_keys(r.debug), SENT_KEYS);
}

// The peer is destroyed before the call, so its port is expected to refuse. curl's message varies,
// so only the prefix is checked.
TEST_F(WebhookSinkTest, ConnectionRefused) {
  std::string port;
  {
    const Peer gone;
    port = gone.port();
  }
  const SinkResult r = run("http://127.0.0.1:" + port + "/x");
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.detail, StartsWith("webhook failed: "));
  EXPECT_EQ(_keys(r.debug), SENT_KEYS);
}

// Expects refusal without the test authority, success with it, refusal for an address the
// certificate does not name, and refusal again when only a missing certificate directory is set.
// Only the trusted request reaches the peer.
TEST_F(WebhookSinkTest, TlsIsVerified) {
  const TestCa ca;
  ASSERT_TRUE(ca.ok());
  const Peer peer({"--tls", ca.file("server.pem"), ca.file("server.key")});
  const std::string url =
      "https://localhost:" + peer.port() + "/status/201?body=secure";
  const SinkResult refused = run(url);
  EXPECT_FALSE(refused.ok);
  EXPECT_THAT(refused.detail, StartsWith("webhook failed: "));
  {
    const ScopedEnv trust(ENV_SSL_CERT_FILE, ca.file("ca.pem").c_str());
    const SinkResult r = run(url);
    EXPECT_TRUE(r.ok) << r.detail;
    EXPECT_EQ(r.detail, "http 201: secure");
    // The certificate names localhost and 127.0.0.1, not 127.0.0.2.
    const SinkResult wrong_name =
        run("https://127.0.0.2:" + peer.port() + "/status/200");
    EXPECT_FALSE(wrong_name.ok);
    EXPECT_THAT(wrong_name.detail, StartsWith("webhook failed: "));
  }
  const ScopedEnv trust_dir(ENV_SSL_CERT_DIR, "/nonexistent");
  EXPECT_FALSE(run(url).ok);
  const auto got = peer.received();
  ASSERT_EQ(got.size(), 1u);
  // Host carries the name and port as written in the URL.
  EXPECT_EQ(got[0].header("Host"), "localhost:" + peer.port());
}

// An http URL goes to the proxy in absolute form, and the upper-case variable is honoured too.
// no_proxy bypasses the proxy, and an https URL is tunnelled with CONNECT.
TEST_F(WebhookSinkTest, Proxies) {
  const TestCa ca;
  ASSERT_TRUE(ca.ok());
  const ScopedEnv trust(ENV_SSL_CERT_FILE, ca.file("ca.pem").c_str());
  const Peer proxy({"--proxy"});
  const Peer plain;
  const Peer secure({"--tls", ca.file("server.pem"), ca.file("server.key")});
  const std::string proxy_url = "http://127.0.0.1:" + proxy.port();

  {
    const ScopedEnv env(ENV_HTTP_PROXY_LOWER, proxy_url.c_str());
    const SinkResult r = run(plain.url("/status/201?body=direct"));
    EXPECT_EQ(r.detail, "http 200: proxied");
    const auto got = proxy.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].request_line,
              "POST " + plain.url("/status/201?body=direct") + " HTTP/1.1");
  }
  {
    const ScopedEnv env(ENV_HTTP_PROXY_UPPER, proxy_url.c_str());
    EXPECT_EQ(run(plain.url("/x")).detail, "http 200: proxied");
  }
  {
    const ScopedEnv env(ENV_HTTP_PROXY_LOWER, proxy_url.c_str());
    const ScopedEnv bypass(ENV_NO_PROXY_LOWER, "localhost,127.0.0.1");
    EXPECT_EQ(run(plain.url("/status/201?body=direct")).detail,
              "http 201: direct");
  }
  {
    const ScopedEnv env(ENV_HTTPS_PROXY_LOWER, proxy_url.c_str());
    const SinkResult r =
        run("https://localhost:" + secure.port() + "/status/202?body=tunnel");
    EXPECT_EQ(r.detail, "http 202: tunnel");
    const auto got = proxy.received();
    // The proxy has already recorded the two earlier proxied requests, so the CONNECT is its
    // third.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].request_line,
              "CONNECT localhost:" + secure.port() + " HTTP/1.1");
  }
  // The one direct request reached plain through the no_proxy bypass, and the tunnelled one
  // reached secure.
  EXPECT_EQ(plain.received().size(), 1u);
  EXPECT_EQ(secure.received().size(), 1u);
}

// A zero limit is refused before any connection is attempted.
TEST_F(WebhookSinkTest, NoTimeLimitLeft) {
  const Peer peer;
  const SinkResult r = run(peer.url("/status/200"), "POST", Mapping(), "", 0);
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.detail, StartsWith("webhook failed: "));
  EXPECT_EQ(peer.received().size(), 0u);
}

}  // namespace
}  // namespace orvik_ops_gateway
