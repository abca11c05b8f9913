#include "orvik_ops_gateway/http/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/http/request_frame.h"
#include "orvik_ops_gateway/profiles/values.h"
#include "orvik_ops_gateway/startup/text.h"

namespace orvik_ops_gateway {

namespace {

// Longest request line or header line, line end included.
constexpr std::size_t MAX_LINE_BYTES = 65536;
// Most header lines (continuation lines included) of one request.
constexpr std::size_t MAX_HEADER_LINES = 100;
constexpr int LISTEN_BACKLOG = 5;
constexpr std::size_t READ_CHUNK = 8192;
// How long a finished connection drains what its peer still sends.
constexpr std::chrono::milliseconds LINGER_TIME{2000};
constexpr const char* SERVER_HEADER = "orvik-gateway C++/20";

// Stack of a connection thread. The deepest request path (JSON reader with
// its explicit stack, PCRE2 on the heap, libcurl and getaddrinfo, whose
// alloca use glibc caps at a quarter of the stack) stays far below this;
// bench/thread_stack_bench.cc measures it. Sanitizers need more room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t THREAD_STACK_BYTES = 4 << 20;
#else
constexpr std::size_t THREAD_STACK_BYTES = 256 << 10;
#endif

// The white space of a request line: the white-space characters that one
// byte can hold.
bool _is_line_space(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' ||
         (c >= 0x1c && c <= 0x1f) || c == ' ' || c == 0x85 || c == 0xa0;
}

// One byte per character, as UTF-8.
std::string _from_latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

std::string_view _strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

std::vector<std::string_view> _split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() &&
           _is_line_space(static_cast<unsigned char>(line[i])))
      ++i;
    const std::size_t start = i;
    while (i < line.size() &&
           !_is_line_space(static_cast<unsigned char>(line[i])))
      ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// A decimal integer with white space around it and an optional sign;
// saturates beyond 64 bits. Absent when the text is no integer.
std::optional<std::int64_t> _parse_port(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value < std::numeric_limits<std::int64_t>::max() / 10) {
      value = value * 10 + (c - '0');
    } else {
      value = std::numeric_limits<std::int64_t>::max();
    }
  }
  return negative ? -value : value;
}

// "HTTP/<major>.<minor>" with ASCII digits (at most ten each); absent when
// `version` is not of that form.
std::optional<std::pair<std::int64_t, std::int64_t>> _parse_version(
    std::string_view version) {
  if (version.substr(0, 5) != "HTTP/") return std::nullopt;
  const std::string_view number = version.substr(5);
  const std::size_t dot = number.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view parts[2] = {number.substr(0, dot),
                                     number.substr(dot + 1)};
  std::int64_t values[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    if (parts[i].empty() || parts[i].size() > 10) return std::nullopt;
    for (const char c : parts[i]) {
      if (c < '0' || c > '9') return std::nullopt;
      values[i] = values[i] * 10 + (c - '0');
    }
  }
  return std::make_pair(values[0], values[1]);
}

// The server frame's own answer: status line, Server, Date, Connection,
// Content-Type, Content-Length and a short HTML page (left out for HEAD).
void _answer_by_frame(Connection& connection, int code,
                      std::string_view message, bool with_body) {
  const std::string title =
      std::to_string(code) + " " + std::string(reason_phrase(code));
  const std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta "
      "charset=\"utf-8\"><title>" +
      title + "</title></head>\n<body><h1>" + title + "</h1>\n<p>" +
      std::string(message) + "</p></body>\n</html>\n";
  std::string out = answer_head(code);
  append_header(out, "Connection", "close");
  append_header(out, "Content-Type", "text/html; charset=utf-8");
  append_header(out, "Content-Length", std::to_string(page.size()));
  out += "\r\n";
  if (with_body) out += page;
  connection.write_all(out);  // the connection ends either way
}

enum class HeadersRead { ok, too_long, too_many };

// Reads header lines up to the blank line (or the end of input).
HeadersRead _read_headers(Connection& connection, HttpRequest& request) {
  std::string line;
  for (std::size_t count = 0;;) {
    const auto got = connection.read_line(line, MAX_LINE_BYTES);
    if (got == Connection::LineRead::too_long) return HeadersRead::too_long;
    if (got == Connection::LineRead::closed) return HeadersRead::ok;
    const std::string_view content = _strip_line_end(line);
    if (content.empty() && (line == "\r\n" || line == "\n"))
      return HeadersRead::ok;
    if (++count > MAX_HEADER_LINES) return HeadersRead::too_many;
    const std::string text = _from_latin1(content);
    if (!content.empty() &&
        (content.front() == ' ' || content.front() == '\t')) {
      // A folded line continues the header before it.
      if (!request.headers.empty()) request.headers.back().second += text;
      continue;
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) continue;  // not a header line
    std::string_view value = std::string_view(text).substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    request.headers.emplace_back(text.substr(0, colon), std::string(value));
  }
}

