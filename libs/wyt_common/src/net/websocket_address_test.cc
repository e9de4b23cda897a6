/*
 * Pins down the splitting of endpoints and their mapping to WebSocket URLs, mostly as tables of
 * input and expected result. The splitting and pattern tests call functions that read no
 * configuration and use plain TEST; the URL tests share a fixture that switches WebSocket use on,
 * then change single options to move the outcome.
 */
#include "libs/wyt_common/src/net/websocket_address.h"

#include <gtest/gtest.h>

#include "libs/wyt_common/src/config/config_options.h"
#include "libs/wyt_common/src/testing/config_store_fixture.h"

namespace wyt_common::socket_client {
namespace {

// Each test starts with "allow-websocket" at "Y"; without it websocket_url_for would hand back
// every endpoint unchanged. The base class is set up before the option is written.
class WebsocketUrlTest : public config::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    config::set_option("allow-websocket", "Y");
  }
};

TEST(SplitHostPort, PairsAndRefusals) {
  struct Case {
    const char* text;
    std::optional<HostPort> pair;
  };
  // The two largest ports mark the limit: 2147483647 is accepted and 2147483648, one more, is
  // refused. "host:+" has a sign but no digit, and "host: 80" fails on the space.
  const Case cases[] = {
      {"host:21116", HostPort{"host", 21116}},
      {"host:+21116", HostPort{"host", 21116}},
      {"1.2.3.4:1", HostPort{"1.2.3.4", 1}},
      {"[2001:db8::1]:21116", HostPort{"[2001:db8::1]", 21116}},
      {"host:2147483647", HostPort{"host", 2147483647}},
      {"host", std::nullopt},
      {"host:0", std::nullopt},
      {"host:-5", std::nullopt},
      {"host:abc", std::nullopt},
      {"host:80a", std::nullopt},
      {"host: 80", std::nullopt},
      {"host:", std::nullopt},
      {"host:+", std::nullopt},
      {"host:99999999999", std::nullopt},
      {"host:2147483648", std::nullopt},
      {"host:1:2", std::nullopt},
      {"a:b:c", std::nullopt},
      {"2001:db8::1", std::nullopt},  // bare IPv6: no port
      {"cafe:8080", std::nullopt},    // matches the IPv6 pattern, no brackets
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_host_port(c.text), c.pair) << c.text;
}

TEST(AddressPatterns, WholeTextMatches) {
  EXPECT_TRUE(matches_ipv4_pattern("1.2.3.4"));
  // Leading zeros are accepted, as an octet may be up to three digits beginning with 0 or 1.
  EXPECT_TRUE(matches_ipv4_pattern("001.2.3.255:80"));
  EXPECT_FALSE(matches_ipv4_pattern("256.2.3.4"));
  EXPECT_FALSE(matches_ipv4_pattern("1.2.3.4:"));
  EXPECT_FALSE(matches_ipv4_pattern("x1.2.3.4"));
  EXPECT_TRUE(matches_ipv6_pattern("2001:db8::1"));
  EXPECT_TRUE(matches_ipv6_pattern("[2001:db8::1]:5"));
  EXPECT_FALSE(matches_ipv6_pattern("[2001:db8::1]"));
  EXPECT_FALSE(matches_ipv6_pattern("::1"));  // needs a group before the first colon
}

TEST(AddressPatterns, LongInputIsHandled) {
  // A server-supplied endpoint of any length must not bring the process down.
  std::string long_text;
  // Builds 150,001 characters: 50,000 groups of "ab:" and a final "1".
  for (int i = 0; i < 50000; ++i) long_text += "ab:";
  long_text += "1";
  EXPECT_TRUE(matches_ipv6_pattern(long_text));
  // The text matches the IPv6 pattern but has no opening bracket, so it is refused before any
  // splitting.
  EXPECT_EQ(split_host_port(long_text), std::nullopt);
}

