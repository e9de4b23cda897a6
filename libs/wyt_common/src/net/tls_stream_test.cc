/*
 * Runs real handshakes between each TLS client and local servers that present good and bad
 * certificates, in strict mode and with invalid certificates accepted. SetUp creates a test
 * authority, points both clients at it and starts one server per certificate kind. The single test
 * walks a table of cases and passes each to exchange, which connects, performs the handshake and
 * echoes four bytes. A case either completes that round trip or fails with an expected piece of
 * error text.
 */
#include "libs/wyt_common/src/net/tls_stream.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "libs/wyt_common/src/net/verifier.h"
#include "libs/wyt_common/src/testing/net_fixture.h"
#include "libs/wyt_common/src/testing/test_ca.h"
#include "libs/wyt_common/src/testing/wire_peers.h"

namespace wyt_common::tls {
namespace {

using testing::TestCa;
using testing::TestCert;
using tcp = asio::ip::tcp;

// The value is also the key into servers_ and the number in the certificate file names.
enum class Cert { Valid, Chain, WrongName, SelfSigned, Expired };
enum class Stack { Builtin, Native };

const char* cert_name(Cert c) {
  switch (c) {
    case Cert::Valid:
      return "valid";
    case Cert::Chain:
      return "chain through an intermediate";
    case Cert::WrongName:
      return "wrong host name";
    case Cert::SelfSigned:
      return "self-signed";
    case Cert::Expired:
      return "expired";
  }
  return "?";
}

// Both TLS implementations against TLS servers of Python's ssl module, one per
// kind of certificate, all of them for "localhost" except the wrong-name one.
// The test CA is trusted by both: through SSL_CERT_FILE by the built-in client
// and through the platform's trust settings by the platform's TLS.
class TlsVerificationTest : public testing::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    const std::string ca_file = write_home_file("ca.pem", ca_.pem());
    ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    // Only the third list is filled, the one that otherwise names the system's certificate bundle,
    // so the platform's TLS sees the test authority and no roots of the machine. The built-in
    // client does not read these lists while SSL_CERT_FILE is set. The setting applies to the
    // whole process.
    verifier::set_trust_domains({{}, {}, {ca_file}});
    const TestCa intermediate("Intermediate CA", ca_);
    const TestCert chain = intermediate.issue("DNS:localhost");
    serve(Cert::Valid, ca_.issue("DNS:localhost"));
    // The server sends its own certificate followed by the intermediate. Neither client has the
    // intermediate among its roots, so the chain can only be completed from what the server sends.
    serve(Cert::Chain, {chain.cert_pem + intermediate.pem(), chain.key_pem});
    serve(Cert::WrongName, ca_.issue("DNS:other.test"));
    // Issued by no authority at all, so the name matches and only the missing trust can make it
    // fail.
    serve(Cert::SelfSigned, TestCa::self_signed("DNS:localhost"));
    serve(Cert::Expired, ca_.issue("DNS:localhost", true));
  }

  // Writes the certificate and key under names made from the kind's number, for example cert0.pem
  // and key0.pem for Valid, so that the servers do not overwrite each other's files.
  void serve(Cert kind, const TestCert& cert) {
    const std::string name = std::to_string(static_cast<int>(kind));
    servers_.try_emplace(
        kind, std::vector<std::string>{
                  "tls", "--cert", write_home_file("cert" + name + ".pem", cert.cert_pem), "--key",
                  write_home_file("key" + name + ".pem", cert.key_pem)});
  }

