/*
 * Turns a target text into a connected Stream by one of three routes. connect_tcp_or_websocket
 * first asks for a WebSocket URL and otherwise falls to connect_tcp, which uses the configured
 * proxy or else resolves the target and runs attempt on one address after another. attempt keeps
 * two kinds of failure apart: an empty result lets the caller go on, an error ends the connect.
 * The text helpers share split_target, so moving a port and dialling it read the same digits.
 */
#include "libs/wyt_common/src/net/socket_client.h"

#include <arpa/inet.h>

#include <algorithm>

#include "build_settings.h"
#include "libs/wyt_common/src/base/io_error.h"
#include "libs/wyt_common/src/config/proxy_settings.h"
#include "libs/wyt_common/src/config/rendezvous_choice.h"
#include "libs/wyt_common/src/net/name_resolver.h"
#include "libs/wyt_common/src/net/proxy.h"
#include "libs/wyt_common/src/net/tcp.h"
#include "libs/wyt_common/src/net/tls_choice.h"
#include "libs/wyt_common/src/net/websocket.h"

namespace wyt_common::socket_client {
namespace {

using tcp = asio::ip::tcp;

// An IPv6 address holds colons itself, so it is bracketed to keep the port apart: ::1 and 443 give
// "[::1]:443", which parse_socket_addr reads back.
std::string endpoint_text(const Endpoint& e) {
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

// A socket can only connect within its own address family, so the wildcard address follows the
// destination. Port 0 leaves the choice of port to the system.
Endpoint unspecified_like(const Endpoint& e) {
  if (e.address().is_v6()) return Endpoint(asio::ip::address_v6::any(), 0);
  return Endpoint(asio::ip::address_v4::any(), 0);
}

// The range is checked after each digit, so v is at most 65535 * 10 + 9 = 655359 and cannot
// overflow however long the text is. Port 0 and leading zeros pass, and a lone "+" gives nothing.
std::optional<uint16_t> digits_port(std::string_view text, bool allow_plus) {
  if (allow_plus && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// Host text and port of a target as the connection reads it: the port is what
// follows the last ":" (an optional "+" and decimal digits, at most 65535), the
// host everything before, brackets included.
struct TargetParts {
  // A view into the text given to split_target, valid only as long as that text.
  std::string_view host;
  uint16_t port;
};
std::optional<TargetParts> split_target(std::string_view target) {
  const size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = digits_port(target.substr(colon + 1), true);
  if (!port) return std::nullopt;
  return TargetParts{target.substr(0, colon), *port};
}

// The addresses of a target text: a literal at once, anything else from the
// resolver.
asio::awaitable<Result<resolver::Endpoints>> resolve_target(const std::string& target) {
  if (auto literal = parse_socket_addr(target)) co_return resolver::Endpoints{*literal};
  if (target.find(':') == std::string::npos) co_return Err("invalid socket address");
  const auto parts = split_target(target);
  if (!parts) co_return Err("invalid port value");
  co_return co_await resolver::resolve(std::string(parts->host), parts->port);
}

// One attempt to `to`. Nothing: the attempt failed and the next address may
// be tried; an error ends the whole connect.
asio::awaitable<Result<std::optional<Stream>>> attempt(const Endpoint& to,
                                                       std::optional<Endpoint> local,
                                                       uint64_t timeout_ms) {
  const auto ex = co_await asio::this_coro::executor;
  // The family of a given local address decides the socket's family. When it differs from that of
  // `to`, the attempt fails like a refused one.
  auto socket = wyt_common::tcp::new_socket(ex, local ? *local : unspecified_like(to));
  if (!socket) co_return std::optional<Stream>();
  const auto out =
      co_await runtime::timed(*socket, runtime::Deadline::after_ms(timeout_ms),
                              [&](auto token) { return socket->async_connect(to, token); });
  // The cause is dropped here; callers word the failure from the target or address they were
  // given.
  if (!out.ok()) {
    boost::system::error_code ignored;
    socket->close(ignored);
    co_return std::optional<Stream>();
  }
  boost::system::error_code ignored;
  // Small messages go out without waiting for earlier ones to be acknowledged. The connection
  // works without the option, so a failure to set it is ignored.
  socket->set_option(tcp::no_delay(true), ignored);
  auto made = Stream::tcp(std::move(*socket));
  if (!made) co_return made.error();
  co_return std::optional<Stream>(std::move(*made));
}

}  // namespace

std::optional<Endpoint> parse_socket_addr(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = digits_port(text.substr(colon + 1), false);
  if (!port) return std::nullopt;
  const std::string host(text.substr(0, colon));
  // The address readers stop at a NUL byte and would take what comes before.
  if (host.find('\0') != std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  // The size test comes first because the host may be empty, as in ":80", and then has no front
  // character to read.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const auto a = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    if (ec) return std::nullopt;
    return Endpoint(a, *port);
  }
  in_addr a4{};
  // inet_pton takes four decimal parts only, so names and short forms such as "1.2.3" end here. So
  // does an IPv6 host without brackets: "::1:80" is not a literal.
  if (::inet_pton(AF_INET, host.c_str(), &a4) != 1) return std::nullopt;
  return Endpoint(asio::ip::make_address_v4(host, ec), *port);
}

std::optional<std::string> adjust_port(std::string_view text, int32_t delta) {
  // Split as connect_tcp splits, so that an unbracketed IPv6 host such as
  // "::1:21116" moves the port connect_tcp would dial rather than another.
  const auto parts = split_target(text);
  if (!parts) return std::nullopt;
  // In 64 bits: a delta near the ends of the 32-bit range must not overflow.
  const int64_t port = int64_t{parts->port} + delta;
  if (port < 1 || port > 65535) return std::nullopt;
  // The port is written anew from its number, so a "+" or leading zeros vanish: "host:+21116"
  // moved by -1 gives "host:21115".
  return std::string(parts->host) + ":" + std::to_string(port);
}

bool is_plain_server_text(std::string_view entry) {
  for (const char ch : entry) {
    // Through unsigned char, each byte of a non-ASCII character counts as 0x80 or more whether or
    // not plain char is signed.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || c == ',') return false;
  }
  return proxy::parse_target(config::with_default_rendezvous_port(std::string(entry))).ok();
}

std::vector<std::string> plain_distinct_servers(const std::vector<std::string>& servers,
                                                size_t max) {
  std::vector<std::string> out;
  for (const auto& s : servers) {
    // Tested before anything is added, so a `max` of 0 gives an empty list. Skipped entries do not
    // count towards it.
    if (out.size() >= max) break;
    if (!is_plain_server_text(s)) continue;
    if (std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(s);
  }
  return out;
}

std::string wildcard_dns_domain() { return build_settings::kWildcardDnsDomain; }

asio::awaitable<Result<Endpoint>> ipv6_via_wildcard_dns(Endpoint addr) {
  const std::string domain = wildcard_dns_domain();
  auto addrs = co_await resolver::resolve(addr.address().to_string() + "." + domain, addr.port());
  if (!addrs) co_return addrs.error();
  for (const auto& a : *addrs)
    if (a.address().is_v6()) co_return a;
  co_return Err("Failed to get ipv6 from " + domain);
}

asio::awaitable<Result<Stream>> connect_direct(Endpoint addr, std::optional<Endpoint> local,
                                               uint64_t timeout_ms) {
  auto got = co_await attempt(addr, local, timeout_ms);
  // `got` has two layers: an error in the outer one is passed on as it is, while an empty inner
  // one means that the address could not be reached.
  if (!got) co_return got.error();
  if (!*got) co_return Err("Failed to connect to " + endpoint_text(addr));
  co_return std::move(**got);
}

asio::awaitable<Result<Stream>> connect_tcp(std::string target, std::optional<Endpoint> local,
                                            uint64_t timeout_ms) {
  // The proxy setting is read on each call. Once a proxy is set, its failure is final: there is no
  // fallback to a direct connection.
  if (auto socks = config::get_socks()) {
    auto through = co_await proxy::connect_through_proxy(*socks, target, local, timeout_ms);
    if (!through) co_return through.error();
    co_return Stream::tcp(std::move(through->tunnel), through->local_addr);
  }
  auto addrs = co_await resolve_target(target);
  if (!addrs) co_return addrs.error();
  // The addresses are tried one at a time, so with two of them and 300 ms the wait can reach about
  // 600 ms. An empty list falls through to the error below.
  for (const auto& to : *addrs) {
    auto got = co_await attempt(to, local, timeout_ms);
    if (!got) co_return got.error();
    if (*got) co_return std::move(**got);
  }
  co_return Err("Failed to connect to " + target);
}

asio::awaitable<Result<Stream>> connect_websocket_stream(std::string url, uint64_t timeout_ms) {
  // With nothing remembered for the server the connect starts from BuiltinTls; the last argument
  // tells it whether the type was remembered or is this default.
  const auto type = tls::get_cached_tls_type(url);
  const auto accept_invalid = tls::insecure_tls_fallback_allowed(url);
  auto conn = co_await websocket::websocket_connect(
      url, timeout_ms, type.value_or(tls::TlsType::BuiltinTls), accept_invalid, accept_invalid,
      type.has_value());
  if (!conn) co_return conn.error();
  auto peer = websocket::peer_addr(**conn);
  if (!peer) co_return peer.error();
  co_return Stream::websocket(std::move(*conn), *peer, timeout_ms);
}

asio::awaitable<Result<Stream>> connect_tcp_or_websocket(std::string target, uint64_t timeout_ms) {
  std::string url = websocket_url_for(target);
  if (url.starts_with("ws://") || url.starts_with("wss://"))
    co_return co_await connect_websocket_stream(std::move(url), timeout_ms);
  co_return co_await connect_tcp(std::move(target), std::nullopt, timeout_ms);
}

}  // namespace wyt_common::socket_client