// The connection threads of one serve_connections call. A thread whose
// connection has ended parks for a short while, and the next accepted
// connection goes to a parked thread instead of a new one: starting and
// ending a thread costs more than the hand-over. Each connection still has
// a thread of its own for as long as it lasts, there is no upper limit on
// threads, and a parked thread holds nothing of the request it served.
struct ConnectionThreads {
  // One parked thread, on its own stack.
  struct Parked {
    std::condition_variable wake;
    Fd socket;  // GUARDED_BY(mu); the next connection, once handed over
  };
  std::mutex mu;
  std::condition_variable all_ended;
  std::size_t running = 0;      // GUARDED_BY(mu)
  std::vector<Parked*> parked;  // GUARDED_BY(mu); most recent last
  bool stopping = false;        // GUARDED_BY(mu)
  const PostHandler* on_post = nullptr;
};

// Most threads parked at once, and how long each waits for a connection
// before it ends; a quiet service is back to its one thread soon after.
constexpr std::size_t MAX_PARKED_THREADS = 16;
constexpr std::chrono::seconds PARK_TIME{2};

struct ConnectionJob {
  Fd socket;
  ConnectionThreads* threads;
};

void _serve_one(Fd socket, const PostHandler& on_post) noexcept {
  Connection connection(std::move(socket));
  // The top of a connection: a failure must not leave the thread, and the
  // frame reports nothing of its own.
  try {
    handle_connection(connection, on_post);
  } catch (...) {
  }
  connection.finish();
}

void* _connection_main(void* arg) {
  Fd socket;
  ConnectionThreads* threads;
  {
    std::unique_ptr<ConnectionJob> job(static_cast<ConnectionJob*>(arg));
    socket = std::move(job->socket);
    threads = job->threads;
  }
  ConnectionThreads::Parked self;
  std::unique_lock<std::mutex> lock(threads->mu, std::defer_lock);
  for (;;) {
    _serve_one(std::move(socket), *threads->on_post);
    lock.lock();
    if (threads->stopping || threads->parked.size() >= MAX_PARKED_THREADS)
      break;
    threads->parked.push_back(&self);
    self.wake.wait_for(lock, PARK_TIME, [&] {
      return self.socket.valid() || threads->stopping;
    });
    if (!self.socket.valid()) {
      // Not chosen in time (or stopping): leave the parked list.
      auto& parked = threads->parked;
      parked.erase(std::find(parked.begin(), parked.end(), &self));
      break;
    }
    socket = std::move(self.socket);
    lock.unlock();
  }
  if (--threads->running == 0) threads->all_ended.notify_all();
  return nullptr;
}

// Hands an accepted connection to a parked thread, or starts a detached
// thread for it; drops the connection when no thread can be started.
void _start_connection_thread(Fd socket, ConnectionThreads& threads) {
  {
    std::lock_guard<std::mutex> lock(threads.mu);
    if (!threads.parked.empty()) {
      ConnectionThreads::Parked* chosen = threads.parked.back();
      threads.parked.pop_back();
      chosen->socket = std::move(socket);
      // Under the lock: once it is released the parked thread may serve,
      // end and take its condition variable with it.
      chosen->wake.notify_one();
      return;
    }
    ++threads.running;
  }
  pthread_attr_t attr;
  bool started = false;
  auto job = std::make_unique<ConnectionJob>(
      ConnectionJob{std::move(socket), &threads});
  if (pthread_attr_init(&attr) == 0) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, THREAD_STACK_BYTES);
    pthread_t thread;
    if (pthread_create(&thread, &attr, _connection_main, job.get()) == 0) {
      job.release();  // the thread owns it now
      started = true;
    }
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    std::lock_guard<std::mutex> lock(threads.mu);
    if (--threads.running == 0) threads.all_ended.notify_all();
  }
}

}  // namespace

