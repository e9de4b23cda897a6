#include "libs/wyt_common/src/net/websocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <variant>

#include "libs/wyt_common/src/base/asio_fd.h"
#include "libs/wyt_common/src/base/debug_string.h"
#include "libs/wyt_common/src/base/io_error.h"
#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/base/os.h"
#include "libs/wyt_common/src/log/log.h"
#include "libs/wyt_common/src/net/byte_stream.h"
#include "libs/wyt_common/src/net/name_resolver.h"
#include "libs/wyt_common/src/net/outliving_io.h"
#include "libs/wyt_common/src/net/tls_stream.h"

namespace wyt_common::websocket {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using runtime::Deadline;
using tls::TlsType;

// ---------------------------------------------------------------------------
// Errors

std::string WsError::display() const {
  switch (kind) {
    case Kind::Io:
      return "IO error: " + detail;
    case Kind::Tls:
      return "TLS error: " + detail;
    case Kind::Url:
      return "URL error: " + detail;
    case Kind::Http:
      return "HTTP error: " + std::to_string(status) + (detail.empty() ? "" : " " + detail);
    case Kind::Handshake:
      return "Handshake error: " + detail;
    case Kind::Protocol:
      return detail;
  }
  return detail;
}

std::string WsError::debug() const {
  switch (kind) {
    case Kind::Io:
      return "Io(" + debug_quoted(detail) + ")";
    case Kind::Tls:
      return "Tls(" + debug_quoted(detail) + ")";
    case Kind::Url:
      return "Url(" + debug_quoted(detail) + ")";
    case Kind::Http:
      return "Http(" + std::to_string(status) + ", " + debug_quoted(detail) + ")";
    case Kind::Handshake:
      return "Handshake(" + debug_quoted(detail) + ")";
    case Kind::Protocol:
      return "Protocol(" + debug_quoted(detail) + ")";
  }
  return debug_quoted(detail);
}

namespace {

WsError ws_error(WsError::Kind kind, std::string detail) {
  return WsError{kind, std::move(detail), 0};
}

// An error of the protocol layer from an error code of its operations.
WsError from_code(const boost::system::error_code& ec, const ws::response_type* res = nullptr) {
  if (ec == ws::error::upgrade_declined && res)
    return WsError{WsError::Kind::Http, std::string(res->reason()), res->result_int()};
  if (ec.category() == boost::system::system_category() ||
      ec.category() == asio::error::get_misc_category() ||
      ec.category() == asio::error::get_netdb_category())
    return ws_error(WsError::Kind::Io, io_error(ec).message);
  if (ec == ws::condition::handshake_failed)
    return ws_error(WsError::Kind::Handshake, ec.message());
  return ws_error(WsError::Kind::Protocol, ec.message());
}

// ---------------------------------------------------------------------------
// URLs

bool is_unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}
bool is_hex(unsigned char c) { return std::isxdigit(c) != 0; }

// Every byte is a URI character of `extra` kind, and every '%' starts an escape.
bool only_uri_chars(std::string_view s, std::string_view extra) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (is_unreserved(c) || is_sub_delim(c) ||
        extra.find(static_cast<char>(c)) != std::string_view::npos)
      continue;
    return false;
  }
  return true;
}

Error url_error(std::string_view what) {
  return Err(ErrorCode::kInvalidArgument, "URL error: " + std::string(what));
}

// The URL as it may appear in a log line: user information hidden.
std::string url_for_log(std::string_view url) {
  const size_t scheme_end = url.find("://");
  const size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + at));
}

}  // namespace

Result<WsUrl> parse_ws_url(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0)
    return url_error("relative URL without a base");
  WsUrl out;
  for (const char c : url.substr(0, scheme_end)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return url_error("invalid scheme");
    out.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return url_error("invalid scheme");
  const std::string_view rest = url.substr(scheme_end + 3);
  const size_t auth_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = rest.substr(auth_end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!only_uri_chars(authority.substr(0, at), ":")) return url_error("invalid user information");
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return url_error("No host name in the URL");
  out.authority = std::string(authority);

  std::string_view host = authority;
  std::string_view port_text;
  bool has_port = false;
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return url_error("invalid IPv6 address");
    host = authority.substr(1, close - 1);
    // Checked as text first: the address reader stops at a NUL byte.
    if (!only_uri_chars(host, ":")) return url_error("invalid IPv6 address");
    boost::system::error_code ec;
    asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return url_error("invalid IPv6 address");
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return url_error("invalid authority");
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    const size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    if (host.empty()) return url_error("No host name in the URL");
    if (!only_uri_chars(host, "")) return url_error("invalid host name");
  }
  if (has_port && !port_text.empty()) {
    uint32_t port = 0;
    for (const char c : port_text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return url_error("invalid port number");
      port = port * 10 + static_cast<uint32_t>(c - '0');
      if (port > 65535) return url_error("invalid port number");
    }
    out.port = static_cast<uint16_t>(port);
  }
  out.host = std::string(host);

  // The fragment is not part of the request.
  if (const size_t hash = tail.find('#'); hash != std::string_view::npos) {
    if (!only_uri_chars(tail.substr(hash + 1), ":@/?")) return url_error("invalid fragment");
    tail = tail.substr(0, hash);
  }
  if (!only_uri_chars(tail, ":@/?")) return url_error("invalid path or query");
  out.target = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  return out;
}

