/*
 * Runs the WebSocket client against scripted peers on the loopback and checks what arrives, what
 * is logged and which TLS set-up ends up in use. The fixture's runtime drives both sides, so a
 * peer's script moves forward while the test body waits on the client. Peers note the request and
 * the messages they get in a shared log, which the tests read after the exchange. Tests of the
 * connection chain compare whole lists of log records, so the order and number of attempts are
 * checked as well as the final error.
 */
#include "libs/wyt_common/src/net/websocket.h"

// g++ 12 sees Asio's recycled coroutine frames created and freed within one
// inlined test body and takes the frame's own operator delete for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <regex>

#include "libs/wyt_common/src/config/config_options.h"
#include "libs/wyt_common/src/net/name_resolver.h"
#include "libs/wyt_common/src/net/socket_client.h"
#include "libs/wyt_common/src/net/stream.h"
#include "libs/wyt_common/src/net/tls_choice.h"
#include "libs/wyt_common/src/testing/net_fixture.h"
#include "libs/wyt_common/src/testing/test_ca.h"
#include "libs/wyt_common/src/testing/ws_peer.h"

namespace wyt_common::websocket {
namespace {

namespace re = rendezvous_envelope;
using stream::Stream;
using testing::FakePeer;
using testing::WsPeerLog;
using tls::TlsType;
using Level = log::Level;
using WsSock = testing::ws::stream<asio::ip::tcp::socket>;

// The starts of the warnings, one for each step from a failed set-up to the next. With the
// insecure option on, a secure URL that fails throughout logs kWarnB, then kWarnC, then kWarnA:
// built-in TLS, built-in accepting invalid certificates, native TLS, native accepting invalid
// certificates. The last failure is logged as an error instead. The URL and the cause follow each
// start.
const std::string kWarnA =
    "WebSocket connection with native TLS failed, retrying with invalid certificates accepted: ";
const std::string kWarnB =
    "WebSocket connection with built-in TLS failed, retrying with invalid certificates accepted: ";
const std::string kWarnC =
    "WebSocket connection with built-in TLS failed, retrying with native TLS: ";

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

class WebSocketTest : public testing::NetTest {
 protected:
  // Blocks until the whole chain of attempts has ended. The same time-out is later the stream's
  // send time-out, which is why some tests pass an unusual value and look for it in
  // send_timeout_ms.
  Result<Stream> connect(const std::string& url, uint64_t timeout_ms = 3000) {
    return rt_.block_on(socket_client::connect_websocket_stream(url, timeout_ms));
  }
  // Takes a callable rather than a coroutine: a lambda coroutine refers to its captures through
  // the closure object, and body stays alive here until block_on returns.
  template <class Body>
  void run(Body body) {
    rt_.block_on(body());
  }
  // std::get throws when the stream has another carrier, so a wrong kind of connection fails the
  // test instead of being read as a WebSocket.
  static Stream::WebSocket& ws_of(Stream& s) { return std::get<Stream::WebSocket>(s.carrier); }
  // Lets the peer's side of the runtime catch up.
  void settle() {
    rt_.block_on([]() -> asio::awaitable<void> { co_await runtime::sleep_ms(20); }());
  }

