// frame_floor_bench: what the server frame's shape costs on this machine
// with nothing else in it, as the floor under the gateway's frame-only
// figure.
//
//   cmake --build build --target frame_floor_bench
//   build/frame_floor_bench [REQUESTS] [CLIENTS]
//
// A plain server in this process has the frame's shape and nothing more:
// the main thread only accepts; each connection goes to a parked thread
// (or a new one) that reads the request once, writes a fixed 404 answer,
// half-closes, drains until the peer closes, closes and parks again. It
// parses nothing and writes no log line. ab sends it REQUESTS (20,000)
// requests from CLIENTS (8) clients, one connection each; the process's
// own CPU time per request is printed (ab is a child, so not counted).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvik_ops_gateway/remote/child_process.h"

namespace {

constexpr char ANSWER[] =
    "HTTP/1.0 404 Not Found\r\nServer: floor\r\nConnection: close\r\n"
    "Content-Type: text/html\r\nContent-Length: 10\r\n\r\nnot found\n";

void serve(int fd) {
  char buf[8192];
  if (recv(fd, buf, sizeof buf, 0) > 0) {
    send(fd, ANSWER, sizeof ANSWER - 1, MSG_NOSIGNAL);
  }
  shutdown(fd, SHUT_WR);
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
  close(fd);
}

struct Parked {
  std::condition_variable wake;
  int fd = -1;
};
std::mutex mu;
std::vector<Parked*> parked;

void worker(int fd) {
  Parked self;
  for (;;) {
    serve(fd);
    std::unique_lock<std::mutex> lock(mu);
    parked.push_back(&self);
    self.wake.wait(lock, [&] { return self.fd >= 0; });
    fd = self.fd;
    self.fd = -1;
  }
}

void accept_loop(int listener) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu);
    if (!parked.empty()) {
      Parked* p = parked.back();
      parked.pop_back();
      p->fd = fd;
      p->wake.notify_one();
      continue;
    }
    std::thread(worker, fd).detach();
  }
}

double own_cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 8;
  std::signal(SIGPIPE, SIG_IGN);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener, 5) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    perror("listen");
    return 1;
  }
  std::thread(accept_loop, listener).detach();
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/nope";
  const auto ab = [&](int n) {
    return orvik_ops_gateway::run_child(
        {.argv = {"ab", "-q", "-n", std::to_string(n), "-c",
                  std::to_string(clients), url},
         .input = std::nullopt,
         .keep_bytes = 1 << 20,
         .time_limit = std::chrono::minutes(10)});
  };
  ab(1000);  // warm-up
  const double before = own_cpu_seconds();
  const auto out = ab(requests);
  const double used = own_cpu_seconds() - before;
  const auto at = out.output.find("Requests per second:");
  if (at == std::string::npos) {
    fprintf(stderr, "ab failed:\n%s\n", out.output.c_str());
    return 1;
  }
  printf(
      "frame floor: %.0f req/s, %.1f us of own CPU per request (%d requests, "
      "%d clients)\n",
      std::atof(out.output.c_str() + at + strlen("Requests per second:")),
      1e6 * used / requests, requests, clients);
  return 0;
}
