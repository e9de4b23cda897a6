#include "libs/wyt_common/src/net/proxy_https.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <deque>

#include "libs/wyt_common/src/base/runtime.h"
#include "libs/wyt_common/src/config/config_options.h"
#include "libs/wyt_common/src/net/tls_choice.h"
#include "libs/wyt_common/src/net/verifier.h"
#include "libs/wyt_common/src/testing/config_store_fixture.h"
#include "libs/wyt_common/src/testing/net_fixture.h"
#include "libs/wyt_common/src/testing/tls_peer.h"
#include "libs/wyt_common/src/testing/wire_peers.h"

namespace wyt_common::proxy {
namespace {

using testing::FakePeer;
using testing::TestCa;
using tcp = asio::ip::tcp;
using tls::TlsType;

const std::string kOk = "HTTP/1.1 200 Connection established\r\n\r\n";

class HttpsProxyTest : public config::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ::signal(SIGPIPE, SIG_IGN);
    ::unsetenv("SSL_CERT_DIR");
    // Nothing is trusted unless a test says so.
    ::setenv("SSL_CERT_FILE", write("none.pem", "").c_str(), 1);
    verifier::set_trust_domains({});
    testing::reset_process_config();
    ctx_ = testing::server_context(ca_.issue("DNS:localhost,IP:127.0.0.1"));
  }
  void TearDown() override {
    testing::reset_process_config();
    StoreTest::TearDown();
  }
  std::string write(const std::string& name, const std::string& text) {
    write_file(home() + "/" + name, text);
    return home() + "/" + name;
  }
  void trust_for_builtin() { ::setenv("SSL_CERT_FILE", write("ca.pem", ca_.pem()).c_str(), 1); }
  void trust_for_native() {
    verifier::set_trust_domains({{}, {}, {write("system.pem", ca_.pem())}});
  }

  Result<ProxyConnection> connect(FakePeer& peer, uint64_t timeout = 3000) {
    config::Socks5Server settings{"https://127.0.0.1:" + std::to_string(peer.port()), "", ""};
    return rt_.block_on(connect_through_proxy(settings, "relay1:21116", std::nullopt, timeout));
  }
  std::string url(FakePeer& peer) const {
    return "https://127.0.0.1:" + std::to_string(peer.port());
  }
  std::vector<std::string> at(log::Level level) const { return messages_at(level); }

  TestCa ca_{"Proxy CA"};
  std::shared_ptr<asio::ssl::context> ctx_;
  runtime::Runtime rt_;
  std::shared_ptr<testing::TlsProxyLog> log_peer_ = std::make_shared<testing::TlsProxyLog>();
};

TEST(TlsServerName, HostWithoutPort) {
  EXPECT_EQ(tls_server_name_of(HttpsProxy{"localhost:8443", std::nullopt}), "localhost");
  EXPECT_EQ(tls_server_name_of(HttpsProxy{"proxy.test", std::nullopt}), "proxy.test");
  EXPECT_EQ(tls_server_name_of(HttpsProxy{"[::1]:8443", std::nullopt}), "::1");
}

TEST_F(HttpsProxyTest, BuiltinClientFirstAndRemembered) {
  trust_for_builtin();
  FakePeer peer(rt_, testing::tls_proxy_script(ctx_, kOk, log_peer_));
  auto conn = connect(peer);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_EQ(log_peer_->request, "CONNECT relay1:21116 HTTP/1.1\r\nHost: relay1:21116\r\n\r\n");
  EXPECT_EQ(tls::get_cached_tls_type(url(peer)), TlsType::BuiltinTls);
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_TRUE(at(log::Level::Warn).empty());
  // The tunnel runs inside TLS.
  EXPECT_EQ(rt_.block_on(testing::greeting_then_echo(*conn->tunnel, 0)), "ping");
}

