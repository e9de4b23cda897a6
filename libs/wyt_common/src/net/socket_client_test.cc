/*
 * Exercises the address helpers on plain text and the connect functions against real loopback
 * sockets. The fixture runs each coroutine to its end on the test runtime, with FakePeer playing
 * target, proxy or WebSocket server. Tests replace the resolver or the proxy setting before
 * connecting, then judge the result by the stream's carrier, its local address and an echoed
 * frame. The recorded lookups and connection counts show which route was not taken.
 */
#include "libs/wyt_common/src/net/socket_client.h"

// g++ 12 sees Asio's recycled coroutine frames created and freed within one
// inlined test body and takes the frame's own operator delete for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libs/wyt_common/src/codec/bytes_codec.h"
#include "libs/wyt_common/src/config/config_options.h"
#include "libs/wyt_common/src/config/proxy_settings.h"
#include "libs/wyt_common/src/testing/net_fixture.h"
#include "libs/wyt_common/src/testing/tls_peer.h"
#include "libs/wyt_common/src/testing/ws_peer.h"

namespace wyt_common::socket_client {
namespace {

using testing::FakePeer;
using tcp = asio::ip::tcp;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Endpoint loopback(uint16_t port) { return Endpoint(asio::ip::make_address("127.0.0.1"), port); }

TEST(AdjustPort, MovesThePortConnectTcpReads) {
  const std::optional<std::string> none;
  // Only the last ":" matters and brackets are not checked: "[::1]:80]:81" splits into host
  // "[::1]:80]" and port 81, which moves to 80. "[::1]" has its last ":" inside the brackets, so
  // the port text is "1]" and nothing comes back.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"host:21116", "host:21115"},
      {"host:+21116", "host:21115"},
      {"host:1", none},  // port 0 cannot be dialled
      {"[2001:db8::1]:21116", "[2001:db8::1]:21115"},
      {"[::1]:21116", "[::1]:21115"},
      {"[::]:21116", "[::]:21115"},
      {"[2001:db8::]:21116", "[2001:db8::]:21115"},
      {"[::ffff:192.0.2.1]:21116", "[::ffff:192.0.2.1]:21115"},
      // Unbracketed IPv6 hosts: the port is what follows the last ":", as
      // connect_tcp reads it.
      {"::1:43011", "::1:43010"},
      {"0:0:0:0:0:0:0:1:43001", "0:0:0:0:0:0:0:1:43000"},
      {"::ffff:1.2.3.4:21116", "::ffff:1.2.3.4:21115"},
      {"2001:db8::1", none},  // read as host "2001:db8:" and port 1
      {"::1", none},
      {"[::1]", none},
      {"[::1]:", none},
      {"[::1]:0", none},
      {"[::1]:80]:81", "[::1]:80]:80"},
      {"1.2.3.4:21116", "1.2.3.4:21115"},
      {"1.2.3.4:+80", "1.2.3.4:79"},
      {"host", none},
      {"host:0", none},
      {"host:abc", none},
      {"host:-5", none},
      {"host:65536", none},
      {"host:1:2", "host:1:1"},
      {"", none},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(adjust_port(in, -1), out) << in;
  // No wrap-around at either end of the port's range or of the delta's.
  EXPECT_EQ(adjust_port("host:65534", 1), "host:65535");
  EXPECT_EQ(adjust_port("host:65535", 1), none);
  // 1 + 2147483647 is 2147483648, one more than a 32-bit int holds, so this row needs the wider
  // sum.
  EXPECT_EQ(adjust_port("host:1", 2147483647), none);
  // The smallest 32-bit value is written as a difference because 2147483648 by itself does not fit
  // an int.
  EXPECT_EQ(adjust_port("host:65535", -2147483647 - 1), none);
}

TEST(PlainServerText, HostOrHostAndPortOnly) {
  // Entries with and without a port pass, and an IPv6 address may stand without brackets.
  for (const char* t : {"rs.example.test", "rs.example.test:21118", "192.0.2.7", "192.0.2.7:443",
                        "[2001:db8::1]:21116", "2001:db8::1", "::ffff:1.2.3.4:21116", "x_y.test"})
    EXPECT_TRUE(is_plain_server_text(t)) << t;
  // These are std::string rather than const char* so that one entry can hold a NUL byte: its
  // length of 8 covers "a.test", the NUL and the "x". The invisible and direction-changing
  // characters fail because their UTF-8 bytes are all 0x80 or above.
  for (const std::string& t : std::vector<std::string>{"",
                                                       "a b.test",
                                                       " a.test",
                                                       "a.test ",
                                                       "a\u2028.test",
                                                       "a\u202e.test",
                                                       "\ufeffa.test",
                                                       "a\u200b.test",
                                                       "caf\u00e9.test",
                                                       "nbsp\u00a0.test",
                                                       "a.test\r",
                                                       "a.test\n",
                                                       std::string("a.test\0x", 8),
                                                       "a,b.test",
                                                       "a/b.test",
                                                       "u@a.test",
                                                       "a.test:x",
                                                       "a.test:65536",
                                                       "\"a.test",
                                                       "a\\b.test",
                                                       "[a.test]"})
    EXPECT_FALSE(is_plain_server_text(t)) << t;

  // The duplicates stand both next to the first "a.test" and further on, so dropping only
  // neighbours would not pass. With a limit of 2 the repeat and the bad entry use up no place, and
  // "b.test:1" still gets in.
  const std::vector<std::string> in = {"a.test", "a.test", "bad one.test", "b.test:1",
                                       "a.test", "c.test", "d.test"};
  EXPECT_EQ(plain_distinct_servers(in, 16),
            (std::vector<std::string>{"a.test", "b.test:1", "c.test", "d.test"}));
  EXPECT_EQ(plain_distinct_servers(in, 2), (std::vector<std::string>{"a.test", "b.test:1"}));
  EXPECT_TRUE(plain_distinct_servers(in, 0).empty());
}

TEST(SocketAddr, LiteralsOnly) {
  EXPECT_EQ(parse_socket_addr("127.0.0.1:80"), loopback(80));
  EXPECT_EQ(parse_socket_addr("[::1]:443"), Endpoint(asio::ip::make_address("::1"), 443));
  // Each text misses one thing a literal needs: a numeric host, a port, a port without sign or
  // above the range, brackets round IPv6, or four decimal parts without a leading zero.
  for (const char* t : {"localhost:80", "127.0.0.1", "127.0.0.1:+80", "127.0.0.1:65536", "::1:80",
                        "[::1]", "01.2.3.4:80", "1.2.3:80"})
    EXPECT_FALSE(parse_socket_addr(t).has_value()) << t;
  // The explicit lengths keep the bytes after the NUL: nine for the address, the NUL, "x" and
  // ":80" make 14. Without them the text would end at the NUL and fail for another reason, the
  // absent port.
  EXPECT_FALSE(parse_socket_addr(std::string("127.0.0.1\0x:80", 14)).has_value());
  EXPECT_FALSE(parse_socket_addr(std::string("[::1\0x]:80", 10)).has_value());
}

class SocketClientTest : public testing::NetTest {
 protected:
  // Runs a coroutine lambda to its end. The lambda's captures live in `body`, not in the
  // coroutine's frame, so `body` has to stay alive until block_on returns; as a by-value parameter
  // it does.
  template <class Body>
  void run(Body body) {
    rt_.block_on(body());
  }
  // Blocks until the connect has finished, so a test can look at the result in ordinary code. 3000
  // ms bounds each attempt, not the whole call.
  Result<Stream> connect_tcp_now(std::string target, std::optional<Endpoint> local = std::nullopt,
                                 uint64_t timeout_ms = 3000) {
    return rt_.block_on(connect_tcp(std::move(target), local, timeout_ms));
  }
  // Sends one frame and expects it back from an echoing peer.
  void expect_echo(Stream& s) {
    run([&]() -> asio::awaitable<void> {
      // Needs a TCP carrier: std::get throws for a WebSocket stream, which is why tests check or
      // know the carrier first.
      auto& t = std::get<Stream::Tcp>(s.carrier);
      auto sent = co_await stream::framed_tcp_send_bytes(t, bytes_of("ping"));
      // The ASSERT macros leave by a plain `return`, which a coroutine may not contain, so checks
      // inside coroutines use EXPECT or ADD_FAILURE.
      EXPECT_TRUE(sent.ok());
      auto back = co_await stream::framed_tcp_next(t, runtime::Deadline::after_ms(3000));
      // The order of the tests matters: a failed read has no value to look into, and an ended
      // stream has no frame to compare.
      EXPECT_TRUE(back.ok() && back->has_value() && **back == bytes_of("ping"));
    });
  }
};

TEST_F(SocketClientTest, DirectStreamToALiteralTarget) {
  // Shared with the peer's script, so the endpoint stays valid for as long as the script holds it.
  auto seen = std::make_shared<Endpoint>();
  FakePeer peer(rt_, [seen](tcp::socket& s) -> asio::awaitable<void> {
    *seen = s.remote_endpoint();
    co_await testing::echo(s);
  });
  auto stream = connect_tcp_now(peer.address());
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  ASSERT_TRUE(std::holds_alternative<Stream::Tcp>(stream->carrier));
  const auto& t = std::get<Stream::Tcp>(stream->carrier);
  EXPECT_EQ(t.send_timeout_ms, 0u);
  EXPECT_FALSE(t.cipher.has_value());
  // The echo has to come before the address check: once it is back, the peer's script has surely
  // stored the address it saw.
  expect_echo(*stream);
  EXPECT_EQ(stream::local_addr(*stream), *seen);
  // A literal address must not reach the resolver, and a direct connect writes no log entry.
  EXPECT_TRUE(lookups_.empty());
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(SocketClientTest, RefusedTargetNamesTheTargetAsGiven) {
  const std::string target = "127.0.0.1:" + std::to_string(closed_port());
  auto stream = connect_tcp_now(target);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().message, "Failed to connect to " + target);

  // The two messages are built differently, connect_tcp's from the text as given and
  // connect_direct's from the parsed endpoint. They agree here because the target is already in
  // the form endpoint_text writes.
  auto direct = rt_.block_on(connect_direct(*parse_socket_addr(target), std::nullopt, 3000));
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().message, "Failed to connect to " + target);
}

TEST_F(SocketClientTest, NamesGoToTheResolverAndItsErrorIsTheResult) {
  auto stream = connect_tcp_now("nowhere.test:21116");
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().message,
            "failed to lookup address information: Name or service not known");
  EXPECT_EQ(lookups_, std::vector<std::string>{"nowhere.test:21116"});
  // The first text has no ":" and the second no numeric port. Both are refused before the resolver
  // is asked, so the count of lookups below stays at the one made above.
  for (const char* t : {"nowhere.test", "nowhere.test:http"}) {
    auto bad = connect_tcp_now(t);
    ASSERT_FALSE(bad.ok());
  }
  EXPECT_EQ(lookups_.size(), 1u);
}

