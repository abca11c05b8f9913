/*
 * Exercises the HTTP server frame from outside: listen-address parsing, opening listeners,
 * building the endpoint map, and real loopback exchanges through TestServer. Exchange tests start
 * a TestServer with recording_handler and send raw request bytes. They parse what comes back with
 * parse_answer, and most then check what the handler recorded once stop() has waited for every
 * connection thread. Seen is shared by all connection threads, and each request and its body are
 * pushed under one lock, so their indices stay paired. Answers the frame gives by itself are
 * checked for status line, Server, Date, header order and an HTML body.
 */
#include "orvik_ops_gateway/http/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/http/http_test_util.h"
#include "orvik_ops_gateway/test_util.h"

namespace orvik_ops_gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Blanks around host and port and a leading "+" are accepted, "[::1]::8443" still yields port
// 8443, and "host:70000" keeps 70000 because the range check belongs to open_listener.
TEST(HttpServerTest, SplitListen) {
  const struct {
    const char* listen;
    const char* host;
    std::int64_t port;
  } cases[] = {
      {"0.0.0.0:8080", "0.0.0.0", 8080},
      {":9000", "", 9000},
      {"localhost", "localhost", 0},
      {"[::1]:8443", "::1", 8443},
      {"[::]", "::", 0},
      {"[::1]::8443", "::1", 8443},
      {"  127.0.0.1: +80 ", "127.0.0.1", 80},
      {"", "", 0},
      {"host:70000", "host", 70000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    const ListenAddress got = _split_listen(c.listen);
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.port, c.port);
  }
}

// A ":" with nothing after it is refused, while "localhost" without any ":" means port 0; messages
// are compared whole.
TEST(HttpServerTest, SplitListenRefusals) {
  const struct {
    const char* listen;
    const char* message;
  } cases[] = {
      {"localhost:", "listen address 'localhost:' has no valid port"},
      {"[::1:8443", "listen address '[::1:8443' lacks the closing \"]\""},
      {"[::1]:http", "listen address '[::1]:http' has no valid port"},
      {"host:8o", "listen address 'host:8o' has no valid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    EXPECT_THAT([&] { _split_listen(c.listen); },
                ThrowsMessage<Failure>(StrEq(c.message)));
  }
}

TEST(HttpServerTest, OpenListenerRefusals) {
  // `taken` stays open through the loop, so binding its system-chosen port again fails with
  // "Address already in use".
  const Fd taken = open_listener("127.0.0.1:0");
  const std::string busy = "127.0.0.1:" + std::to_string(listener_port(taken));
  const struct {
    std::string listen;
    std::string message;
  } cases[] = {
      {"127.0.0.1:65536", "listen port 65536 is outside 0..65535"},
      {"127.0.0.1:-1", "listen port -1 is outside 0..65535"},
      {busy,
       "cannot bind listen address '" + busy + "': Address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    EXPECT_THAT([&] { open_listener(c.listen); },
                ThrowsMessage<Failure>(StrEq(c.message)));
  }
  // The text after the host depends on the system resolver, so only the start of the message is
  // compared.
  EXPECT_THAT([] { open_listener("no-such-host.invalid:80"); },
              ThrowsMessage<Failure>(StartsWith(
                  "cannot resolve listen host 'no-such-host.invalid': ")));
}

TEST(HttpServerTest, OpenListenerFamilies) {
  const Fd v4 = open_listener("127.0.0.1:0");
  EXPECT_GT(listener_port(v4), 0);
  const Fd name = open_listener("localhost");
  EXPECT_GT(listener_port(name), 0);
  // Without IPv6 on the machine the IPv6 listener cannot exist.
  try {
    const Fd v6 = open_listener("[::1]:0");
    sockaddr_storage s{};
    socklen_t n = sizeof s;
    // getsockname shows the family actually bound, proving "[::1]" gave an IPv6 socket rather than
    // IPv4.
    ASSERT_EQ(::getsockname(v6.get(), reinterpret_cast<sockaddr*>(&s), &n), 0);
    EXPECT_EQ(s.ss_family, AF_INET6);
  } catch (const Failure& e) {
    GTEST_SKIP() << e.what();
  }
}

TEST(HttpServerTest, EndpointMapLaterPathWins) {
  LoadedProfiles loaded;
  auto first = std::make_shared<Profile>();
  first->name = "first";
  auto second = std::make_shared<Profile>();
  second->name = "second";
  loaded.profiles = {{"first", first}, {"second", second}};
  // "/a" appears twice; the later entry naming "second" wins, leaving two paths in the map.
  loaded.endpoints = {{"/a", "first"}, {"/b", "first"}, {"/a", "second"}};
  const EndpointMap map = build_endpoint_map(loaded);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("/a")->name, "second");
  EXPECT_EQ(map.at("/b")->name, "first");
  // One endpoint naming a profile that `loaded` lacks makes the whole build throw.
  loaded.endpoints.push_back({"/c", "third"});
  EXPECT_THAT([&] { build_endpoint_map(loaded); },
              ThrowsMessage<Failure>(
                  StrEq("endpoint '/c' names unknown profile 'third'")));
}