  // Held by shared pointer because both the fixture and the peer's script use it; the script fills
  // it while the test body is running.
  std::shared_ptr<WsPeerLog> peer_log_ = std::make_shared<WsPeerLog>();
  testing::TestCa ca_{"WebSocket CA"};
};

// Follows one plain connection from the upgrade to the close: an echoed envelope, a ping and a
// pong that must not surface as messages, a text and a binary message, then the end of the stream.
TEST_F(WebSocketTest, PlainExchangeSkipsControlMessagesAndEndsAtClose) {
  FakePeer peer(
      rt_, testing::ws_script(peer_log_, [](WsSock& w, WsPeerLog& log) -> asio::awaitable<void> {
        co_await testing::echo_one(w, log);
        // Errors of the control messages go into ec and are not looked at, so a failing ping or
        // pong does not throw out of the script before the messages the client waits for are sent.
        boost::system::error_code ec;
        co_await w.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
        co_await w.async_pong({}, asio::redirect_error(asio::use_awaitable, ec));
        co_await testing::send(w, "hello", true);
        co_await testing::send(w, "B");
        co_await w.async_close(testing::ws::close_code::normal,
                               asio::redirect_error(asio::use_awaitable, ec));
      }));
  const std::string url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/ws/id";
  auto stream = connect(url, 18000);
  ASSERT_TRUE(stream.ok()) << stream.error().message;

  // Despite its name, local_addr is expected to give the address that was dialled, with the peer's
  // listening port, not the client's own ephemeral port.
  EXPECT_EQ(stream::local_addr(*stream),
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), peer.port()));
  EXPECT_EQ(ws_of(*stream).send_timeout_ms, 18000u);
  EXPECT_FALSE(ws_of(*stream).cipher.has_value());
  // The whole request head has to match, header order included, so an added or moved header fails
  // here. The key is 16 random bytes in base64: 22 characters carry the 128 bits and two '=' pad
  // them to 24.
  const std::regex head(
      "GET /ws/id HTTP/1\\.1\r\nHost: 127\\.0\\.0\\.1:" + std::to_string(peer.port()) +
      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: [A-Za-z0-9+/]{22}==\r\n\r\n");
  EXPECT_TRUE(std::regex_match(peer_log_->request, head)) << peer_log_->request;

  re::RendezvousEnvelope envelope;
  envelope.set_nat_request({{}, 7});
  // Serialized separately so that the echo can be compared with the exact bytes: stream_send must
  // put the envelope in one message with nothing added around it.
  const Bytes encoded = *re::envelope_write_to_bytes(envelope);
  run([&]() -> asio::awaitable<void> {
    auto sent = co_await stream::stream_send(*stream, envelope);
    EXPECT_TRUE(sent.ok());
    auto& ws = ws_of(*stream);
    auto echoed = co_await websocket_next(ws);
    EXPECT_TRUE(echoed.ok() && echoed->has_value() && **echoed == encoded);
    auto text = co_await websocket_next(ws);
    EXPECT_TRUE(text.ok() && text->has_value() && text_of(**text) == "hello");
    auto binary = co_await websocket_next(ws);
    EXPECT_TRUE(binary.ok() && binary->has_value() && text_of(**binary) == "B");
    // The end is lasting: after the close each further receive gives an empty optional again, not
    // an error. A reader may therefore ask once more without special care.
    for (int i = 0; i < 2; ++i) {
      auto end = co_await websocket_next(ws);
      EXPECT_TRUE(end.ok() && !end->has_value());
    }
  });
  ASSERT_EQ(peer_log_->received.size(), 1u);
  // The envelope must have gone out as a binary message, not as text.
  EXPECT_FALSE(peer_log_->received_text[0]);
  // An orderly close is not a fault and leaves nothing in the log.
  EXPECT_TRUE(log_.entries().empty());
}

// With a cipher set, binary messages are decrypted on receipt and sent bytes are encrypted, while
// a text message passes through as it came. The peer seals "one", sends "plain" as text, and opens
// what the client sends.
TEST_F(WebSocketTest, CipherOpensBinaryButNotTextAndSealsSends) {
  std::array<uint8_t, 32> key{};
  key.fill(7);
  FakePeer peer(
      rt_, testing::ws_script(peer_log_, [key](WsSock& w, WsPeerLog& log) -> asio::awaitable<void> {
        FrameCipher cipher(key);
        // Sealed on the peer's side with the same key, so the client gets "one" back only if its
        // own cipher opens the frame.
        const Bytes sealed = cipher.encrypt(bytes_of("one"));
        co_await testing::send(w, std::string(sealed.begin(), sealed.end()));
        co_await testing::send(w, "plain", true);
        co_await testing::receive_one(w, log);
        FrameCipher opener(key);
        Bytes got = bytes_of(log.received.back());
        // decrypt works in place, so got holds the opened bytes when they are put back in the log
        // for the check at the end.
        if (opener.decrypt(got).ok()) log.received.back() = text_of(got);
      }));
  auto stream = connect("ws://127.0.0.1:" + std::to_string(peer.port()) + "/ws/relay");
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  // Set after the connection is up: the upgrade itself goes in the clear and the cipher applies to
  // messages from here on.
  stream->set_cipher(key);
  run([&]() -> asio::awaitable<void> {
    auto& ws = ws_of(*stream);
    auto one = co_await websocket_next(ws);
    EXPECT_TRUE(one.ok() && one->has_value() && text_of(**one) == "one");
    auto plain = co_await websocket_next(ws);
    EXPECT_TRUE(plain.ok() && plain->has_value() && text_of(**plain) == "plain");
    auto sent = co_await websocket_send_bytes(ws, bytes_of("up"));
    EXPECT_TRUE(sent.ok());
  });
  // A finished send means the bytes have left the client, not that the peer's script has read and
  // logged them. Without this pause the log could still be empty below.
  settle();
  ASSERT_EQ(peer_log_->received.size(), 1u);
  EXPECT_EQ(peer_log_->received[0], "up");
}

// A receive that runs out of time must not harm the connection or lose a message. The first wait
// of 50 ms ends with nothing sent, "go" then makes the peer answer, and the second receive gets
// "late" in full.
TEST_F(WebSocketTest, ReceiveTimeOutLeavesTheReadForTheNextReceive) {
  FakePeer peer(
      rt_, testing::ws_script(peer_log_, [](WsSock& w, WsPeerLog& log) -> asio::awaitable<void> {
        // Answers only once the client has given up waiting and sent something.
        const bool got = co_await testing::receive_one(w, log);
        if (got) co_await testing::send(w, "late");
      }));
  auto stream = connect("ws://127.0.0.1:" + std::to_string(peer.port()) + "/");
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  run([&]() -> asio::awaitable<void> {
    auto& ws = ws_of(*stream);
    auto early = co_await websocket_next(ws, runtime::Deadline::after_ms(50));
    EXPECT_FALSE(early.ok());
    if (!early.ok()) {
      EXPECT_EQ(early.error().message, "deadline has elapsed");
    }
    // Sending must work while the read left over from the timed-out receive is still outstanding.
    auto sent = co_await websocket_send_bytes(ws, bytes_of("go"));
    EXPECT_TRUE(sent.ok());
    auto late = co_await websocket_next(ws, runtime::Deadline::after_ms(3000));
    EXPECT_TRUE(late.ok() && late->has_value() && text_of(**late) == "late");
  });
}

// A broken frame is reported once as an error; the next receive finds the stream ended instead of
// failing again, so a loop that reads until the end will stop.
TEST_F(WebSocketTest, ProtocolErrorIsLoggedOnceThenTheStreamHasEnded) {
  FakePeer peer(rt_,
                testing::ws_script(peer_log_, [](WsSock& w, WsPeerLog&) -> asio::awaitable<void> {
                  // A frame with a reserved opcode.
                  co_await testing::write_text(w.next_layer(), std::string("\x83\x00", 2));
                }));
  auto stream = connect("ws://127.0.0.1:" + std::to_string(peer.port()) + "/ws/id");
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  run([&]() -> asio::awaitable<void> {
    auto bad = co_await websocket_next(ws_of(*stream));
    EXPECT_FALSE(bad.ok());
    if (!bad.ok()) {
      EXPECT_EQ(bad.error().message,
                "WebSocket protocol error: The WebSocket frame contained an illegal opcode");
    }
    auto after = co_await websocket_next(ws_of(*stream));
    EXPECT_TRUE(after.ok() && !after->has_value());
  });
  // The log carries the bare cause, while the returned error puts "WebSocket protocol error: "
  // before it. Comparing the whole list also shows that the second receive logged nothing.
  EXPECT_EQ(at(Level::Error),
            std::vector<std::string>{"The WebSocket frame contained an illegal opcode"});
}

// A send that times out is given up by its caller but still occupies the connection, since a new
// frame cannot start in the middle of an unfinished one. The second, tiny message therefore waits
// behind the first and runs into its own 100 ms limit.
TEST_F(WebSocketTest, SendTimeOutAbandonsTheSendAndTheNextOneWaitsForIt) {
  // The server never reads, so a large message cannot be written out.
  FakePeer peer(rt_,
                testing::ws_script(peer_log_, [](WsSock&, WsPeerLog&) -> asio::awaitable<void> {
                  // Far longer than the two waits of 100 ms, so the connection stays open and
                  // unread for as long as the sends are being tried.
                  co_await runtime::sleep_ms(60000);
                }));
  auto stream = connect("ws://127.0.0.1:" + std::to_string(peer.port()) + "/ws/id", 100);
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  EXPECT_EQ(ws_of(*stream).send_timeout_ms, 100u);
  run([&]() -> asio::awaitable<void> {
    // 32 << 20 is 33,554,432 bytes, chosen to be more than the socket buffers of both sides take
    // in while nobody reads.
    auto first = co_await websocket_send_bytes(ws_of(*stream), Bytes(32 << 20, 0x55));
    EXPECT_FALSE(first.ok());
    if (!first.ok()) {
      EXPECT_EQ(first.error().message, "deadline has elapsed");
    }
    auto second = co_await websocket_send_bytes(ws_of(*stream), bytes_of("small"));
    EXPECT_FALSE(second.ok());
    if (!second.ok()) {
      EXPECT_EQ(second.error().message, "deadline has elapsed");
    }
  });
}

// A server that answers with something other than an upgrade. A redirect gets a message of its own
// hinting at missing WebSocket support, other statuses the general one. The log shows the status
// in its quoted form, with control characters escaped.
TEST_F(WebSocketTest, UpgradeRefusalsAfterTheChain) {
  struct Case {
    std::string answer;
    std::string result;
    std::string debug;
  };
  // In the last case the bytes C2 85 are U+0085 in UTF-8. The literal is split before "Found"
  // because F is a hexadecimal digit and would otherwise be taken into the \x85 escape.
  const std::vector<Case> cases = {
      {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
       "WebSocket connection failed (HTTP error: 302 Found). The server may not support WebSocket.",
       "Http(302, \"Found\")"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       "WebSocket error: HTTP error: 404 Not Found", "Http(404, \"Not Found\")"},
      // A reason phrase is the server's own text: its next-line control stays
      // out of the record as an escape.
      {"HTTP/1.1 404 Not\xC2\x85"
       "Found\r\nContent-Length: 0\r\n\r\n",
       "WebSocket error: HTTP error: 404 Not\xC2\x85"
       "Found",
       "Http(404, \"Not\\u{85}Found\")"},
  };
  for (const auto& c : cases) {
    // The checks compare complete lists, so records of the case before must be gone.
    log_.clear();
    FakePeer peer(rt_, [answer = c.answer](asio::ip::tcp::socket& s) -> asio::awaitable<void> {
      // The request is read to its end before the answer and the close: closing a TCP socket with
      // unread input can reset the connection and lose the answer on its way.
      co_await testing::read_head(s);
      co_await testing::write_text(s, answer);
      boost::system::error_code ignored;
      s.close(ignored);
    });
    const std::string url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/ws/id";
    auto stream = connect(url);
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error().message, c.result);
    EXPECT_EQ(at(Level::Error),
              std::vector<std::string>{"WebSocket connection failed with tls_type Plain: " + url +
                                       ", " + c.debug});
    // A plain URL has no other TLS set-up to move on to, so the first failure is the last and no
    // retry is announced.
    EXPECT_TRUE(at(Level::Warn).empty());
  }
}

