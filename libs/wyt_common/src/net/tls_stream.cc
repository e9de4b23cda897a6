/*
 * Carries TLS client sessions over a connected TCP socket with two interchangeable streams, one on
 * asio's OpenSSL wrapper and one that drives GnuTLS by hand. The caller builds a stream with one
 * of the two factories, runs the handshake once, then reads and writes. The GnuTLS stream calls
 * the library on a non-blocking descriptor and, when it cannot go on, waits for the socket and
 * calls again. Both streams report the peer's end of data as zero bytes without an error, whether
 * or not it was announced by TLS. Certificate failures come back as text from the handshake.
 */
#include "libs/wyt_common/src/net/tls_stream.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/ssl.hpp>
#include <cerrno>

#include "libs/wyt_common/src/base/io_error.h"
#include "libs/wyt_common/src/base/os.h"

namespace wyt_common::tls {
namespace {

using tcp = asio::ip::tcp;

// Tells an address from a DNS name, because server name indication carries DNS names only.
bool is_ip_text(const std::string& name) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, name.c_str(), &a4) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), &a6) == 1;
}

class BuiltinTlsStream final : public TlsByteStream {
 public:
  BuiltinTlsStream(tcp::socket socket, const verifier::TlsClientConfig& config)
      : verifies_(config.verifies), ctx_(context_of(config)), ssl_(std::move(socket), ctx_) {}

  asio::awaitable<Result<void>> handshake(std::string server_name) override {
    // Has to precede the handshake, since it sets the name that is sent and, when verifying, the
    // name the certificate must carry.
    if (auto r = verifier::prepare_client_ssl(ssl_.native_handle(), server_name, verifies_); !r)
      co_return r;
    boost::system::error_code ec;
    co_await ssl_.async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return Ok();
    // The verify result names the actual cause, such as an expired certificate, where ec would
    // only give a general handshake failure. It is used only when this stream verifies; otherwise
    // the result says nothing about why the handshake ended.
    const long verify = SSL_get_verify_result(ssl_.native_handle());
    ERR_clear_error();
    if (verifies_ && verify != X509_V_OK)
      co_return Err(std::string("certificate verify failed: ") +
                    X509_verify_cert_error_string(verify));
    co_return io_error(ec);
  }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    IoResult r;
    r.second =
        co_await ssl_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, r.first));
    // A peer that closes TCP without the TLS closing message yields stream_truncated. It is folded
    // into the ordinary end of data, so callers see no error and the byte count alone.
    if (r.first == asio::error::eof || r.first == asio::ssl::error::stream_truncated) r.first = {};
    co_return r;
  }
  asio::awaitable<IoResult> write_some(asio::const_buffer buf) override {
    IoResult r;
    r.second =
        co_await ssl_.async_write_some(buf, asio::redirect_error(asio::use_awaitable, r.first));
    co_return r;
  }
  tcp::socket& socket() override { return ssl_.next_layer(); }

 private:
  // The stream keeps its own reference to the configuration's SSL_CTX.
  static asio::ssl::context context_of(const verifier::TlsClientConfig& config) {
    // asio::ssl::context takes over the handle it is given and frees it on destruction. The extra
    // reference balances that free, so the configuration and any number of streams can be dropped
    // in any order.
    SSL_CTX_up_ref(config.ctx.get());
    return asio::ssl::context(config.ctx.get());
  }
  bool verifies_;
  // Declared before ssl_ because ssl_ is constructed from it, and members are built in declaration
  // order.
  asio::ssl::context ctx_;
  asio::ssl::stream<tcp::socket> ssl_;
};

// Owns the GnuTLS credentials. The pointer is still null if allocation failed, hence the test
// before freeing.
struct GnutlsCreds {
  gnutls_certificate_credentials_t creds = nullptr;
  ~GnutlsCreds() {
    if (creds) gnutls_certificate_free_credentials(creds);
  }
};