TEST_F(WebsocketUrlTest, DefaultRendezvousPort) {
  struct Case {
    const char* endpoint;
    const char* url;
  };
  // The largest port on an address literal gives 2147483649, which a 32-bit sum could not hold.
  // The host name with the same port shows none, since names get a path instead.
  const Case cases[] = {
      {"1.2.3.4:21116", "ws://1.2.3.4:21118"},
      {"1.2.3.4:21115", "ws://1.2.3.4:21118"},
      {"1.2.3.4:21117", "ws://1.2.3.4:21119"},
      {"[2001:db8::1]:21116", "ws://[2001:db8::1]:21118"},
      {"host.test:21116", "ws://host.test/ws/id"},
      {"host.test:21115", "ws://host.test/ws/id"},
      {"host.test:21117", "ws://host.test/ws/relay"},
      {"host.test:5000", "ws://host.test/ws/relay"},
      {"host.test:2147483647", "ws://host.test/ws/relay"},
      {"1.2.3.4:2147483647", "ws://1.2.3.4:2147483649"},
      // unchanged
      {"2001:db8::1", "2001:db8::1"},
      {"host.test", "host.test"},
      {"host.test:0", "host.test:0"},
      {"host.test:abc", "host.test:abc"},
      {"a:b:c", "a:b:c"},
      {"cafe:8080", "cafe:8080"},
      {"ws://x:1", "ws://x:1"},
      {"wss://x/ws/id", "wss://x/ws/id"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(websocket_url_for(c.endpoint), c.url) << c.endpoint;
}

TEST_F(WebsocketUrlTest, SecureSchemeOnlyForNamesWhenApiServerIsHttps) {
  config::set_option("api-server", "https://api.test");
  EXPECT_EQ(websocket_url_for("host.test:21116"), "wss://host.test/ws/id");
  EXPECT_EQ(websocket_url_for("host.test:9"), "wss://host.test/ws/relay");
  // An address literal is answered before "api-server" is read, so it stays on "ws" even here.
  EXPECT_EQ(websocket_url_for("1.2.3.4:21116"), "ws://1.2.3.4:21118");
  // The prefix comparison is case-sensitive, so upper-case "HTTPS" does not select "wss".
  config::set_option("api-server", "HTTPS://api.test");
  EXPECT_EQ(websocket_url_for("host.test:21116"), "ws://host.test/ws/id");
  config::set_option("api-server", "http://api.test");
  EXPECT_EQ(websocket_url_for("host.test:21116"), "ws://host.test/ws/id");
}

// With the rendezvous port at 30000, 29999 is the port just below it and becomes 29999 + 3 =
// 30002. Port 21116 loses its special role: a name gets the relay path, and a literal gets the
// ordinary + 2.
TEST_F(WebsocketUrlTest, RendezvousPortFromTheServerInForce) {
  config::set_option("custom-rendezvous-server", "srv.test:30000");
  EXPECT_EQ(websocket_url_for("host.test:30000"), "ws://host.test/ws/id");
  EXPECT_EQ(websocket_url_for("1.2.3.4:29999"), "ws://1.2.3.4:30002");
  EXPECT_EQ(websocket_url_for("host.test:29999"), "ws://host.test/ws/id");
  EXPECT_EQ(websocket_url_for("host.test:21116"), "ws://host.test/ws/relay");
  EXPECT_EQ(websocket_url_for("1.2.3.4:21116"), "ws://1.2.3.4:21118");
}

TEST_F(WebsocketUrlTest, OffUnlessTheOptionIsExactlyY) {
  // Lower-case "y" and the longer "YES" are refused as well, which rules out a case-blind or
  // prefix comparison.
  for (const char* value : {"", "y", "N", "YES"}) {
    config::set_option("allow-websocket", value);
    EXPECT_EQ(websocket_url_for("1.2.3.4:21116"), "1.2.3.4:21116") << value;
    EXPECT_EQ(websocket_url_for("host.test:21116"), "host.test:21116") << value;
  }
}

}  // namespace
}  // namespace wyt_common::socket_client
