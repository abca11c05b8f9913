/*
 * Decides whether a target host may be reached under the network and name-suffix lists of a
 * TargetHostCheck. validate_target_host normalises the host, then either parses it as an IP
 * literal and checks it only against the allow and deny networks, or treats it as a name. For a
 * name, the suffix lists are checked first, and only when network lists exist is the name resolved
 * under a deadline so that its addresses can be checked. Network entries that fail to parse are
 * skipped. Resolution uses getaddrinfo_a, or a detached thread under ThreadSanitizer; a lookup
 * that outlasts its deadline gives no addresses and is finished and freed off the caller's path.
 */
#include "orvik_ops_gateway/policy/targets.h"

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "orvik_ops_gateway/failures.h"
#include "orvik_ops_gateway/startup/text.h"

namespace orvik_ops_gateway {
namespace {

// These are the only two messages that validate_target_host throws with ValidationFailure.
constexpr const char* MISSING_HOST = "missing/invalid target_host";
constexpr const char* FORBIDDEN_HOST = "target_host forbidden";

bool _is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for any non-hex character; _parse_groups rejects the group on that value.
int _hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits `text` at every `sep`, keeping empty pieces.
std::vector<std::string_view> _split(std::string_view text, char sep) {
  // Empty text gives one empty piece, and a trailing separator gives a final empty piece. For
  // example, "1.2.3." splits into four pieces, the last one empty, and _parse_ipv4 then refuses
  // it.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Strict dotted decimal: four numbers 0 to 255 of one to three digits,
// no leading zero except a lone "0".
bool _parse_ipv4(std::string_view text, std::uint8_t* out) {
  const auto parts = _split(text, '.');
  if (parts.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string_view p = parts[i];
    // The leading-zero rule refuses forms like "010", and the three-digit limit keeps `value` at
    // 999 or below before the 255 check.
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0'))
      return false;
    int value = 0;
    for (char c : p) {
      if (!_is_digit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    out[i] = static_cast<std::uint8_t>(value);
  }
  return true;
}

// Appends the 16-bit groups of `text` (colon-separated, no empty group);
// `tail_allowed`: the last piece may be a dotted IPv4 address.
bool _parse_groups(std::string_view text, bool tail_allowed,
                   std::vector<std::uint16_t>& groups) {
  // Empty text, such as the part before "::" in "::1", means no groups. Without this check, _split
  // would yield one empty piece and the parse would fail.
  if (text.empty()) return true;
  const auto pieces = _split(text, ':');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view p = pieces[i];
    if (tail_allowed && i + 1 == pieces.size() &&
        p.find('.') != std::string_view::npos) {
      std::uint8_t v4[4];
      if (!_parse_ipv4(p, v4)) return false;
      groups.push_back(static_cast<std::uint16_t>(v4[0] << 8 | v4[1]));
      groups.push_back(static_cast<std::uint16_t>(v4[2] << 8 | v4[3]));
      continue;
    }
    // The four-digit limit keeps `value` at 0xffff or below, so the cast loses nothing.
    if (p.empty() || p.size() > 4) return false;
    unsigned value = 0;
    for (char c : p) {
      const int h = _hex_value(c);
      if (h < 0) return false;
      value = value * 16 + static_cast<unsigned>(h);
    }
    groups.push_back(static_cast<std::uint16_t>(value));
  }
  return true;
}

// The text forms of RFC 4291 section 2.2, without zone.
bool _parse_ipv6(std::string_view text, std::uint8_t* out) {
  // Only the first "::" splits the text. A second one in the rest is refused below.
  const std::size_t gap = text.find("::");
  std::vector<std::uint16_t> head, tail;
  if (gap == std::string_view::npos) {
    // Without "::", exactly eight groups are required, and an IPv4 tail counts as two.
    if (!_parse_groups(text, true, head) || head.size() != 8) return false;
  } else {
    const std::string_view before = text.substr(0, gap);
    const std::string_view after = text.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return false;
    // The part before "::" may not end in IPv4, because dotted form is only allowed at the very
    // end of the address.
    if (!_parse_groups(before, false, head)) return false;
    if (!_parse_groups(after, true, tail)) return false;
    // "::" stands for at least one group of zeros.
    if (head.size() + tail.size() > 7) return false;
    // For "2001:db8::1", head is {0x2001, 0xdb8} and tail is {1}. Head is zero-padded to 7 groups
    // and tail appended, giving 8 groups.
    head.resize(8 - tail.size(), 0);
    head.insert(head.end(), tail.begin(), tail.end());
  }
  // Groups are stored high byte first, in network byte order.
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(head[i] & 0xff);
  }
  return true;
}

// A prefix length written in ASCII digits (leading zeros allowed), at most
// `max`; -1 otherwise.
int _parse_prefix_digits(std::string_view text, int max) {
  if (text.empty()) return -1;
  int value = 0;
  for (char c : text) {
    if (!_is_digit(c)) return -1;
    value = value * 10 + (c - '0');
    // The limit is checked after every digit, so a long run of digits cannot overflow `int`.
    if (value > max) return -1;
  }
  return value;
}

// The prefix length of a contiguous mask of 32 bits, or -1.
int _mask_prefix(std::uint32_t mask) {
  int ones = 0;
  while (ones < 32 && (mask & (0x80000000u >> ones)) != 0) ++ones;
  // Zero ones is handled apart because shifting a 32-bit value by 32 is undefined. For example,
  // 0xffffff00 gives 24, while 0xff00ff00 counts 8 ones but differs from 0xff000000 and gives -1.
  const std::uint32_t expected =
      ones == 0 ? 0 : ~std::uint32_t{0} << (32 - ones);
  return mask == expected ? ones : -1;
}

// An IPv4 prefix given as a network mask or, failing that, a host mask.
int _parse_ipv4_mask(std::string_view text) {
  std::uint8_t b[4];
  if (!_parse_ipv4(text, b)) return -1;
  const std::uint32_t mask = std::uint32_t{b[0]} << 24 |
                             std::uint32_t{b[1]} << 16 |
                             std::uint32_t{b[2]} << 8 | b[3];
  const int as_netmask = _mask_prefix(mask);
  return as_netmask >= 0 ? as_netmask : _mask_prefix(~mask);
}

std::optional<IpNetwork> _parse_network(std::string_view entry) {
  const auto parts = _split(entry, '/');
  if (parts.size() > 2) return std::nullopt;
  // A "%zone" on an IPv6 entry is accepted here and dropped.
  const auto address = _parse_ip_literal(parts[0]);
  if (!address) return std::nullopt;
  const int max = address->version == 4 ? 32 : 128;
  int prefix = max;
  if (parts.size() == 2) {
    // Digits are tried first. "/33" on IPv4 fails as digits and then as a mask, so the entry is
    // refused.
    prefix = _parse_prefix_digits(parts[1], max);
    if (prefix < 0 && address->version == 4)
      prefix = _parse_ipv4_mask(parts[1]);
    if (prefix < 0) return std::nullopt;
  }
  IpNetwork network{*address, prefix};
  for (int bit = prefix; bit < max; ++bit) {
    network.address.bytes[static_cast<std::size_t>(bit / 8)] &=
        static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  return network;
}

// Whether the first `prefix` bits of `a` and `b` agree.
bool _same_prefix(const std::uint8_t* a, const std::uint8_t* b, int prefix) {
  // For prefix 20, two whole bytes are compared, then the third byte under mask 0xf0. For prefix
  // 128, the function returns before reading byte 16.
  const auto whole = static_cast<std::size_t>(prefix / 8);
  if (std::memcmp(a, b, whole) != 0) return false;
  const int rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xffu << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

bool _is_ipv4_mapped(const IpAddress& a) {
  static constexpr std::uint8_t PREFIX[12] = {0, 0, 0, 0, 0,    0,
                                              0, 0, 0, 0, 0xff, 0xff};
  // Matches the ::ffff:0:0/96 form, whose last four bytes hold an IPv4 address.
  return a.version == 6 && std::memcmp(a.bytes.data(), PREFIX, 12) == 0;
}

bool _in_any(const IpAddress& address, std::span<const IpNetwork> networks) {
  return std::any_of(networks.begin(), networks.end(), [&](const IpNetwork& n) {
    return _in_network(address, n);
  });
}

bool _suffix_matches(std::string_view name, std::string_view entry) {
  // A leading dot matches the bare domain or any name ending in the dotted suffix: ".example.com"
  // matches "example.com" and "a.example.com" but not "badexample.com". Without the dot, only an
  // exact match counts.
  if (!entry.empty() && entry.front() == '.') {
    return name == entry.substr(1) ||
           (name.size() >= entry.size() &&
            name.substr(name.size() - entry.size()) == entry);
  }
  return name == entry;
}

// Whether any entry, trimmed and lower-cased, matches `name`; blank
// entries match nothing.
bool _any_suffix_matches(std::string_view name,
                         std::span<const std::string> entries) {
  for (const std::string& raw : entries) {
    // Entries are normalised on every call, so they need no preparation by callers.
    const std::string entry = ascii_lower(trim(raw));
    if (!entry.empty() && _suffix_matches(name, entry)) return true;
  }
  return false;
}

// One lookup in flight. It lives on the heap because a lookup that cannot
// be cancelled must keep its request block until it finishes.
struct _Lookup {
  // Owns the text that request.ar_name points to, so it must live as long as the request.
  std::string name;
  addrinfo hints{};
  gaicb request{};
  // The one-element list that getaddrinfo_a and gai_suspend take. It points into this same object,
  // so the object must stay at one address, which its heap placement ensures.
  gaicb* list[1] = {&request};
};

void _collect(const addrinfo* results, std::vector<IpAddress>& out) {
  // Entries without an address, of another family or too short for their family are skipped.
  // Duplicate addresses are kept.
  for (const addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr == nullptr) continue;
    IpAddress a;
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      a.version = 4;
      std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6 &&
               ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      a.version = 6;
      std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(a);
  }
}

// Waits for a lookup that could not be cancelled and frees it afterwards,
// on a detached thread, so the caller is free at once.
void _abandon(std::unique_ptr<_Lookup> lookup) {
  try {
    std::thread([owned = std::move(lookup)] {
      while (gai_error(&owned->request) == EAI_INPROGRESS) {
        // A null timeout waits until the request is done.
        gai_suspend(owned->list, 1, nullptr);
      }
      // Results are freed only when the lookup succeeded.
      if (gai_error(&owned->request) == 0)
        freeaddrinfo(owned->request.ar_result);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait with: keeping the small block alive for good is
    // the only safe choice, since the resolver still writes into it.
    (void)lookup.release();
  }
}

}  // namespace

std::string _norm_host(std::string_view host) {
  std::string norm = ascii_lower(trim(host));
  while (!norm.empty() && norm.back() == '.') norm.pop_back();
  // A name holding white space, or one made only of blanks and dots, becomes empty, which
  // validate_target_host reports as missing.
  if (norm.empty() || has_white_space(norm)) return std::string();
  return norm;
}

std::optional<IpAddress> _parse_ip_literal(std::string_view host) {
  IpAddress address;
  if (host.find(':') == std::string_view::npos) {
    if (!_parse_ipv4(host, address.bytes.data())) return std::nullopt;
    address.version = 4;
    return address;
  }
  const std::size_t percent = host.find('%');
  // "fe80::1%eth0" parses as fe80::1. The zone must be non-empty and hold no second '%'.
  if (percent != std::string_view::npos) {
    const std::string_view zone = host.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string_view::npos)
      return std::nullopt;
    host = host.substr(0, percent);
  }
  if (!_parse_ipv6(host, address.bytes.data())) return std::nullopt;
  address.version = 6;
  return address;
}

std::vector<IpNetwork> _parse_cidrs(std::span<const std::string> entries) {
  std::vector<IpNetwork> networks;
  for (const std::string& entry : entries) {
    // Entries are only trimmed here; hex digits of either case parse.
    if (auto n = _parse_network(trim(entry))) networks.push_back(*n);
  }
  return networks;
}

bool _in_network(const IpAddress& address, const IpNetwork& network) {
  if (address.version == network.address.version) {
    return _same_prefix(address.bytes.data(), network.address.bytes.data(),
                        network.prefix);
  }
  if (network.address.version == 4 && _is_ipv4_mapped(address)) {
    return _same_prefix(address.bytes.data() + 12, network.address.bytes.data(),
                        network.prefix);
  }
  return false;
}

bool _ip_allowed(const IpAddress& address, std::span<const IpNetwork> allow,
                 std::span<const IpNetwork> deny) {
  // A deny match wins over any allow match.
  if (_in_any(address, deny)) return false;
  return allow.empty() || _in_any(address, allow);
}

bool _suffix_allowed(std::string_view name, std::span<const std::string> allow,
                     std::span<const std::string> deny) {
  if (_any_suffix_matches(name, deny)) return false;
  return allow.empty() || _any_suffix_matches(name, allow);
}

namespace {

using Clock = std::chrono::steady_clock;

// The lookup through the resolver's own asynchronous interface.
[[maybe_unused]] std::vector<IpAddress> _lookup_with_gai(
    const std::string& name, Clock::time_point deadline) {
  std::vector<IpAddress> addresses;

  // Heap-allocated so that, if cancelling fails, ownership can pass to _abandon.
  auto lookup = std::make_unique<_Lookup>();
  lookup->name = name;
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_request = &lookup->hints;
  sigevent no_signal{};
  // No completion notification is requested; completion is polled through gai_error and
  // gai_suspend.
  no_signal.sigev_notify = SIGEV_NONE;
  if (getaddrinfo_a(GAI_NOWAIT, lookup->list, 1, &no_signal) != 0) {
    return addresses;  // not queued: nothing runs, nothing to free
  }
  // gai_suspend may return before the deadline, so each round re-checks the state and the time
  // left.
  while (gai_error(&lookup->request) == EAI_INPROGRESS) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    // For example, 2.3 seconds left gives {2, 300000000}.
    const timespec wait{
        static_cast<time_t>(secs.count()),
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs)
                .count())};
    gai_suspend(lookup->list, 1, &wait);
  }
  int state = gai_error(&lookup->request);
  if (state == EAI_INPROGRESS) {
    // EAI_NOTCANCELED means the lookup still runs and is handed off. EAI_ALLDONE means it finished
    // meanwhile, so its own state is read again. Any other outcome counts as cancelled.
    const int cancelled = gai_cancel(&lookup->request);
    if (cancelled == EAI_NOTCANCELED) {
      _abandon(std::move(lookup));
      return addresses;
    }
    state =
        cancelled == EAI_ALLDONE ? gai_error(&lookup->request) : EAI_CANCELED;
  }
  // Any non-zero state yields an empty list and leaves nothing to free.
  if (state == 0) {
    _collect(lookup->request.ar_result, addresses);
    freeaddrinfo(lookup->request.ar_result);
  }
  return addresses;
}

// The same lookup on a detached thread of our own. ThreadSanitizer cannot
// follow the resolver's internal threads, so sanitizer builds take this way.
[[maybe_unused]] std::vector<IpAddress> _lookup_with_thread(
    const std::string& name, Clock::time_point deadline) {
  // Shared ownership keeps this state alive for the worker after a timeout returns. The name is
  // copied into the worker for the same reason.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;                 // GUARDED_BY(mutex)
    std::vector<IpAddress> addresses;  // GUARDED_BY(mutex)
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, name] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      addrinfo* results = nullptr;
      std::vector<IpAddress> found;
      if (getaddrinfo(name.c_str(), nullptr, &hints, &results) == 0) {
        _collect(results, found);
        freeaddrinfo(results);
      }
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->addresses = std::move(found);
      shared->done = true;
      shared->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return {};  // no thread for the lookup: no addresses
  }
  std::unique_lock<std::mutex> lock(shared->mutex);
  // The predicate covers a worker that finished before the wait and spurious wakeups. On timeout
  // the worker keeps running and its result is discarded.
  if (!shared->done_cv.wait_until(lock, deadline, [&] { return shared->done; }))
    return {};
  return std::move(shared->addresses);
}

}  // namespace

