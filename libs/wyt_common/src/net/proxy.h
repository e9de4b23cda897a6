// Outbound connections through the configured proxy: an HTTP proxy (CONNECT on
// the plain connection), an HTTPS proxy (TLS to the proxy, then CONNECT inside
// it) or a SOCKS5 proxy (with user name and password when configured). Progress
// is logged at Trace level under "wyt_common::proxy"; failures are returned, not
// logged. Everything runs in the caller's task; proxy names are resolved on the
// calling thread with no time-out of their own, and every network step runs
// under the proxy's time-out ("deadline has elapsed").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "libs/wyt_common/src/base/asio.h"
#include "libs/wyt_common/src/base/result.h"
#include "libs/wyt_common/src/config/records.h"
#include "libs/wyt_common/src/net/byte_stream.h"

namespace wyt_common::proxy {

using Endpoint = asio::ip::tcp::endpoint;

inline constexpr const char* kLogTarget = "wyt_common::proxy";

struct ProxyAuth {
  std::string username;
  std::string password;
  bool operator==(const ProxyAuth&) const = default;
};

struct HttpProxy {
  std::string host;  // host as the URL parser writes it, ":port" only when not 80
  std::optional<ProxyAuth> auth;
};
struct HttpsProxy {
  std::string host;  // ":port" only when not 443
  std::optional<ProxyAuth> auth;
};
struct Socks5Proxy {
  Endpoint addr;  // resolved when the URL was parsed
  std::optional<ProxyAuth> auth;
};
using ProxyScheme = std::variant<HttpProxy, HttpsProxy, Socks5Proxy>;

struct Proxy {
  ProxyScheme scheme;
  uint64_t timeout_ms = 0;

  // Parses a proxy URL ("http://", "https://", "socks5://", or a bare address
  // with port, which means SOCKS5). A SOCKS5 host name is resolved here.
  static Result<Proxy> create(std::string_view url, uint64_t timeout_ms);
};

// The tunnel target: a socket address, or a host name (at most 255 bytes) with
// its port, which goes to the proxy unresolved.
struct DomainTarget {
  std::string name;
  uint16_t port = 0;
  bool operator==(const DomainTarget&) const = default;
};
using TargetAddr = std::variant<Endpoint, DomainTarget>;

// Replaces the scheme's credentials with copies of these.
void set_proxy_auth(ProxyScheme& scheme, std::string username, std::string password);
const std::optional<ProxyAuth>& proxy_auth(const ProxyScheme& scheme);

// "host:port" of the proxy, with 80 or 443 filled in when the host has no port.
std::string proxy_host_port(const ProxyScheme& scheme);

// "a.b.c.d:port" or "[v6]:port".
std::string endpoint_text(const Endpoint& e);

// The proxy's socket address; resolves HTTP and HTTPS proxy names.
Result<Endpoint> resolve_proxy_address(const Proxy& proxy);
// `text` is a host, optionally with ":port"; without a usable port
// `default_port` applies. Brackets around an IPv6 host are removed.
Result<Endpoint> resolve_host_port(std::string_view text, uint16_t default_port);

// The target text as a socket address or a host name with port. Names that
// could change the request they are written into (control characters, spaces,
// URL delimiters) are refused like any other invalid text.
Result<TargetAddr> parse_target(std::string_view text);
// Host text (an IPv6 address in brackets) and port.
std::pair<std::string, uint16_t> target_host_port(const TargetAddr& target);

// The CONNECT request: request line, Host line, the Basic authorization line
// when the scheme has credentials, and the empty line.
std::string make_connect_request(const ProxyScheme& scheme, std::string_view host, uint16_t port);

// Checks a complete CONNECT response head (ending with the empty line): the
// status line, after any empty lines, must carry exactly 200; at most 16 header
// lines follow, checked for their form only and otherwise not looked at.
Result<void> check_connect_response(std::string_view head);

// A new socket bound to `local`, connected to `proxy_addr` under the proxy's
// time-out, TCP_NODELAY on.
asio::awaitable<Result<asio::ip::tcp::socket>> connect_proxy_tcp(const Endpoint& local,
                                                                 const Endpoint& proxy_addr,
                                                                 const Proxy& proxy);

// The CONNECT exchange on `stream` (no time-out of its own: the caller bounds
// it). Reads the response up to its empty line, at most 4096 bytes, and gives
// the bytes that came behind that line in the same reads: they are the
// tunnel's first bytes (at most 8192), to be read ahead of the stream's own.
asio::awaitable<Result<std::string>> http_connect_handshake(ByteStream& stream, const Proxy& proxy,
                                                            const TargetAddr& target);

// The SOCKS5 client handshake for `target` (RFC 1928), with user name and
// password authentication (RFC 1929) when `auth` is present. No time-out of
// its own.
asio::awaitable<Result<void>> socks5_handshake(ByteStream& stream, const TargetAddr& target,
                                               const std::optional<ProxyAuth>& auth);

struct ProxyConnection {
  std::unique_ptr<ByteStream> tunnel;
  Endpoint local_addr;  // of the TCP connection to the proxy
};

// Reaches `target` through the proxy `settings` describe. A `local` address
// binds the connection to the proxy; without one the unspecified address of the
// proxy's family is used.
asio::awaitable<Result<ProxyConnection>> connect_through_proxy(const config::Socks5Server& settings,
                                                               std::string target,
                                                               std::optional<Endpoint> local,
                                                               uint64_t timeout_ms);

}  // namespace wyt_common::proxy