// ---------------------------------------------------------------------------
// The byte stream under the protocol layer

namespace {

// A ByteStream (plain TCP or a TLS stream) as an asynchronous stream of the
// protocol layer. Each operation runs as a task of its own that keeps the byte
// stream alive, so dropping the transport only closes the TCP connection and
// the operations under way end with an error.
class Transport {
 public:
  using executor_type = asio::any_io_executor;

  explicit Transport(std::unique_ptr<ByteStream> inner)
      : inner_(std::move(inner)), ex_(inner_.get_executor()) {}

  executor_type get_executor() const { return ex_; }
  tcp::socket& socket() { return inner_->socket(); }
  void close() { inner_.close(); }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      if (asio::mutable_buffer(*it).size() > 0) {
        first = *it;
        break;
      }
    }
    return asio::async_initiate<Handler, void(boost::system::error_code, size_t)>(
        [this](auto h, asio::mutable_buffer b) {
          if (b.size() == 0) {
            asio::post(ex_, [h = std::move(h)]() mutable {
              std::move(h)(boost::system::error_code(), 0);
            });
            return;
          }
          inner_.start_read_some(b, std::move(h));
        },
        handler, first);
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    // The frame header and its payload come as separate buffers; sending them
    // as one piece keeps them in one TLS record.
    auto copy = std::make_shared<std::vector<uint8_t>>();
    const size_t total = std::min<size_t>(asio::buffer_size(buffers), kMaxWriteChunk);
    copy->resize(total);
    asio::buffer_copy(asio::buffer(*copy), buffers);
    return asio::async_initiate<Handler, void(boost::system::error_code, size_t)>(
        [this](auto h, std::shared_ptr<std::vector<uint8_t>> data) {
          if (data->empty()) {
            asio::post(ex_, [h = std::move(h)]() mutable {
              std::move(h)(boost::system::error_code(), 0);
            });
            return;
          }
          const asio::const_buffer b = asio::buffer(*data);
          inner_.start_write_some(b, std::move(h), std::move(data));
        },
        handler, std::move(copy));
  }

 private:
  static constexpr size_t kMaxWriteChunk = 16384;
  SharedByteStream inner_;
  executor_type ex_;
};

// Closing a WebSocket ends its TCP connection; nothing else is owed to the
// server once the closing handshake is done.
[[maybe_unused]] void teardown(beast::role_type, Transport& t, boost::system::error_code& ec) {
  t.close();
  ec = {};
}
template <class Handler>
void async_teardown(beast::role_type, Transport& t, Handler&& handler) {
  t.close();
  asio::post(t.get_executor(), [h = std::forward<Handler>(handler)]() mutable {
    std::move(h)(boost::system::error_code());
  });
}
[[maybe_unused]] void beast_close_socket(Transport& t) { t.close(); }

using WsStream = ws::stream<Transport>;

// The message buffers and the operations under way of a connection; shared
// with the completion handlers, which may run after the connection is gone.
struct Slots : PendingIo {
  using PendingIo::PendingIo;
  beast::flat_buffer read_buf;
  Bytes write_msg;
};

}  // namespace

class Connection {
 public:
  explicit Connection(Transport t)
      : ws(std::move(t)), slots(std::make_shared<Slots>(ws.get_executor())) {}
  WsStream ws;
  std::shared_ptr<Slots> slots;
  // The end or an error was delivered; every later receive gives nothing.
  bool finished = false;
};

void ConnectionDeleter::operator()(Connection* c) const { delete c; }