TEST_F(SocketClientTest, EachAddressGetsTheFullTimeOut) {
  // A listener that accepts nothing and whose queue is full drops further
  // connection requests, so a connect to it can only time out.
  tcp::acceptor stuck(rt_.context(), loopback(0));
  stuck.listen(0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so that connect returns at once even when the queue is already full. The
    // descriptors stay open until the end of the test to keep the queue occupied.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const auto to = stuck.local_endpoint();
    (void)::connect(fd, to.data(), static_cast<socklen_t>(to.size()));
    fillers.push_back(fd);
  }
  FakePeer live(rt_, testing::echo);
  // The stuck address comes first, so the live one is reached only after the first attempt has run
  // out of time.
  resolver::set_resolver(
      [&](std::string, uint16_t) -> asio::awaitable<Result<resolver::Endpoints>> {
        co_return resolver::Endpoints{stuck.local_endpoint(), loopback(live.port())};
      });
  // The first attempt uses up its whole 300 ms. Were that one deadline for the entire call,
  // nothing would be left for the live peer and the connect would fail.
  auto stream = connect_tcp_now("two.test:21116", std::nullopt, 300);
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  expect_echo(*stream);
  EXPECT_EQ(live.connections(), 1);
  for (const int fd : fillers) ::close(fd);
}