// Nothing is remembered for the host and the option is on, so each set-up is tried in turn against
// a port that refuses connections. Four attempts leave three warnings and one error, and the
// caller gets the error of the last attempt.
TEST_F(WebSocketTest, FirstTimeSecureHostWithTheOptionTriesFourSetUps) {
  config::set_option("allow-insecure-tls-fallback", "Y");
  const std::string url = "wss://127.0.0.1:" + std::to_string(closed_port()) + "/ws/id";
  auto stream = connect(url);
  ASSERT_FALSE(stream.ok());
  // 111 is the number of ECONNREFUSED on Linux, and the text is compared as a whole.
  const std::string refused = "Io(\"Connection refused (os error 111)\")";
  EXPECT_EQ(stream.error().message, "WebSocket error: IO error: Connection refused (os error 111)");
  EXPECT_EQ(at(Level::Warn),
            (std::vector<std::string>{kWarnB + url + ", " + refused, kWarnC + url + ", " + refused,
                                      kWarnA + url + ", " + refused}));
  EXPECT_EQ(at(Level::Error),
            std::vector<std::string>{"WebSocket connection failed with tls_type NativeTls: " + url +
                                     ", " + refused});
  // A chain that fails throughout must not store a choice, or the next connection would start from
  // a set-up that has not worked.
  EXPECT_FALSE(tls::get_cached_tls_type(url).has_value());
}