TEST_F(HttpsProxyTest, FallsBackToThePlatformTlsWithoutTheOption) {
  trust_for_native();
  FakePeer peer(rt_, testing::tls_proxy_script(ctx_, kOk, log_peer_));
  auto conn = connect(peer);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_EQ(peer.connections(), 2);
  EXPECT_EQ(tls::get_cached_tls_type(url(peer)), TlsType::NativeTls);
  config::set_option("allow-insecure-tls-fallback", "Y");
  EXPECT_EQ(tls::insecure_tls_fallback_allowed(url(peer)), false);
  const auto warns = at(log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(
      warns[0].starts_with("Failed to connect to HTTPS proxy server with built-in TLS, falling "
                           "back to native TLS: IoError("))
      << warns[0];
}

TEST_F(HttpsProxyTest, AcceptsInvalidCertificatesOnlyWithTheOption) {
  config::set_option("allow-insecure-tls-fallback", "Y");
  FakePeer peer(rt_, testing::tls_proxy_script(ctx_, kOk, log_peer_));
  auto conn = connect(peer);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_EQ(peer.connections(), 2);  // the retry runs on a new connection
  EXPECT_EQ(tls::get_cached_tls_type(url(peer)), TlsType::BuiltinTls);
  EXPECT_EQ(tls::insecure_tls_fallback_allowed(url(peer)), true);
  const auto warns = at(log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(
      warns[0].starts_with("Failed to connect to HTTPS proxy server with built-in TLS, "
                           "falling back to accepting invalid certificates: "));
}

TEST_F(HttpsProxyTest, WithoutTheOptionNothingUntrustedIsAccepted) {
  FakePeer peer(rt_, testing::tls_proxy_script(ctx_, kOk, log_peer_));
  auto conn = connect(peer);
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().message.starts_with("The native tls error: ")) << conn.error().message;
  EXPECT_EQ(peer.connections(), 2);
  EXPECT_EQ(log_peer_->handshakes, 0);
  EXPECT_EQ(tls::get_cached_tls_type(url(peer)), std::nullopt);
}

TEST_F(HttpsProxyTest, RememberedBuiltinIsTriedOnce) {
  FakePeer peer(rt_, testing::tls_proxy_script(ctx_, kOk, log_peer_));
  tls::store_tls_choice(url(peer), TlsType::BuiltinTls, false);
  auto conn = connect(peer);
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().message.starts_with("IO Error: certificate verify failed"))
      << conn.error().message;
  EXPECT_EQ(peer.connections(), 1);
  const auto errors = at(log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with(
      "Failed to connect to HTTPS proxy server: IoError(\"certificate verify failed"));
  EXPECT_TRUE(errors[0].ends_with(")."));
}

TEST_F(HttpsProxyTest, RememberedNativeUsesTheFirstConnectionOnly) {
  trust_for_native();
  FakePeer peer(rt_, testing::tls_proxy_script(ctx_, kOk, log_peer_));
  tls::store_tls_choice(url(peer), TlsType::NativeTls, false);
  ASSERT_TRUE(connect(peer).ok());
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_TRUE(at(log::Level::Warn).empty());
}

TEST_F(HttpsProxyTest, PlatformTlsAcceptingInvalidCertificatesStillChecksTheName) {
  config::set_option("allow-insecure-tls-fallback", "Y");
  // Nothing trusts the proxy's CA; the name is right.
  FakePeer peer(rt_, testing::tls_proxy_script(ctx_, kOk, log_peer_));
  tls::store_tls_choice(url(peer), TlsType::NativeTls, true);
  auto conn = connect(peer);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_EQ(peer.connections(), 1);

  auto other = testing::server_context(ca_.issue("DNS:other.test"));
  FakePeer wrong(rt_, testing::tls_proxy_script(other, kOk, log_peer_));
  tls::store_tls_choice(url(wrong), TlsType::NativeTls, true);
  auto refused = connect(wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "The native tls error: The certificate's owner does not match hostname '127.0.0.1'");
}