// What the POST handler of the tests saw; answers "seen".
struct Seen {
  // Guards both vectors; handlers run on several connection threads at once.
  std::mutex mu;
  std::vector<HttpRequest> requests;
  std::vector<std::string> bodies;
};

PostHandler recording_handler(Seen& seen, std::size_t body_bytes) {
  return
      [&seen, body_bytes](const HttpRequest& request, Connection& connection) {
        // Asks for exactly `body_bytes`; a peer that closes early yields fewer bytes, not an
        // error.
        std::string body = connection.read_body(body_bytes);
        {
          std::lock_guard<std::mutex> lock(seen.mu);
          seen.requests.push_back(request);
          seen.bodies.push_back(body);
        }
        // answer_head ends only its own lines, so the extra CR LF closes the header block and
        // "seen" becomes the body.
        connection.write_all(answer_head(200) + "\r\nseen");
      };
}

TEST(HttpServerTest, FrameAnswersByItself) {
  Seen seen;
  TestServer server(recording_handler(seen, 0));
  // "POST /" is 6 bytes and " HTTP/1.0\r\n" is 11, so 65536 - 17 target bytes make a 65536-byte
  // request line, which passes; one more byte gives 414.
  const std::string long_target(
      65536 - 17, 'a');  // with "POST /" and " HTTP/1.0\r\n": 65536
  // Lower-case "post" and a two-word GET get 501, a two-word POST gets 400, and a tab and control
  // byte for blanks plus bare LF line ends still reach the handler. For headers, 3 + 65531 + 2
  // bytes is the largest line that passes, and 101 lines is one past the limit.
  const struct {
    std::string request;
    int code;  // 0: closed without an answer; 200: reached the handler
    bool body;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", 501, true},
      {"PUT /hook HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 501, true},
      {"HEAD / HTTP/1.0\r\n\r\n", 501, false},
      {"post / HTTP/1.0\r\n\r\n", 501, true},
      {"GET /\r\n\r\n", 501, true},
      {"POST / HTTP/2.0\r\n\r\n", 505, true},
      {"POST / HTTP/10.1\r\n\r\n", 505, true},
      {"POST / HTTP/1\r\n\r\n", 400, true},
      {"POST / HTTP/1.x\r\n\r\n", 400, true},
      {"POST / HTTP/1.00000000001\r\n\r\n", 400, true},
      {"POST / HTTPS/1.0\r\n\r\n", 400, true},
      {"POST / x HTTP/1.0\r\n\r\n", 400, true},
      {"POST /\r\n\r\n", 400, true},
      {"POST\r\n\r\n", 400, true},
      {"POST / HTTP/1.0\r\n\r\n", 200, true},
      {"POST\t/\x1f"
       "HTTP/1.1\n\n",
       200, true},
      {"POST /" + long_target + " HTTP/1.0\r\n\r\n", 200, true},
      {"POST /" + long_target + "a HTTP/1.0\r\n\r\n", 414, true},
      {"POST / HTTP/1.0\r\nX: " + std::string(65536 - 5, 'v') + "\r\n\r\n", 200,
       true},
      {"POST / HTTP/1.0\r\nX: " + std::string(65536 - 4, 'v') + "\r\n\r\n", 431,
       true},
      {"POST / HTTP/1.0\r\n" + repeat("A: b\r\n", 100) + "\r\n", 200, true},
      {"POST / HTTP/1.0\r\n" + repeat("A: b\r\n", 101) + "\r\n", 431, true},
      {"", 0, false},
      {"\r\n", 0, false},
  };
  // Matches the IMF-fixdate form answer_head writes, not the exact time.
  const std::regex date(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
      "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    const ParsedAnswer a = parse_answer(exchange(server.port(), c.request));
    // An empty request or a lone line end is closed with nothing written back.
    if (c.code == 0) {
      EXPECT_FALSE(a.complete);
      continue;
    }
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.status_line, "HTTP/1.0 " + std::to_string(c.code) + " " +
                                 std::string(reason_phrase(c.code)));
    EXPECT_EQ(a.header("Server"), "orvik-gateway C++/20");
    EXPECT_TRUE(std::regex_match(a.header("Date"), date)) << a.header("Date");
    if (c.code == 200) {
      EXPECT_EQ(a.body, "seen");
      continue;
    }
    // Frame answers carry exactly these five headers in this order, unlike handler answers.
    EXPECT_THAT(a.header_names(),
                ElementsAre("Server", "Date", "Connection", "Content-Type",
                            "Content-Length"));
    EXPECT_EQ(a.header("Connection"), "close");
    EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
    if (c.body) {
      EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
      EXPECT_THAT(a.body, StartsWith("<!DOCTYPE html>"));
    } else {
      EXPECT_EQ(a.body, "");
      EXPECT_NE(a.header("Content-Length"), "0");
    }
  }
  // stop() waits for every connection thread, so every push to `seen` has happened before
  // counting.
  server.stop();
  // Five cases expect 200, and only those reach the handler.
  EXPECT_EQ(seen.requests.size(), 5u);
}

