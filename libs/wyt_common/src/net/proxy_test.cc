#include "libs/wyt_common/src/net/proxy.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "libs/wyt_common/src/base/base64.h"
#include "libs/wyt_common/src/base/io_error.h"
#include "libs/wyt_common/src/base/runtime.h"
#include "libs/wyt_common/src/log/log.h"
#include "libs/wyt_common/src/net/proxy_error.h"
#include "libs/wyt_common/src/testing/fake_peer.h"
#include "libs/wyt_common/src/testing/net_fixture.h"
#include "libs/wyt_common/src/testing/wire_peers.h"

namespace wyt_common::proxy {
namespace {

using testing::FakePeer;
using testing::read_head;
using testing::write_text;
using tcp = asio::ip::tcp;

const uint64_t kTimeout = 3000;

TEST(ProxyCreate, SchemesHostsAndPorts) {
  struct Case {
    const char* url;
    const char* host_port;  // proxy_host_port
    int kind;               // 0 http, 1 https, 2 socks5
  };
  const Case cases[] = {
      {"1.2.3.4:1080", "1.2.3.4:1080", 2},
      {"socks5://127.0.0.1", "127.0.0.1:1080", 2},
      {"SOCKS5://127.0.0.1:9050", "127.0.0.1:9050", 2},
      {"[::1]:1081", "[::1]:1081", 2},
      {"http://proxy", "proxy:80", 0},
      {"http://proxy:80", "proxy:80", 0},
      {"HTTP://Proxy.Test:8080/", "proxy.test:8080", 0},
      {"http://0x7f.1:3128", "127.0.0.1:3128", 0},
      {"http://[0:0::1]:3128", "[::1]:3128", 0},
      {"https://proxy", "proxy:443", 1},
      {"https://proxy:443", "proxy:443", 1},
      {"https://proxy:8443", "proxy:8443", 1},
  };
  for (const auto& c : cases) {
    auto p = Proxy::create(c.url, 5);
    ASSERT_TRUE(p.ok()) << c.url << ": " << p.error().message;
    EXPECT_EQ(proxy_host_port(p->scheme), c.host_port) << c.url;
    EXPECT_EQ(static_cast<int>(p->scheme.index()), c.kind) << c.url;
    EXPECT_EQ(p->timeout_ms, 5u);
  }
  auto http = Proxy::create("http://proxy:80", 5);
  EXPECT_EQ(std::get<HttpProxy>(http->scheme).host, "proxy");
  auto https = Proxy::create("https://proxy:8443", 5);
  EXPECT_EQ(std::get<HttpsProxy>(https->scheme).host, "proxy:8443");
}

TEST(ProxyCreate, Refusals) {
  struct Case {
    const char* url;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {"localhost:1080", "The url is error: localhost:1080", "UrlBadScheme(\"localhost:1080\")"},
      {"ftp://proxy:21", "The url is error: ftp", "UrlBadScheme(\"ftp\")"},
      {"ws://proxy", "The url is error: ws", "UrlBadScheme(\"ws\")"},
      // The password of a URL without host stays out of the error text.
      {"user:secret@proxy:8080", "The url is error: user:***@proxy:8080",
       "UrlBadScheme(\"user:***@proxy:8080\")"},
      {"1.2.3.4:99999", "The url parse error: invalid port number",
       "UrlParseScheme(\"invalid port number\")"},
      {"", "The url parse error: empty host", "UrlParseScheme(\"empty host\")"},
  };
  for (const auto& c : cases) {
    auto p = Proxy::create(c.url, 5);
    ASSERT_FALSE(p.ok()) << c.url;
    EXPECT_EQ(p.error().message, c.message) << c.url;
    EXPECT_EQ(p.error().debug, c.debug) << c.url;
    EXPECT_EQ(p.error().code, ErrorCode::kInvalidArgument) << c.url;
  }
}

TEST(ProxyCreate, CredentialsOnlyWithAPassword) {
  auto both = Proxy::create("http://alice:s%20cret@127.0.0.1:3128", 5);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(proxy_auth(both->scheme), (ProxyAuth{"alice", "s%20cret"}));  // not decoded
  auto user_only = Proxy::create("http://alice@127.0.0.1:3128", 5);
  EXPECT_EQ(proxy_auth(user_only->scheme), std::nullopt);
  auto no_user = Proxy::create("socks5://:pw@127.0.0.1", 5);
  EXPECT_EQ(proxy_auth(no_user->scheme), (ProxyAuth{"", "pw"}));
  set_proxy_auth(no_user->scheme, "bob", "x");
  EXPECT_EQ(proxy_auth(no_user->scheme), (ProxyAuth{"bob", "x"}));
}

TEST(ProxyError, MessagesDebugFormsAndCodes) {
  struct Case {
    Error error;
    const char* message;
    const char* debug;
    ErrorCode code;
  };
  const Case cases[] = {
      {proxy_error::http_code(407), "The HTTP code is not equal 200: 407", "HttpCode200(407)",
       ErrorCode::kUnavailable},
      {proxy_error::end_of_file(), "The end of file is reached", "EndOfFile",
       ErrorCode::kUnavailable},
      {proxy_error::url_bad_scheme("ftp"), "The url is error: ftp", "UrlBadScheme(\"ftp\")",
       ErrorCode::kInvalidArgument},
      {proxy_error::no_http_code(), "No HTTP code was found in the response", "NoHttpCode",
       ErrorCode::kDataLoss},
      {proxy_error::http_parse("too many headers"), "HTTP parse error: too many headers",
       "HttpParseError(\"too many headers\")", ErrorCode::kDataLoss},
      {proxy_error::header_too_long(4097), "The maximum response header length is exceeded: 4097",
       "MaximumResponseHeaderLengthExceeded(4097)", ErrorCode::kResourceExhausted},
      {proxy_error::resolution_failed("h"), "The proxy address resolution failed: h",
       "AddressResolutionFailed(\"h\")", ErrorCode::kNotFound},
      {proxy_error::native_tls("x"), "The native tls error: x", "NativeTlsError(\"x\")",
       ErrorCode::kUnavailable},
      {proxy_error::target_parse("a\"b\\c\x01"), "Target parse error: a\"b\\c\x01",
       "TargetParseError(\"a\\\"b\\\\c\\u{1}\")", ErrorCode::kInvalidArgument},
      {proxy_error::target_parse("a\nb\x7f\xC2\x85"), "Target parse error: a\nb\x7f\xC2\x85",
       "TargetParseError(\"a\\nb\\u{7f}\\u{85}\")", ErrorCode::kInvalidArgument},
      // An I/O failure keeps the code of what failed below.
      {proxy_error::io(os_error(ECONNRESET)), "IO Error: Connection reset by peer (os error 104)",
       "IoError(\"Connection reset by peer (os error 104)\")", ErrorCode::kUnavailable},
      {proxy_error::io(Err("stream did not contain valid UTF-8")),
       "IO Error: stream did not contain valid UTF-8",
       "IoError(\"stream did not contain valid UTF-8\")", ErrorCode::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message, c.message);
    EXPECT_EQ(c.error.debug, c.debug) << c.message;
    EXPECT_EQ(c.error.code, c.code) << c.message;
  }
}

TEST(ParseTarget, AddressesNamesAndRefusals) {
  auto name = parse_target("relay1:21116");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(std::get<DomainTarget>(*name), (DomainTarget{"relay1", 21116}));
  auto v4 = parse_target("1.2.3.4:5");
  EXPECT_EQ(std::get<Endpoint>(*v4), Endpoint(asio::ip::make_address("1.2.3.4"), 5));
  auto v6 = parse_target("[2001:db8::1]:5");
  EXPECT_EQ(target_host_port(*v6), (std::pair<std::string, uint16_t>{"[2001:db8::1]", 5}));

  const std::string invalid =
      "Target parse error: Target address is invalid: invalid address format";
  for (const std::string text : {"relay1", "relay1:", "relay1:65536", "relay1:x", ":80", "a b:80",
                                 "evil\r\nX-Injected: 1:80", "a/b:80", "u@h:80"}) {
    auto t = parse_target(text);
    ASSERT_FALSE(t.ok()) << text;
    EXPECT_EQ(t.error().message, invalid) << text;
  }
  auto longest = parse_target(std::string(255, 'a') + ":1");
  EXPECT_TRUE(longest.ok());
  auto overlong = parse_target(std::string(256, 'a') + ":1");
  ASSERT_FALSE(overlong.ok());
  EXPECT_EQ(overlong.error().message,
            "Target parse error: Target address is invalid: overlong domain");
}

TEST(ConnectRequest, ExactBytes) {
  HttpProxy plain{"proxy", std::nullopt};
  EXPECT_EQ(make_connect_request(plain, "relay1", 21116),
            "CONNECT relay1:21116 HTTP/1.1\r\nHost: relay1:21116\r\n\r\n");
  EXPECT_EQ(make_connect_request(plain, "[2001:db8::1]", 443),
            "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n");
  ProxyScheme with_auth = HttpsProxy{"proxy", ProxyAuth{"alice", "s:cret"}};
  const std::string req = make_connect_request(with_auth, "relay1", 21116);
  const std::string prefix =
      "CONNECT relay1:21116 HTTP/1.1\r\nHost: relay1:21116\r\nProxy-Authorization: Basic ";
  ASSERT_TRUE(req.starts_with(prefix)) << req;
  ASSERT_TRUE(req.ends_with("\r\n\r\n"));
  const std::string b64 = req.substr(prefix.size(), req.size() - prefix.size() - 4);
  auto decoded = base64_decode(b64);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), "alice:s:cret");
}

