/*
 * Decides which root certificates TLS clients trust and builds OpenSSL client configurations from
 * them. Roots come from the compiled-in set and from PEM files or directories, chosen by
 * environment variables or else by the process-wide trust domains. Sources are read into a
 * PlatformRoots as DER bytes plus a list of errors, so one bad source does not stop the others.
 * The two configuration builders load those roots into a fresh SSL_CTX, and prepare_client_ssl
 * later ties a single connection to its server name.
 */
#include "libs/wyt_common/src/net/verifier.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "libs/wyt_common/src/base/io_error.h"
#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/base/unique_fd.h"
#include "libs/wyt_common/src/log/log.h"

namespace wyt_common::verifier {
namespace {

constexpr const char* kTarget = "wyt_common::verifier";

// The signature schemes offered when nothing is verified. The two SHA-1
// schemes stay out: OpenSSL refuses them at its default security level.
constexpr const char* kNoVerifierSigalgs =
    "rsa_pkcs1_sha256:ecdsa_secp256r1_sha256:rsa_pkcs1_sha384:ecdsa_secp384r1_sha384:"
    "rsa_pkcs1_sha512:ecdsa_secp521r1_sha512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha512:ed25519:ed448";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Guards domains_slot(); code that touches the slot must hold it.
std::mutex& domains_mu() {
  static NoDestructor<std::mutex> m;
  return *m;
}
TrustDomains& domains_slot() {
  static NoDestructor<TrustDomains> d(TrustDomains{
      {}, {"/usr/local/share/ca-certificates"}, {"/etc/ssl/certs/ca-certificates.crt"}});
  return *d;
}

// The compiled-in roots parsed once; they never change while the process runs.
const std::vector<X509*>& builtin_roots() {
  // The pointers are never freed. Each store that adds a root takes its own reference, so the same
  // parsed objects serve all configurations.
  static const NoDestructor<std::vector<X509*>> roots([] {
    std::vector<X509*> v;
    for (const auto pem : builtin_root_pems()) {
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      if (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) v.push_back(x);
      BIO_free(bio);
    }
    // Parse failures stay in the thread's OpenSSL error queue, where a later TLS call could
    // mistake them for its own.
    ERR_clear_error();
    return v;
  }());
  return *roots;
}

// The whole file, read through a close-on-exec descriptor.
Result<std::string> read_whole_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return os_error(errno);
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal interrupted the read before any data arrived; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

bool is_certificate_label(std::string_view label) {
  return label == "CERTIFICATE" || label == "X509 CERTIFICATE" || label == "TRUSTED CERTIFICATE";
}

// One PEM block, markers included; nothing when it does not hold a certificate.
Result<Bytes> certificate_der(std::string_view block) {
  BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
  if (!bio) return Err(openssl_error_text("out of memory"));
  // The AUX variant also accepts "TRUSTED CERTIFICATE" blocks, which carry extra trust settings
  // after the certificate. Encoding with i2d_X509 below leaves those settings out, so the result
  // is a plain certificate.
  X509Ptr x(PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!x) {
    // The text has to be taken before the queue is cleared, since it is read from there.
    Error e = Err(openssl_error_text("invalid PEM"));
    ERR_clear_error();
    return e;
  }
  // Starting from null makes OpenSSL allocate the buffer, which must then go back through
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_X509(x.get(), &der);
  if (n <= 0) {
    OPENSSL_free(der);
    Error e = Err(openssl_error_text("cannot encode the certificate"));
    ERR_clear_error();
    return e;
  }
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// Each certificate block of the file is taken on its own, so one that is
// garbled (bad Base64, no end line, not a certificate inside) costs only
// itself. Blocks of other kinds (keys, parameters) are passed over.
void read_pem_file(const std::string& path, PlatformRoots& out) {
  auto text = read_whole_file(path);
  if (!text) {
    out.errors.push_back(path + ": " + text.error().message);
    return;
  }
  const std::string_view all = *text;
  struct Open {
    size_t start;
    size_t line;
    std::string label;
  };
  // The block whose begin line has been seen and whose end line has not; empty between blocks.
  std::optional<Open> open;
  const auto skip = [&](const Open& block, const std::string& why) {
    LOG_DEBUG(kTarget, "Skipped an unreadable certificate at line {} of {}: {}", block.line, path,
              why);
  };
  size_t pos = 0;
  size_t line_no = 0;
  while (pos < all.size()) {
    // On a last line without a newline, find returns npos and the minimum turns that into the end
    // of the text. pos then becomes one more than the size, which is why the block length further
    // down is clamped too.
    const size_t eol = std::min(all.find('\n', pos), all.size());
    std::string_view line = all.substr(pos, eol - pos);
    const size_t line_start = pos;
    pos = eol + 1;
    ++line_no;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The two markers take 11 and 5 characters, so a line longer than 16 has a non-empty label.
    // "-----BEGIN CERTIFICATE-----" has 27 characters, and substr(11, 11) gives "CERTIFICATE".
    if (line.starts_with("-----BEGIN ") && line.ends_with("-----") && line.size() > 16) {
      // A new begin line while a block is open means the earlier block was cut short. It is
      // reported and dropped, and scanning goes on with the new one.
      if (open && is_certificate_label(open->label)) skip(*open, "no end line");
      open = Open{line_start, line_no, std::string(line.substr(11, line.size() - 16))};
      continue;
    }
    // Text outside blocks and the Base64 lines inside them are passed over; the block is cut from
    // the file as a whole once its end line turns up.
    if (!open || !line.starts_with("-----END ")) continue;
    if (is_certificate_label(open->label)) {
      auto der = certificate_der(all.substr(open->start, std::min(pos, all.size()) - open->start));
      if (der) {
        out.certs.push_back(std::move(*der));
      } else {
        skip(*open, der.error().message);
      }
    }
    open.reset();
  }
  if (open && is_certificate_label(open->label)) skip(*open, "no end line");
}

std::string debug_list(const std::vector<std::string>& errors) {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + errors[i] + "\"";
  }
  return out + "]";
}

SslCtxPtr new_client_ctx() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  // Limits clients to TLS 1.2 and 1.3.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  return SslCtxPtr(ctx, SslCtxFree{});
}

}  // namespace

