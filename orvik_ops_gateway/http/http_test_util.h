#pragma once
// http_test_util: a loopback server and a raw HTTP client for the tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "orvik_ops_gateway/fd.h"
#include "orvik_ops_gateway/http/http_server.h"

namespace orvik_ops_gateway {

// serve_connections on 127.0.0.1 and a port chosen by the system, on a
// thread of its own; stop() shuts the listener down and waits until every
// connection thread has ended.
class TestServer {
 public:
  explicit TestServer(PostHandler on_post)
      : on_post_(std::move(on_post)),
        listener_(open_listener("127.0.0.1:0")),
        port_(listener_port(listener_)),
        thread_([this] { serve_connections(listener_, on_post_); }) {}
  ~TestServer() { stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  void stop() {
    if (!thread_.joinable()) return;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

 private:
  PostHandler on_post_;
  Fd listener_;
  int port_;
  std::thread thread_;
};

// A connected loopback client socket.
inline Fd connect_loopback(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
      0) {
    throw std::runtime_error("connect failed");
  }
  return fd;
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the server may close early; its answer decides
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything readable until the peer closes (or resets).
inline std::string read_to_end(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Sends `request` on a fresh connection, closes the sending side and
// returns all that comes back.
inline std::string exchange(int port, std::string_view request) {
  const Fd fd = connect_loopback(port);
  send_all(fd.get(), request);
  ::shutdown(fd.get(), SHUT_WR);
  return read_to_end(fd.get());
}

// An answer split into its parts.
struct ParsedAnswer {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool complete = false;  // the header block ended

  // The first header named `name` (exact case), or "<absent>".
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return "<absent>";
  }
  std::vector<std::string> header_names() const {
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.first);
    return names;
  }
};

inline ParsedAnswer parse_answer(const std::string& raw) {
  ParsedAnswer out;
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return out;
  out.complete = true;
  out.body = raw.substr(end + 4);
  std::size_t pos = 0;
  bool first = true;
  while (pos < end) {
    std::size_t eol = raw.find("\r\n", pos);
    if (eol == std::string::npos || eol > end) eol = end;
    const std::string line = raw.substr(pos, eol - pos);
    if (first) {
      out.status_line = line;
      first = false;
    } else {
      const std::size_t colon = line.find(": ");
      out.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    pos = eol + 2;
  }
  return out;
}

}  // namespace orvik_ops_gateway
