#include "libs/wyt_common/src/net/verifier.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "libs/wyt_common/src/base/runtime.h"
#include "libs/wyt_common/src/log/log.h"
#include "libs/wyt_common/src/net/tls_stream.h"
#include "libs/wyt_common/src/testing/config_store_fixture.h"
#include "libs/wyt_common/src/testing/tls_peer.h"
#include "libs/wyt_common/src/testing/wire_peers.h"

namespace wyt_common::verifier {
namespace {

using testing::TestCa;
using tcp = asio::ip::tcp;

class VerifierTest : public config::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ::signal(SIGPIPE, SIG_IGN);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    set_trust_domains({});
  }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = home() + "/" + name;
    write_file(path, text);
    return path;
  }

  // Handshake of the built-in client for `name` against a server presenting `cert`.
  Result<void> handshake(const TlsClientConfig& config, const testing::TestCert& cert,
                         const std::string& name) {
    runtime::Runtime rt;
    auto ctx = testing::server_context(cert);
    testing::FakePeer peer(rt, [ctx](tcp::socket& s) -> asio::awaitable<void> {
      auto tls = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(s), *ctx);
      boost::system::error_code ec;
      co_await tls->async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
      char b[16];
      while (!ec)
        co_await tls->async_read_some(asio::buffer(b),
                                      asio::redirect_error(asio::use_awaitable, ec));
    });
    return rt.block_on([&]() -> asio::awaitable<Result<void>> {
      tcp::socket s(co_await asio::this_coro::executor);
      boost::system::error_code ec;
      co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), peer.port()),
                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Err(ec.message());
      auto stream = tls::new_builtin_tls_stream(std::move(s), config);
      co_return co_await stream->handshake(name);
    }());
  }
};

TEST_F(VerifierTest, StrictStoreHoldsTheBuiltinRootsWithoutPlatformRoots) {
  ASSERT_GT(builtin_root_pems().size(), 100u);
  auto config = tls_client_config(false);
  ASSERT_TRUE(config.ok()) << config.error().message;
  EXPECT_TRUE(config->verifies);
  EXPECT_EQ(config->anchors, builtin_root_pems().size());
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(VerifierTest, CertFileReplacesTheTrustDomains) {
  TestCa a("A"), b("B");
  const std::string garbled =
      write("garbled.pem", "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n");
  set_trust_domains({{}, {garbled}, {}});
  ::setenv("SSL_CERT_FILE", write("ca.pem", a.pem() + b.pem()).c_str(), 1);
  auto config = tls_client_config(false);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->anchors, builtin_root_pems().size() + 2);
  EXPECT_TRUE(log_.messages().empty());  // the garbled domain file is not read
}