TEST_F(SocketClientTest, LocalAddressOfTheOtherFamilyFailsEveryAttempt) {
  FakePeer peer(rt_, testing::echo);
  // An IPv6 local address makes an IPv6 socket, which cannot connect to the peer's IPv4 address.
  // This counts as a failed attempt, hence the ordinary message and no connection at the peer.
  auto stream = connect_tcp_now(peer.address(), Endpoint(asio::ip::address_v6::any(), 0));
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().message, "Failed to connect to " + peer.address());
  EXPECT_EQ(peer.connections(), 0);
}

TEST_F(SocketClientTest, GivenLocalAddressIsUsedForTheConnection) {
  auto seen = std::make_shared<Endpoint>();
  FakePeer peer(rt_, [seen](tcp::socket& s) -> asio::awaitable<void> {
    *seen = s.remote_endpoint();
    co_return;
  });
  // Binding to port 0 makes the system pick a free port. The acceptor is closed before the connect
  // because the client has to bind that same address itself.
  tcp::acceptor probe(rt_.context(), loopback(0));
  const Endpoint local = probe.local_endpoint();
  probe.close();
  auto stream = connect_tcp_now(peer.address(), local);
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  EXPECT_EQ(stream::local_addr(*stream), local);
  // The client's connect can finish before the peer's script has run. The pause lets the script
  // store the address, as this test exchanges no data that would prove it.
  rt_.block_on([]() -> asio::awaitable<void> { co_await runtime::sleep_ms(20); }());
  EXPECT_EQ(*seen, local);
}

