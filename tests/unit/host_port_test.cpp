// Splitting a host and a port: the forms the listen address and the URLs share, and the port's
// digits.
#include "netaddr/host_port.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// A refused row sets only text and why: the test returns before it compares bracketed and port, so
// their values there are filler. In an accepted row why is not read.
struct SplitCase {
  const char* text;
  const char* host;  ///< nullptr: refused
  bool bracketed;
  // No value means the text has no port part; an empty string means a colon with nothing after it.
  // "robot" gives the first and "robot:" the second, and a caller can tell them apart.
  std::optional<std::string> port;
  const char* why;  ///< The refusal.
};

class SplitHostPort : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitHostPort, GivesHostAndPortTextOrRefuses) {
  const SplitCase& c = GetParam();
  auto split = netaddr::splitHostPort(c.text);
  if (!c.host) {
    // The streamed host is evaluated only when the assertion fails, which is when split does hold
    // a value. The ASSERT_TRUE below reads error() on the same grounds.
    ASSERT_FALSE(split) << split->host;
    EXPECT_EQ(split.error(), c.why);
    return;
  }
  ASSERT_TRUE(split) << split.error();
  EXPECT_EQ(split->host, c.host);
  EXPECT_EQ(split->bracketed, c.bracketed);
  EXPECT_EQ(split->port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SplitHostPort,
    testing::Values(SplitCase{"robot", "robot", false, std::nullopt, ""},
                    SplitCase{"robot:56790", "robot", false, "56790", ""},
                    // The port is split off as written; parsePort judges it.
                    SplitCase{"robot:", "robot", false, "", ""},
                    SplitCase{"robot:x", "robot", false, "x", ""},
                    SplitCase{"[::1]", "::1", true, std::nullopt, ""},
                    SplitCase{"[::1]:1883", "::1", true, "1883", ""},
                    SplitCase{"[fe80::1%lo]:80", "fe80::1%lo", true, "80", ""},
                    // Without brackets the last colon starts the port.
                    SplitCase{"::1:80", "::1", false, "80", ""},
                    SplitCase{"", nullptr, false, std::nullopt, "no host"},
                    SplitCase{":80", nullptr, false, std::nullopt, "no host"},
                    SplitCase{"[]:80", nullptr, false, std::nullopt, "no host"},
                    SplitCase{"[::1:80", nullptr, false, std::nullopt, "unclosed [ in the host"},
                    SplitCase{"[::1]80", nullptr, false, std::nullopt, "text after the host"},
                    SplitCase{"[::1]]:80", nullptr, false, std::nullopt, "text after the host"}));

struct JoinCase {
  const char* host;
  const char* joined;
};

class JoinHostPort : public testing::TestWithParam<JoinCase> {};

// Joins, then splits the result again, so the two functions are held to be inverses: "::1" becomes
// "[::1]:56790" and comes back as "::1" without its brackets. An unbracketed "::1:56790" would be
// ambiguous to a reader, since the address itself has colons.
TEST_P(JoinHostPort, BracketsAnIpv6Address) {
  EXPECT_EQ(netaddr::joinHostPort(GetParam().host, "56790"), GetParam().joined);
  auto split = netaddr::splitHostPort(GetParam().joined);
  ASSERT_TRUE(split) << split.error();
  EXPECT_EQ(split->host, GetParam().host);
  EXPECT_EQ(split->port, "56790");
}

INSTANTIATE_TEST_SUITE_P(Hosts, JoinHostPort,
                         testing::Values(JoinCase{"robot", "robot:56790"},
                                         JoinCase{"127.0.0.1", "127.0.0.1:56790"},
                                         JoinCase{"::1", "[::1]:56790"},
                                         JoinCase{"fe80::1%lo", "[fe80::1%lo]:56790"}));

struct PortCase {
  const char* text;
  std::optional<std::uint16_t> port;  ///< None: refused
};

class ParsePort : public testing::TestWithParam<PortCase> {};

// A refusal has one message whatever its cause, so empty text, a sign, a space and a number out of
// range all read the same to the user.
TEST_P(ParsePort, IsDigitsFrom1To65535) {
  auto port = netaddr::parsePort(GetParam().text);
  if (!GetParam().port) {
    ASSERT_FALSE(port) << *port;
    EXPECT_EQ(port.error(), "the port must be a number from 1 to 65535");
    return;
  }
  ASSERT_TRUE(port) << port.error();
  EXPECT_EQ(*port, *GetParam().port);
}

// Leading zeros are allowed, so "080" is decimal 80, not octal. The twenty-digit text exceeds even
// 64 bits: it must be refused as out of range, not wrapped into a port that looks valid. Signs and
// spaces are refused on either side, though common number parsers skip or accept some of them.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParsePort,
    testing::Values(PortCase{"1", 1}, PortCase{"65535", 65535}, PortCase{"080", 80},
                    PortCase{"", std::nullopt}, PortCase{"0", std::nullopt},
                    PortCase{"65536", std::nullopt}, PortCase{"99999999999999999999", std::nullopt},
                    PortCase{"+80", std::nullopt}, PortCase{"-80", std::nullopt},
                    PortCase{" 80", std::nullopt}, PortCase{"80 ", std::nullopt},
                    PortCase{"80x", std::nullopt}));

}  // namespace