std::vector<IpAddress> _resolve_addresses(const std::string& name,
                                          std::int64_t timeout_seconds) {
  // Zero or less means no lookup at all.
  if (timeout_seconds <= 0) return {};
  // Capping at one year keeps now() plus the limit inside the clock's range for huge timeouts such
  // as INT64_MAX.
  const auto limit = std::chrono::seconds(
      std::min<std::int64_t>(timeout_seconds, std::int64_t{365} * 24 * 3600));
  const Clock::time_point deadline = Clock::now() + limit;
#if defined(__SANITIZE_THREAD__)
  return _lookup_with_thread(name, deadline);
#else
  return _lookup_with_gai(name, deadline);
#endif
}

std::string validate_target_host(const TargetHostCheck& check) {
  const std::string host = _norm_host(check.target_host);
  // The host is normalised first, so all checks below see the lowered form, and that form is what
  // is returned.
  if (host.empty()) throw ValidationFailure(MISSING_HOST);
  const std::vector<IpNetwork> allow = _parse_cidrs(check.allow_cidrs);
  const std::vector<IpNetwork> deny = _parse_cidrs(check.deny_cidrs);

  // Literals are never resolved and the suffix lists do not apply to them.
  if (const auto literal = _parse_ip_literal(host)) {
    if (!_ip_allowed(*literal, allow, deny))
      throw ValidationFailure(FORBIDDEN_HOST);
    return host;
  }
  if (!_suffix_allowed(host, check.allow_suffixes, check.deny_suffixes)) {
    throw ValidationFailure(FORBIDDEN_HOST);
  }
  // Without network lists a name passes on suffixes alone, with no lookup.
  if (allow.empty() && deny.empty()) return host;

  const std::vector<IpAddress> addresses =
      _resolve_addresses(host, check.dns_timeout_seconds);
  // With an allow list, at least one resolved address must pass both lists. An empty result from a
  // failed or timed-out lookup is refused.
  if (!allow.empty()) {
    const bool any = std::any_of(
        addresses.begin(), addresses.end(),
        [&](const IpAddress& a) { return _ip_allowed(a, allow, deny); });
    if (!any) throw ValidationFailure(FORBIDDEN_HOST);
  } else if (std::any_of(
                 addresses.begin(), addresses.end(),
                 [&](const IpAddress& a) { return _in_any(a, deny); })) {
    throw ValidationFailure(FORBIDDEN_HOST);
  }
  return host;
}

}  // namespace orvik_ops_gateway