TEST_F(HttpsProxyTest, RememberedPlainIsRefused) {
  FakePeer peer(rt_, testing::tls_proxy_script(ctx_, kOk, log_peer_));
  tls::store_tls_choice(url(peer), TlsType::Plain, false);
  auto conn = connect(peer);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message, "Unreachable, TlsType::Plain in HTTPS proxy");
}

TEST_F(HttpsProxyTest, ProxyAuthenticationRefusalInsideTlsFallsBack) {
  trust_for_builtin();
  trust_for_native();
  FakePeer peer(rt_, testing::tls_proxy_script(
                         ctx_, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", log_peer_));
  auto conn = connect(peer);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message, "The HTTP code is not equal 200: 407");
  EXPECT_EQ(peer.connections(), 2);
  EXPECT_EQ(log_peer_->handshakes, 2);
  EXPECT_EQ(at(log::Level::Warn).size(), 1u);
}

TEST_F(HttpsProxyTest, HandshakeThatNeverCompletesTimesOutWithoutFallback) {
  config::set_option("allow-insecure-tls-fallback", "Y");
  FakePeer peer(rt_, [](tcp::socket&) -> asio::awaitable<void> { co_return; });
  auto conn = connect(peer, 150);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message, "deadline has elapsed");
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_TRUE(at(log::Level::Warn).empty());
  EXPECT_EQ(tls::get_cached_tls_type(url(peer)), std::nullopt);
}

// The HTTPS proxy as it is met in the field: a TLS terminator of Python's ssl
// module in front of tinyproxy, which asks for Basic authentication, and a
// Python echo server as the target.
class HttpsProxyWireTest : public HttpsProxyTest {
 protected:
  enum class Cert { Valid, SelfSigned, Expired, WrongName };
  struct Trust {
    bool builtin;  // SSL_CERT_FILE holds the CA
    bool native;   // the platform's trust settings hold it
  };

  void SetUp() override {
    HttpsProxyTest::SetUp();
    tinyproxy_.emplace(home(), "alice", "s3cret");
    target_.emplace(std::vector<std::string>{"tcp"});
  }

  testing::TestCert cert(Cert kind) const {
    switch (kind) {
      case Cert::Valid:
        return ca_.issue("IP:127.0.0.1");
      case Cert::SelfSigned:
        return TestCa::self_signed("IP:127.0.0.1");
      case Cert::Expired:
        return ca_.issue("IP:127.0.0.1", true);
      case Cert::WrongName:
        return ca_.issue("DNS:other.test");
    }
    return {};
  }

  void trust(Trust t) {
    ::setenv("SSL_CERT_FILE",
             write(t.builtin ? "ca.pem" : "none.pem", t.builtin ? ca_.pem() : "").c_str(), 1);
    verifier::set_trust_domains(
        {{},
         {},
         t.native ? std::vector{write("system.pem", ca_.pem())} : std::vector<std::string>{}});
  }

  // A TLS terminator presenting `kind`, in front of tinyproxy. With
  // `ccm_only` it offers only suites that the built-in client leaves out.
  testing::PythonPeer& terminator(Cert kind, bool ccm_only) {
    const testing::TestCert c = cert(kind);
    const std::string n = std::to_string(terminators_.size());
    std::vector<std::string> args{"tls",
                                  "--cert",
                                  write("proxy" + n + ".pem", c.cert_pem),
                                  "--key",
                                  write("proxy" + n + ".key", c.key_pem),
                                  "--forward",
                                  tinyproxy_->address()};
    if (ccm_only) args.push_back("--ccm-only");
    return terminators_.emplace_back(args);
  }

  Result<ProxyConnection> connect_to(uint16_t proxy_port) {
    config::Socks5Server settings{"https://alice:s3cret@127.0.0.1:" + std::to_string(proxy_port),
                                  "", ""};
    return rt_.block_on(connect_through_proxy(
        settings, "127.0.0.1:" + std::to_string(target_->port(0)), std::nullopt, 10000));
  }