Result<tcp::endpoint> peer_addr(Connection& conn) {
  boost::system::error_code ec;
  const auto e = conn.ws.next_layer().socket().remote_endpoint(ec);
  if (ec) return io_error(ec);
  return e;
}

// ---------------------------------------------------------------------------
// TLS set-ups

namespace {

using ConfigSource = std::function<Result<verifier::TlsClientConfig>(bool)>;
struct ConfigSlot {
  std::mutex mu;
  ConfigSource source;
};
ConfigSlot& config_slot() {
  static NoDestructor<ConfigSlot> v;
  return *v;
}

Result<verifier::TlsClientConfig> client_config(bool accept_invalid) {
  ConfigSource source;
  {
    std::lock_guard lock(config_slot().mu);
    source = config_slot().source;
  }
  return source ? source(accept_invalid) : verifier::tls_client_config(accept_invalid);
}

}  // namespace

void set_client_config_source(ConfigSource source) {
  std::lock_guard lock(config_slot().mu);
  config_slot().source = std::move(source);
}

// ---------------------------------------------------------------------------
// Connecting

namespace {

using DeadlineGuard = runtime::detail::CancelAtDeadline<tcp::socket>;

// How one attempt ended: connected; failed in a way no other TLS set-up can
// mend (a bad URL, a connector that cannot be built, the time-out); or failed
// in the connection itself, which the fallback table looks at.
struct Outcome {
  ConnectionPtr conn;
  std::optional<Error> final_error;
  std::optional<WsError> failure;
};
Outcome failed(WsError e) { return Outcome{nullptr, std::nullopt, std::move(e)}; }
Outcome final(Error e) { return Outcome{nullptr, std::move(e), std::nullopt}; }

Result<tcp::socket> open_socket(const asio::any_io_executor& ex, const tcp::endpoint& to) {
  // Close-on-exec from the start: no child may inherit the connection.
  auto fd = os::open_socket(to.protocol().family(), SOCK_STREAM, IPPROTO_TCP);
  if (!fd) return fd.error();
  tcp::socket s(ex);
  if (auto held = hand_to_asio(s, to.protocol(), std::move(*fd)); !held) return held.error();
  return s;
}

void set_request_fields(ws::request_type& req) {
  const std::string host(req[http::field::host]);
  const std::string key(req[http::field::sec_websocket_key]);
  for (const auto f : {http::field::host, http::field::upgrade, http::field::connection,
                       http::field::sec_websocket_key, http::field::sec_websocket_version,
                       http::field::user_agent})
    req.erase(f);
  req.set(http::field::host, host);
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, key);
}

// What a step of an attempt gives: its value, or how the attempt ended.
template <class T>
using Step = std::variant<T, Outcome>;

// The built-in client's set-up for `type`, when it uses one; nothing when the
// set-up cannot be had, so that the protocol's default one is used.
std::optional<verifier::TlsClientConfig> builtin_config(TlsType type, bool accept_invalid) {
  if (type == TlsType::Plain || type == TlsType::NativeTls) return std::nullopt;
  auto config = client_config(accept_invalid);
  if (!config) {
    LOG_WARN(kLogTarget, "Failed to get client config: {}, fallback to default connector",
             config.error().message);
    return std::nullopt;
  }
  return std::move(*config);
}

// A TCP connection to the first address of `host` that takes one.
asio::awaitable<Step<tcp::socket>> connect_tcp(const std::string& host, uint16_t port,
                                               const Deadline& deadline) {
  auto addrs = co_await resolver::resolve(host, port, deadline);
  if (!addrs) {
    if (addrs.error().code == ErrorCode::kDeadlineExceeded) co_return final(addrs.error());
    co_return failed(ws_error(WsError::Kind::Io, addrs.error().message));
  }
  const auto ex = co_await asio::this_coro::executor;
  std::string last_error = "could not resolve to any address";
  for (const auto& to : *addrs) {
    auto s = open_socket(ex, to);
    if (!s) {
      last_error = s.error().message;
      continue;
    }
    const auto out = co_await runtime::timed(
        *s, deadline, [&](auto token) { return s->async_connect(to, token); },
        runtime::OnDeadline::Close);
    if (out.deadline_passed) co_return final(runtime::deadline_elapsed());
    if (out.ec) {
      last_error = io_error(out.ec).message;
      continue;
    }
    co_return std::move(*s);
  }
  co_return failed(ws_error(WsError::Kind::Io, last_error));
}

