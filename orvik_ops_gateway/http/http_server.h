#pragma once
// http_server: the listener, the server frame and one thread per connection.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvik_ops_gateway/fd.h"
#include "orvik_ops_gateway/profiles/profiles.h"
#include "orvik_ops_gateway/startup/config.h"

namespace orvik_ops_gateway {

// Request path -> profile. Immutable once built; safe to share between
// threads.
using EndpointMap =
    std::unordered_map<std::string, std::shared_ptr<const Profile>>;

// Maps each endpoint's path of `loaded`, in file order, to the profile the
// endpoint names; a later endpoint of the same path wins. Throws Failure
// when an endpoint names a profile that `loaded` does not hold.
EndpointMap build_endpoint_map(const LoadedProfiles& loaded);

// What every request handler reaches. All three must outlive the listener;
// only read, by every connection thread at once.
struct ServerContext {
  const GatewayConfig& cfg;
  const std::string& bearer_token;
  const EndpointMap& endpoints_by_path;
};

// The host and port of a `listen` setting: "[v6]:port", "host:port" (split
// at the last ":"), "host" or "" (port 0). Throws Failure for "[" without
// "]" and for a port text that is no decimal integer. The port is not
// range-checked here.
struct ListenAddress {
  std::string host;
  std::int64_t port = 0;
};
ListenAddress _split_listen(std::string_view listen);

// One request line and header block as the server frame read it. Every
// text holds one character per received byte (ISO-8859-1), as UTF-8.
struct HttpRequest {
  std::string method;
  std::string target;   // a leading run of "/" reduced to one
  std::string version;  // "HTTP/x.y"; empty for a two-word request line
  // Names and values as received (values without leading blanks and the
  // line end), in order.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The value of the first header of `request` named `name` (ASCII letter
// case ignored), or absent. Borrows from `request`.
std::optional<std::string_view> find_header(const HttpRequest& request,
                                            std::string_view name);

// One accepted connection: its socket and the bytes read ahead of the
// request body. Owned by the connection's thread; not thread-safe.
class Connection {
 public:
  explicit Connection(Fd socket) noexcept : socket_(std::move(socket)) {}

  // Outcome of read_line.
  enum class LineRead { ok, too_long, closed };
  // Reads one line, "\n" included (absent at the end of input), into
  // `line`. too_long: more than `max_bytes` came without a line end;
  // closed: the peer closed (or reading failed) before any byte.
  LineRead read_line(std::string& line, std::size_t max_bytes);

  // Up to `n` bytes of body: read-ahead bytes first, then the socket, until
  // `n` bytes are there or the peer has closed its side. Throws Failure
  // when reading from the socket fails.
  std::string read_body(std::size_t n);

  // Writes all of `bytes`; returns 0, or the errno of the write that failed
  // (EPIPE: the peer is gone). With `more`, the bytes may wait for the next
  // write to leave together with it. Never raises SIGPIPE.
  int write_all(std::string_view bytes, bool more = false) noexcept;

  // Ends the connection: no more writes, then up to two seconds of reading
  // and dropping what the peer still sends, so that unread request bytes
  // do not make the kernel reset the answer away; then closes.
  void finish() noexcept;

  int fd() const noexcept { return socket_.get(); }

 private:
  // Reads more bytes into the buffer; false at the end of input or on an
  // error (then `errno_` is set).
  bool _fill();

  Fd socket_;
  std::string buffer_;  // bytes read ahead, from `pos_` on unread
  std::size_t pos_ = 0;
  int errno_ = 0;
};

// The standard reason phrase of `code` ("Not Found"), or "Unknown".
std::string_view reason_phrase(int code);

// The start of every answer: "HTTP/1.0 <code> <reason>", `Server` and
// `Date` (IMF-fixdate, now), each line ending in CR LF.
std::string answer_head(int code);

// Appends the header line "`name`: `value`" + CR LF. `value` is internal
// text written one byte per character (characters above U+00FF as "?");
// CR and LF in it become spaces, so no header line can be split.
void append_header(std::string& out, std::string_view name,
                   std::string_view value);

// Handles one POST on the connection's thread; answers through
// `connection`. A failure that escapes it ends the connection silently.
using PostHandler =
    std::function<void(const HttpRequest& request, Connection& connection)>;

// Opens a listening socket for the `listen` setting: IPv6 for a textual
// IPv6 host, else IPv4 (host names resolved for IPv4; empty host: all
// interfaces), SO_REUSEADDR, backlog 5, close-on-exec. Throws Failure for a
// bad address, a port outside 0..65535, a host that cannot be resolved,
// and a socket that cannot be bound.
Fd open_listener(std::string_view listen);

// The port `listener` is bound to. Throws Failure when it cannot be read.
int listener_port(const Fd& listener);

// Accepts connections on `listener`, each on a detached thread of its own
// that reads one request, answers it (POST through `on_post`, everything
// else by the frame) and closes. Returns only once `listener` has been
// shut down (shutdown(2)) and every connection thread has ended. Writes no
// log line. `on_post` must stay alive until it returns.
void serve_connections(const Fd& listener, const PostHandler& on_post);

// Opens the listener for `ctx.cfg.listen` and serves every POST with the
// request frame, forever. Throws Failure as open_listener does.
void serve(const ServerContext& ctx);

}  // namespace orvik_ops_gateway
