// Outbound connections to rendezvous servers, handed over as a `Stream`:
// through the configured proxy, directly over TCP, or, while WebSocket use is
// on, as a WebSocket to the URL the endpoint maps to. Also the small address
// helpers the probes use. Everything runs in the caller's task; only name
// resolution leaves it, for the runtime's pool for blocking work. Every connect
// attempt runs under the given time-out; resolution has none of its own. The
// direct path logs nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/wyt_common/src/base/asio.h"
#include "libs/wyt_common/src/base/result.h"
#include "libs/wyt_common/src/net/stream.h"
#include "libs/wyt_common/src/net/websocket_address.h"

namespace wyt_common::socket_client {

using Endpoint = asio::ip::tcp::endpoint;
using stream::Stream;

// A `Tcp` stream to `target` ("a.b.c.d:port", "[v6]:port" or "name:port"),
// through the proxy in force when there is one (the target then goes to the
// proxy unresolved), else to each resolved address in turn, each attempt
// under the full time-out and bound to `local` when given. Fails with the
// proxy's error, the resolver's, "Failed to connect to " + target when no
// attempt succeeded, or the error of reading a connected socket's address.
asio::awaitable<Result<Stream>> connect_tcp(std::string target, std::optional<Endpoint> local,
                                            uint64_t timeout_ms);

// A `WebSocket` stream when `target` maps to a "ws://" or "wss://" URL (no
// proxy takes part then), else connect_tcp without a local address.
asio::awaitable<Result<Stream>> connect_tcp_or_websocket(std::string target, uint64_t timeout_ms);

// A `WebSocket` stream to `url`, beginning with the TLS set-up remembered for
// its server; sends run under `timeout_ms`.
asio::awaitable<Result<Stream>> connect_websocket_stream(std::string url, uint64_t timeout_ms);

// One attempt to `addr`; fails with "Failed to connect to " + the address.
asio::awaitable<Result<Stream>> connect_direct(Endpoint addr, std::optional<Endpoint> local,
                                               uint64_t timeout_ms);

// The first IPv6 address that "<IPv4 address>.<WILDCARD_DNS_DOMAIN>" resolves
// to, with the port of `addr`. Fails with the resolver's error, or with
// "Failed to get ipv6 from " + the domain. No built-in domain exists: the
// build setting is empty unless a build supplies one.
asio::awaitable<Result<Endpoint>> ipv6_via_wildcard_dns(Endpoint addr);
std::string wildcard_dns_domain();

// The target text with its port moved by `delta`, the text split as
// connect_tcp splits it: the port follows the last ":" ("+" and decimal
// digits, at most 65535), the host is everything before it, kept as written
// ("[::1]:21116" gives "[::1]:21115", "::1:21116" gives "::1:21115").
// Nothing when the text has no such port or the moved port is not one a
// connection can be made to (1 to 65535).
std::optional<std::string> adjust_port(std::string_view text, int32_t delta);

// Whether a server-list entry is plain host or host:port text: printable ASCII
// without a "," that, with the rendezvous port added when it has no ":", is a
// target parse_target (proxy.h) accepts. No host name holds a space, a control
// or a character outside ASCII, while such text can hide or reorder what a
// reader of the log or the settings sees.
bool is_plain_server_text(std::string_view entry);

// The plain entries of `servers` in their order, each text once, at most `max`.
std::vector<std::string> plain_distinct_servers(const std::vector<std::string>& servers,
                                                size_t max);

// "a.b.c.d:port" or "[v6]:port" as a socket address; nothing for any other text.
std::optional<Endpoint> parse_socket_addr(std::string_view text);

}  // namespace wyt_common::socket_client