// TLS over `socket` with the set-up `type` names, its handshake done.
asio::awaitable<Step<std::unique_ptr<ByteStream>>> secure_stream(
    tcp::socket socket, TlsType type, bool accept_invalid,
    std::optional<verifier::TlsClientConfig> builtin, const std::string& host,
    const Deadline& deadline) {
  if (type == TlsType::Plain)
    co_return failed(ws_error(WsError::Kind::Url, "TLS support not compiled in"));
  std::unique_ptr<tls::TlsByteStream> tls;
  if (type == TlsType::NativeTls) {
    auto made = tls::new_native_tls_stream(std::move(socket), accept_invalid);
    if (!made) co_return final(made.error());
    tls = std::move(*made);
  } else {
    if (!builtin) {
      auto fallback = verifier::protocol_default_tls_config(kLogTarget);
      if (!fallback) co_return failed(ws_error(WsError::Kind::Tls, fallback.error().message));
      builtin = std::move(*fallback);
    }
    tls = tls::new_builtin_tls_stream(std::move(socket), *builtin);
  }
  Result<void> shaken = Ok();
  {
    DeadlineGuard guard(tls->socket(), deadline, runtime::OnDeadline::Close);
    shaken = co_await tls->handshake(host);
    if (guard.fired()) co_return final(runtime::deadline_elapsed());
  }
  if (!shaken) co_return failed(ws_error(WsError::Kind::Tls, shaken.error().message));
  co_return std::unique_ptr<ByteStream>(std::move(tls));
}

// The WebSocket handshake over `stream`.
asio::awaitable<Outcome> upgrade(std::unique_ptr<ByteStream> stream, const WsUrl& url,
                                 const Deadline& deadline) {
  ConnectionPtr conn(new Connection(Transport(std::move(stream))));
  conn->ws.set_option(ws::stream_base::decorator(set_request_fields));
  conn->ws.read_message_max(kMaxMessageBytes);
  ws::response_type response;
  boost::system::error_code ec;
  {
    DeadlineGuard guard(conn->ws.next_layer().socket(), deadline, runtime::OnDeadline::Close);
    co_await conn->ws.async_handshake(response, url.authority, url.target,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (guard.fired()) co_return final(runtime::deadline_elapsed());
  }
  if (ec) co_return failed(from_code(ec, &response));
  conn->ws.binary(true);
  co_return Outcome{std::move(conn), std::nullopt, std::nullopt};
}

asio::awaitable<Outcome> attempt(const std::string& url, uint64_t timeout_ms, TlsType type,
                                 std::optional<bool> in_force) {
  auto parsed = parse_ws_url(url);
  if (!parsed) co_return final(parsed.error());
  const bool accept_invalid = in_force.value_or(false);
  std::optional<verifier::TlsClientConfig> builtin = builtin_config(type, accept_invalid);

  const Deadline deadline = Deadline::after_ms(timeout_ms);
  const bool secure = parsed->scheme == "wss";
  if (parsed->scheme != "ws" && !secure)
    co_return failed(ws_error(WsError::Kind::Url, "URL scheme not supported"));
  const uint16_t port = parsed->port.value_or(secure ? 443 : 80);

  auto socket = co_await connect_tcp(parsed->host, port, deadline);
  if (auto* end = std::get_if<Outcome>(&socket)) co_return std::move(*end);
  std::unique_ptr<ByteStream> stream;
  if (!secure) {
    stream = std::make_unique<TcpByteStream>(std::get<tcp::socket>(std::move(socket)));
  } else {
    auto made = co_await secure_stream(std::get<tcp::socket>(std::move(socket)), type,
                                       accept_invalid, std::move(builtin), parsed->host, deadline);
    if (auto* end = std::get_if<Outcome>(&made)) co_return std::move(*end);
    stream = std::get<std::unique_ptr<ByteStream>>(std::move(made));
  }

  Outcome out = co_await upgrade(std::move(stream), *parsed, deadline);
  if (out.conn) tls::store_tls_choice(url, type, accept_invalid);
  co_return out;
}

}  // namespace