void handle_connection(Connection& connection, const PostHandler& on_post) {
  std::string raw;
  const auto got = connection.read_line(raw, MAX_LINE_BYTES);
  if (got == Connection::LineRead::too_long) {
    _answer_by_frame(connection, 414, "The request line is too long.", true);
    return;
  }
  if (got == Connection::LineRead::closed) return;
  const std::string_view line = _strip_line_end(raw);
  const std::vector<std::string_view> words = _split_words(line);
  if (words.empty()) return;  // a blank line: nothing to answer

  HttpRequest request;
  if (words.size() >= 3) {
    const auto version = _parse_version(words.back());
    if (!version) {
      _answer_by_frame(connection, 400, "Bad request version.", true);
      return;
    }
    if (version->first >= 2) {
      _answer_by_frame(connection, 505, "Invalid HTTP version.", true);
      return;
    }
    request.version = std::string(words.back());
  }
  if (words.size() < 2 || words.size() > 3) {
    _answer_by_frame(connection, 400, "Bad request syntax.", true);
    return;
  }
  if (words.size() == 2 && words[0] != "GET") {
    _answer_by_frame(connection, 400, "Bad request type.", true);
    return;
  }
  request.method = _from_latin1(words[0]);
  std::string_view target = words[1];
  if (target.substr(0, 2) == "//") {
    while (target.size() > 1 && target[1] == '/') target.remove_prefix(1);
  }
  request.target = _from_latin1(target);

  switch (_read_headers(connection, request)) {
    case HeadersRead::too_long:
      _answer_by_frame(connection, 431, "A header line is too long.", true);
      return;
    case HeadersRead::too_many:
      _answer_by_frame(connection, 431, "Too many headers.", true);
      return;
    case HeadersRead::ok:
      break;
  }
  if (request.method != "POST") {
    _answer_by_frame(connection, 501, "Unsupported method.",
                     request.method != "HEAD");
    return;
  }
  on_post(request, connection);
}

EndpointMap build_endpoint_map(const LoadedProfiles& loaded) {
  EndpointMap map;
  for (const Endpoint& endpoint : loaded.endpoints) {
    const auto found = loaded.profiles.find(endpoint.profile);
    if (found == loaded.profiles.end()) {
      throw Failure("endpoint " + debug_text(endpoint.path) +
                    " names unknown profile " + debug_text(endpoint.profile));
    }
    map[endpoint.path] = found->second;
  }
  return map;
}

ListenAddress _split_listen(std::string_view listen) {
  listen = trim(listen);
  ListenAddress out;
  std::string_view port_text;
  if (!listen.empty() && listen.front() == '[') {
    const std::size_t close = listen.find(']');
    if (close == std::string_view::npos) {
      throw Failure("listen address " + debug_text(listen) +
                    " lacks the closing \"]\"");
    }
    out.host = std::string(listen.substr(1, close - 1));
    port_text = listen.substr(close + 1);
    while (!port_text.empty() && port_text.front() == ':')
      port_text.remove_prefix(1);
    if (port_text.empty()) return out;
  } else {
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string_view::npos) {
      out.host = std::string(listen);
      return out;
    }
    out.host = std::string(listen.substr(0, colon));
    port_text = listen.substr(colon + 1);
  }
  const auto port = _parse_port(port_text);
  if (!port) {
    throw Failure("listen address " + debug_text(listen) +
                  " has no valid port");
  }
  out.port = *port;
  return out;
}

std::optional<std::string_view> find_header(const HttpRequest& request,
                                            std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) {
      char a = key[i];
      char b = name[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    if (same) return std::string_view(value);
  }
  return std::nullopt;
}

bool Connection::_fill() {
  const std::size_t old = buffer_.size();
  buffer_.resize(old + READ_CHUNK);
  for (;;) {
    const ssize_t n =
        ::recv(socket_.get(), buffer_.data() + old, READ_CHUNK, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      errno_ = n < 0 ? errno : 0;
      buffer_.resize(old);
      return false;
    }
    buffer_.resize(old + static_cast<std::size_t>(n));
    return true;
  }
}

Connection::LineRead Connection::read_line(std::string& line,
                                           std::size_t max_bytes) {
  line.clear();
  buffer_.erase(0, pos_);  // drop what earlier lines consumed
  pos_ = 0;
  std::size_t scanned = 0;
  for (;;) {
    const std::size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos && nl - pos_ + 1 <= max_bytes) {
      line.assign(buffer_, pos_, nl - pos_ + 1);
      pos_ = nl + 1;
      return LineRead::ok;
    }
    if (buffer_.size() - pos_ > max_bytes) return LineRead::too_long;
    scanned = buffer_.size();
    if (!_fill()) {
      if (pos_ == buffer_.size()) return LineRead::closed;
      line.assign(buffer_, pos_, std::string::npos);
      pos_ = buffer_.size();
      return LineRead::ok;
    }
  }
}

