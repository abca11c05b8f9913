// ssh_request_bench: the gateway's request path around the ssh child,
// measured against the least an HTTP front of the same child can do.
//
//   cmake --build build --target ssh_request_bench orvik_ops_gateway
//   build/ssh_request_bench [ROUNDS] [REQUESTS]   (default 25 rounds of 200)
//
// A stand-in `ssh` (a shell script that writes its input back) is put first
// on PATH. The gateway and a baseline server built into this program (one
// thread per connection, posix_spawnp with the gateway's spawn attributes,
// pipes pumped with poll, one request per connection) are measured side by
// with ab, -c 1 and -c 8, rounds interleaved (each side goes
// first in every other round). Then:
//   - service CPU per request (utime + stime of the gateway from /proc, so
//     the children's time is not counted), next to the floor of this
//     machine: the CPU this single-threaded program spends on one bare
//     posix_spawn and wait of `true`, with no pipes, HTTP or threads;
//   - peak RSS (VmHWM) after a tool printed 1 GiB, against
//     max_output_bytes + 16 MiB;
//   - descriptors and zombie children after 10,000 requests.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvik_ops_gateway/remote/child_process.h"

// Passed to every posix_spawnp call, so children inherit this process's environment, including the
// PATH and gateway variables that main sets.
extern char** environ;

