/*
 * Checks the parsing of a listen address, text of the form ADDR:PORT, into a numeric address and a
 * port. One table holds accepted and refused texts alike, and a null address marks the refused
 * ones, for which the exact error is compared.
 */
#include <gtest/gtest.h>

#include <string>

#include "my_server/server.hpp"

namespace {

struct Case {
  const char* text;
  const char* address;  ///< null when refused
  // Compared only for accepted texts.
  unsigned short port;
  const char* why;  ///< The end of the refusal.
};

class ListenAddress : public testing::TestWithParam<Case> {};

TEST_P(ListenAddress, IsANumericAddressAndAPort) {
  auto parsed = my_server::parseListenAddress(GetParam().text);
  if (GetParam().address) {
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->address, GetParam().address);
    EXPECT_EQ(parsed->port, GetParam().port);
  } else {
    ASSERT_FALSE(parsed) << parsed->address;
    // A refusal quotes the text as given, then says why.
    EXPECT_EQ(parsed.error(), "\"" + std::string(GetParam().text) + "\": " + GetParam().why);
  }
}

// The same reason serves an empty port, 0, 65536, a sign and trailing letters.
constexpr const char* kBadPort = "the port must be a number from 1 to 65535";

// Without brackets, ::1:80 could be read as an address as a whole, so the port would be ambiguous.
// With them, only the address inside is kept.
INSTANTIATE_TEST_SUITE_P(
    Texts, ListenAddress,
    testing::Values(
        Case{"127.0.0.1:56790", "127.0.0.1", 56790, ""}, Case{"0.0.0.0:1", "0.0.0.0", 1, ""},
        Case{"[::1]:65535", "::1", 65535, ""}, Case{"[::]:80", "::", 80, ""},
        Case{"[fe80::1%lo]:80", "fe80::1%lo", 80, ""},
        Case{"127.0.0.1", nullptr, 0, "not ADDR:PORT"}, Case{"127.0.0.1:", nullptr, 0, kBadPort},
        Case{"127.0.0.1:0", nullptr, 0, kBadPort}, Case{"127.0.0.1:65536", nullptr, 0, kBadPort},
        Case{"127.0.0.1:+80", nullptr, 0, kBadPort}, Case{"127.0.0.1:80x", nullptr, 0, kBadPort},
        Case{":56790", nullptr, 0, "not a numeric IPv4 or IPv6 address"},
        Case{"localhost:56790", nullptr, 0, "not a numeric IPv4 or IPv6 address"},
        Case{"127.0.0.256:80", nullptr, 0, "not a numeric IPv4 or IPv6 address"},
        Case{"::1:80", nullptr, 0, "an IPv6 address goes in brackets: [ADDR]:PORT"},
        Case{"[127.0.0.1]:80", nullptr, 0, "only an IPv6 address goes in brackets"},
        Case{"[::1:80", nullptr, 0, "not a numeric IPv4 or IPv6 address"}));

}  // namespace
