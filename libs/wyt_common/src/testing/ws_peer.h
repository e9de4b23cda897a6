// WebSocket servers for loopback tests: scripts over the protocol layer's own
// server side, plain or inside TLS, on a FakePeer connection. Each script
// first records the raw opening request, then accepts the upgrade.
#pragma once

// clang-format off
#include "libs/wyt_common/src/base/asio.h"  // before any Asio header
// clang-format on

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <memory>
#include <string>

#include "libs/wyt_common/src/testing/fake_peer.h"
#include "libs/wyt_common/src/testing/tls_peer.h"

namespace wyt_common::testing {

namespace ws = boost::beast::websocket;
namespace http = boost::beast::http;

struct WsPeerLog {
  std::string request;  // the opening request as it came
  std::vector<std::string> received;
  std::vector<bool> received_text;
};

// Reads the request head byte by byte from `s`, so that nothing after it is
// consumed.
template <class S>
asio::awaitable<std::string> read_request_head(S& s) {
  std::string got;
  char c;
  boost::system::error_code ec;
  while (!got.ends_with("\r\n\r\n")) {
    const size_t n = co_await s.async_read_some(asio::buffer(&c, 1),
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    got += c;
  }
  co_return got;
}

inline http::request<http::empty_body> parse_request(const std::string& head) {
  http::request_parser<http::empty_body> p;
  boost::system::error_code ec;
  p.put(asio::buffer(head), ec);
  return p.release();
}

// Receives one message into the log.
template <class W>
asio::awaitable<bool> receive_one(W& w, WsPeerLog& log) {
  boost::beast::flat_buffer buf;
  boost::system::error_code ec;
  co_await w.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  log.received.push_back(boost::beast::buffers_to_string(buf.data()));
  log.received_text.push_back(w.got_text());
  co_return true;
}

template <class W>
asio::awaitable<void> send(W& w, const std::string& data, bool text = false) {
  boost::system::error_code ec;
  w.text(text);
  co_await w.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
}

// Serves one plain WebSocket connection with `body` after the upgrade.
using WsBody = std::function<asio::awaitable<void>(ws::stream<tcp::socket>&, WsPeerLog&)>;
inline PeerScript ws_script(std::shared_ptr<WsPeerLog> log, WsBody body) {
  return [log, body](tcp::socket& s) -> asio::awaitable<void> {
    log->request = co_await read_request_head(s);
    ws::stream<tcp::socket> w(std::move(s));
    boost::system::error_code ec;
    co_await w.async_accept(parse_request(log->request),
                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await body(w, *log);
    // Wait for the client to go.
    boost::beast::flat_buffer buf;
    while (!ec) co_await w.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
  };
}

using WssStream = ws::stream<asio::ssl::stream<tcp::socket>>;
using WssBody = std::function<asio::awaitable<void>(WssStream&, WsPeerLog&)>;
inline PeerScript wss_script(std::shared_ptr<asio::ssl::context> ctx,
                             std::shared_ptr<WsPeerLog> log, WssBody body) {
  return [ctx, log, body](tcp::socket& s) -> asio::awaitable<void> {
    WssStream w(std::move(s), *ctx);
    boost::system::error_code ec;
    co_await w.next_layer().async_handshake(asio::ssl::stream_base::server,
                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    log->request = co_await read_request_head(w.next_layer());
    co_await w.async_accept(parse_request(log->request),
                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await body(w, *log);
    boost::beast::flat_buffer buf;
    while (!ec) co_await w.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
  };
}

// Echoes one message back.
template <class W>
asio::awaitable<void> echo_one(W& w, WsPeerLog& log) {
  const bool got = co_await receive_one(w, log);
  if (got) co_await send(w, log.received.back());
}

}  // namespace wyt_common::testing
