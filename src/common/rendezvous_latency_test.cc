#include "src/common/rendezvous_latency.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "libs/wyt_common/src/config2.h"
#include "libs/wyt_common/src/config_options.h"
#include "libs/wyt_common/src/rendezvous_choice.h"
#include "libs/wyt_common/src/testing/net_fixture.h"

namespace libtessarel::common {
namespace {

namespace config = wyt_common::config;
using wyt_common::testing::FakePeer;
using wyt_common::testing::tcp;

std::map<std::string, int64_t> latencies() {
  std::lock_guard lock(config::SERVER_LATENCIES().mutex);
  return config::SERVER_LATENCIES().latencies;
}

class RendezvousLatencyTest : public wyt_common::testing::NetTest {
 protected:
  void use_servers(const std::string& list) {
    config::set_serial(4);  // a server list is in force only from serial 4 on
    config::set_option("rendezvous-servers", list);
  }
  FakePeer live_{rt_, [](tcp::socket&) -> asio::awaitable<void> { co_return; }};
};

TEST(FormatIpv6HostTest, Targets) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rs.example.test", "rs.example.test:21116"},
      {"rs.example.test:443", "rs.example.test:443"},
      {"192.0.2.7", "192.0.2.7:21116"},
      {"192.0.2.7:21118", "192.0.2.7:21118"},
      {"2001:db8::1", "[2001:db8::1]:21116"},
      {"[2001:db8::1]:21118", "[2001:db8::1]:21118"},
      {"::1", "::1"},  // begins with a colon: no match, but has one
      {"cafe:8080", "[cafe:8080]:21116"},
      {"", ":21116"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(format_ipv6_host(in), want) << in;
}

TEST_F(RendezvousLatencyTest, AdoptsTheReachableServerAndClearsTheTable) {
  const std::string live = live_.address();
  const std::string dead = "127.0.0.1:" + std::to_string(closed_port());
  use_servers(dead + "," + live);
  rt_.block_on(test_rendezvous_servers());

  EXPECT_EQ(live_.connections(), 1);
  EXPECT_EQ(config::CONFIG2().read([](const config::Config2& c) { return c.rendezvous_server; }),
            live);
  EXPECT_EQ(count_message("Update rendezvous_server in config to " + live), 1u);
  EXPECT_TRUE(latencies().empty());
}

TEST_F(RendezvousLatencyTest, OneMeasurement) {
  rt_.block_on(test_one_rendezvous_server(live_.address()));
  const std::string dead = "127.0.0.1:" + std::to_string(closed_port());
  rt_.block_on(test_one_rendezvous_server(dead));
  const auto got = latencies();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_GT(got.at(live_.address()), 0);
  EXPECT_EQ(got.at(dead), -1);
}

TEST_F(RendezvousLatencyTest, RecordedUnderTheConfiguredText) {
  rt_.block_on(test_one_rendezvous_server("localhost"));
  EXPECT_EQ(lookups_, std::vector<std::string>{"localhost:21116"});
  EXPECT_TRUE(latencies().contains("localhost"));
  EXPECT_FALSE(latencies().contains("localhost:21116"));
}

TEST_F(RendezvousLatencyTest, OneServerMeasuresNothing) {
  {
    std::lock_guard lock(config::SERVER_LATENCIES().mutex);
    config::SERVER_LATENCIES().latencies["earlier"] = 5;
  }
  config::set_option("custom-rendezvous-server", live_.address());
  rt_.block_on(test_rendezvous_servers());
  EXPECT_EQ(live_.connections(), 0);
  EXPECT_EQ(latencies(), (std::map<std::string, int64_t>{{"earlier", 5}}));
}

TEST_F(RendezvousLatencyTest, TheThreadRunsTheTest) {
  use_servers(live_.address() + ",127.0.0.1:" + std::to_string(closed_port()));
  // The peer lives on this test's runtime; the thread has its own.
  std::atomic<bool> done = false;
  std::thread t([&] {
    rendezvous_test_thread();
    done = true;
  });
  while (!done) rt_.context().run_one_for(std::chrono::milliseconds(10));
  t.join();
  EXPECT_EQ(live_.connections(), 1);
  EXPECT_EQ(config::CONFIG2().read([](const config::Config2& c) { return c.rendezvous_server; }),
            live_.address());
}

}  // namespace
}  // namespace libtessarel::common
