// Fuzz target: one request as a client sends it (request line, header
// block, body framing) through the server frame and the request frame's
// intake, over a socket pair. The one endpoint refuses every target host,
// so no request ever starts a child.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/fd.h"
#include "orvik_ops_gateway/http/http_server.h"
#include "orvik_ops_gateway/http/request_frame.h"
#include "orvik_ops_gateway/profiles/profiles.h"
#include "orvik_ops_gateway/startup/log.h"

using namespace orvik_ops_gateway;

namespace {

constexpr const char* PROFILES =
    "endpoints:\n  - path: /hook\n    profile: p\n"
    "profiles:\n  p:\n    target_host: ''\n    stdin_payload: x\n";

struct Setup {
  GatewayConfig cfg;
  std::string token = "t";
  EndpointMap endpoints;
  std::unique_ptr<ServerContext> ctx;
  std::string log_sink;

  Setup() {
    cfg.max_body_bytes = 4096;
    cfg.use_case_default = "diagnostics";
    endpoints = build_endpoint_map(load_profiles_text(PROFILES, "fuzz.yaml"));
    ctx = std::make_unique<ServerContext>(
        ServerContext{cfg, token, endpoints});
    set_log_capture_for_tests(&log_sink, Level::critical);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static Setup* setup = new Setup();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    __builtin_trap();
  }
  Fd client(pair[0]);
  // The whole input fits the socket buffer (inputs are at most 64 KiB), so
  // it can be written before the server side reads.
  const int buffer = 1 << 20;
  ::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(client.get(), data + sent, size - sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;  // the rest is lost: a client cut short
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(client.get(), SHUT_WR);
  Connection connection{Fd(pair[1])};
  const PostHandler on_post = [](const HttpRequest& request,
                                 Connection& conn) {
    do_POST(request, conn, *setup->ctx);
  };
  try {
    handle_connection(connection, on_post);
  } catch (const Failure&) {
  }
  setup->log_sink.clear();
  return 0;
}
