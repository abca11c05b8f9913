#pragma once
// targets: which target hosts may be reached (network and name-suffix lists).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik_ops_gateway {

// The inputs of validate_target_host. The lists are borrowed for the call.
struct TargetHostCheck {
  std::string_view target_host;
  std::span<const std::string> allow_cidrs;
  std::span<const std::string> deny_cidrs;
  std::span<const std::string> allow_suffixes;
  std::span<const std::string> deny_suffixes;
  // Limit of the name lookup in seconds. Zero or less: no lookup is made,
  // so the name has no addresses.
  std::int64_t dns_timeout_seconds = 5;
};

// Normalises `target_host` and applies the network lists (IP literals) or
// the suffix lists and, when networks are configured, the addresses of the
// name (one lookup, bounded by `dns_timeout_seconds`). Returns the
// normalised host text. Throws ValidationFailure "missing/invalid
// target_host" or "target_host forbidden". Thread-safe; blocks the caller
// for at most the lookup limit.
std::string validate_target_host(const TargetHostCheck& check);

// The pieces of the policy, declared for tests.

// An IPv4 (first 4 bytes used) or IPv6 address; the zone is not kept.
struct IpAddress {
  int version = 4;
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const IpAddress&) const = default;
};

// A network: its address with the bits beyond `prefix` cleared.
struct IpNetwork {
  IpAddress address;
  int prefix = 32;
  bool operator==(const IpNetwork&) const = default;
};

// The host trimmed, lower-cased (ASCII letters) and without final dots;
// empty when that is empty or still holds white space.
std::string _norm_host(std::string_view host);

// The address when `host` as a whole is an IP literal: strict dotted
// decimal IPv4, or an IPv6 text form (RFC 4291 2.2) with an optional
// "%zone"; else absent.
std::optional<IpAddress> _parse_ip_literal(std::string_view host);

// The entries that parse as networks, in order; the others are skipped.
std::vector<IpNetwork> _parse_cidrs(std::span<const std::string> entries);

// Whether `address` lies in `network` (an IPv4-mapped IPv6 address also
// lies in the IPv4 networks that hold its IPv4 address).
bool _in_network(const IpAddress& address, const IpNetwork& network);

// Refused when in a deny network; else allowed when `allow` is empty or
// holds the address.
bool _ip_allowed(const IpAddress& address, std::span<const IpNetwork> allow,
                 std::span<const IpNetwork> deny);

// The suffix rule for a normalised name.
bool _suffix_allowed(std::string_view name, std::span<const std::string> allow,
                     std::span<const std::string> deny);

// The IPv4 and IPv6 addresses of `name` from one lookup, or none when the
// lookup fails or has not finished within `timeout_seconds` (none at once
// when that is zero or less). A lookup that runs out of time is cancelled
// or left to finish on its own; nothing of it stays with the caller.
std::vector<IpAddress> _resolve_addresses(const std::string& name,
                                          std::int64_t timeout_seconds);

}  // namespace orvik_ops_gateway