namespace {

// ---- The baseline server (plain C style on purpose). ----

char** baseline_argv;

// All output the baseline collects goes through this one append.
void baseline_add(std::string& b, const char* p, size_t n) { b.append(p, n); }

// Runs baseline_argv with `input` on its stdin and collects stdout and stderr into `out`. It
// returns the exit code, or the negative signal number if the child was killed. It returns -1 if a
// pipe or the spawn fails.
int baseline_run_child(const char* input, size_t input_len, std::string& out) {
  int in[2], res[2];
  // Both pipes are close-on-exec, so only the dup2'd copies of these descriptors reach the child.
  if (pipe2(in, O_CLOEXEC) || pipe2(res, O_CLOEXEC)) return -1;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&fa);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // The child gets default dispositions for all signals, an empty signal mask, and its own process
  // group (pgroup 0 means its own pid).
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, res[1], 1);
  // stderr shares the stdout pipe, so both streams arrive interleaved in one `out`.
  posix_spawn_file_actions_adddup2(&fa, res[1], 2);
  // addclosefrom_np is a glibc extension. It closes every descriptor from 3 up in the child, so it
  // holds nothing of this server's, such as other connections' sockets.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid;
  int rc = posix_spawnp(&pid, baseline_argv[0], &fa, &attr, baseline_argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop the child's pipe ends. If it kept res[1], read on res[0] would never see
  // end-of-file after the child exits.
  close(in[0]);
  close(res[1]);
  if (rc != 0) {
    close(in[1]);
    close(res[0]);
    return -1;
  }
  // The stdin writer is non-blocking. A large input then returns a partial write instead of
  // blocking while the child is itself blocked on a full output pipe.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  int in_fd = in[1];
  // With empty input, stdin is closed at once so the child reads end-of-file immediately.
  if (input_len == 0) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = res[0];
  char chunk[65536];
  // The loop lasts until output reaches end-of-file. The stdin slot is polled only while it is
  // still open, and ii stays -1 once it is closed.
  while (out_fd >= 0) {
    pollfd p[2];
    int n = 0, ii = -1;
    if (in_fd >= 0) {
      ii = n;
      p[n++] = {in_fd, POLLOUT, 0};
    }
    const int oi = n;
    p[n++] = {out_fd, POLLIN, 0};
    // No timeout. EINTR falls through and the loop retries; any other poll error abandons the
    // pump.
    if (poll(p, static_cast<nfds_t>(n), -1) < 0 && errno != EINTR) break;
    // Any event, including POLLHUP, leads to a read. A read of 0 (end-of-file) or a hard error
    // closes the output side and ends the loop.
    if (p[oi].revents) {
      const ssize_t r = read(out_fd, chunk, sizeof chunk);
      if (r > 0) {
        baseline_add(out, chunk, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(out_fd);
        out_fd = -1;
      }
    }
    if (ii >= 0 && p[ii].revents) {
      // A partial write advances `input`, and the rest is sent on the next POLLOUT.
      const ssize_t w = write(in_fd, input, input_len);
      if (w > 0) {
        input += w;
        input_len -= static_cast<size_t>(w);
      }
      // EAGAIN and EINTR keep stdin open for the next round. Finishing, or any other error, closes
      // it, which also gives the child end-of-file.
      if (input_len == 0 || (w < 0 && errno != EAGAIN && errno != EINTR)) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  // Output may end before the input is fully written; the write end is closed here in that case.
  if (in_fd >= 0) close(in_fd);
  int status = 0;
  // Reaps the child, retrying when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Example: `exit 3` gives 3, and a child killed by SIGKILL gives -9.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Loops over partial writes and retries on EINTR. It returns false on any other error, leaving the
// rest unsent.
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Serves one connection on its own thread. The socket arrives packed in the pointer argument. It
// reads the headers, then the Content-Length body, and runs the child with that body as stdin. It
// always answers 200 and puts the child's result in X-Exit-Code.
void* baseline_serve(void* arg) {
  const int fd = static_cast<int>(reinterpret_cast<long>(arg));
  std::string req, out;
  char chunk[8192];
  size_t header_end = 0;
  long body_len = 0;
  for (;;) {
    const ssize_t r = read(fd, chunk, sizeof chunk);
    if (r <= 0) {
      close(fd);
      return nullptr;
    }
    req.append(chunk, static_cast<size_t>(r));
    // Looks for the blank line that ends the headers in everything read so far. A peer that closes
    // before sending it gets no answer.
    const size_t end = req.find("\r\n\r\n");
    if (end != std::string::npos) {
      header_end = end + 4;
      // The leading "\r\n" makes the match start at the beginning of a header line. The match must
      // also lie before the blank line, so body text cannot be taken as the header. The 17 is the
      // length of "\r\ncontent-length:". Without the header, body_len stays 0.
      const char* cl = strcasestr(req.c_str(), "\r\ncontent-length:");
      if (cl && cl < req.c_str() + end) body_len = strtol(cl + 17, nullptr, 10);
      break;
    }
  }
  // Reads until the whole declared body is present. If the peer closes early, the loop stops and
  // the child gets whatever part arrived.
  while (req.size() < header_end + static_cast<size_t>(body_len)) {
    const ssize_t r = read(fd, chunk, sizeof chunk);
    if (r <= 0) break;
    req.append(chunk, static_cast<size_t>(r));
  }
  // Everything after the headers, including any bytes beyond Content-Length, becomes the child's
  // stdin.
  const int code =
      baseline_run_child(req.data() + header_end, req.size() - header_end, out);
  char head[256];
  const int hn = snprintf(head, sizeof head,
                          "HTTP/1.0 200 OK\r\nX-Exit-Code: %d\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\n\r\n",
                          code);
  // The body is written only if the header went out and the child printed something.
  if (write_all(fd, head, static_cast<size_t>(hn)) && !out.empty()) {
    write_all(fd, out.data(), out.size());
  }
  close(fd);
  return nullptr;
}

// Never returns once listening. `argv` is the rest of this program's command line after the port,
// and it becomes the child's argument vector.
int baseline_main(int port, char** argv) {
  // With SIGPIPE ignored, writing to a client that has gone away returns an error instead of
  // killing the baseline.
  signal(SIGPIPE, SIG_IGN);
  baseline_argv = argv;
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A backlog of 128 lets ab's eight concurrent clients queue while the accept loop starts
  // threads.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(s, 128)) {
    perror("baseline listen");
    return 1;
  }
  for (;;) {
    const int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    pthread_t t;
    pthread_attr_t ta;
    pthread_attr_init(&ta);
    pthread_attr_setdetachstate(&ta, PTHREAD_CREATE_DETACHED);
    // One detached thread per connection. If the thread cannot be created, the connection is
    // closed unanswered.
    if (pthread_create(&t, &ta, baseline_serve, reinterpret_cast<void*>(static_cast<long>(c))) != 0) {
      close(c);
    }
    pthread_attr_destroy(&ta);
  }
}

// ---- The driver. ----

using orvik_ops_gateway::ChildSpec;
using orvik_ops_gateway::run_child;

// The directory of the running executable, read from /proc/self/exe. readlink does not add a
// terminator, so the returned length is used.
std::string self_dir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string p(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return p.substr(0, p.rfind('/'));
}

// chmod runs after the write, so the mode also applies to a file that already existed.
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path) << content;
  chmod(path.c_str(), mode);
}

// Binding port 0 lets the kernel choose a free port. The socket is closed again and the number is
// later handed to a server started by this program.
int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// Starts argv[0] from PATH with stdin on /dev/null, and with stdout and stderr appended to `log`.
// It exits the whole benchmark if the spawn fails.
pid_t start(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Runs after the open of descriptor 1, so stderr lands in the same log file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    perror("spawn");
    exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Tries to connect up to 500 times, 20 ms apart, which is about 10 s. It exits the program if the
// port never accepts.
void wait_port(int port) {
  for (int i = 0; i < 500; ++i) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (ok) return;
    usleep(20000);
  }
  fprintf(stderr, "port %d never opened\n", port);
  exit(1);
}

// One request on a new connection; returns the status line.
std::string request(int port, const std::string& path, const std::string& body) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "";
  // HTTP/1.0 with no keep-alive, so the server closes after answering. That close is what ends the
  // read loop below. The bearer value matches the token file written in main.
  const std::string req = "POST " + path + " HTTP/1.0\r\nAuthorization: Bearer bench-token\r\n" +
                          "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  write_all(s, req.data(), req.size());
  std::string answer;
  char buf[65536];
  ssize_t n;
  while ((n = read(s, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  close(s);
  // Only the status line is returned, for example "HTTP/1.0 200 OK". It is empty if nothing
  // arrived.
  return answer.substr(0, answer.find("\r\n"));
}

// Runs ab against /hook with the JSON body file and returns its "Requests per second" figure. If
// ab reports failed requests, the output is printed as a warning, but the rate is still returned.
double ab_rate(int port, const std::string& body_file, int requests, int clients) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/hook";
  const auto out = run_child({.argv = {"ab", "-q", "-n", std::to_string(requests), "-c",
                                       std::to_string(clients), "-p", body_file, "-T",
                                       "application/json", "-H",
                                       "Authorization: Bearer bench-token", url},
                              .input = std::nullopt,
                              .keep_bytes = 1 << 20,
                              .time_limit = std::chrono::minutes(10)});
  const auto at = out.output.find("Requests per second:");
  const auto failed = out.output.find("Failed requests:");
  if (at == std::string::npos) {
    fprintf(stderr, "ab failed:\n%s\n", out.output.c_str());
    exit(1);
  }
  if (failed != std::string::npos &&
      std::atoi(out.output.c_str() + failed + strlen("Failed requests:")) != 0) {
    fprintf(stderr, "ab saw failed requests:\n%s\n", out.output.c_str());
  }
  return std::atof(out.output.c_str() + at + strlen("Requests per second:"));
}

// utime plus stime of `pid` in seconds. The count covers only that process, not its children.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name in parentheses may contain spaces or ')'. Parsing therefore resumes after the
  // last ')'; the +2 skips ") ", and the stream starts at field 3 (the state).
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Fields 14 and 15 are in clock ticks. Example: 250 ticks at a _SC_CLK_TCK of 100 gives 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Returns the text after "Name:", keeping its leading whitespace, or "" if the field is absent.
std::string status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // An rfind starting at position 0 can only match at the start, so this is a prefix test.
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  }
  return "";
}