TEST(HttpServerTest, HandsThePostOver) {
  Seen seen;
  TestServer server(recording_handler(seen, 10));
  const struct {
    std::string request;
    std::string target;
    std::string body;
  } cases[] = {
      {"POST //hook HTTP/1.0\r\n\r\n", "/hook", ""},
      {"POST ///a//b?x=%41 HTTP/1.0\r\n\r\n", "/a//b?x=%41", ""},
      {"POST / HTTP/1.0\r\n\r\n", "/", ""},
      {"POST /caf\xe9 HTTP/1.0\r\n\r\n", "/caf\xc3\xa9", ""},
      // The body arrives with the header block and after it.
      {"POST /b HTTP/1.0\r\nContent-Length: 10\r\n\r\n0123456789", "/b",
       "0123456789"},
      {"POST /b HTTP/1.0\r\n\r\n0123", "/b", "0123"},  // cut short by the close
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Fd fd = connect_loopback(server.port());
    send_all(fd.get(), c.request);
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(parse_answer(read_to_end(fd.get())).body, "seen");
  }
  server.stop();
  // Each case is answered before the next is sent, so recorded order matches case order.
  ASSERT_EQ(seen.requests.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(seen.requests[i].target, cases[i].target);
    EXPECT_EQ(seen.bodies[i], cases[i].body);
  }
}

TEST(HttpServerTest, HeaderNamesIgnoreCaseAndFirstOccurrenceCounts) {
  Seen seen;
  TestServer server(recording_handler(seen, 0));
  exchange(server.port(),
           "POST / HTTP/1.1\r\n"
           "x-request-id:  first \r\n"
           "X-REQUEST-ID: second\r\n"
           "Folded: one\r\n"
           "\ttwo\r\n"
           "no colon here\r\n"
           "Latin: caf\xe9\r\n"
           "\r\n");
  server.stop();
  ASSERT_EQ(seen.requests.size(), 1u);
  const HttpRequest& r = seen.requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.version, "HTTP/1.1");
  // The first of two differently cased names wins; leading blanks are dropped, the trailing blank
  // kept.
  EXPECT_EQ(find_header(r, "X-Request-Id"), "first ");
  // A line starting with a tab continues the previous value, tab included.
  EXPECT_EQ(find_header(r, "folded"), "one\ttwo");
  EXPECT_EQ(find_header(r, "LATIN"), "caf\xc3\xa9");
  EXPECT_EQ(find_header(r, "Authorization"), std::nullopt);
}

TEST(HttpServerTest, AppendHeaderWritesOneBytePerCharacter) {
  const struct {
    const char* value;
    const char* expected;
  } cases[] = {
      {"plain", "N: plain\r\n"},
      {"caf\xc3\xa9", "N: caf\xe9\r\n"},
      {"a\r\nInjected: 1", "N: a  Injected: 1\r\n"},
      {"\xe2\x82\xac", "N: ?\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string out;
    // UTF-8 "é" goes out as the single byte 0xE9, CR LF become two spaces, and a character above
    // U+00FF becomes "?".
    append_header(out, "N", c.value);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(HttpServerTest, ConnectionsRunSideBySide) {
  // A client that sends nothing holds only its own thread.
  Seen seen;
  TestServer server(recording_handler(seen, 0));
  // Opened and left silent while a second client is fully answered, showing it blocks only its own
  // thread.
  const Fd idle = connect_loopback(server.port());
  EXPECT_EQ(
      parse_answer(exchange(server.port(), "POST / HTTP/1.0\r\n\r\n")).body,
      "seen");
  // The idle connection is still served once it finally sends.
  send_all(idle.get(), "POST /late HTTP/1.0\r\n\r\n");
  EXPECT_EQ(parse_answer(read_to_end(idle.get())).body, "seen");
}

TEST(HttpServerTest, BurstsOfConnectionsAreEachAnswered) {
  // Bursts of changing size meet threads left from the previous burst and
  // need new ones; every connection is answered once, and stopping ends
  // them all. No burst is larger than the listen backlog of 5, which the
  // kernel may otherwise overflow and reset.
  Seen seen;
  auto server = std::make_unique<TestServer>(recording_handler(seen, 0));
  const int bursts[] = {5, 2, 5, 1, 4, 5, 3, 5};
  int total = 0;
  for (const int size : bursts) {
    std::vector<std::thread> clients;
    std::vector<std::string> bodies(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) {
      // `bodies` is sized before any thread starts, so each client writes only its own slot and
      // the vector never reallocates.
      clients.emplace_back([&, i] {
        bodies[static_cast<std::size_t>(i)] =
            parse_answer(exchange(server->port(), "POST /b HTTP/1.0\r\n\r\n"))
                .body;
      });
    }
    for (auto& c : clients) c.join();
    for (const auto& body : bodies) EXPECT_EQ(body, "seen");
    total += size;
  }
  // The destructor calls stop(), so the count below sees every handler call.
  server.reset();  // returns once every connection thread has ended
  EXPECT_EQ(seen.requests.size(), static_cast<std::size_t>(total));
}

}  // namespace
}  // namespace orvik_ops_gateway
