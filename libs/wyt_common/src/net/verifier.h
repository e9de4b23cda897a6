// The configuration of the built-in TLS client: either strict, verifying the
// server's chain and name against the compiled-in public roots followed by the
// platform's trusted roots, or accepting any certificate (the fallback the user
// may allow with "allow-insecure-tls-fallback"). Each call builds a new
// configuration and reads the platform's roots anew. Load problems are logged
// under "wyt_common::verifier".
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/wyt_common/src/base/bytes.h"
#include "libs/wyt_common/src/base/result.h"

namespace wyt_common::verifier {

// The compiled-in list of publicly trusted roots (PEM): builtin_roots.cc, made
// from the Mozilla bundle by scripts/gen-builtin-roots and kept in the tree.
std::span<const std::string_view> builtin_root_pems();

// The platform's trusted roots, as DER, with a text for each source that could
// not be read. Read from the file or directory that SSL_CERT_FILE or
// SSL_CERT_DIR names when either is set (a name that does not exist is an
// error); otherwise from the user, administrator and system trust settings, in
// that order, where a missing source is no error.
struct PlatformRoots {
  std::vector<Bytes> certs;
  std::vector<std::string> errors;
};
PlatformRoots load_platform_roots();

// Where the three trust domains live: files or directories of PEM certificates.
// Defaults: no user domain, "/usr/local/share/ca-certificates" for the
// administrator and "/etc/ssl/certs/ca-certificates.crt" for the system.
struct TrustDomains {
  std::vector<std::string> user;
  std::vector<std::string> admin;
  std::vector<std::string> system;
};
void set_trust_domains(TrustDomains domains);
TrustDomains trust_domains();

// Certificates of a trust domain (PEM files or directories of them), appended
// to `out`. A source that does not exist is no error unless `missing_is_error`
// (a source the user named). A certificate block that cannot be read is skipped
// alone, with a Debug record naming its file and line.
void read_pem_sources(const std::vector<std::string>& sources, PlatformRoots& out,
                      bool missing_is_error = false);

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::shared_ptr<SSL_CTX>;

// One configuration: TLS 1.2 and 1.3, no client certificate.
struct TlsClientConfig {
  SslCtxPtr ctx;
  bool verifies = false;  // false: NoVerifier, any chain and name pass
  size_t anchors = 0;     // trust anchors in the strict store
};

// "NoVerifier" when `accept_invalid`, else the strict configuration.
Result<TlsClientConfig> tls_client_config(bool accept_invalid);

// The WebSocket layer's own strict set-up, for when tls_client_config fails:
// the platform's roots first, then the compiled-in list. Its records go to
// `log_target`: a Warn line for load errors, and a Debug line
// "Added {added}/{loaded} native root certificates (ignored {skipped})".
Result<TlsClientConfig> protocol_default_tls_config(std::string_view log_target);

// Sets up one client connection on `ssl` for `server_name`: server name
// indication for a DNS name, and when the configuration verifies, the check of
// that name (or IP address) against the certificate.
Result<void> prepare_client_ssl(SSL* ssl, const std::string& server_name, bool verifies);

// The last OpenSSL error as text, or `fallback`.
std::string openssl_error_text(const char* fallback);

}  // namespace wyt_common::verifier
