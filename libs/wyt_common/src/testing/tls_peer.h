// Server side of TLS for loopback tests: a context with a test certificate,
// and a script that plays an HTTPS proxy inside TLS.
#pragma once

#include <boost/asio/ssl.hpp>
#include <memory>
#include <string>

#include "libs/wyt_common/src/testing/fake_peer.h"
#include "libs/wyt_common/src/testing/test_ca.h"

namespace wyt_common::testing {

inline std::shared_ptr<asio::ssl::context> server_context(const TestCert& cert) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(cert.cert_pem));
  ctx->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  return ctx;
}

struct TlsProxyLog {
  int handshakes = 0;
  std::string request;
};

// Completes the TLS handshake, reads the CONNECT request and answers with
// `response`, then echoes until the client closes.
inline PeerScript tls_proxy_script(std::shared_ptr<asio::ssl::context> ctx, std::string response,
                                   std::shared_ptr<TlsProxyLog> log) {
  return [ctx, response, log](tcp::socket& s) -> asio::awaitable<void> {
    asio::ssl::stream<tcp::socket> tls(std::move(s), *ctx);
    boost::system::error_code ec;
    co_await tls.async_handshake(asio::ssl::stream_base::server,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ++log->handshakes;
    std::string got;
    char c;
    while (!got.ends_with("\r\n\r\n")) {
      const size_t n = co_await tls.async_read_some(asio::buffer(&c, 1),
                                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec || n == 0) co_return;
      got += c;
    }
    log->request = got;
    co_await asio::async_write(tls, asio::buffer(response),
                               asio::redirect_error(asio::use_awaitable, ec));
    char b[512];
    while (!ec) {
      const size_t n = co_await tls.async_read_some(asio::buffer(b),
                                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(tls, asio::buffer(b, n),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
  };
}

}  // namespace wyt_common::testing
