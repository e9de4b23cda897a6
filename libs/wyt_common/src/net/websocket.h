// WebSocket connections to rendezvous and relay servers reached through a
// "ws://" or "wss://" URL: one rendezvous frame is one binary message.
//
// websocket_connect opens a connection: resolution, TCP, TLS and the opening
// handshake run under one time-out. A failed attempt is retried with another
// TLS set-up (the built-in client, the platform's TLS, accepting invalid
// certificates only where the user allows it), and the set-up that worked is
// remembered for the server. Fallbacks are Warn records and the final failure
// an Error record under "wyt_common::websocket".
//
// A connection belongs to one task at a time. A receive that times out leaves
// its read under way, to serve the next receive; a send that times out leaves
// its message going out, ahead of the next one. Dropping a connection closes
// its TCP connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/wyt_common/src/base/asio.h"
#include "libs/wyt_common/src/base/bytes.h"
#include "libs/wyt_common/src/base/result.h"
#include "libs/wyt_common/src/base/runtime.h"
#include "libs/wyt_common/src/net/frame_cipher.h"
#include "libs/wyt_common/src/net/tls_choice.h"
#include "libs/wyt_common/src/net/verifier.h"

namespace wyt_common::websocket {

inline constexpr const char* kLogTarget = "wyt_common::websocket";
// The longest message a connection receives; a longer one fails the receive.
// No message of the rendezvous protocol comes near it.
inline constexpr size_t kMaxMessageBytes = size_t{16} << 20;

// An error of the protocol layer: its display text ("IO error: ...",
// "TLS error: ...", "URL error: ...", "HTTP error: 302 Found", ...) and its
// debug text (the kind and its detail).
struct WsError {
  enum class Kind { Io, Tls, Url, Http, Handshake, Protocol };
  Kind kind = Kind::Io;
  std::string detail;   // for Http: the reason phrase
  unsigned status = 0;  // for Http: the answer's status

  std::string display() const;
  std::string debug() const;
};

// A "ws" or "wss" URL taken apart. Only URI characters are accepted anywhere,
// so nothing in a URL can change the request it becomes.
struct WsUrl {
  std::string scheme;     // lower case
  std::string authority;  // without user information: the Host field
  std::string host;       // without brackets
  std::optional<uint16_t> port;
  std::string target;  // path and query; "/" when the URL has no path
};
Result<WsUrl> parse_ws_url(std::string_view url);

class Connection;
struct ConnectionDeleter {
  void operator()(Connection* c) const;
};
using ConnectionPtr = std::unique_ptr<Connection, ConnectionDeleter>;

// The `WebSocket` alternative of a stream: the connection, the server's socket
// address, the optional cipher, and the send time-out (0: none).
struct WebSocket {
  ConnectionPtr conn;
  asio::ip::tcp::endpoint local_addr;
  std::optional<FrameCipher> cipher;
  uint64_t send_timeout_ms = 0;
};

// Opens a connection to `url`, beginning with `tls_type` and the accept-invalid
// setting `accept_invalid` (absent: not decided yet), `initial` being the
// first attempt's setting and `remembered` telling whether `tls_type` came from
// the TLS memory. Fails with "deadline has elapsed" (kDeadlineExceeded) when
// an attempt's time-out expires (no retry), with the URL's error ("URL error:
// ...", kInvalidArgument) before any connection, or, once no fallback is
// left, with "WebSocket error: ..." or, for a redirect answer to the upgrade
// request, "WebSocket connection failed (...). The server may not support
// WebSocket." (both kUnavailable).
asio::awaitable<Result<ConnectionPtr>> websocket_connect(std::string url, uint64_t timeout_ms,
                                                         tls::TlsType tls_type,
                                                         std::optional<bool> accept_invalid,
                                                         std::optional<bool> initial,
                                                         bool remembered);

// The socket address of the server end of the TCP connection under the
// connection (under TLS when there is one).
Result<asio::ip::tcp::endpoint> peer_addr(Connection& conn);

// The payload of the next Binary message (opened with the cipher when there is
// one) or the bytes of the next Text message (never opened); nothing once the
// connection is closed. A protocol error is logged and returned as
// "WebSocket protocol error: ..."; after it, and after the end, every call
// gives nothing. When `deadline` passes first: "deadline has elapsed", and the
// read stays under way for the next call.
asio::awaitable<Result<std::optional<Bytes>>> websocket_next(
    WebSocket& ws, runtime::Deadline deadline = runtime::Deadline::never());

// Seals `payload` when there is a cipher and sends it as one Binary message.
asio::awaitable<Result<void>> websocket_send_bytes(WebSocket& ws, Bytes payload);

// Sends one Binary message, under the connection's send time-out when it is
// not 0.
asio::awaitable<Result<void>> websocket_send_timeout(WebSocket& ws, Bytes message);

// The built-in TLS client's configuration source; tests replace it to reach
// the fallback to the protocol layer's default TLS set-up
// (verifier::protocol_default_tls_config). An empty function restores
// verifier::tls_client_config.
void set_client_config_source(std::function<Result<verifier::TlsClientConfig>(bool)> source);

}  // namespace wyt_common::websocket