  // The handshake for "localhost", then one echoed message through the session.
  Result<void> exchange(Stack stack, bool accept_invalid, Cert kind) {
    const uint16_t port = servers_.at(kind).port();
    // Capturing by reference works because the lambda object and the arguments live until block_on
    // returns with the result.
    return rt_.block_on([&]() -> asio::awaitable<Result<void>> {
      tcp::socket s(co_await asio::this_coro::executor);
      boost::system::error_code ec;
      co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Err("connect: " + ec.message());
      std::unique_ptr<TlsByteStream> stream;
      if (stack == Stack::Builtin) {
        // The configuration goes out of scope before the handshake. The stream holds its own
        // reference to the SSL_CTX, so that is fine.
        auto config = verifier::tls_client_config(accept_invalid);
        if (!config) co_return config.error();
        stream = new_builtin_tls_stream(std::move(s), *config);
      } else {
        auto native = new_native_tls_stream(std::move(s), accept_invalid);
        if (!native) co_return native.error();
        stream = std::move(*native);
      }
      if (auto hs = co_await stream->handshake("localhost"); !hs) co_return hs;
      auto [wec, wrote] = co_await stream->write_some(asio::buffer("ping", 4));
      if (wec || wrote != 4) co_return Err("write failed");
      char b[4];
      size_t got = 0;
      // A read may return fewer than four bytes, so the rest is asked for again. Zero bytes
      // without an error means the peer ended the stream and has to stop the loop.
      while (got < 4) {
        auto [rec, n] = co_await stream->read_some(asio::buffer(b + got, 4 - got));
        if (rec || n == 0) co_return Err("read failed");
        got += n;
      }
      if (std::string(b, 4) != "ping") co_return Err("echo differs");
      co_return Ok();
    }());
  }

  TestCa ca_{"Test Root CA"};
  std::map<Cert, testing::PythonPeer> servers_;
};

TEST_F(TlsVerificationTest, StrictVerifiesAndTheFallbackAcceptsOnlyWhatItMay) {
  struct Case {
    Stack stack;
    bool accept_invalid;
    Cert cert;
    const char* failure;  // a part of the error text; empty: the exchange succeeds
  };
  // Two clients, two modes and five certificates make twenty rows. The rows to compare are the
  // wrong-name ones with invalid certificates accepted: the built-in client completes the
  // exchange, the platform's TLS refuses.
  const Case cases[] = {
      // Strict: chain, validity and name are all checked, by both.
      {Stack::Builtin, false, Cert::Valid, ""},
      {Stack::Builtin, false, Cert::Chain, ""},
      {Stack::Builtin, false, Cert::WrongName, "certificate verify failed: hostname mismatch"},
      {Stack::Builtin, false, Cert::SelfSigned, "certificate verify failed: self-signed"},
      {Stack::Builtin, false, Cert::Expired, "certificate verify failed: certificate has expired"},
      {Stack::Native, false, Cert::Valid, ""},
      {Stack::Native, false, Cert::Chain, ""},
      {Stack::Native, false, Cert::WrongName, "does not match the expected"},
      {Stack::Native, false, Cert::SelfSigned, "issuer is unknown"},
      {Stack::Native, false, Cert::Expired, "expired"},
      // Accepting invalid certificates: the built-in client checks nothing,
      // the platform's TLS still checks the name.
      {Stack::Builtin, true, Cert::Valid, ""},
      {Stack::Builtin, true, Cert::Chain, ""},
      {Stack::Builtin, true, Cert::WrongName, ""},
      {Stack::Builtin, true, Cert::SelfSigned, ""},
      {Stack::Builtin, true, Cert::Expired, ""},
      {Stack::Native, true, Cert::Valid, ""},
      {Stack::Native, true, Cert::Chain, ""},
      {Stack::Native, true, Cert::WrongName, "does not match hostname 'localhost'"},
      {Stack::Native, true, Cert::SelfSigned, ""},
      {Stack::Native, true, Cert::Expired, ""},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.stack == Stack::Builtin ? "built-in" : "platform") +
                             (c.accept_invalid ? " accepting invalid, " : " strict, ") +
                             cert_name(c.cert);
    auto r = exchange(c.stack, c.accept_invalid, c.cert);
    if (*c.failure == '\0') {
      EXPECT_TRUE(r.ok()) << what << ": " << r.error().message;
    } else {
      // An unexpected success ends the whole test here, since there is no error text to look into;
      // a wrong text is only recorded and the remaining cases still run.
      ASSERT_FALSE(r.ok()) << what;
      // Looks for a fragment because the full message also carries the library's general wording
      // around it.
      EXPECT_NE(r.error().message.find(c.failure), std::string::npos)
          << what << ": " << r.error().message;
    }
  }
}

}  // namespace
}  // namespace wyt_common::tls
