// Certificates made at test time: a CA and the server certificates it issues,
// as PEM texts, with EC P-256 keys.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace wyt_common::testing {

// Builds X.509 certificates in memory with OpenSSL and returns them as PEM text, so TLS tests need
// no certificate files. A CA object holds its own key and certificate, and signs server
// certificates or an intermediate CA with them. Both CA and server certificates go through `make`,
// where a null issuer means self-signed. A PEM text holds one certificate, so a caller that needs
// a chain must join the texts itself.
struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  explicit TestCa(const std::string& name) : key_(EVP_EC_gen("P-256")) {
    cert_ = make(name, key_, nullptr, nullptr, "critical,CA:TRUE", "critical,keyCertSign,cRLSign",
                 "", 0);
  }
  // An intermediate CA that `parent` issued.
  TestCa(const std::string& name, const TestCa& parent) : key_(EVP_EC_gen("P-256")) {
    // The parent's certificate and key are used only during this call, so the parent need not
    // outlive the new CA.
    cert_ = make(name, key_, parent.cert_, parent.key_, "critical,CA:TRUE",
                 "critical,keyCertSign,cRLSign", "", 0);
  }
  ~TestCa() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  // The destructor frees both raw pointers, so a copy would free them twice.
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::string pem() const { return cert_pem(cert_); }

  // A server certificate for `san` ("DNS:localhost,IP:127.0.0.1"); valid from
  // now for a day, or expired a day ago when `expired`.
  TestCert issue(const std::string& san, bool expired = false) const {
    return leaf(san, cert_, key_, expired ? -2 : 0);
  }

  // A server certificate for `san` that signs itself.
  static TestCert self_signed(const std::string& san) { return leaf(san, nullptr, nullptr, 0); }

 private:
  static TestCert leaf(const std::string& san, X509* issuer, EVP_PKEY* issuer_key,
                       int days_offset) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert =
        make("server", key, issuer, issuer_key, "CA:FALSE", "digitalSignature", san, days_offset);
    TestCert out{cert_pem(cert), key_pem(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
  }
  static std::string cert_pem(X509* x) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    return drain(bio);
  }
  static std::string key_pem(EVP_PKEY* k) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
    return drain(bio);
  }
  static std::string drain(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
    std::string s(data, static_cast<size_t>(n));
    BIO_free(bio);
    return s;
  }
  static void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    // An empty value leaves the extension out, as the CA constructors do for the subject
    // alternative name.
    if (value.empty()) return;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) std::abort();
    // X509_add_ext appends a copy, so this function still has to free its own `ext`.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // `days_offset` shifts the validity: -2 gives a window that ended a day ago.
  static X509* make(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                    const std::string& basic, const std::string& usage, const std::string& san,
                    int days_offset) {
    static long serial = 1;
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // Offset 0 gives a window from one day ago to one day ahead; -2 gives three days ago to one
    // day ago.
    X509_gmtime_adj(X509_getm_notBefore(x), (days_offset - 1) * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(x), (days_offset + 1) * 86400L);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    // The certificate takes its own reference to the key, so `leaf` can free both separately.
    X509_set_pubkey(x, key);
    add_ext(x, issuer, NID_basic_constraints, basic);
    add_ext(x, issuer, NID_key_usage, usage);
    add_ext(x, issuer, NID_subject_alt_name, san);
    // Signing comes last because the signature covers every field and extension set above.
    X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
    return x;
  }

  EVP_PKEY* key_;
  X509* cert_;
};

}  // namespace wyt_common::testing