std::string openssl_error_text(const char* fallback) {
  // Peeks at the newest entry without removing it, so callers that want an empty queue clear it
  // after taking the text.
  const unsigned long err = ERR_peek_last_error();
  if (!err) return fallback;
  char buf[256];
  ERR_error_string_n(err, buf, sizeof buf);
  return buf;
}

void set_trust_domains(TrustDomains domains) {
  std::lock_guard lock(domains_mu());
  domains_slot() = std::move(domains);
}

// Returns a copy, so callers can read the files without holding the lock.
TrustDomains trust_domains() {
  std::lock_guard lock(domains_mu());
  return domains_slot();
}

// Reads each source in turn and appends to out, so results of several calls add up in call order.
void read_pem_sources(const std::vector<std::string>& sources, PlatformRoots& out,
                      bool missing_is_error) {
  namespace fs = std::filesystem;
  for (const auto& source : sources) {
    std::error_code ec;
    const auto st = fs::status(source, ec);
    // The reported text is that of ENOENT for an absent path, while another failure, such as a
    // denied search permission, keeps its own text.
    if (ec || !fs::exists(st)) {
      // A trust domain may have no settings; a file the user named must exist.
      if (missing_is_error)
        out.errors.push_back(source + ": " +
                             os_error_text(ec && ec.value() != ENOENT ? ec.value() : ENOENT));
      continue;
    }
    if (fs::is_directory(st)) {
      std::vector<std::string> files;
      for (const auto& e : fs::directory_iterator(source, ec))
        if (e.is_regular_file(ec)) files.push_back(e.path().string());
      // Directory order is unspecified; sorting makes the order of certificates and errors
      // repeatable. Subdirectories are not entered.
      std::sort(files.begin(), files.end());
      for (const auto& f : files) read_pem_file(f, out);
    } else {
      read_pem_file(source, out);
    }
  }
}

PlatformRoots load_platform_roots() {
  PlatformRoots out;
  const char* file = ::getenv("SSL_CERT_FILE");
  const char* dir = ::getenv("SSL_CERT_DIR");
  // Either variable replaces the trust domains entirely, even if it yields no certificate.
  if (file || dir) {
    if (file) read_pem_sources({file}, out, true);
    if (dir) read_pem_sources({dir}, out, true);
    return out;
  }
  const TrustDomains d = trust_domains();
  read_pem_sources(d.user, out);
  read_pem_sources(d.admin, out);
  read_pem_sources(d.system, out);
  return out;
}