TEST_F(VerifierTest, LoadErrorsAreWarnedAndTheRestIsKept) {
  TestCa a("A");
  std::filesystem::create_directory(home() + "/certs");
  write("certs/a.pem", a.pem());
  const std::string missing = home() + "/missing.pem";
  ::setenv("SSL_CERT_FILE", missing.c_str(), 1);
  ::setenv("SSL_CERT_DIR", (home() + "/certs").c_str(), 1);
  auto config = tls_client_config(false);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->anchors, builtin_root_pems().size() + 1);
  const auto warns = log_.entries();
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  EXPECT_EQ(warns[0].target, "wyt_common::verifier");
  EXPECT_EQ(warns[0].message, "native root CA certificate loading errors: [\"" + missing +
                                  ": No such file or directory (os error 2)\"]");

  // A trust domain without settings is no error.
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  set_trust_domains({{home() + "/nothing.d"}, {home() + "/certs"}, {missing}});
  log_.clear();
  config = tls_client_config(false);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->anchors, builtin_root_pems().size() + 1);
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(VerifierTest, ANamedCertificateSourceThatIsMissingIsWarned) {
  struct Case {
    const char* variable;
    const char* name;
  };
  for (const Case c : {Case{"SSL_CERT_FILE", "missing.pem"}, Case{"SSL_CERT_DIR", "missing.d"}}) {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    const std::string path = home() + "/" + c.name;
    ::setenv(c.variable, path.c_str(), 1);
    log_.clear();
    auto config = tls_client_config(false);
    ASSERT_TRUE(config.ok()) << c.variable;
    EXPECT_EQ(config->anchors, builtin_root_pems().size()) << c.variable;
    const auto entries = log_.entries();
    ASSERT_EQ(entries.size(), 1u) << c.variable;
    EXPECT_EQ(entries[0].level, log::Level::Warn);
    EXPECT_EQ(entries[0].target, "wyt_common::verifier");
    EXPECT_EQ(entries[0].message, "native root CA certificate loading errors: [\"" + path +
                                      ": No such file or directory (os error 2)\"]");
  }
  ::unsetenv("SSL_CERT_DIR");
  // An empty file is a source without certificates, not an error.
  ::setenv("SSL_CERT_FILE", write("empty.pem", "").c_str(), 1);
  log_.clear();
  ASSERT_TRUE(tls_client_config(false).ok());
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(VerifierTest, AGarbledBlockIsSkippedAloneWithADebugRecord) {
  TestCa a("A"), b("B"), c("C"), d("D");
  const std::string bad_base64 = "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n";
  std::string no_end = a.pem();
  no_end.erase(no_end.find("-----END"));
  std::string not_a_certificate = b.pem();
  not_a_certificate.replace(not_a_certificate.find('\n') + 1, 8, "AAAAAAAA");
  const std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  // Lines: 1-3 bad Base64; the text of `no_end` from line 4; then b, key, c, the
  // damaged copy of b, d.
  const std::string text = bad_base64 + no_end + b.pem() + key + c.pem() + not_a_certificate +
                           "comment between blocks\n" + d.pem();
  const std::string path = write("mixed.pem", text);
  ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  const PlatformRoots roots = load_platform_roots();
  EXPECT_TRUE(roots.errors.empty());
  ASSERT_EQ(roots.certs.size(), 3u);  // b, c and d

  const auto line_of = [&](const std::string& block) {
    const size_t at = text.find(block);
    return std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(at), '\n') + 1;
  };
  const auto entries = log_.entries();
  ASSERT_EQ(entries.size(), 3u);
  const std::string lead = "Skipped an unreadable certificate at line ";
  const long lines[] = {1, line_of(no_end), line_of(not_a_certificate)};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].level, log::Level::Debug);
    EXPECT_EQ(entries[i].target, "wyt_common::verifier");
    EXPECT_TRUE(
        entries[i].message.starts_with(lead + std::to_string(lines[i]) + " of " + path + ": "))
        << entries[i].message;
  }
  EXPECT_TRUE(entries[1].message.ends_with(": no end line")) << entries[1].message;

  auto config = tls_client_config(false);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->anchors, builtin_root_pems().size() + 3);
}

TEST_F(VerifierTest, StrictChecksChainAndNameAcceptingChecksNothing) {
  TestCa ca("CA");
  const auto cert = ca.issue("DNS:localhost,IP:127.0.0.1");
  const auto expired = ca.issue("DNS:localhost", true);
  // A root the administrator trusts.
  set_trust_domains({{}, {write("admin.pem", ca.pem())}, {}});
  auto strict = tls_client_config(false);
  ASSERT_TRUE(strict.ok());
  EXPECT_TRUE(handshake(*strict, cert, "localhost").ok());
  EXPECT_TRUE(handshake(*strict, cert, "127.0.0.1").ok());
  auto wrong_name = handshake(*strict, cert, "other.test");
  ASSERT_FALSE(wrong_name.ok());
  EXPECT_TRUE(wrong_name.error().message.starts_with("certificate verify failed"))
      << wrong_name.error().message;
  EXPECT_FALSE(handshake(*strict, expired, "localhost").ok());

  TestCa stranger("Stranger");
  const auto untrusted = stranger.issue("DNS:elsewhere.test", true);
  EXPECT_FALSE(handshake(*strict, untrusted, "localhost").ok());
  auto accepting = tls_client_config(true);
  ASSERT_TRUE(accepting.ok());
  EXPECT_FALSE(accepting->verifies);
  EXPECT_TRUE(handshake(*accepting, untrusted, "localhost").ok());
}