TEST_F(SocketClientTest, ProxyReceivesTheTargetUnresolved) {
  auto request = std::make_shared<std::string>();
  auto seen = std::make_shared<Endpoint>();
  // The script reads the request head before it answers and then echoes, so after the 200 answer
  // it stands in for the target at the far end of the tunnel.
  FakePeer proxy(rt_, [request, seen](tcp::socket& s) -> asio::awaitable<void> {
    *seen = s.remote_endpoint();
    *request = co_await testing::read_head(s);
    co_await testing::write_text(s, "HTTP/1.1 200 Connection established\r\n\r\n");
    co_await testing::echo(s);
  });
  config::set_socks(
      config::Socks5Server{"http://127.0.0.1:" + std::to_string(proxy.port()), "", ""});
  auto stream = connect_tcp_now("rendezvous.test:21116");
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  EXPECT_EQ(*request,
            "CONNECT rendezvous.test:21116 HTTP/1.1\r\nHost: rendezvous.test:21116\r\n\r\n");
  EXPECT_TRUE(lookups_.empty());
  ASSERT_TRUE(std::holds_alternative<Stream::Tcp>(stream->carrier));
  EXPECT_EQ(std::get<Stream::Tcp>(stream->carrier).send_timeout_ms, 0u);
  // The local address reported for a tunnelled stream is that of the connection to the proxy, the
  // only socket the client has.
  EXPECT_EQ(stream::local_addr(*stream), *seen);
  expect_echo(*stream);
}

TEST_F(SocketClientTest, EndOfAProxyTunnelIsFinal) {
  FakePeer proxy(rt_, [](tcp::socket& s) -> asio::awaitable<void> {
    co_await testing::read_head(s);
    co_await testing::write_text(s, "HTTP/1.1 200 Connection established\r\n\r\n");
    boost::system::error_code ignored;
    s.close(ignored);
  });
  config::set_socks(
      config::Socks5Server{"http://127.0.0.1:" + std::to_string(proxy.port()), "", ""});
  auto stream = connect_tcp_now("rendezvous.test:21116");
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  run([&]() -> asio::awaitable<void> {
    auto& t = std::get<Stream::Tcp>(stream->carrier);
    // Read more than once to show that the end is lasting: each call gives an ok result without a
    // frame, not an error and not a new connection.
    for (int i = 0; i < 3; ++i) {
      auto next = co_await stream::framed_tcp_next(t, runtime::Deadline::after_ms(2000));
      EXPECT_TRUE(next.ok() && !next->has_value()) << i << (next.ok() ? "" : next.error().message);
    }
  });
}

