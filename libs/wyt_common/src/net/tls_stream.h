// TLS client connections over an established TCP connection, by either of the
// two TLS implementations: the built-in client (OpenSSL, configured by
// verifier::tls_client_config) and the platform's TLS (GnuTLS here, trusting the
// platform's trust settings). Dropping a stream drops its TCP connection.
// A deadline closes socket(), which ends any pending handshake, read or write.
#pragma once

#include <memory>
#include <string>

#include "libs/wyt_common/src/base/asio.h"
#include "libs/wyt_common/src/base/result.h"
#include "libs/wyt_common/src/net/byte_stream.h"
#include "libs/wyt_common/src/net/verifier.h"

namespace wyt_common::tls {

class TlsByteStream : public ByteStream {
 public:
  // The client handshake for `server_name` (a DNS name or an IP address text).
  virtual asio::awaitable<Result<void>> handshake(std::string server_name) = 0;
};

std::unique_ptr<TlsByteStream> new_builtin_tls_stream(asio::ip::tcp::socket socket,
                                                      const verifier::TlsClientConfig& config);

// Fails when the platform's TLS cannot be set up. With `accept_invalid` the
// certificate chain is not verified; the host name is checked either way.
Result<std::unique_ptr<TlsByteStream>> new_native_tls_stream(asio::ip::tcp::socket socket,
                                                             bool accept_invalid);

}  // namespace wyt_common::tls