TEST_F(VerifierTest, ProtocolDefaultSetUpCountsThePlatformRoots) {
  TestCa a("A"), b("B");
  ::setenv("SSL_CERT_FILE", write("ca.pem", a.pem() + b.pem()).c_str(), 1);
  auto config = protocol_default_tls_config("wyt_common::websocket");
  ASSERT_TRUE(config.ok());
  EXPECT_TRUE(config->verifies);
  EXPECT_EQ(config->anchors, builtin_root_pems().size() + 2);
  const auto entries = log_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::Debug);
  EXPECT_EQ(entries[0].target, "wyt_common::websocket");
  EXPECT_EQ(entries[0].message, "Added 2/2 native root certificates (ignored 0)");
}

// The PEM texts between the raw-string markers of the committed list.
std::vector<std::string> pems_in(const std::string& source) {
  std::vector<std::string> out;
  for (size_t at = source.find("R\"PEM("); at != std::string::npos;
       at = source.find("R\"PEM(", at)) {
    at += 6;
    const size_t end = source.find(")PEM\"", at);
    if (end == std::string::npos) break;
    out.push_back(source.substr(at, end - at));
    at = end;
  }
  return out;
}

TEST(BuiltinRoots, TheCompiledInListIsTheCommittedFile) {
  const std::string committed =
      testing::file_text(testing::source_path("libs/wyt_common/src/net/builtin_roots.cc"));
  const std::vector<std::string> pems = pems_in(committed);
  ASSERT_FALSE(pems.empty());
  ASSERT_EQ(builtin_root_pems().size(), pems.size());
  for (size_t i = 0; i < pems.size(); ++i) {
    EXPECT_EQ(builtin_root_pems()[i], pems[i]) << "root " << i;
    BIO* bio = BIO_new_mem_buf(pems[i].data(), static_cast<int>(pems[i].size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    EXPECT_NE(x, nullptr) << "root " << i << " does not parse";
    X509_free(x);
    BIO_free(bio);
  }
  // The file says how it was made.
  EXPECT_NE(committed.find("//   scripts/gen-builtin-roots /usr/share/ca-certificates/mozilla > "
                           "libs/wyt_common/src/net/builtin_roots.cc\n"),
            std::string::npos);
}

class RootsGeneratorTest : public VerifierTest {
 protected:
  // The generator's output for `dir` and its exit status.
  std::pair<std::string, std::optional<int>> generate(const std::string& dir) {
    testing::ChildProcess gen(
        {"/bin/bash", testing::source_path("scripts/gen-builtin-roots"), dir});
    std::string out;
    while (auto line = gen.read_line(testing::kPeerStartTimeout)) out += *line + "\n";
    return {out, gen.exit_status(testing::kPeerStartTimeout)};
  }
};

TEST_F(RootsGeneratorTest, WritesEveryCertificateInNameOrderAfterTheCommand) {
  TestCa a("A"), b("B"), c("C");
  const std::string dir = home() + "/roots";
  std::filesystem::create_directory(dir);
  write("roots/b_third.crt", b.pem());
  write("roots/C_first.crt", c.pem());  // upper case sorts first in byte order
  write("roots/a_second.crt", a.pem());
  write("roots/notes.txt", "not a certificate file\n");
  auto [out, status] = generate(dir);
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(out.starts_with(
      "// clang-format off\n// Generated by:\n//   scripts/gen-builtin-roots " + dir +
      " > libs/wyt_common/src/net/builtin_roots.cc\n// from " + dir + ", 3 certificates."))
      << out;
  EXPECT_EQ(pems_in(out), (std::vector<std::string>{c.pem(), a.pem(), b.pem()}));
  EXPECT_LT(out.find("// C_first.crt"), out.find("// a_second.crt"));
  EXPECT_NE(out.find("std::span<const std::string_view> builtin_root_pems()"), std::string::npos);

  // A file holding anything but exactly one certificate stops it.
  write("roots/two.crt", a.pem() + b.pem());
  EXPECT_EQ(generate(dir).second, 1);
  std::filesystem::remove(dir + "/two.crt");
  write("roots/none.crt", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(generate(dir).second, 1);
  EXPECT_EQ(generate(home() + "/empty-nothing-here").second, 1);
}

}  // namespace
}  // namespace wyt_common::verifier