// Without the option the two steps that accept invalid certificates drop out: built-in TLS, one
// warning, native TLS, one error. The URL's user and password are shown as *** in both records.
TEST_F(WebSocketTest, WithoutTheOptionTwoSetUpsAndNoUserInformationInTheLog) {
  const std::string where = "127.0.0.1:" + std::to_string(closed_port()) + "/ws/id";
  auto stream = connect("wss://alice:secret@" + where);
  ASSERT_FALSE(stream.ok());
  const std::string shown = "wss://***@" + where;
  const std::string refused = "Io(\"Connection refused (os error 111)\")";
  EXPECT_EQ(at(Level::Warn), std::vector<std::string>{kWarnC + shown + ", " + refused});
  EXPECT_EQ(at(Level::Error),
            std::vector<std::string>{
                "WebSocket connection failed with tls_type NativeTls: " + shown + ", " + refused});
  // Looks through all records, so a password slipping into one at another level is found too.
  EXPECT_FALSE(log_.contains("secret"));
}

// A time-out is final even though the option would allow further set-ups. Trying them would
// stretch the caller's 200 ms, so the chain stops without a warning or an error record.
TEST_F(WebSocketTest, TimeOutEndsTheChainSilently) {
  config::set_option("allow-insecure-tls-fallback", "Y");
  // Accepts and says nothing: the TLS handshake never completes.
  FakePeer peer(rt_, [](asio::ip::tcp::socket&) -> asio::awaitable<void> { co_return; });
  const std::string url = "wss://localhost:" + std::to_string(peer.port()) + "/ws/id";
  auto stream = connect(url, 200);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().message, "deadline has elapsed");
  // One accepted connection proves that no second attempt was made.
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_TRUE(log_.entries().empty());
  EXPECT_FALSE(tls::get_cached_tls_type(url).has_value());
}

