// Measures how much stack the deepest paths of a request use on a
// connection thread, to check the 256 KiB stack of the server frame.
// Each probe runs on a thread whose 8 MiB stack is filled with a pattern
// beforehand; the lowest overwritten byte gives the high-water mark (the
// thread's TLS block, which glibc puts at the top of a given stack, counts).
#include <curl/curl.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "orvik_ops_gateway/http/http_test_util.h"
#include "orvik_ops_gateway/http/request_frame.h"
#include "orvik_ops_gateway/policy/targets.h"
#include "orvik_ops_gateway/profiles/json_reader.h"
#include "orvik_ops_gateway/profiles/profiles.h"
#include "orvik_ops_gateway/profiles/regex.h"
#include "orvik_ops_gateway/remote/child_process.h"
#include "orvik_ops_gateway/sinks/webhook_sink.h"
#include "orvik_ops_gateway/startup/log.h"

namespace oog = orvik_ops_gateway;

namespace {

// The 8 MiB probe stack is far larger than the 256 KiB being checked, so a deep probe is measured
// rather than overflowing. PATTERN is the fill byte that marks untouched stack.
constexpr std::size_t PROBE_STACK = 8 << 20;
constexpr unsigned char PATTERN = 0xa5;

// Adapts the std::function to pthread_create's void* signature.
void* _trampoline(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

// Bytes of stack that `fn` used at most.
std::size_t _high_water(std::function<void()> fn) {
  // MAP_STACK memory owned by this function. It returns 0 if the mapping fails.
  void* mem = ::mmap(nullptr, PROBE_STACK, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return 0;
  // Every byte is filled first, so any byte the thread writes stands out from the pattern.
  std::memset(mem, PATTERN, PROBE_STACK);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The thread runs on this exact memory. The stack grows down from mem + PROBE_STACK, so its
  // deepest write is the lowest byte that differs from the pattern.
  pthread_attr_setstack(&attr, mem, PROBE_STACK);
  pthread_t thread;
  // `fn` is passed by address; this works because the join below happens before fn goes out of
  // scope.
  pthread_create(&thread, &attr, _trampoline, &fn);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  const auto* bytes = static_cast<const unsigned char*>(mem);
  std::size_t i = 0;
  while (i < PROBE_STACK && bytes[i] == PATTERN) ++i;
  ::munmap(mem, PROBE_STACK);
  // Example: if the lowest 7 MiB still hold the pattern, the result is 1 MiB. A written byte that
  // happens to equal 0xa5 counts as untouched.
  return PROBE_STACK - i;
}

// do_POST over a socket pair with `body` for the endpoint "/hook".
void _post(const std::string& body) {
  // A minimal configuration: one profile at "/hook" with constant target, stdin payload and dedup
  // key, and the token "t" that the request's header carries.
  oog::GatewayConfig cfg;
  cfg.use_case_default.assign("diagnostics");
  const std::string token = "t";
  oog::EndpointMap endpoints;
  auto profile = std::make_shared<oog::Profile>();
  profile->name.assign(1, 'p');
  // Execution runs up to the start of `ssh`, which PATH does not lead to.
  profile->target_host_expr = oog::Value::text("127.0.0.1");
  profile->stdin_payload_expr = oog::Value::text("x");
  profile->dedup_key_expr = oog::Value::text("k");
  endpoints["/hook"] = profile;
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  oog::Fd peer(pair[1]);
  std::thread writer([&] {
    oog::send_all(peer.get(), body);
    ::shutdown(peer.get(), SHUT_WR);
    oog::read_to_end(peer.get());
  });
  {
    oog::Connection connection{oog::Fd(pair[0])};
    const oog::HttpRequest request{
        .method = "POST",
        .target = "/hook",
        .version = "HTTP/1.1",
        .headers = {{"Authorization", "Bearer t"},
                    {"Content-Length", std::to_string(body.size())}}};
    oog::do_POST(
        request, connection,
        {.cfg = cfg, .bearer_token = token, .endpoints_by_path = endpoints});
  }
  writer.join();
}

// Example: depth 2 gives {"a": [[]]}.
std::string _nested(int depth) {
  std::string text = "{\"a\": ";
  text.append(static_cast<std::size_t>(depth), '[');
  text.append(static_cast<std::size_t>(depth), ']');
  text += '}';
  return text;
}

// A loopback peer that answers every connection "200 OK" once.
class Peer {
 public:
  Peer()
      : listener_(oog::open_listener("127.0.0.1:0")),
        port_(oog::listener_port(listener_)) {
    thread_ = std::thread([this] {
      for (;;) {
        const int fd =
            ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        // Accept fails once the destructor shuts the listener down, and that ends the thread.
        if (fd < 0) return;
        oog::Fd c(fd);
        char buf[65536];
        ::recv(fd, buf, sizeof buf, 0);
        // Reads once and ignores the request. Every connection gets the same fixed 200 reply.
        oog::send_all(fd, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
      }
    });
  }
  ~Peer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    // shutdown on the listening socket wakes the blocked accept4, so join can return.
    thread_.join();
  }
  int port() const { return port_; }

 private:
  oog::Fd listener_;
  int port_;
  std::thread thread_;
};

}  // namespace

int main() {
  // libcurl is initialised once before any probe; run_webhook_sink includes curl.h here.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string log;
  // Debug logging, full-input logging and a PATH that leads nowhere make do_POST take its deepest
  // logging path, then fail at starting ssh.
  oog::set_log_capture_for_tests(&log, oog::Level::debug);
  ::setenv("ORVIK_OPS_GATEWAY_LOG_FULL_INPUT", "1", 1);
  ::setenv("PATH", "/nonexistent", 1);
  Peer peer;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(peer.port()) + "/x";
  const std::vector<std::string> allow = {"127.0.0.0/8"};
  const oog::Mapping empty;
  // Parsed once outside the probes; the webhook probe renders its template against this 500-deep
  // input.
  const oog::Value body = oog::parse_json(_nested(500));

  // Each probe gets its own fresh 8 MiB stack. Exceptions inside a probe are caught there, because
  // only the stack depth matters.
  const struct {
    const char* name;
    std::function<void()> run;
  } probes[] = {
      {"do_POST, small body, through execution", [] { _post("{\"a\": 1}"); }},
      {"do_POST, 510-deep body, DEBUG + input_full",
       [] { _post(_nested(510)); }},
      {"do_POST, body nested too deep (400)", [] { _post(_nested(5000)); }},
      {"getaddrinfo localhost",
       [] {
         addrinfo* r = nullptr;
         if (::getaddrinfo("localhost", "80", nullptr, &r) == 0)
           ::freeaddrinfo(r);
       }},
      {"getaddrinfo of an unknown name",
       [] {
         addrinfo* r = nullptr;
         if (::getaddrinfo("no-such-host.invalid", "80", nullptr, &r) == 0)
           ::freeaddrinfo(r);
       }},
      {"validate_target_host with a lookup",
       [&allow] {
         try {
           oog::validate_target_host({.target_host = "localhost",
                                      .allow_cidrs = allow,
                                      .deny_cidrs = {},
                                      .allow_suffixes = {},
                                      .deny_suffixes = {},
                                      .dns_timeout_seconds = 5});
         } catch (const std::exception&) {
         }
       }},
      {"run_webhook_sink to a loopback peer",
       [&] {
         oog::run_webhook_sink({.url_tmpl = url,
                                .method = "POST",
                                .headers_tmpl = empty,
                                .body_tmpl = "${inp.a}",
                                .timeout_seconds = 5,
                                .ctx = empty,
                                .inp = body});
       }},
      {"run_child true",
       [] {
         oog::run_child({.argv = {"/bin/true"},
                         .input = "x",
                         .time_limit = std::chrono::seconds(5)});
       }},
      {"regex_sub, backtracking pattern",
       [] {
         try {
           // 5000 'a' with no 'b' forces the alternation to backtrack. A throw counts as a result,
           // and the stack it reached is still measured.
           oog::regex_sub("(a|aa)*b", "x", std::string(5000, 'a'));
         } catch (const std::exception&) {
         }
       }},
  };
  std::size_t worst = 0;
  for (const auto& p : probes) {
    const std::size_t used = _high_water(p.run);
    worst = std::max(worst, used);
    std::printf("%-48s %8zu bytes (%5.1f KiB)\n", p.name, used, used / 1024.0);
  }
  // The worst probe is set against the server frame's 256 KiB connection stack.
  std::printf("%-48s %8zu bytes (%5.1f KiB) of a 256 KiB stack\n", "worst",
              worst, worst / 1024.0);
  // Restores normal logging at info level, with no capture.
  oog::set_log_capture_for_tests(nullptr, oog::Level::info);
  return 0;
}