TEST(ConnectResponse, StatusLineDecidesHeadersAreOnlyCounted) {
  struct Case {
    std::string head;
    std::string error;  // display text; empty: accepted
  };
  std::string sixteen = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 16; ++i) sixteen += "X-" + std::to_string(i) + ": v\r\n";
  const std::string parse = "HTTP parse error: ";
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.0 200\r\nVia: x\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\nProxy-agent: x\n\n", ""},
      // What the headers say is not looked at.
      {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nX-Empty:\r\n\r\n", ""},
      {"HTTP/1.1 200 Ok \xc3\xa9t\xc3\xa9\r\nX: caf\xc3\xa9\r\n\r\n", ""},
      // Empty lines ahead of the status line are passed over.
      {"\r\nHTTP/1.1 200 OK\r\n\r\n", ""},
      {"\r\n\nHTTP/1.1 200 OK\r\n\r\n", ""},
      {"\r\n\r\n", "No HTTP code was found in the response"},
      {sixteen + "\r\n", ""},
      {sixteen + "X-16: v\r\n\r\n", parse + "too many headers"},
      {"HTTP/1.1 407 Auth\r\n\r\n", "The HTTP code is not equal 200: 407"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "The HTTP code is not equal 200: 204"},
      {"HTTP/1.1 201\r\n\r\n", "The HTTP code is not equal 200: 201"},
      {"SSH-2.0-x\r\n\r\n", parse + "invalid HTTP version"},
      {"HTTP/2 200\r\n\r\n", parse + "invalid HTTP version"},
      {"http/1.1 200 OK\r\n\r\n", parse + "invalid HTTP version"},
      {"HTTP/1.1 20 OK\r\n\r\n", parse + "invalid status code"},
      {"HTTP/1.1  200 OK\r\n\r\n", parse + "invalid status code"},
      {"HTTP/1.1 2000\r\n\r\n", parse + "invalid status line"},
      {"HTTP/1.1 200 O\x01K\r\n\r\n", parse + "invalid status line"},
      {"HTTP/1.1 200 OK\r\nBad Header: x\r\n\r\n", parse + "invalid header name"},
      {"HTTP/1.1 200 OK\r\n: x\r\n\r\n", parse + "invalid header name"},
      {"HTTP/1.1 200 OK\r\nX: a\r\n folded\r\n\r\n", parse + "invalid header name"},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", parse + "invalid header name"},
      {"HTTP/1.1 200 OK\r\nX: a\x01z\r\n\r\n", parse + "invalid header value"},
      // A malformed answer is a parse error whatever its status.
      {"HTTP/1.1 407 Auth\r\nno colon\r\n\r\n", parse + "invalid header name"},
  };
  for (const auto& c : cases) {
    auto r = check_connect_response(c.head);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.head << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.ok()) << c.head;
      EXPECT_EQ(r.error().message, c.error) << c.head;
    }
  }
}

class ProxyTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  // connect_through_proxy against a scripted proxy; also captures the request.
  Result<ProxyConnection> connect(const std::string& scheme, const std::string& response,
                                  config::Socks5Server settings = {}, uint64_t timeout = kTimeout,
                                  bool close_after = false) {
    FakePeer peer(rt_, [this, response, close_after](tcp::socket& s) -> asio::awaitable<void> {
      request_ = co_await read_head(s);
      co_await write_text(s, response);
      if (close_after) s.close();
    });
    settings.proxy = scheme + peer.address() + settings.proxy;
    return rt_.block_on(connect_through_proxy(settings, "relay1:21116", std::nullopt, timeout));
  }

  runtime::Runtime rt_;
  std::string request_;
};

TEST_F(ProxyTunnelTest, HttpTunnelCarriesBytesAfterTheAnswer) {
  FakePeer peer(rt_, [this](tcp::socket& s) -> asio::awaitable<void> {
    request_ = co_await read_head(s);
    co_await write_text(s, "HTTP/1.1 200 Connection established\r\n\r\n");
    co_await testing::echo(s);
  });
  log::CaptureLogger log(log::Level::Trace);
  config::Socks5Server settings{"http://" + peer.address(), "", ""};
  auto conn = rt_.block_on(connect_through_proxy(settings, "relay1:21116", std::nullopt, kTimeout));
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_EQ(request_, "CONNECT relay1:21116 HTTP/1.1\r\nHost: relay1:21116\r\n\r\n");
  EXPECT_EQ(conn->local_addr, conn->tunnel->socket().local_endpoint());
  EXPECT_EQ(rt_.block_on(testing::greeting_then_echo(*conn->tunnel, 0)), "ping");
  const auto m = log.messages();
  EXPECT_EQ(m,
            (std::vector<std::string>{"Connect to proxy server", "Resolving socket address",
                                      "Connect to remote http proxy server: " + peer.address()}));
}