// GnuTLS hands back the transport pointer set in the constructor, which is the descriptor number
// itself cast to a pointer, not the address of anything.
ssize_t push_no_signal(gnutls_transport_ptr_t ptr, const void* data, size_t len) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(ptr));
  return os::send_no_signal(fd, data, len);
}

// Depends on the descriptor being non-blocking: an empty socket gives -1 with EAGAIN, which GnuTLS
// turns into GNUTLS_E_AGAIN, and that leads to wait(). A blocking descriptor would stall the
// runtime's thread here.
ssize_t pull(gnutls_transport_ptr_t ptr, void* data, size_t len) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(ptr));
  return ::recv(fd, data, len, 0);
}

Error gnutls_error(int rc) { return Err(gnutls_strerror(rc)); }

// The platform TLS: GnuTLS driven on the runtime. Only socket waits are ever
// abandoned, never a GnuTLS call midway.
class NativeTlsStream final : public TlsByteStream {
 public:
  NativeTlsStream(tcp::socket socket, std::shared_ptr<GnutlsCreds> creds, gnutls_session_t session,
                  bool accept_invalid)
      : socket_(std::move(socket)),
        creds_(std::move(creds)),
        session_(session),
        accept_invalid_(accept_invalid) {
    gnutls_transport_set_ptr(session_, reinterpret_cast<gnutls_transport_ptr_t>(
                                           static_cast<intptr_t>(socket_.native_handle())));
    gnutls_transport_set_push_function(session_, push_no_signal);
    gnutls_transport_set_pull_function(session_, pull);
  }
  // Runs before the members are destroyed, so the credentials, which the session refers to without
  // owning, outlive it.
  ~NativeTlsStream() override { gnutls_deinit(session_); }

  asio::awaitable<Result<void>> handshake(std::string server_name) override {
    const bool ip = is_ip_text(server_name);
    if (!ip)
      gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
    // In strict mode GnuTLS checks chain and name inside the handshake, and a failure surfaces
    // below as a verification error. Without this call nothing is checked until peer_matches runs.
    if (!accept_invalid_) gnutls_session_set_verify_cert(session_, server_name.c_str(), 0);
    for (;;) {
      const int rc = gnutls_handshake(session_);
      if (rc == GNUTLS_E_SUCCESS) break;
      if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(rc)) {
        if (auto ec = co_await wait()) co_return io_error(ec);
        continue;
      }
      if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
        gnutls_datum_t text{};
        // The return code only says that verification failed; the status bits hold the reasons,
        // and the print function turns them into text. If it produces none, text.data stays null
        // and the message is the general one.
        const unsigned status = gnutls_session_get_verify_cert_status(session_);
        gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0);
        std::string msg = gnutls_strerror(rc);
        if (text.data) msg += std::string(": ") + reinterpret_cast<const char*>(text.data);
        gnutls_free(text.data);
        co_return Err(msg);
      }
      co_return gnutls_error(rc);
    }
    // No verification was installed in this mode, so the name is compared by hand once the
    // handshake has delivered the certificate.
    if (accept_invalid_ && !peer_matches(server_name))
      co_return Err("The certificate's owner does not match hostname '" + server_name + "'");
    co_return Ok();
  }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    for (;;) {
      const ssize_t n = gnutls_record_recv(session_, buf.data(), buf.size());
      if (n >= 0) co_return IoResult{{}, static_cast<size_t>(n)};
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED ||
          !gnutls_error_is_fatal(static_cast<int>(n))) {
        if (auto ec = co_await wait()) co_return IoResult{ec, 0};
        continue;
      }
      // The peer closed TCP without the TLS closing message; reported as the end of data, like a
      // clean close where n is 0.
      if (n == GNUTLS_E_PREMATURE_TERMINATION) co_return IoResult{{}, 0};
      // The remaining codes are fatal for the session, and callers see them all as one reset
      // error.
      co_return IoResult{asio::error::make_error_code(asio::error::connection_reset), 0};
    }
  }

  asio::awaitable<IoResult> write_some(asio::const_buffer buf) override {
    for (;;) {
      const ssize_t n = gnutls_record_send(session_, buf.data(), buf.size());
      if (n >= 0) co_return IoResult{{}, static_cast<size_t>(n)};
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
        if (auto ec = co_await wait()) co_return IoResult{ec, 0};
        continue;  // called again with the same data, as GnuTLS requires
      }
      co_return IoResult{asio::error::make_error_code(asio::error::broken_pipe), 0};
    }
  }

  tcp::socket& socket() override { return socket_; }

 private:
  // Waits for the direction GnuTLS was blocked on, which need not match the call: a read may have
  // to send first. Closing the socket ends the wait with an error, and the calling loop then
  // stops.
  asio::awaitable<boost::system::error_code> wait() {
    boost::system::error_code ec;
    const auto dir = gnutls_record_get_direction(session_) == 1 ? tcp::socket::wait_write
                                                                : tcp::socket::wait_read;
    co_await socket_.async_wait(dir, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  // Compares the name with the first certificate the peer sent, which is its own; the rest of the
  // chain is not looked at. A missing or unparsable certificate counts as a mismatch.
  bool peer_matches(const std::string& name) {
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &count);
    if (!certs || count == 0) return false;
    gnutls_x509_crt_t crt;
    if (gnutls_x509_crt_init(&crt) < 0) return false;
    bool ok = gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) >= 0 &&
              gnutls_x509_crt_check_hostname2(crt, name.c_str(), 0) != 0;
    gnutls_x509_crt_deinit(crt);
    return ok;
  }

  tcp::socket socket_;
  std::shared_ptr<GnutlsCreds> creds_;
  gnutls_session_t session_;
  bool accept_invalid_;
};

}  // namespace

