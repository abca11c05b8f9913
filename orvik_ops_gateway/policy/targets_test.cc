/*
 * Exercises the target-host policy helpers, starting from the smallest pieces. It covers host
 * normalising, IP literal parsing into a version and 16 bytes, and network-list parsing. It then
 * tests the network and suffix judgments, and finally validate_target_host, which returns the
 * normalised host or throws ValidationFailure. Most tests are case tables run in a loop, with
 * SCOPED_TRACE naming the failing input, and the last tests look up real names through
 * _resolve_addresses.
 */
#include "orvik_ops_gateway/policy/targets.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvik_ops_gateway/failures.h"

namespace orvik_ops_gateway {
namespace {

using testing::StrEq;
using testing::ThrowsMessage;
using Strings = std::vector<std::string>;

// Builds an expected network without masking: the prefix is stored as given, so each case supplies
// an address whose host bits are already zero, and the address must be a literal that parses.
IpNetwork _net(const std::string& address, int prefix) {
  return IpNetwork{*_parse_ip_literal(address), prefix};
}

// Normalising trims white space, lowercases, drops trailing dots, then returns empty for any host
// still holding white space (space, tab, no-break space). The order shows in "a .": trimming
// leaves it as is, dropping the dot gives "a ", and only then is the inner blank found.
TEST(TargetsTest, NormalisesHosts) {
  const struct {
    std::string input, expected;
  } cases[] = {
      {"  Host.Example.COM. ", "host.example.com"},
      {"host...", "host"},
      {"\t::FFFF:1.2.3.4\n", "::ffff:1.2.3.4"},
      {"FE80::1%ETH0", "fe80::1%eth0"},
      {"", ""},
      {" \t ", ""},
      {"...", ""},
      {"a b", ""},
      {"a\tb", ""},
      {"a\xC2\xA0"
       "b",
       ""},         // U+00A0 inside
      {"a .", ""},  // the blank shows once the dot is gone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(_norm_host(c.input), c.expected);
  }
}

// Only strict literals count. IPv4 needs exactly four decimal parts from 0 to 255 without leading
// zeros, so short, hex and single-integer forms are names. IPv6 needs eight groups of at most four
// hex digits, or fewer with one "::" standing for at least one group. A dotted quad may take the
// place of the last two groups, and a non-empty zone may follow a single "%", on IPv6 only.
// Brackets are not accepted.
TEST(TargetsTest, RecognisesIpLiteralsOnly) {
  const char* literals[] = {
      "0.0.0.0",
      "255.255.255.255",
      "10.1.2.3",
      "::",
      "::1",
      "1:2:3:4:5:6:7:8",
      "1::",
      "1:2:3:4:5:6:7::",
      "::2:3:4:5:6:7:8",
      "::ffff:1.2.3.4",
      "::1.2.3.4",
      "1:2:3:4:5:6:1.2.3.4",
      "fe80::1%eth0",
      "fe80::1%1",
      "abcd:EF01::0",
      "2001:db8::0001",
  };
  for (const char* text : literals) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(_parse_ip_literal(text).has_value());
  }
  const char* names[] = {
      "256.0.0.1",
      "01.2.3.4",
      "010.0.0.1",
      "127.1",
      "0x7f.0.0.1",
      "1.2.3",
      "1.2.3.4.5",
      "1.2.3.",
      "2130706433",
      "",
      "[::1]",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7",
      ":::",
      "1::2::3",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "12345::",
      "::g",
      ":1::",
      "1::2:",
      ":1:2:3:4:5:6:7:8",
      "::ffff:1.2.3",
      "::ffff:01.2.3.4",
      "1.2.3.4::",
      "::1.2.3.4:5",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::1%",
      "::1%a%b",
      "1.2.3.4%eth0",
      "host",
      "a:b",
  };
  for (const char* text : names) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(_parse_ip_literal(text).has_value());
  }
}

// Both versions fill the 16-byte array. An IPv4-mapped literal stays version 6, with 0xff 0xff
// before its four IPv4 bytes. Plain IPv4 takes the first four bytes. Each IPv6 group is written
// high byte first, so "1:2::8" starts 0,1,0,2 and ends 0,8.
TEST(TargetsTest, ReadsAddressBytes) {
  const auto mapped = _parse_ip_literal("::ffff:1.2.3.4");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->version, 6);
  EXPECT_EQ(mapped->bytes,
            (std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff,
                                          0xff, 1, 2, 3, 4}));
  const auto v4 = _parse_ip_literal("192.0.2.7");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->version, 4);
  EXPECT_EQ(v4->bytes[0], 192);
  EXPECT_EQ(v4->bytes[3], 7);
  EXPECT_EQ(_parse_ip_literal("1:2::8")->bytes,
            (std::array<std::uint8_t, 16>{0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0, 0, 8}));
}