asio::awaitable<Result<ConnectionPtr>> websocket_connect(std::string url, uint64_t timeout_ms,
                                                         TlsType tls_type,
                                                         std::optional<bool> accept_invalid,
                                                         std::optional<bool> initial,
                                                         bool remembered) {
  Outcome out = co_await attempt(url, timeout_ms, tls_type, accept_invalid);
  if (out.conn) co_return std::move(out.conn);
  if (out.final_error) co_return std::move(*out.final_error);
  const WsError& e = *out.failure;
  if (tls_type == TlsType::NativeTls && !accept_invalid) {
    LOG_WARN(kLogTarget,
             "WebSocket connection with native TLS failed, retrying with invalid certificates "
             "accepted: {}, {}",
             url_for_log(url), e.debug());
    co_return co_await websocket_connect(std::move(url), timeout_ms, TlsType::NativeTls, true,
                                         initial, remembered);
  }
  if (tls_type == TlsType::BuiltinTls && !accept_invalid) {
    LOG_WARN(kLogTarget,
             "WebSocket connection with built-in TLS failed, retrying with invalid certificates "
             "accepted: {}, {}",
             url_for_log(url), e.debug());
    co_return co_await websocket_connect(std::move(url), timeout_ms, TlsType::BuiltinTls, true,
                                         initial, remembered);
  }
  if (tls_type == TlsType::BuiltinTls && !remembered) {
    LOG_WARN(kLogTarget,
             "WebSocket connection with built-in TLS failed, retrying with native TLS: {}, {}",
             url_for_log(url), e.debug());
    co_return co_await websocket_connect(std::move(url), timeout_ms, TlsType::NativeTls, initial,
                                         initial, remembered);
  }
  LOG_ERROR(kLogTarget, "WebSocket connection failed with tls_type {}: {}, {}",
            tls::tls_type_name(tls_type), url_for_log(url), e.debug());
  if (e.kind == WsError::Kind::Http && e.status >= 300 && e.status <= 399)
    co_return Err(ErrorCode::kUnavailable, "WebSocket connection failed (" + e.display() +
                                               "). The server may not support WebSocket.");
  co_return Err(ErrorCode::kUnavailable, "WebSocket error: " + e.display());
}

// ---------------------------------------------------------------------------
// Messages

asio::awaitable<Result<std::optional<Bytes>>> websocket_next(WebSocket& socket, Deadline deadline) {
  Connection& c = *socket.conn;
  Slots& s = *c.slots;
  if (c.finished) co_return std::optional<Bytes>();
  if (!s.read.active) {
    s.read_buf.clear();
    s.read.active = true;
    // Ping, Pong and Close are answered and passed over by the protocol layer.
    c.ws.async_read(s.read_buf, PendingIo::completion(c.slots, &PendingIo::read));
  }
  if (!co_await s.wait_for(s.read, deadline)) co_return runtime::deadline_elapsed();
  const PendingOp done = s.read.collect();
  if (done.ec) {
    c.finished = true;
    if (done.ec == ws::error::closed || done.ec == asio::error::eof)
      co_return std::optional<Bytes>();
    const WsError e = from_code(done.ec);
    LOG_ERROR(kLogTarget, "{}", e.display());
    co_return Err("WebSocket protocol error: " + e.display());
  }
  const auto data = s.read_buf.cdata();
  Bytes payload(static_cast<const uint8_t*>(data.data()),
                static_cast<const uint8_t*>(data.data()) + data.size());
  s.read_buf.clear();
  // Text is handed on as it came; only Binary messages are sealed.
  if (!c.ws.got_text() && socket.cipher) {
    if (auto opened = socket.cipher->decrypt(payload); !opened) co_return opened.error();
  }
  co_return std::optional<Bytes>(std::move(payload));
}

asio::awaitable<Result<void>> websocket_send_timeout(WebSocket& socket, Bytes message) {
  Connection& c = *socket.conn;
  Slots& s = *c.slots;
  const Deadline deadline =
      socket.send_timeout_ms == 0 ? Deadline::never() : Deadline::after_ms(socket.send_timeout_ms);
  // A message an abandoned send left going out goes first; its outcome was
  // given up with it.
  if (s.write.active) {
    if (!co_await s.wait_for(s.write, deadline)) co_return runtime::deadline_elapsed();
    (void)s.write.collect();
  }
  s.write_msg = std::move(message);
  s.write.active = true;
  c.ws.async_write(asio::buffer(s.write_msg), PendingIo::completion(c.slots, &PendingIo::write));
  if (!co_await s.wait_for(s.write, deadline)) co_return runtime::deadline_elapsed();
  const PendingOp done = s.write.collect();
  if (done.ec) co_return Err(from_code(done.ec).display());
  co_return Ok();
}

asio::awaitable<Result<void>> websocket_send_bytes(WebSocket& socket, Bytes payload) {
  if (socket.cipher) payload = socket.cipher->encrypt(payload);
  co_return co_await websocket_send_timeout(socket, std::move(payload));
}

}  // namespace wyt_common::websocket