TEST_F(ProxyTunnelTest, ResponseFailures) {
  struct Case {
    std::string response;
    bool close_after;
    std::string error;
  };
  const std::string ok_head = "HTTP/1.1 200 OK\r\n";
  std::string exact = ok_head + "X: ";
  exact += std::string(4096 - exact.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), 4096u);
  std::string over = ok_head + "X: ";
  over += std::string(4097 - over.size() - 4, 'a') + "\r\n\r\n";
  const Case cases[] = {
      {exact, false, ""},
      {over, false, "The maximum response header length is exceeded: 4097"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false,
       "The HTTP code is not equal 200: 407"},
      {"HTTP/1.1 204 No Content\r\n\r\n", false, "The HTTP code is not equal 200: 204"},
      {"HTTP/1.1 200 OK\r\n", true, "The end of file is reached"},
      {"", true, "The end of file is reached"},
      {"HTTP/1.1 200 \xff\r\n\r\n", false, "IO Error: stream did not contain valid UTF-8"},
      {"\r\nHTTP/1.1 200 OK\r\n\r\n", false, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false, ""},
  };
  for (const auto& c : cases) {
    auto conn = connect("http://", c.response, {}, kTimeout, c.close_after);
    if (c.error.empty()) {
      EXPECT_TRUE(conn.ok()) << conn.error().message;
    } else {
      ASSERT_FALSE(conn.ok()) << c.error;
      EXPECT_EQ(conn.error().message, c.error);
    }
  }
}

TEST_F(ProxyTunnelTest, ResponseWithoutLineEndsIsCutAtTheLimit) {
  auto conn = connect("http://", std::string(100000, 'a'));
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().message.starts_with("The maximum response header length is exceeded: "))
      << conn.error().message;
}

TEST_F(ProxyTunnelTest, SilentProxyTimesOut) {
  FakePeer peer(rt_, [](tcp::socket& s) -> asio::awaitable<void> { co_await read_head(s); });
  config::Socks5Server settings{"http://" + peer.address(), "", ""};
  auto conn = rt_.block_on(connect_through_proxy(settings, "relay1:21116", std::nullopt, 100));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message, "deadline has elapsed");
}

TEST_F(ProxyTunnelTest, CredentialsFromSettingsReplaceTheUrls) {
  const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
  auto basic = [](const std::string& up) {
    return "Proxy-Authorization: Basic " + base64_encode(up) + "\r\n";
  };
  // URL credentials only: FakePeer address goes between the scheme and the suffix.
  ASSERT_TRUE(connect("http://", ok, {"", "", ""}).ok());
  EXPECT_EQ(request_.find("Proxy-Authorization"), std::string::npos);

  // Settings with both fields replace the URL's; with an empty password they do not.
  FakePeer peer(rt_, [this, ok](tcp::socket& s) -> asio::awaitable<void> {
    request_ = co_await read_head(s);
    co_await write_text(s, ok);
  });
  const std::string url = "http://alice:secret@" + peer.address();
  ASSERT_TRUE(
      rt_.block_on(connect_through_proxy({url, "bob", ""}, "relay1:21116", std::nullopt, kTimeout))
          .ok());
  EXPECT_NE(request_.find(basic("alice:secret")), std::string::npos) << request_;
  ASSERT_TRUE(rt_.block_on(connect_through_proxy({url, "bob", "pw"}, "relay1:21116", std::nullopt,
                                                 kTimeout))
                  .ok());
  EXPECT_NE(request_.find(basic("bob:pw")), std::string::npos) << request_;
  EXPECT_EQ(request_.find(basic("alice:secret")), std::string::npos);
}

