/*
 * Feeds literal proxy URLs to parse_url and compares what comes back with the expected parts or
 * error text. Two tests walk a table, one of accepted special-scheme URLs and one of refused
 * texts, and two more look at user info and at schemes outside the special set. No case opens a
 * connection or resolves a name, and the table tests print the input text so that a failing row
 * can be told from the others.
 */
#include "libs/wyt_common/src/net/proxy_url.h"

#include <gtest/gtest.h>

namespace wyt_common::proxy {
namespace {

TEST(ParseUrl, SpecialSchemes) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host_and_port;
    const char* serialization;
  };
  const Case cases[] = {
      {"http://Proxy.Test", "http", "proxy.test", "http://proxy.test/"},
      {"  https://proxy:443/x?y#z \n", "https", "proxy", "https://proxy/x?y#z"},
      {"http://pro\txy:3128", "http", "proxy:3128", "http://proxy:3128/"},
      {"http:\\\\proxy:81", "http", "proxy:81", "http://proxy:81/"},
      {"http://0x7F.0.0.1", "http", "127.0.0.1", "http://127.0.0.1/"},
      {"http://2130706433:8080", "http", "127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"http://0177.1", "http", "127.0.0.1", "http://127.0.0.1/"},
      {"http://[2001:DB8:0:0::1]:80", "http", "[2001:db8::1]", "http://[2001:db8::1]/"},
      {"http://%70roxy", "http", "proxy", "http://proxy/"},
      {"wss://h:443", "wss", "h", "wss://h/"},
      {"ftp://proxy:21", "ftp", "proxy", "ftp://proxy/"},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.text);
    ASSERT_TRUE(u.ok()) << c.text << ": " << u.error().message;
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host_and_port(), c.host_and_port) << c.text;
    EXPECT_EQ(u->serialization, c.serialization) << c.text;
  }
}

TEST(ParseUrl, UserInfoSplitsAtTheLastAt) {
  // Only the last "@" ends the user info, so the earlier one belongs to the user name and is
  // written "%40". The first ":" then parts "a@b" from "c d".
  auto u = parse_url("http://a@b:c d@proxy:1");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->username, "a%40b");
  EXPECT_EQ(u->password, "c%20d");
  EXPECT_EQ(u->host_and_port(), "proxy:1");
  auto user_only = parse_url("http://alice@proxy");
  EXPECT_EQ(user_only->username, "alice");
  EXPECT_EQ(user_only->password, "");
}

TEST(ParseUrl, OtherSchemesKeepTheirHost) {
  auto socks = parse_url("socks5://Proxy.Test:1080");
  ASSERT_TRUE(socks.ok());
  EXPECT_EQ(socks->host, "Proxy.Test");
  EXPECT_EQ(socks->port, 1080);
  auto no_port = parse_url("socks5://[::1]");
  EXPECT_EQ(no_port->host, "[::1]");
  EXPECT_EQ(no_port->port, std::nullopt);
  // No authority: no host at all.
  auto bare = parse_url("localhost:1080");
  // A bare host:port with a letter first parses without error, its host taken for the scheme. A
  // caller therefore has to look at the host as well as at ok().
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->scheme, "localhost");
  EXPECT_EQ(bare->host, std::nullopt);
  EXPECT_EQ(bare->serialization, "localhost:1080");
}

TEST(ParseUrl, Errors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The first two rows fail because a scheme must begin with a letter, unlike "localhost:1080"
  // above. 65536 is one past the largest port, and "%20" is refused because the host is decoded
  // before its characters are checked.
  const Case cases[] = {
      {"1.2.3.4:1080", "relative URL without a base"},
      {"[::1]:1080", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://user@", "empty host"},
      {"http://proxy:65536", "invalid port number"},
      {"http://proxy:8o", "invalid port number"},
      {"http://1.2.3.256", "invalid IPv4 address"},
      {"http://1.2.3.4.5", "invalid IPv4 address"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://[::g]", "invalid IPv6 address"},
      {"http://pro%20xy", "invalid domain character"},
      {"http://pr<oxy", "invalid domain character"},
      {"http://pr\xc3\xb6xy", "invalid international domain name"},
      {"socks5://a<b", "invalid domain character"},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.text);
    ASSERT_FALSE(u.ok()) << c.text;
    EXPECT_EQ(u.error().message, c.error) << c.text;
  }
}

}  // namespace
}  // namespace wyt_common::proxy
