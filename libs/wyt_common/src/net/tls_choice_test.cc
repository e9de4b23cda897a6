/*
 * Pins down how URLs turn into server keys and how remembered TLS choices are looked up. The
 * TlsCacheKey tests call pure functions and need no fixture. The TlsChoiceTest cases also set the
 * fallback option, and they work on caches shared by the whole process.
 */
#include "libs/wyt_common/src/net/tls_choice.h"

#include <gtest/gtest.h>

#include "libs/wyt_common/src/config/config_options.h"
#include "libs/wyt_common/src/testing/config_store_fixture.h"

namespace wyt_common::tls {
namespace {

class TlsChoiceTest : public config::testing::StoreTest {};

TEST(TlsCacheKey, HostOrHostAndPortAsWritten) {
  struct Case {
    const char* url;
    const char* key;
  };
  const Case cases[] = {
      {"wss://host:443/ws/id", "host:443"},
      {"wss://host:443/ws/relay", "host:443"},
      {"wss://host/ws/id", "host"},
      {"https://user:pw@proxy.example:8443", "proxy.example:8443"},
      {"https://a@b@Host:1/x", "Host:1"},
      {"wss://host?x=1", "host"},
      {"host:443/path", "host:443"},
      {"wss:///ws/id", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tls_cache_key(c.url), c.key) << c.url;
}

TEST(TlsCacheKey, OnlyExactLowerCaseWsAndHttpArePlain) {
  EXPECT_TRUE(is_plain_url("ws://h"));
  EXPECT_TRUE(is_plain_url("http://h"));
  // Upper case letters and a single slash both miss the exact prefix.
  for (const char* url : {"wss://h", "https://h", "WS://h", "Http://h", "ws:/", "http:/"})
    EXPECT_FALSE(is_plain_url(url)) << url;
}

TEST_F(TlsChoiceTest, RemembersPerServerUntilReset) {
  config::set_option("allow-insecure-tls-fallback", "Y");
  EXPECT_EQ(get_cached_tls_type("wss://h:443/ws/id"), std::nullopt);
  EXPECT_EQ(insecure_tls_fallback_allowed("wss://h:443/ws/id"), std::nullopt);

  store_tls_choice("wss://h:443/ws/id", TlsType::NativeTls, false);
  store_tls_choice("wss://h:443/ws/relay", TlsType::BuiltinTls, true);  // same key: last wins
  EXPECT_EQ(get_cached_tls_type("wss://h:443/anything"), TlsType::BuiltinTls);
  EXPECT_EQ(insecure_tls_fallback_allowed("wss://h:443/"), true);
  // The port is part of the key as written, so "h" and "h:443" are different servers even though
  // 443 is the usual port for wss.
  EXPECT_EQ(get_cached_tls_type("wss://h/ws/id"), std::nullopt);

  // Plain URLs are never stored and always answer Plain / false.
  store_tls_choice("ws://p/ws/id", TlsType::NativeTls, true);
  EXPECT_EQ(get_cached_tls_type("ws://p/ws/id"), TlsType::Plain);
  // Asks for the same host through wss, which would reveal an entry written under "p" by the plain
  // store above.
  EXPECT_EQ(get_cached_tls_type("wss://p/ws/id"), std::nullopt);
  // The key "h:443" holds true at this point, so the false comes from the plain check and not from
  // the map.
  EXPECT_EQ(insecure_tls_fallback_allowed("http://h:443/"), false);

  reset_tls_fallback_cache();
  EXPECT_EQ(get_cached_tls_type("wss://h:443/ws/id"), std::nullopt);
  EXPECT_EQ(insecure_tls_fallback_allowed("wss://h:443/ws/id"), std::nullopt);
  EXPECT_EQ(get_cached_tls_type("ws://p"), TlsType::Plain);
}

TEST_F(TlsChoiceTest, InsecureFallbackNeedsTheOptionExactlyY) {
  // Stored while the option is not yet set by this test: storing does not depend on it, and the
  // value shows up once the option is "Y".
  store_tls_choice("wss://h/", TlsType::BuiltinTls, true);
  for (const char* v : {"", "y", "Yes", "YY"}) {
    config::set_option("allow-insecure-tls-fallback", v);
    EXPECT_EQ(insecure_tls_fallback_allowed("wss://h/"), false) << v;
  }
  config::set_option("allow-insecure-tls-fallback", "Y");
  EXPECT_EQ(insecure_tls_fallback_allowed("wss://h/"), true);
}

}  // namespace
}  // namespace wyt_common::tls