// Sets the two kinds of lookup trouble side by side. A lookup that outlasts the limit ends the
// chain at once; one that fails by itself is an ordinary failure and every set-up is tried.
TEST_F(WebSocketTest, LookupPastTheTimeOutEndsTheChainButALookupFailureDoesNot) {
  config::set_option("allow-insecure-tls-fallback", "Y");
  const std::string url = "wss://slow.test:1/ws/id";
  resolver::set_resolver([](std::string, uint16_t) -> asio::awaitable<Result<resolver::Endpoints>> {
    co_await runtime::sleep_ms(60000);
    co_return resolver::Endpoints{};
  });
  auto late = connect(url, 200);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().code, ErrorCode::kDeadlineExceeded);
  EXPECT_EQ(late.error().message, "deadline has elapsed");
  EXPECT_TRUE(log_.entries().empty());

  // Only the time-out itself is final, whatever words a lookup's own error uses.
  resolver::set_resolver([](std::string, uint16_t) -> asio::awaitable<Result<resolver::Endpoints>> {
    // The same words as the real time-out, on purpose: if the chain told a time-out by its text
    // instead of its error code, it would stop here and the three warnings below would be absent.
    co_return Err("deadline has elapsed");
  });
  auto failed = connect(url);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "WebSocket error: IO error: deadline has elapsed");
  const std::string io = "Io(\"deadline has elapsed\")";
  EXPECT_EQ(at(Level::Warn),
            (std::vector<std::string>{kWarnB + url + ", " + io, kWarnC + url + ", " + io,
                                      kWarnA + url + ", " + io}));
  EXPECT_EQ(at(Level::Error),
            std::vector<std::string>{"WebSocket connection failed with tls_type NativeTls: " + url +
                                     ", " + io});
}