// The bytes a payload takes on the wire, header included, for scripts that have to cut a frame at
// a chosen place.
std::string frame_of(const std::string& payload) {
  ByteBuffer out;
  BytesCodec codec;
  EXPECT_TRUE(
      codec.encode(ByteView(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), out)
          .ok());
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// A proxy may write its 200 answer and the target's first bytes in one
// segment (one TLS record inside an HTTPS proxy's connection). Those bytes are
// the stream's first: a frame that came with the answer is received, and a
// frame cut after its first bytes goes on with the bytes that follow, so the
// framing holds for every later frame. The proxy writes the answer and `with`
// at once, then echoes; the client writes `after` itself, which the echo
// completes.
TEST_F(SocketClientTest, BytesThatCameWithTheConnectAnswerOpenTheStream) {
  const std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
  const std::string big(100, 'b');  // its frame has a header of two bytes
  struct Case {
    const char* what;
    std::string with, after;
    std::vector<std::string> payloads;
  };
  // The frame of `big` is 102 bytes, 2 of header and 100 of payload. Cut after 2, the whole
  // payload is still to come; cut after 5, three payload bytes came with the answer and 97 follow.
  const std::vector<Case> cases = {
      {"a whole frame", frame_of("hello"), "", {"hello"}},
      {"two bytes of a frame", frame_of(big).substr(0, 2), frame_of(big).substr(2), {big}},
      {"a frame and the start of the next",
       frame_of("one") + frame_of(big).substr(0, 5),
       frame_of(big).substr(5),
       {"one", big}},
      {"nothing", "", "", {}},
  };
  testing::TestCa ca("Proxy CA");
  ::setenv("SSL_CERT_FILE", write_home_file("ca.pem", ca.pem()).c_str(), 1);
  const auto tls = testing::server_context(ca.issue("IP:127.0.0.1"));
  for (const bool https : {false, true}) {
    for (const auto& c : cases) {
      const std::string what = std::string(https ? "https: " : "http: ") + c.what;
      testing::PeerScript script;
      if (https) {
        script = testing::tls_proxy_script(tls, answer + c.with,
                                           std::make_shared<testing::TlsProxyLog>());
      } else {
        script = [first = answer + c.with](tcp::socket& s) -> asio::awaitable<void> {
          co_await testing::read_head(s);
          co_await testing::write_text(s, first);
          co_await testing::echo(s);
        };
      }
      FakePeer proxy(rt_, script);
      config::set_socks(config::Socks5Server{
          std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(proxy.port()),
          "", ""});
      auto stream = connect_tcp_now("rendezvous.test:21116", std::nullopt, 30000);
      ASSERT_TRUE(stream.ok()) << what << ": " << stream.error().message;
      auto& t = std::get<Stream::Tcp>(stream->carrier);
      run([&]() -> asio::awaitable<void> {
        // The rest of a cut frame, unframed, straight onto the tunnel.
        for (size_t done = 0; done < c.after.size();) {
          // A single write may take only part of the data, so the loop goes on from `done`.
          // Writing to `t.io` goes below the framing, since a second header would spoil the cut
          // frame.
          auto [ec, n] =
              co_await t.io->write_some(asio::buffer(c.after.data() + done, c.after.size() - done));
          if (ec || n == 0) {
            ADD_FAILURE() << what << ": " << ec.message();
            co_return;
          }
          done += n;
        }
        // Sent last on purpose: if a byte of the earlier data were lost or read twice, the reader
        // would look for this frame's header in the wrong place.
        auto sent = co_await stream::framed_tcp_send_bytes(t, bytes_of("ping"));
        EXPECT_TRUE(sent.ok()) << what;
        std::vector<std::string> got;
        // One round more than there are payloads, for the "ping". In the case with nothing beside
        // the answer, that is the only frame read.
        for (size_t i = 0; i <= c.payloads.size(); ++i) {
          auto next = co_await stream::framed_tcp_next(t, runtime::Deadline::after_ms(30000));
          if (!next.ok() || !next->has_value()) {
            ADD_FAILURE() << what << ": frame " << i << " "
                          << (next.ok() ? "end of stream" : next.error().message);
            co_return;
          }
          got.emplace_back((*next)->begin(), (*next)->end());
        }
        std::vector<std::string> want = c.payloads;
        want.push_back("ping");  // the echo of the client's own frame
        EXPECT_EQ(got, want) << what;
      });
    }
  }
}

TEST_F(SocketClientTest, ProxyErrorIsTheResult) {
  FakePeer proxy(rt_, [](tcp::socket& s) -> asio::awaitable<void> {
    co_await testing::read_head(s);
    co_await testing::write_text(s, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
  });
  config::set_socks(
      config::Socks5Server{"http://127.0.0.1:" + std::to_string(proxy.port()), "", ""});
  auto stream = connect_tcp_now("rendezvous.test:21116");
  ASSERT_FALSE(stream.ok());
  // The proxy's own message comes through unchanged, not replaced by "Failed to connect to" and
  // the target.
  EXPECT_EQ(stream.error().message, "The HTTP code is not equal 200: 407");
}

TEST_F(SocketClientTest, TcpUnlessWebSocketIsOn) {
  FakePeer peer(rt_, testing::echo);
  auto stream = rt_.block_on(connect_tcp_or_websocket(peer.address(), 3000));
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  ASSERT_TRUE(std::holds_alternative<Stream::Tcp>(stream->carrier));
  expect_echo(*stream);
}

TEST_F(SocketClientTest, WebSocketMappingWinsOverTheProxy) {
  // This proxy would answer nothing. It is there to be counted, and its count must still be 0 at
  // the end.
  FakePeer proxy(rt_, [](tcp::socket&) -> asio::awaitable<void> { co_return; });
  config::set_socks(
      config::Socks5Server{"http://127.0.0.1:" + std::to_string(proxy.port()), "", ""});
  config::set_option("allow-websocket", "Y");
  auto log = std::make_shared<testing::WsPeerLog>();
  FakePeer server(
      rt_, testing::ws_script(log, [](testing::ws::stream<tcp::socket>& w, testing::WsPeerLog& l) {
        return testing::echo_one(w, l);
      }));
  // An address literal maps to the same host with the port two above.
  const std::string target = "127.0.0.1:" + std::to_string(server.port() - 2);
  auto stream = rt_.block_on(connect_tcp_or_websocket(target, 18000));
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  ASSERT_TRUE(std::holds_alternative<Stream::WebSocket>(stream->carrier));
  const auto& ws = std::get<Stream::WebSocket>(stream->carrier);
  // The time-out given to the connect stays with a WebSocket stream as its send limit, whereas the
  // TCP streams above carry 0.
  EXPECT_EQ(ws.send_timeout_ms, 18000u);
  EXPECT_FALSE(ws.cipher.has_value());
  // For a WebSocket stream local_addr gives the server's address, because connect_websocket_stream
  // hands the peer address to the Stream.
  EXPECT_EQ(stream::local_addr(*stream), loopback(server.port()));
  EXPECT_TRUE(log->request.starts_with(
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"))
      << log->request;
  EXPECT_EQ(proxy.connections(), 0);

  rendezvous_envelope::RendezvousEnvelope envelope;
  // A value other than the default, so that an empty envelope coming back would not compare equal.
  envelope.set<rendezvous_envelope::kNatResponseField>({}).port = 4242;
  run([&]() -> asio::awaitable<void> {
    auto sent = co_await stream::stream_send(*stream, envelope);
    EXPECT_TRUE(sent.ok());
    auto back = co_await stream::stream_next_timeout(*stream, 3000);
    EXPECT_TRUE(back.has_value() && *back == envelope);
  });
}

TEST_F(SocketClientTest, WildcardDnsGivesTheFirstIpv6Address) {
  std::vector<std::string> asked;
  // The IPv4 entry stands first to show that it is passed over, and the second IPv6 entry shows
  // that the first one wins. The resolver lambda holds this list by reference, so a later change
  // to it alters the next answer.
  resolver::Endpoints answer = {Endpoint(asio::ip::make_address("192.0.2.1"), 21116),
                                Endpoint(asio::ip::make_address("2001:db8::7"), 21116),
                                Endpoint(asio::ip::make_address("2001:db8::8"), 21116)};
  resolver::set_resolver(
      [&](std::string host, uint16_t port) -> asio::awaitable<Result<resolver::Endpoints>> {
        asked.push_back(host + ":" + std::to_string(port));
        co_return answer;
      });
  const Endpoint v4(asio::ip::make_address("192.0.2.1"), 21116);
  auto v6 = rt_.block_on(ipv6_via_wildcard_dns(v4));
  ASSERT_TRUE(v6.ok()) << v6.error().message;
  EXPECT_EQ(*v6, Endpoint(asio::ip::make_address("2001:db8::7"), 21116));
  // The address is joined to the domain without its port, which goes to the resolver as a separate
  // argument.
  EXPECT_EQ(asked, std::vector<std::string>{"192.0.2.1." + wildcard_dns_domain() + ":21116"});

  // Leaves only the IPv4 entry. The lookup itself still succeeds, so the error has to come from
  // finding no IPv6 address among the results.
  answer.resize(1);
  auto none = rt_.block_on(ipv6_via_wildcard_dns(v4));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "Failed to get ipv6 from " + wildcard_dns_domain());
}

}  // namespace
}  // namespace wyt_common::socket_client