TEST(TargetsTest, ParsesNetworkEntries) {
  const struct {
    std::string entry;
    std::optional<IpNetwork> expected;
  } cases[] = {
      {"10.1.2.3/8", _net("10.0.0.0", 8)},
      {"  192.168.0.0/16 ", _net("192.168.0.0", 16)},
      {"10.0.0.5", _net("10.0.0.5", 32)},
      {"10.0.0.0/008", _net("10.0.0.0", 8)},
      {"10.0.0.0/255.0.0.0", _net("10.0.0.0", 8)},
      {"10.0.0.0/0.255.255.255", _net("10.0.0.0", 8)},
      {"10.1.2.3/0.0.0.0", _net("0.0.0.0", 0)},
      {"10.1.2.3/255.255.255.255", _net("10.1.2.3", 32)},
      {"10.1.2.3/255.255.240.0", _net("10.1.0.0", 20)},
      {"2001:db8::1/32", _net("2001:db8::", 32)},
      {"::/0", _net("::", 0)},
      {"fe80::1/10", _net("fe80::", 10)},
      {"::1", _net("::1", 128)},
      {"10.0.0.0/33", std::nullopt},
      {"10/8", std::nullopt},
      {"bogus", std::nullopt},
      {"10.0.0.0/", std::nullopt},
      {"10.0.0.0/8/8", std::nullopt},
      {"10.0.0.0/+8", std::nullopt},
      {"10.0.0.0/ 8", std::nullopt},
      {"10.0.0.0/255.0.255.0", std::nullopt},
      {"10.0.0.0/255.0.0", std::nullopt},
      {"2001:db8::/129", std::nullopt},
      {"2001:db8::/ffff::", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto parsed = _parse_cidrs(Strings{c.entry});
    if (c.expected) {
      ASSERT_EQ(parsed.size(), 1u);
      EXPECT_EQ(parsed[0], *c.expected);
    } else {
      EXPECT_TRUE(parsed.empty());
    }
  }
  // A list keeps its good entries in their order and drops the bad ones without failing.
  EXPECT_EQ(_parse_cidrs(Strings{"10.0.0.0/8", "bad", "::1"}),
            (std::vector<IpNetwork>{_net("10.0.0.0", 8), _net("::1", 128)}));
}

// An address is allowed when no deny network holds it and the allow list is empty or holds it, so
// deny wins over allow. An IPv4-mapped address is judged as IPv4 against IPv4 networks and also
// matches ::ffff:0:0/96. A plain IPv4 address does not match that IPv6 network, and ::a.b.c.d is
// judged as IPv6 only. The zone does not stop fe80::1%eth0 matching fe80::/10.
TEST(TargetsTest, JudgesAddressesByNetworks) {
  const struct {
    std::string address;
    Strings allow, deny;
    bool allowed;
  } cases[] = {
      {"10.1.2.3", {}, {}, true},
      {"10.1.2.3", {"10.0.0.0/8"}, {}, true},
      {"10.1.2.3", {"10.0.0.0/8"}, {"10.1.0.0/16"}, false},
      {"10.1.2.3", {}, {"192.168.0.0/16"}, true},
      {"11.1.2.3", {"10.0.0.0/8"}, {}, false},
      {"::ffff:10.1.2.3", {}, {"10.0.0.0/8"}, false},
      {"::ffff:10.1.2.3", {"10.0.0.0/8"}, {}, true},
      {"::ffff:11.1.2.3", {"10.0.0.0/8"}, {}, false},
      {"::ffff:10.1.2.3", {"::ffff:0:0/96"}, {}, true},
      {"10.1.2.3", {"::ffff:0:0/96"}, {}, false},
      {"::10.1.2.3", {"10.0.0.0/8"}, {}, false},
      {"2001:db8::1", {"10.0.0.0/8"}, {}, false},
      {"2001:db8::1", {"2001:db8::/32"}, {}, true},
      {"fe80::1%eth0", {"fe80::/10"}, {}, true},
      {"0.0.0.0", {"0.0.0.0/0"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(_ip_allowed(*_parse_ip_literal(c.address), _parse_cidrs(c.allow),
                          _parse_cidrs(c.deny)),
              c.allowed);
  }
}

// A suffix starting with "." covers the name itself and its subdomains but not "badexample.com"; a
// suffix without the dot matches only exactly. Entries are trimmed and lowercased but keep a
// trailing dot, so "example.com." does not match. A blank or "." entry still makes the allow list
// non-empty and matches nothing here, which forbids the name. In the deny list a blank entry has
// no effect.
TEST(TargetsTest, JudgesNamesBySuffix) {
  const struct {
    std::string name;
    Strings allow, deny;
    bool allowed;
  } cases[] = {
      {"example.com", {}, {".example.com"}, false},
      {"a.example.com", {}, {".example.com"}, false},
      {"badexample.com", {}, {".example.com"}, true},
      {"example.com", {"example.com"}, {}, true},
      {"a.example.com", {"example.com"}, {}, false},
      {"x.lab.example.com", {".example.com"}, {".lab.example.com"}, false},
      {"x.example.com", {".example.com"}, {".lab.example.com"}, true},
      {"a.example.com", {" .EXAMPLE.com "}, {}, true},
      {"example.com", {"example.com."}, {}, false},
      {"example.com", {"."}, {}, false},
      {"example.com", {"  "}, {}, false},
      {"example.com", {}, {"  "}, true},
      {"anything", {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_suffix_allowed(c.name, c.allow, c.deny), c.allowed);
  }
}

TEST(TargetsTest, ValidatesHosts) {
  const struct {
    std::string host;
    Strings allow_cidrs, deny_cidrs, allow_suffixes, deny_suffixes;
    std::string result;  // the returned host, or the failure text
  } cases[] = {
      {" Host.Example.COM. ", {}, {}, {}, {}, "host.example.com"},
      {"", {}, {}, {}, {}, "missing/invalid target_host"},
      {"   ", {}, {}, {}, {}, "missing/invalid target_host"},
      {"...", {}, {}, {}, {}, "missing/invalid target_host"},
      {"a b", {}, {}, {}, {}, "missing/invalid target_host"},
      {"a\tb", {"10.0.0.0/8"}, {}, {}, {}, "missing/invalid target_host"},
      {"10.1.2.3", {}, {}, {"example.com"}, {}, "10.1.2.3"},
      {"10.1.2.3", {}, {}, {}, {"10.1.2.3"}, "10.1.2.3"},
      {"10.1.2.3", {"10.0.0.0/8"}, {}, {}, {}, "10.1.2.3"},
      {"10.1.2.3",
       {"10.0.0.0/8"},
       {"10.1.0.0/16"},
       {},
       {},
       "target_host forbidden"},
      {"10.1.2.3", {}, {"192.168.0.0/16"}, {}, {}, "10.1.2.3"},
      {"::FFFF:10.1.2.3", {}, {"10.0.0.0/8"}, {}, {}, "target_host forbidden"},
      {"::FFFF:10.1.2.3", {"10.0.0.0/8"}, {}, {}, {}, "::ffff:10.1.2.3"},
      {"2001:db8::1", {"10.0.0.0/8"}, {}, {}, {}, "target_host forbidden"},
      {"2001:0db8:0:0:0:0:0:1", {}, {}, {}, {}, "2001:0db8:0:0:0:0:0:1"},
      {"FE80::1%ETH0", {"fe80::/10"}, {}, {}, {}, "fe80::1%eth0"},
      {"[::1]", {}, {}, {"example.com"}, {}, "target_host forbidden"},
      {"[::1]", {"::/0"}, {}, {}, {}, "target_host forbidden"},
      {"127.1", {}, {}, {}, {}, "127.1"},
      {"10.1.2.3", {"10.0.0.0/33"}, {}, {}, {}, "10.1.2.3"},
      {"any.name", {"10.0.0.0/33"}, {}, {}, {}, "any.name"},
      {"x.lab.example.com",
       {},
       {},
       {".example.com"},
       {".lab.example.com"},
       "target_host forbidden"},
      {"x.example.com",
       {},
       {},
       {".example.com"},
       {".lab.example.com"},
       "x.example.com"},
      {"localhost", {"127.0.0.0/8"}, {}, {}, {}, "localhost"},
      {"LOCALHOST.", {"10.0.0.0/8"}, {}, {}, {}, "target_host forbidden"},
      {"localhost", {}, {"127.0.0.0/8"}, {}, {}, "target_host forbidden"},
      {"localhost", {}, {"10.0.0.0/8"}, {}, {}, "localhost"},
      {"localhost",
       {"127.0.0.0/8"},
       {},
       {"example.com"},
       {},
       "target_host forbidden"},
      {"nonexistent.invalid",
       {"0.0.0.0/0", "::/0"},
       {},
       {},
       {},
       "target_host forbidden"},
      {"nonexistent.invalid",
       {},
       {"0.0.0.0/0", "::/0"},
       {},
       {},
       "nonexistent.invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Designated initialisers must follow the field declaration order; each case gets a
    // five-second lookup limit.
    const TargetHostCheck check{.target_host = c.host,
                                .allow_cidrs = c.allow_cidrs,
                                .deny_cidrs = c.deny_cidrs,
                                .allow_suffixes = c.allow_suffixes,
                                .deny_suffixes = c.deny_suffixes,
                                .dns_timeout_seconds = 5};
    std::string result;
    // Only ValidationFailure is caught, so any other exception type fails the test instead of
    // being compared.
    try {
      result = validate_target_host(check);
    } catch (const ValidationFailure& e) {
      result = e.what();
    }
    EXPECT_EQ(result, c.result);
  }
}

TEST(TargetsTest, LookupLimitOfZeroOrLessGivesNoAddresses) {
  EXPECT_FALSE(_resolve_addresses("localhost", 5).empty());
  EXPECT_TRUE(_resolve_addresses("localhost", 0).empty());
  EXPECT_TRUE(_resolve_addresses("localhost", -1).empty());
  const Strings allow{"127.0.0.0/8"};
  EXPECT_THAT(
      [&] {
        validate_target_host({.target_host = "localhost",
                              .allow_cidrs = allow,
                              .deny_cidrs = {},
                              .allow_suffixes = {},
                              .deny_suffixes = {},
                              .dns_timeout_seconds = 0});
      },
      ThrowsMessage<ValidationFailure>(StrEq("target_host forbidden")));
}

}  // namespace
}  // namespace orvik_ops_gateway