  std::optional<testing::Tinyproxy> tinyproxy_;
  std::optional<testing::PythonPeer> target_;
  std::deque<testing::PythonPeer> terminators_;
};

TEST_F(HttpsProxyWireTest, CertificatesAreCheckedByEveryAttemptThatMayNotAcceptThem) {
  struct Case {
    const char* what;
    Cert cert;
    bool ccm_only;
    Trust trust;
    bool option;                        // "allow-insecure-tls-fallback" is "Y"
    std::optional<TlsType> remembered;  // stored with accept-invalid false
    std::optional<TlsType> stored;      // after the connection; nothing: it failed
    bool stored_accept_invalid;
  };
  const Case cases[] = {
      {"built-in client verifies",
       Cert::Valid,
       false,
       {true, true},
       false,
       {},
       TlsType::BuiltinTls,
       false},
      {"platform TLS after the built-in",
       Cert::Valid,
       false,
       {false, true},
       false,
       {},
       TlsType::NativeTls,
       false},
      {"platform TLS where the built-in cannot",
       Cert::Valid,
       true,
       {true, true},
       false,
       {},
       TlsType::NativeTls,
       false},
      // The platform-TLS fallback verifies as well, unless the user allowed
      // accepting invalid certificates for this proxy before.
      {"self-signed, no option", Cert::SelfSigned, false, {true, true}, false, {}, {}, false},
      {"expired, no option", Cert::Expired, false, {true, true}, false, {}, {}, false},
      {"wrong name, no option", Cert::WrongName, false, {true, true}, false, {}, {}, false},
      {"self-signed, platform TLS only, no option",
       Cert::SelfSigned,
       true,
       {true, true},
       false,
       {},
       {},
       false},
      {"self-signed, platform TLS only, option",
       Cert::SelfSigned,
       true,
       {true, true},
       true,
       {},
       {},
       false},
      {"expired, platform TLS remembered",
       Cert::Expired,
       false,
       {true, true},
       false,
       TlsType::NativeTls,
       {},
       false},
      {"valid, platform TLS remembered",
       Cert::Valid,
       false,
       {false, true},
       false,
       TlsType::NativeTls,
       TlsType::NativeTls,
       false},
      // With the option the built-in client retries accepting anything.
      {"self-signed, option",
       Cert::SelfSigned,
       false,
       {true, true},
       true,
       {},
       TlsType::BuiltinTls,
       true},
      {"wrong name, option",
       Cert::WrongName,
       false,
       {true, true},
       true,
       {},
       TlsType::BuiltinTls,
       true},
  };
  for (const auto& c : cases) {
    trust(c.trust);
    config::set_option("allow-insecure-tls-fallback", c.option ? "Y" : "");
    tls::reset_tls_fallback_cache();
    const uint16_t port = terminator(c.cert, c.ccm_only).port();
    const std::string key = "https://127.0.0.1:" + std::to_string(port);
    if (c.remembered) tls::store_tls_choice(key, *c.remembered, false);
    auto conn = connect_to(port);
    if (c.stored) {
      ASSERT_TRUE(conn.ok()) << c.what << ": " << conn.error().message;
      EXPECT_EQ(rt_.block_on(testing::greeting_then_echo(*conn->tunnel, 0)), "ping") << c.what;
      EXPECT_EQ(tls::get_cached_tls_type(key), c.stored) << c.what;
      config::set_option("allow-insecure-tls-fallback", "Y");
      EXPECT_EQ(tls::insecure_tls_fallback_allowed(key), c.stored_accept_invalid) << c.what;
    } else {
      ASSERT_FALSE(conn.ok()) << c.what;
      EXPECT_TRUE(conn.error().message.starts_with("The native tls error: "))
          << c.what << ": " << conn.error().message;
      EXPECT_EQ(tls::get_cached_tls_type(key), c.remembered) << c.what;
    }
  }
}

}  // namespace
}  // namespace wyt_common::proxy