std::string Connection::read_body(std::size_t n) {
  std::string body;
  const std::size_t ahead = std::min(n, buffer_.size() - pos_);
  body.assign(buffer_, pos_, ahead);
  pos_ += ahead;
  while (body.size() < n) {
    const std::size_t old = body.size();
    const std::size_t want = std::min<std::size_t>(n - old, 1 << 16);
    body.resize(old + want);
    const ssize_t got = ::recv(socket_.get(), body.data() + old, want, 0);
    if (got < 0 && errno == EINTR) {
      body.resize(old);
      continue;
    }
    if (got < 0)
      throw Failure(_errno_text("cannot read the request body", errno));
    body.resize(old + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  return body;
}

int Connection::write_all(std::string_view bytes, bool more) noexcept {
  const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  while (!bytes.empty()) {
    const ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void Connection::finish() noexcept {
  if (!socket_.valid()) return;
  if (::shutdown(socket_.get(), SHUT_WR) == 0) {
    const auto deadline = std::chrono::steady_clock::now() + LINGER_TIME;
    char sink[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{socket_.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      const ssize_t n = ::recv(socket_.get(), sink, sizeof sink, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
  }
  socket_.reset();
}

std::string_view reason_phrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request-URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

std::string answer_head(int code) {
  static constexpr const char* DAYS[7] = {"Sun", "Mon", "Tue", "Wed",
                                          "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[12] = {"Jan", "Feb", "Mar", "Apr",
                                             "May", "Jun", "Jul", "Aug",
                                             "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  char date[40];
  std::snprintf(date, sizeof date, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                DAYS[t.tm_wday], t.tm_mday, MONTHS[t.tm_mon], t.tm_year + 1900,
                t.tm_hour, t.tm_min, t.tm_sec);
  std::string out = "HTTP/1.0 " + std::to_string(code) + " ";
  out += reason_phrase(code);
  out += "\r\n";
  append_header(out, "Server", SERVER_HEADER);
  append_header(out, "Date", date);
  return out;
}

void append_header(std::string& out, std::string_view name,
                   std::string_view value) {
  out += name;
  out += ": ";
  std::size_t pos = 0;
  while (pos < value.size()) {
    const char32_t c = next_code_point(value, pos);
    if (c == '\r' || c == '\n') {
      out += ' ';
    } else if (c > 0xff) {
      out += '?';
    } else {
      out += static_cast<char>(c);
    }
  }
  out += "\r\n";
}

Fd open_listener(std::string_view listen) {
  const ListenAddress address = _split_listen(listen);
  if (address.port < 0 || address.port > 65535) {
    throw Failure("listen port " + std::to_string(address.port) +
                  " is outside 0..65535");
  }
  const auto port = static_cast<std::uint16_t>(address.port);
  sockaddr_storage storage{};
  socklen_t length = 0;
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (!address.host.empty() &&
      ::getaddrinfo(address.host.c_str(), nullptr, &hints, &found) == 0) {
    std::memcpy(&storage, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
    ::freeaddrinfo(found);
    reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    length = sizeof(sockaddr_in);
    if (!address.host.empty()) {
      hints.ai_family = AF_INET;
      hints.ai_flags = 0;
      const int rc =
          ::getaddrinfo(address.host.c_str(), nullptr, &hints, &found);
      if (rc != 0) {
        throw Failure("cannot resolve listen host " + debug_text(address.host) +
                      ": " + ::gai_strerror(rc));
      }
      v4->sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
      ::freeaddrinfo(found);
    }
  }
  const std::string shown = "listen address " + debug_text(trim(listen));
  Fd socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid())
    throw Failure(_errno_text("cannot open a socket for " + shown, errno));
  const int on = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) !=
      0) {
    throw Failure(_errno_text("cannot set SO_REUSEADDR for " + shown, errno));
  }
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&storage),
             length) != 0) {
    throw Failure(_errno_text("cannot bind " + shown, errno));
  }
  if (::listen(socket.get(), LISTEN_BACKLOG) != 0) {
    throw Failure(_errno_text("cannot listen on " + shown, errno));
  }
  return socket;
}

int listener_port(const Fd& listener) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&storage),
                    &length) != 0) {
    throw Failure(_errno_text("cannot read the listening port", errno));
  }
  if (storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

void serve_connections(const Fd& listener, const PostHandler& on_post) {
  ConnectionThreads threads;
  threads.on_post = &on_post;
  for (;;) {
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      _start_connection_thread(Fd(fd), threads);
      continue;
    }
    const int err = errno;
    if (err == EINVAL || err == EBADF || err == ENOTSOCK) break;  // shut down
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors or memory: give running connections a moment
      // to end instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // EINTR, ECONNABORTED and errors of the pending connection: go on.
  }
  std::unique_lock<std::mutex> lock(threads.mu);
  threads.stopping = true;
  for (ConnectionThreads::Parked* parked : threads.parked)
    parked->wake.notify_one();
  threads.all_ended.wait(lock, [&threads] { return threads.running == 0; });
}

void serve(const ServerContext& ctx) {
  const Fd listener = open_listener(ctx.cfg.listen);
  const PostHandler on_post = [&ctx](const HttpRequest& request,
                                     Connection& connection) {
    do_POST(request, connection, ctx);
  };
  serve_connections(listener, on_post);
}

}  // namespace orvik_ops_gateway