TEST_F(ProxyTunnelTest, ConnectionAndTargetErrors) {
  tcp::acceptor closed(rt_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  auto refused = rt_.block_on(
      connect_through_proxy({"http://" + addr, "", ""}, "relay1:21116", std::nullopt, kTimeout));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Connection refused (os error 111)");

  auto bad_target = rt_.block_on(
      connect_through_proxy({"http://" + addr, "", ""}, "relay1", std::nullopt, kTimeout));
  ASSERT_FALSE(bad_target.ok());
  EXPECT_EQ(bad_target.error().message,
            "Target parse error: Target address is invalid: invalid address format");
}

TEST_F(ProxyTunnelTest, LeavesFromTheGivenLocalAddress) {
  FakePeer peer(rt_, [](tcp::socket& s) -> asio::awaitable<void> {
    co_await read_head(s);
    co_await write_text(s, "HTTP/1.1 200 OK\r\n\r\n");
  });
  const Endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  auto conn = rt_.block_on(
      connect_through_proxy({"http://" + peer.address(), "", ""}, "[::1]:5", local, kTimeout));
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_EQ(conn->local_addr.address(), local.address());
  EXPECT_NE(conn->local_addr.port(), 0);
}

// A SOCKS5 server that accepts alice/secret, or no authentication when
// `require_auth` is false, and records the CONNECT request.
asio::awaitable<std::string> read_request(tcp::socket& s) {
  std::string head = co_await testing::read_n(s, 4);
  size_t len = head[3] == 1 ? 4 : head[3] == 4 ? 16 : 0;
  if (head[3] == 3) {
    const std::string n = co_await testing::read_n(s, 1);
    head += n;
    len = static_cast<uint8_t>(n[0]);
  }
  co_return head + co_await testing::read_n(s, len + 2);
}

struct Socks5Script {
  bool require_auth = true;
  bool refuse_methods = false;
  uint8_t reply = 0;
  std::string* request = nullptr;

  asio::awaitable<void> operator()(tcp::socket& s) const {
    auto greeting = co_await testing::read_n(s, 2);
    auto methods = co_await testing::read_n(s, static_cast<uint8_t>(greeting[1]));
    if (refuse_methods) {
      co_await write_text(s, std::string("\x05\xff", 2));
      co_return;
    }
    if (require_auth) {
      if (methods.find('\x02') == std::string::npos) {
        co_await write_text(s, std::string("\x05\xff", 2));
        co_return;
      }
      co_await write_text(s, std::string("\x05\x02", 2));
      auto ver_ulen = co_await testing::read_n(s, 2);
      auto user = co_await testing::read_n(s, static_cast<uint8_t>(ver_ulen[1]));
      auto plen = co_await testing::read_n(s, 1);
      auto pass = co_await testing::read_n(s, static_cast<uint8_t>(plen[0]));
      const bool good = user == "alice" && pass == "secret";
      co_await write_text(s, std::string("\x01", 1) + (good ? '\0' : '\x01'));
      if (!good) co_return;
    } else {
      co_await write_text(s, std::string("\x05\x00", 2));
    }
    const std::string got = co_await read_request(s);
    if (request) *request = got;
    co_await write_text(s, std::string("\x05", 1) + static_cast<char>(reply) +
                               std::string("\x00\x01\x7f\x00\x00\x01\x12\x34", 8));
    if (reply == 0) co_await testing::echo(s);
  }
};

TEST_F(ProxyTunnelTest, Socks5WithAndWithoutPassword) {
  std::string request;
  {
    FakePeer peer(rt_, Socks5Script{true, false, 0, &request});
    config::Socks5Server settings{"socks5://" + peer.address(), "alice", "secret"};
    log::CaptureLogger log(log::Level::Trace);
    auto conn =
        rt_.block_on(connect_through_proxy(settings, "relay1:21116", std::nullopt, kTimeout));
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    EXPECT_EQ(request, std::string("\x05\x01\x00\x03\x06relay1\x52\x7c", 13));
    EXPECT_TRUE(log.contains("Connect to remote socket5 proxy server: " + peer.address()));
  }
  {
    FakePeer peer(rt_, Socks5Script{false, false, 0, &request});
    auto conn = rt_.block_on(
        connect_through_proxy({peer.address(), "", ""}, "1.2.3.4:80", std::nullopt, kTimeout));
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    EXPECT_EQ(request, std::string("\x05\x01\x00\x01\x01\x02\x03\x04\x00\x50", 10));
  }
}

TEST_F(ProxyTunnelTest, Socks5Failures) {
  struct Case {
    Socks5Script script;
    config::Socks5Server settings;
    std::string error;
  };
  const Case cases[] = {
      {{true, false, 0, nullptr}, {"", "alice", "wrong"}, "SOCKS5 password authentication failed"},
      {{true, false, 0, nullptr}, {"", "", ""}, "no acceptable SOCKS5 authentication method"},
      {{false, true, 0, nullptr}, {"", "", ""}, "no acceptable SOCKS5 authentication method"},
      {{false, false, 5, nullptr}, {"", "", ""}, "connection refused"},
      {{false, false, 1, nullptr}, {"", "", ""}, "general SOCKS server failure"},
      {{true, false, 0, nullptr},
       {"", "alice", std::string(256, 'p')},
       "SOCKS5 user name and password must be at most 255 bytes each"},
  };
  for (const auto& c : cases) {
    FakePeer peer(rt_, c.script);
    config::Socks5Server settings = c.settings;
    settings.proxy = "socks5://" + peer.address();
    auto conn =
        rt_.block_on(connect_through_proxy(settings, "relay1:21116", std::nullopt, kTimeout));
    ASSERT_FALSE(conn.ok()) << c.error;
    EXPECT_EQ(conn.error().message, c.error);
  }
}

// Against proxies from Debian: tinyproxy for HTTP CONNECT, Dante for SOCKS5,
// with targets of Python's standard library behind them.
class ProxyWireTest : public testing::NetTest {
 protected:
  Result<ProxyConnection> connect(config::Socks5Server settings, const std::string& target) {
    return rt_.block_on(connect_through_proxy(settings, target, std::nullopt, 10000));
  }
  std::string talk(ProxyConnection& conn, size_t greeting_size) {
    return rt_.block_on(testing::greeting_then_echo(*conn.tunnel, greeting_size));
  }
};

TEST_F(ProxyWireTest, HttpConnectThroughTinyproxyWithBasicAuthentication) {
  testing::Tinyproxy proxy(home(), "alice", "s3cret");
  testing::PythonPeer target = testing::python_tcp_server();
  const std::string to = "127.0.0.1:" + std::to_string(target.port(0));
  struct Case {
    std::string url;
    std::string username, password;  // of the settings
    std::string error;               // empty: the tunnel carries bytes
  };
  const std::string addr = proxy.address();
  const Case cases[] = {
      {"http://alice:s3cret@" + addr, "", "", ""},
      {"http://" + addr, "alice", "s3cret", ""},
      // tinyproxy answers wrong credentials with 401.
      {"http://alice:wrong@" + addr, "", "", "The HTTP code is not equal 200: 401"},
      {"http://" + addr, "", "", "The HTTP code is not equal 200: 407"},
  };
  for (const auto& c : cases) {
    auto conn = connect({c.url, c.username, c.password}, to);
    if (c.error.empty()) {
      ASSERT_TRUE(conn.ok()) << c.url << ": " << conn.error().message;
      EXPECT_EQ(talk(*conn, 0), "ping") << c.url;
    } else {
      ASSERT_FALSE(conn.ok()) << c.url;
      EXPECT_EQ(conn.error().message, c.error) << c.url;
    }
  }
}

// The server's reply carries the address it connects from, IPv6 for an IPv6
// target; the target speaks first, so a reply read one byte short or long
// shows in the tunnel's first bytes.
TEST_F(ProxyWireTest, Socks5ThroughDanteToIpv4AndIpv6Targets) {
  testing::Dante dante(home());
  testing::PythonPeer target = testing::python_tcp_server("hello");
  for (const std::string& to :
       {"127.0.0.1:" + std::to_string(target.port(0)), "[::1]:" + std::to_string(target.port(1))}) {
    auto conn = connect({"socks5://" + dante.address(), "", ""}, to);
    ASSERT_TRUE(conn.ok()) << to << ": " << conn.error().message;
    EXPECT_EQ(talk(*conn, 5), "helloping") << to;
  }
}

}  // namespace
}  // namespace wyt_common::proxy