std::unique_ptr<TlsByteStream> new_builtin_tls_stream(tcp::socket socket,
                                                      const verifier::TlsClientConfig& config) {
  return std::make_unique<BuiltinTlsStream>(std::move(socket), config);
}

Result<std::unique_ptr<TlsByteStream>> new_native_tls_stream(tcp::socket socket,
                                                             bool accept_invalid) {
  // Shared ownership frees the credentials on each early return below and later passes them to the
  // stream.
  auto creds = std::make_shared<GnutlsCreds>();
  if (int rc = gnutls_certificate_allocate_credentials(&creds->creds); rc < 0)
    return gnutls_error(rc);
  // The platform's trust settings; SSL_CERT_FILE and SSL_CERT_DIR are the
  // built-in client's business only.
  const auto domains = verifier::trust_domains();
  verifier::PlatformRoots roots;
  verifier::read_pem_sources(domains.user, roots);
  verifier::read_pem_sources(domains.admin, roots);
  verifier::read_pem_sources(domains.system, roots);
  for (const auto& der : roots.certs) {
    // The datum type has no const form, so the cast is needed to pass the bytes. A root that
    // GnuTLS refuses is skipped and the others still count.
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    (void)gnutls_certificate_set_x509_trust_mem(creds->creds, &d, GNUTLS_X509_FMT_DER);
  }
  // A bare handle until the stream takes it over, so each failure after gnutls_init has to release
  // it explicitly.
  gnutls_session_t session;
  if (int rc = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NONBLOCK); rc < 0)
    return gnutls_error(rc);
  if (int rc = gnutls_set_default_priority(session); rc < 0) {
    gnutls_deinit(session);
    return gnutls_error(rc);
  }
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds->creds); rc < 0) {
    gnutls_deinit(session);
    return gnutls_error(rc);
  }
  return std::unique_ptr<TlsByteStream>(std::make_unique<NativeTlsStream>(
      std::move(socket), std::move(creds), session, accept_invalid));
}

}  // namespace wyt_common::tls