// How a secure URL is connected, by what is trusted, remembered and allowed.
struct TlsChoiceCase {
  std::string name = {};
  // Set-up.
  std::string san = {};  // names in the server's certificate; empty: a peer that says nothing
  // Where the test CA is made known: BuiltinFile through SSL_CERT_FILE, NativeDomain through the
  // verifier's trust domains, Nothing nowhere, so that the server's certificate fails a strict
  // check.
  enum class Trust { Nothing, BuiltinFile, NativeDomain } trust = Trust::Nothing;
  bool fallback_allowed = false;  // the insecure-fallback option
  bool config_fails = false;      // the built-in client's set-up cannot be had
  // The TLS type stored for the URL before connecting, and whether invalid certificates are
  // accepted with it.
  std::optional<std::pair<TlsType, bool>> remembered = {};
  // Outcome. A text ending in '*' is the start of what is expected; "{url}"
  // stands for the URL.
  std::string error = {};  // empty: connects
  // Complete lists for their levels, in order. An empty list means that no record of that level
  // may appear.
  std::vector<std::string> warn = {}, error_log = {}, debug = {};
  std::string echo = {};  // sent and expected back once connected
  // Left unset, this and the next field mean "not checked", not "expected to be absent".
  std::optional<TlsType> cached = {};
  std::optional<bool> insecure_allowed = {};
};

// Without this GoogleTest would print the case as raw bytes in its failure messages.
void PrintTo(const TlsChoiceCase& c, std::ostream* os) { *os << c.name; }

class WebSocketTlsChoiceTest : public WebSocketTest,
                               public ::testing::WithParamInterface<TlsChoiceCase> {
 protected:
  // Fills in the URL first and looks at the final '*' afterwards. "{url}, Tls(\"certificate verify
  // failed*" so accepts a record with the real URL and any ending after "failed", which leaves the
  // TLS library's own details out of the comparison.
  static bool matches(const std::string& actual, std::string pattern, const std::string& url) {
    for (size_t at; (at = pattern.find("{url}")) != std::string::npos;) pattern.replace(at, 5, url);
    if (pattern.ends_with('*')) return actual.starts_with(pattern.substr(0, pattern.size() - 1));
    return actual == pattern;
  }
  void expect_records(Level level, const std::vector<std::string>& patterns,
                      const std::string& url) {
    const auto records = at(level);
    // Stops before the loop when the counts differ, since patterns is indexed by the records. A
    // fatal failure in a helper returns from the helper only; the calling test goes on.
    ASSERT_EQ(records.size(), patterns.size()) << ::testing::PrintToString(records);
    for (size_t i = 0; i < records.size(); ++i)
      EXPECT_TRUE(matches(records[i], patterns[i], url)) << records[i];
  }
};