// Counts the entries of /proc/<pid>/fd, skipping "." and "..". It gives 0 if the directory cannot
// be opened.
int count_fds(pid_t pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Children of `pid` in the zombie state.
int count_zombies(pid_t pid) {
  int n = 0;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      // Only all-numeric entries under /proc are processes; the first character is enough to skip
      // the others.
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      std::getline(in, line);
      const auto close_paren = line.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::istringstream rest(line.substr(close_paren + 2));
      std::string state;
      long ppid = 0;
      // After the closing parenthesis come the state (field 3) and then the parent pid (field 4).
      rest >> state >> ppid;
      n += state == "Z" && ppid == pid;
    }
    closedir(d);
  }
  return n;
}

// This process's own CPU time, children excluded, in seconds.
double own_cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  // Seconds and microseconds are summed separately, and the microseconds are scaled by 1e6.
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Own CPU per bare posix_spawn + waitpid of `true`, in milliseconds.
double spawn_floor_ms(int children) {
  char true_name[] = "true";
  char* args[] = {true_name, nullptr};
  // Measures only this process's own CPU around the loop. It returns -1 if any spawn fails.
  const double before = own_cpu_seconds();
  for (int i = 0; i < children; ++i) {
    pid_t pid;
    if (posix_spawnp(&pid, "true", nullptr, nullptr, args, environ) != 0) return -1;
    int status;
    // Each child is reaped before the next spawn, so one child exists at a time.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return 1000.0 * (own_cpu_seconds() - before) / children;
}

// Takes a copy and sorts it. For an even count it returns the upper of the two middle values: {1,
// 3, 2, 4} gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // With "--baseline PORT CMD...", this program runs as the baseline server, and CMD... becomes
  // the child's argument vector.
  if (argc >= 3 && std::string(argv[1]) == "--baseline") {
    return baseline_main(std::atoi(argv[2]), argv + 3);
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 25;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 200;
  signal(SIGPIPE, SIG_IGN);

  char dir_template[] = "/tmp/oog-bench-XXXXXX";
  // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory.
  const std::string dir = mkdtemp(dir_template);
  // The stand-in ssh: writes its input back; the use case "big" prints 1 GiB.
  write_file(dir + "/ssh",
             "#!/bin/sh\n"
             "case \"$*\" in *'--use-case big '*) exec head -c 1073741824 /dev/zero ;; esac\n"
             "exec cat\n",
             0755);
  write_file(dir + "/token", "bench-token\n");
  write_file(dir + "/body.json", "{\"host\": \"10.0.0.1\", \"event\": \"disk full on /var\"}");
  // /hook uses profile p and /big uses profile big. The use case "big" is what the script's case
  // pattern matches, so only /big produces the 1 GiB output.
  write_file(dir + "/profiles.yaml",
             "endpoints:\n"
             "  - {path: /hook, profile: p}\n"
             "  - {path: /big, profile: big}\n"
             "profiles:\n"
             "  p:\n"
             "    target_host: {path: host}\n"
             "    use_case: check\n"
             "    stdin_payload: {path: event}\n"
             "  big:\n"
             "    target_host: {path: host}\n"
             "    use_case: big\n"
             "    stdin_payload: {path: event}\n");
  const int gw_port = free_port();
  const int base_port = free_port();
  // Putting the temporary directory first on PATH makes "ssh" resolve to the script in that
  // directory, for both the gateway and the baseline. Both spawn through PATH with this
  // environment.
  const std::string path = dir + ":" + (getenv("PATH") ? getenv("PATH") : "/bin:/usr/bin");
  setenv("PATH", path.c_str(), 1);
  // The gateway is configured only through these variables, which start() passes on through
  // environ. The output limit of 1048576 bytes is the 1 MiB used in the peak RSS line printed at
  // the end.
  setenv("ORVIK_OPS_GATEWAY_CFG", "", 1);
  setenv("ORVIK_OPS_GATEWAY_LISTEN", ("127.0.0.1:" + std::to_string(gw_port)).c_str(), 1);
  setenv("ORVIK_OPS_GATEWAY_PROFILES_YAML", (dir + "/profiles.yaml").c_str(), 1);
  setenv("ORVIK_OPS_GATEWAY_BEARER_TOKEN_FILE", (dir + "/token").c_str(), 1);
  setenv("ORVIK_OPS_GATEWAY_SSH_IDENTITY_FILE", (dir + "/id").c_str(), 1);
  setenv("ORVIK_OPS_GATEWAY_SSH_KNOWN_HOSTS", (dir + "/known_hosts").c_str(), 1);
  setenv("ORVIK_OPS_GATEWAY_USE_CASE_DEFAULT", "check", 1);
  setenv("ORVIK_OPS_GATEWAY_MAX_OUTPUT_BYTES", "1048576", 1);

  // The gateway binary is expected in the same directory as this program.
  const std::string gateway = self_dir() + "/orvik-ops-gateway";
  const pid_t gw = start({gateway}, dir + "/gateway.log");
  // The same child with an argument vector of the gateway's length.
  std::vector<std::string> base_args = {self_dir() + "/ssh_request_bench", "--baseline",
                                        std::to_string(base_port), "ssh"};
  for (int i = 0; i < 17; ++i) base_args.push_back("-o");
  // The shell's $* is this vector's arguments joined by spaces. That text contains "--use-case
  // check", not "--use-case big ", so the script runs cat.
  base_args.push_back("orvik-ops --use-case check --event -");
  const pid_t base = start(base_args, dir + "/baseline.log");
  // Both servers must accept connections before any measurement starts.
  wait_port(gw_port);
  wait_port(base_port);
  printf("gateway pid %d, baseline pid %d, %d rounds of %d requests\n", gw, base, rounds,
         requests);

  // Warm-up.
  ab_rate(gw_port, dir + "/body.json", 200, 8);
  ab_rate(base_port, dir + "/body.json", 200, 8);

  // The CPU totals cover both client counts. The baseline serves exactly as many requests as the
  // gateway, so gw_requests is the divisor for both per-request figures.
  double gw_cpu = 0, base_cpu = 0;
  long gw_requests = 0;
  for (const int clients : {1, 8}) {
    std::vector<double> g, b;
    for (int r = 0; r < rounds; ++r) {
      // Which side goes first alternates, so that neither always runs on
      // the machine the other one has just left.
      for (const bool gateway_turn : {r % 2 == 0, r % 2 != 0}) {
        if (gateway_turn) {
          // The gateway's own CPU, read from /proc, excludes the ssh children it spawns.
          const double before = cpu_seconds(gw);
          g.push_back(ab_rate(gw_port, dir + "/body.json", requests, clients));
          gw_cpu += cpu_seconds(gw) - before;
          gw_requests += requests;
        } else {
          const double base_before = cpu_seconds(base);
          b.push_back(ab_rate(base_port, dir + "/body.json", requests, clients));
          base_cpu += cpu_seconds(base) - base_before;
        }
      }
    }
    // The ratio is the median of each round's ratio: the two runs of a
    // round are next to each other in time, so slow drifts of the machine
    // cancel out.
    std::vector<double> ratios;
    // g and b have the same length, because every round adds one entry to each.
    for (std::size_t r = 0; r < g.size(); ++r) ratios.push_back(g[r] / b[r]);
    printf("-c %d: gateway %.0f req/s, baseline %.0f req/s (medians), ratio %.1f%%\n", clients,
           median(g), median(b), 100.0 * median(ratios));
    int slower = 0;
    // A ratio below 1 means the gateway served fewer requests per second than the baseline in that
    // round.
    for (const double r : ratios) slower += r < 1.0;
    printf("  the gateway was slower in %d of %zu rounds; lowest round %.1f%%, highest %.1f%%\n",
           slower, ratios.size(), 100.0 * *std::min_element(ratios.begin(), ratios.end()),
           100.0 * *std::max_element(ratios.begin(), ratios.end()));
  }
  printf("service CPU per request (children excluded): gateway %.3f ms, baseline %.3f ms\n",
         1000.0 * gw_cpu / static_cast<double>(gw_requests),
         1000.0 * base_cpu / static_cast<double>(gw_requests));
  printf("floor on this machine: one bare posix_spawn + wait of true costs the "
         "spawning process %.3f ms\n",
         spawn_floor_ms(1000));

  // Descriptors and zombies after 10,000 more requests.
  const int fds_before = count_fds(gw);
  // The 200 ms pause lets the gateway finish closing connections and reaping children before
  // descriptors and zombies are counted.
  ab_rate(gw_port, dir + "/body.json", 10000, 8);
  usleep(200000);
  printf("after 10000 requests: descriptors %d -> %d, zombie children %d\n", fds_before,
         count_fds(gw), count_zombies(gw));

  printf("peak RSS before the 1 GiB run: %s (now %s)\n", status_field(gw, "VmHWM").c_str(),
         status_field(gw, "VmRSS").c_str());
  // A tool that prints 1 GiB.
  const auto t0 = std::chrono::steady_clock::now();
  // /big makes the script print 1 GiB while the gateway's output limit is 1 MiB. VmHWM afterwards
  // shows how much of that output the gateway ever held.
  const std::string status = request(gw_port, "/big", "{\"host\": \"10.0.0.1\", \"event\": \"\"}");
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printf("1 GiB output: %s in %.1f s; peak RSS %s (limit: 1 MiB + 16 MiB = 17408 kB)\n",
         status.c_str(), secs, status_field(gw, "VmHWM").c_str());

  // SIGKILL, then waitpid, so neither server stays behind as a zombie of this program.
  kill(gw, SIGKILL);
  kill(base, SIGKILL);
  waitpid(gw, nullptr, 0);
  waitpid(base, nullptr, 0);
  // Removes the temporary directory with everything written into it.
  run_child({.argv = {"rm", "-rf", dir},
             .input = std::nullopt,
             .keep_bytes = 0,
             .time_limit = std::chrono::seconds(30)});
  return 0;
}