Result<TlsClientConfig> tls_client_config(bool accept_invalid) {
  TlsClientConfig config;
  config.ctx = new_client_ctx();
  if (!config.ctx) return Err(openssl_error_text("cannot create the TLS client"));
  if (accept_invalid) {
    SSL_CTX_set_verify(config.ctx.get(), SSL_VERIFY_NONE, nullptr);
    // A refused list is tolerated: the context keeps its default schemes, and only the error queue
    // needs clearing.
    if (SSL_CTX_set1_sigalgs_list(config.ctx.get(), kNoVerifierSigalgs) != 1) {
      ERR_clear_error();
    }
    config.verifies = false;
    return config;
  }

  // Borrowed from the context, which owns it, so it is not freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(config.ctx.get());
  for (X509* root : builtin_roots()) {
    if (X509_STORE_add_cert(store, root) == 1) ++config.anchors;
  }
  const PlatformRoots platform = load_platform_roots();
  if (!platform.errors.empty())
    LOG_WARN(kTarget, "native root CA certificate loading errors: {}", debug_list(platform.errors));
  for (const auto& der : platform.certs) {
    // d2i_X509 advances the pointer it is given, so it gets a separate variable.
    const unsigned char* p = der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // The store takes its own reference, and x releases the local one at the end of each round.
    if (x && X509_STORE_add_cert(store, x.get()) == 1) ++config.anchors;
  }
  ERR_clear_error();
  // With no anchor each handshake would fail, so the cause is reported here instead.
  if (config.anchors == 0) return Err("no root certificates to verify against");
  // Every anchor is trusted as it stands, also one that is not self-signed.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_verify(config.ctx.get(), SSL_VERIFY_PEER, nullptr);
  config.verifies = true;
  return config;
}

// Differs from tls_client_config in that it always verifies, logs under the caller's target and
// adds the platform's roots before the compiled-in ones. Having no anchors is not an error here;
// the caller can read the count from the result.
Result<TlsClientConfig> protocol_default_tls_config(std::string_view log_target) {
  TlsClientConfig config;
  config.ctx = new_client_ctx();
  if (!config.ctx) return Err(openssl_error_text("cannot create the TLS client"));
  X509_STORE* store = SSL_CTX_get_cert_store(config.ctx.get());
  const PlatformRoots platform = load_platform_roots();
  if (!platform.errors.empty())
    LOG_WARN(log_target, "native root CA certificate loading errors: {}",
             debug_list(platform.errors));
  size_t added = 0;
  for (const auto& der : platform.certs) {
    const unsigned char* p = der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (x && X509_STORE_add_cert(store, x.get()) == 1) ++added;
  }
  // Logged before the compiled-in roots are added, so the figures cover platform certificates
  // only: 138 accepted out of 140 reads "138/140" with 2 ignored.
  LOG_DEBUG(log_target, "Added {}/{} native root certificates (ignored {})", added,
            platform.certs.size(), platform.certs.size() - added);
  config.anchors = added;
  for (X509* root : builtin_roots()) {
    if (X509_STORE_add_cert(store, root) == 1) ++config.anchors;
  }
  ERR_clear_error();
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_verify(config.ctx.get(), SSL_VERIFY_PEER, nullptr);
  config.verifies = true;
  return config;
}

// Must run before the handshake. The context's settings only make OpenSSL check the chain; the
// expected name is set here for each connection.
Result<void> prepare_client_ssl(SSL* ssl, const std::string& server_name, bool verifies) {
  in6_addr a6{};
  in_addr a4{};
  const bool is_ip = ::inet_pton(AF_INET, server_name.c_str(), &a4) == 1 ||
                     ::inet_pton(AF_INET6, server_name.c_str(), &a6) == 1;
  // Server name indication carries DNS names only.
  if (!is_ip && SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1)
    return Err(openssl_error_text("invalid server name"));
  if (!verifies) return Ok();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Addresses and DNS names are matched against different entries of a certificate, so each needs
  // its own setter. The length 0 tells OpenSSL to measure the string itself.
  const int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0);
  if (ok != 1) return Err(openssl_error_text("invalid server name"));
  return Ok();
}

}  // namespace wyt_common::verifier