// Prepares trust, option, client set-up and remembered choice before the one connect call, as the
// chain consults them while connecting, then compares error, log, cache and echo with the case.
TEST_P(WebSocketTlsChoiceTest, ConnectsWithTheSetUpItsChoiceNames) {
  const TlsChoiceCase& c = GetParam();
  using Trust = TlsChoiceCase::Trust;
  if (c.trust == Trust::BuiltinFile)
    ::setenv("SSL_CERT_FILE", write_home_file("ca.pem", ca_.pem()).c_str(), 1);
  // Only the last of the three members is filled, with the path of a file holding the test CA.
  if (c.trust == Trust::NativeDomain)
    verifier::set_trust_domains({{}, {}, {write_home_file("system.pem", ca_.pem())}});
  if (c.fallback_allowed) config::set_option("allow-insecure-tls-fallback", "Y");
  // Fails for either value of its argument, so the built-in client has to fall back to its default
  // set-up.
  if (c.config_fails)
    set_client_config_source(
        [](bool) -> Result<verifier::TlsClientConfig> { return Err("no store"); });
  auto script = [](asio::ip::tcp::socket&) -> asio::awaitable<void> { co_return; };
  std::optional<FakePeer> peer;
  if (c.san.empty()) {
    peer.emplace(rt_, script);
  } else {
    peer.emplace(rt_, testing::wss_script(testing::server_context(ca_.issue(c.san)), peer_log_,
                                          [](testing::WssStream& w, WsPeerLog& log) {
                                            return testing::echo_one(w, log);
                                          }));
  }
  // The port is known only once the peer is listening, which is why the cases write "{url}" in
  // their texts.
  const std::string host_port = "localhost:" + std::to_string(peer->port());
  const std::string url = "wss://" + host_port + "/ws/id";
  if (c.remembered) tls::store_tls_choice(url, c.remembered->first, c.remembered->second);

  auto stream = connect(url);
  // Put back before the first ASSERT, which may leave the test early; otherwise the failing source
  // would stay in place for the cases that follow.
  set_client_config_source(nullptr);
  if (c.error.empty()) {
    ASSERT_TRUE(stream.ok()) << stream.error().message;
    EXPECT_NE(peer_log_->request.find("Host: " + host_port + "\r\n"), std::string::npos)
        << peer_log_->request;
  } else {
    ASSERT_FALSE(stream.ok());
    EXPECT_TRUE(matches(stream.error().message, c.error, url)) << stream.error().message;
    // Every way a connection is refused here is one a retry may get past.
    EXPECT_EQ(stream.error().code, ErrorCode::kUnavailable);
  }
  expect_records(Level::Warn, c.warn, url);
  expect_records(Level::Error, c.error_log, url);
  expect_records(Level::Debug, c.debug, url);
  // Catches records of levels the case does not list.
  EXPECT_EQ(log_.entries().size(), c.warn.size() + c.error_log.size() + c.debug.size());
  if (c.cached) {
    EXPECT_EQ(tls::get_cached_tls_type(url), c.cached);
    // The choice holds for the host, whatever the path.
    EXPECT_EQ(tls::get_cached_tls_type("wss://" + host_port + "/ws/relay"), c.cached);
  }
  if (c.insecure_allowed) {
    EXPECT_EQ(tls::insecure_tls_fallback_allowed(url), c.insecure_allowed);
  }
  if (!c.echo.empty()) {
    run([&]() -> asio::awaitable<void> {
      auto sent = co_await websocket_send_bytes(ws_of(*stream), bytes_of(c.echo));
      EXPECT_TRUE(sent.ok());
      auto back = co_await websocket_next(ws_of(*stream));
      EXPECT_TRUE(back.ok() && back->has_value() && text_of(**back) == c.echo);
    });
  }
}

