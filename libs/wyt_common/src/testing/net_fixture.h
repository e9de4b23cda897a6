// A fixture for tests of outbound connections: a fresh HOME and captured log,
// a runtime, no trusted roots unless a test adds them, and a resolver that
// knows only "localhost" and address texts, so nothing leaves this machine.
// Each test starts and ends with the configuration a fresh process reads from
// an empty HOME and with no TLS choice remembered, whatever ran before it in
// the same process.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "libs/wyt_common/src/base/runtime.h"
#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/config/config2.h"
#include "libs/wyt_common/src/config/rendezvous_choice.h"
#include "libs/wyt_common/src/net/name_resolver.h"
#include "libs/wyt_common/src/net/tls_choice.h"
#include "libs/wyt_common/src/net/verifier.h"
#include "libs/wyt_common/src/testing/config_store_fixture.h"
#include "libs/wyt_common/src/testing/fake_peer.h"

namespace wyt_common::testing {

class NetTest : public config::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ::signal(SIGPIPE, SIG_IGN);
    ::unsetenv("SSL_CERT_DIR");
    ::setenv("SSL_CERT_FILE", write_home_file("none.pem", "").c_str(), 1);
    verifier::set_trust_domains({});
    resolver::set_resolver([this](std::string host, uint16_t port) { return lookup(host, port); });
  }
  void TearDown() override {
    // The installed resolver refers to this fixture.
    resolver::set_resolver({});
    StoreTest::TearDown();
  }

  asio::awaitable<Result<resolver::Endpoints>> lookup(std::string host, uint16_t port) {
    lookups_.push_back(host + ":" + std::to_string(port));
    if (host == "localhost") host = "127.0.0.1";
    boost::system::error_code ec;
    const auto a = asio::ip::make_address(host, ec);
    if (ec) co_return Err("failed to lookup address information: Name or service not known");
    co_return resolver::Endpoints{{a, port}};
  }

  // A loopback port with nothing listening on it. It stays bound (without
  // listening) for the fixture's life, so that a listener of a test running
  // beside this one can never be given it: a connection to it is refused.
  uint16_t closed_port() {
    tcp::socket s(rt_.context());
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t port = s.local_endpoint().port();
    held_ports_.push_back(std::move(s));
    return port;
  }

  std::string write_home_file(const std::string& name, const std::string& text) {
    write_file(home() + "/" + name, text);
    return home() + "/" + name;
  }
  std::vector<std::string> at(log::Level level) const { return messages_at(level); }

  runtime::Runtime rt_;
  std::vector<std::string> lookups_;
  std::vector<tcp::socket> held_ports_;
};

}  // namespace wyt_common::testing