using Trust = TlsChoiceCase::Trust;
// The first case shows the usual path: the strict attempt fails on the unknown CA, kWarnB is
// logged, the second attempt accepts the certificate, and built-in TLS is stored with its insecure
// flag set. Cases with a remembered type make a single attempt, so a failure there gives one error
// and no retry warning. In the default set-up, "1/1" counts the one CA in the file; "0/0" is
// expected where the case provides none.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebSocketTlsChoiceTest,
    ::testing::Values(
        TlsChoiceCase{.name = "UntrustedServerIsAcceptedOnTheSecondAttemptAndRemembered",
                      .san = "DNS:localhost,IP:127.0.0.1",
                      .fallback_allowed = true,
                      .warn = {kWarnB + "{url}, Tls(\"certificate verify failed*"},
                      .echo = "over tls",
                      .cached = TlsType::BuiltinTls,
                      .insecure_allowed = true},
        TlsChoiceCase{.name = "TrustedServerWithTheBuiltinClient",
                      .san = "DNS:localhost",
                      .trust = Trust::BuiltinFile,
                      .cached = TlsType::BuiltinTls},
        TlsChoiceCase{.name = "RememberedNativeTlsIsUsedAlone",
                      .san = "DNS:localhost",
                      .trust = Trust::NativeDomain,
                      .remembered = std::pair{TlsType::NativeTls, false},
                      .echo = "native"},
        TlsChoiceCase{.name = "RememberedPlainForASecureUrlFailsOnce",
                      .remembered = std::pair{TlsType::Plain, false},
                      .error = "WebSocket error: URL error: TLS support not compiled in",
                      .error_log = {"WebSocket connection failed with tls_type Plain: {url}, "
                                    "Url(\"TLS support not compiled in\")"}},
        TlsChoiceCase{.name = "FailedClientConfigFallsBackToTheDefaultSetUp",
                      .san = "DNS:localhost",
                      .trust = Trust::BuiltinFile,
                      .config_fails = true,
                      .warn = {"Failed to get client config: no store, fallback to default "
                               "connector"},
                      .debug = {"Added 1/1 native root certificates (ignored 0)"}},
        // Remembered with invalid certificates accepted, yet the default set-up
        // checks the chain.
        TlsChoiceCase{.name = "DefaultSetUpVerifiesStrictly",
                      .san = "DNS:localhost",
                      .fallback_allowed = true,
                      .config_fails = true,
                      .remembered = std::pair{TlsType::BuiltinTls, true},
                      .error = "WebSocket error: TLS error: certificate verify failed*",
                      .warn = {"Failed to get client config: no store, fallback to default "
                               "connector"},
                      .error_log = {"WebSocket connection failed with tls_type BuiltinTls: {url}, "
                                    "Tls(\"certificate verify failed*"},
                      .debug = {"Added 0/0 native root certificates (ignored 0)"}}),
    [](const ::testing::TestParamInfo<TlsChoiceCase>& info) { return info.param.name; });

// Malformed URLs are turned down before any lookup or connection. Line breaks matter most: let
// through in the host or path, they would add header lines to the request. The address with a zero
// byte is built with its length of 18, as a C string would end at that byte.
TEST_F(WebSocketTest, UrlsThatCannotBecomeARequest) {
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ws://", "URL error: No host name in the URL"},
      {"ws://user@/ws/id", "URL error: No host name in the URL"},
      {"ws://:80/ws/id", "URL error: No host name in the URL"},
      {"ws://host.test\r\nX-Injected: 1/ws/id", "URL error: invalid host name"},
      {"ws://host.test/ws/id\r\nX-Injected: 1", "URL error: invalid path or query"},
      {"ws://host.test/a b", "URL error: invalid path or query"},
      {"ws://host.test:99999/", "URL error: invalid port number"},
      {"ws://[::1/", "URL error: invalid IPv6 address"},
      {std::string("ws://[::1\0\r\nX: y]/", 18), "URL error: invalid IPv6 address"},
      {"host.test/ws/id", "URL error: relative URL without a base"},
  };
  for (const auto& c : cases) {
    // Calls the single attempt directly, so the messages lack the "WebSocket error: " that the
    // chain puts in front.
    auto r = rt_.block_on(websocket_connect(c.url, 1000, TlsType::Plain, false, false, true));
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().message, c.error) << c.url;
    EXPECT_EQ(r.error().code, ErrorCode::kInvalidArgument) << c.url;
  }
  EXPECT_TRUE(lookups_.empty());
  EXPECT_TRUE(log_.entries().empty());
}

// The user information and the fragment are dropped. The authority keeps the brackets of an IPv6
// address, while the host loses them. A scheme is lower-cased, an absent path becomes "/", and an
// absent port stays empty rather than being filled with a default.
TEST(WsUrl, PartsOfTheRequest) {
  auto u = parse_ws_url("wss://u:p@[2001:db8::1]:8443/ws/relay?x=1#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "wss");
  EXPECT_EQ(u->authority, "[2001:db8::1]:8443");
  EXPECT_EQ(u->host, "2001:db8::1");
  EXPECT_EQ(u->port, std::optional<uint16_t>(8443));
  EXPECT_EQ(u->target, "/ws/relay?x=1");
  auto bare = parse_ws_url("WS://host.test");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->scheme, "ws");
  EXPECT_EQ(bare->authority, "host.test");
  EXPECT_FALSE(bare->port.has_value());
  EXPECT_EQ(bare->target, "/");
}

}  // namespace
}  // namespace wyt_common::websocket
