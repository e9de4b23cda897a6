/*
 * Runs the IPv6 discovery against fake STUN servers on the loopback and checks what it returns,
 * stores and logs. The fixture puts the process-wide server list, timing, clock and
 * PUBLIC_IPV6_STATE back around each test, because the code under test keeps them between calls.
 * The tests go from a single query, through the race of several queries, to the whole discovery
 * with its 60-second limit and local check. The last test needs a real global address on an
 * interface, so it builds a private network and judges the outcome by an exit status.
 */
#include "src/common/ipv6_discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/wyt_common/src/log/log.h"
#include "libs/wyt_common/src/testing/net_fixture.h"
#include "src/common/testing/fake_stun_server.h"
#include "src/common/testing/private_network.h"

namespace libtessarel::common {
namespace {

using namespace std::chrono_literals;
using testing::FakeStunServer;
using Mode = FakeStunServer::Mode;
using wyt_common::log::Level;
using wyt_common::runtime::Clock;

std::string text(const UdpEndpoint& e) { return socket_addr_text(e); }

class Ipv6DiscoveryTest : public wyt_common::testing::NetTest {
 protected:
  // The server list is saved before the possible skip: gtest still calls TearDown after a skip in
  // SetUp, and TearDown would otherwise install an empty list.
  void SetUp() override {
    NetTest::SetUp();
    stun_servers_ = STUN_SERVERS();
    reset_state();
    if (!FakeStunServer::ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
    // Requests are repeated every 20 ms and a query gives up after 2 s, so tests that wait for a
    // third request or a timeout stay short.
    set_stun_timing({20ms, 2000ms});
  }
  // Undoes every override a test may have made: the null clock brings back the monotonic one, and
  // the empty braces give the default StunTiming of 1 s and 10 s.
  void TearDown() override {
    set_discovery_clock(nullptr);
    set_stun_timing({});
    set_stun_servers(stun_servers_);
    reset_state();
    NetTest::TearDown();
  }
  // No discovery started and no address found in this process.
  static void reset_state() {
    std::lock_guard lock(PUBLIC_IPV6_STATE().mutex);
    PUBLIC_IPV6_STATE().last_discovery_start.reset();
    PUBLIC_IPV6_STATE().public_address.reset();
  }

  // Returns a copy made under the lock, so callers can compare it without holding the mutex.
  std::optional<UdpEndpoint> stored() {
    std::lock_guard lock(PUBLIC_IPV6_STATE().mutex);
    return PUBLIC_IPV6_STATE().public_address;
  }
  // Drives one query to its end on the fixture's runtime. No QueryStop is passed, so only an
  // answer, an error or the time limit ends it.
  Result<std::pair<std::string, UdpEndpoint>> once(std::string server) {
    return rt_.block_on(stun_ipv6_once(std::move(server)));
  }
  std::vector<std::string> stun_servers_;

  // Keeps only messages of one level logged under the discovery's own target, in log order, so
  // lines from other code cannot upset the exact comparisons in the tests.
  std::vector<std::string> lines_from_here(Level level) {
    std::vector<std::string> out;
    for (const auto& e : log_.entries())
      if (e.level == level && e.target == "libtessarel::common") out.push_back(e.message);
    return out;
  }
};

TEST_F(Ipv6DiscoveryTest, OneQueryGivesTheReflexiveAddress) {
  FakeStunServer server(Mode::ReflectSource);
  ASSERT_TRUE(server.ok());
  auto got = once(server.server());
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->first, server.server());
  EXPECT_EQ(got->second.address().to_string(), "::1");
  // The port is the one the query's own socket was given, so it can't be predicted; only zero is
  // ruled out.
  EXPECT_NE(got->second.port(), 0);

  // A binding request with our SOFTWARE attribute.
  const auto req = server.received().at(0);
  // The first two bytes of a STUN message are its type in network order; 0x0001 is a binding
  // request.
  EXPECT_EQ(req[0], 0x00);
  EXPECT_EQ(req[1], 0x01);
  // Attributes start after the fixed 20-byte STUN header, so the search leaves out the header and
  // its transaction id.
  const std::string body(req.begin() + 20, req.end());
  EXPECT_NE(body.find(std::string(wyt_common::stun::kSoftware)), std::string::npos);
}

TEST_F(Ipv6DiscoveryTest, OneQueryFailures) {
  FakeStunServer v4(Mode::AnswerIpv4);
  ASSERT_TRUE(v4.ok());
  auto got = once(v4.server());
  ASSERT_FALSE(got.ok());
  // A well-formed answer still fails the query when the address it carries is IPv4.
  EXPECT_EQ(got.error().message, "STUN server returned non-IPv6 address: 192.0.2.1:32853");

  // This resolver maps localhost to 127.0.0.1 only.
  got = once("localhost:3478");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "Failed to resolve STUN ipv6 server address: localhost:3478");
  got = once("127.0.0.1:3478");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "Failed to resolve STUN ipv6 server address: 127.0.0.1:3478");
  got = once("no-such-name.test:3478");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "failed to lookup address information: Name or service not known");
  // The first text has no colon to split at; the second splits, but 99999 is above 65535, the
  // highest port. Each has its own message.
  EXPECT_EQ(once("no port").error().message, "invalid socket address");
  EXPECT_EQ(once("host:99999").error().message, "invalid port value");
}

// An answer naming the unspecified address or port 0 reaches no host: it
// fails its query, so that another server's answer wins, and alone it never
// replaces the address found before.
TEST_F(Ipv6DiscoveryTest, UnspecifiedAddressOrPortZeroIsRefused) {
  // The address and port the fake server reports, and how the error message must print the two
  // together.
  struct Case {
    const char* ip;
    uint16_t port;
    const char* text;
  };
  const Case cases[] = {
      {"::", 0, "[::]:0"},
      {"::", 40000, "[::]:40000"},
      {"2001:db8::9", 0, "[2001:db8::9]:0"},
  };
  // Keeps all three servers running after the loop, since the races below query them again.
  std::vector<std::unique_ptr<FakeStunServer>> bogus;
  for (const auto& c : cases) {
    bogus.push_back(std::make_unique<FakeStunServer>(Mode::AnswerGiven));
    ASSERT_TRUE(bogus.back()->ok());
    bogus.back()->answer_with(c.ip, c.port);
    auto got = once(bogus.back()->server());
    // The failure text reads got->second only when the assertion fails, which is exactly when the
    // result holds a value.
    ASSERT_FALSE(got.ok()) << c.text << " taken as " << text(got->second);
    EXPECT_EQ(got.error().message, std::string("STUN server returned unusable address: ") + c.text);
  }

  {
    // Plays the part of an address found earlier, so that a failed race has something it could
    // wrongly overwrite.
    std::lock_guard lock(PUBLIC_IPV6_STATE().mutex);
    PUBLIC_IPV6_STATE().public_address = UdpEndpoint(asio::ip::make_address("2001:db8::7"), 0);
  }
  set_stun_servers({bogus[0]->server(), bogus[1]->server(), bogus[2]->server()});
  rt_.block_on(query_stun_ipv6());
  EXPECT_EQ(text(*stored()), "[2001:db8::7]:0");
  const auto errors = lines_from_here(Level::Error);
  // Three queries fail but only one line is logged. Any of the three may finish last, so only the
  // common start of the message is compared.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with(
      "Failed to get public IPv6 address: STUN server returned unusable address: "))
      << errors[0];
  EXPECT_TRUE(lines_from_here(Level::Debug).empty());

  // A server that answers only its third request still wins over them.
  log_.clear();
  // With a 20 ms repeat the third request leaves about 40 ms after the first, by when the other
  // two servers have normally answered and been refused. The race must therefore outlast early
  // failures.
  FakeStunServer late(Mode::ReflectSource, /*answer_from_request=*/3);
  ASSERT_TRUE(late.ok());
  set_stun_servers({bogus[0]->server(), late.server(), bogus[2]->server()});
  rt_.block_on(query_stun_ipv6());
  // The stored port is 0 although the reflexive address came with a real one.
  EXPECT_EQ(text(*stored()), "[::1]:0");
  EXPECT_TRUE(lines_from_here(Level::Error).empty());
}

TEST_F(Ipv6DiscoveryTest, RetransmitsWithOneTransactionUntilTheLimit) {
  set_stun_timing({20ms, 200ms});
  FakeStunServer silent(Mode::Silent);
  ASSERT_TRUE(silent.ok());
  auto got = once(silent.server());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "deadline has elapsed");
  const auto reqs = silent.received();
  // One request each 20 ms within 200 ms; a loaded machine may lose a few turns.
  EXPECT_GE(reqs.size(), 3u);
  // Sends at 0, 20, 40 and so on up to 200 ms make at most 11 requests.
  EXPECT_LE(reqs.size(), 11u);
  // Whole messages are compared, transaction id included. With one id for every repeat, an answer
  // to an earlier request still matches.
  for (const auto& r : reqs) EXPECT_EQ(r, reqs.front());
}

TEST_F(Ipv6DiscoveryTest, ALateAnswerAndForgedAnswersAreHandled) {
  FakeStunServer late(Mode::ReflectSource, /*answer_from_request=*/3);
  ASSERT_TRUE(late.ok());
  auto got = once(late.server());
  ASSERT_TRUE(got.ok()) << got.error().message;
  // The answer to the third request ends the query, so no fourth one is sent.
  EXPECT_EQ(late.requests(), 3);

  FakeStunServer forged(Mode::ForgedFirst);
  ASSERT_TRUE(forged.ok());
  got = once(forged.server());
  ASSERT_TRUE(got.ok()) << got.error().message;
  // The query has to pass over the forged answer and go on waiting: ending with an error or with
  // another address would both fail here.
  EXPECT_EQ(got->second.address().to_string(), "::1");
}

TEST_F(Ipv6DiscoveryTest, FirstIpv6AnswerWinsAndStopsTheOthers) {
  set_stun_timing({20ms, 60000ms});  // a loser left running would hold the test for a minute
  FakeStunServer v4(Mode::AnswerIpv4), v6(Mode::ReflectSource), silent(Mode::Silent);
  ASSERT_TRUE(v4.ok() && v6.ok() && silent.ok());
  set_stun_servers({v4.server(), v6.server(), silent.server()});
  rt_.block_on(query_stun_ipv6());

  ASSERT_TRUE(stored().has_value());
  EXPECT_EQ(text(*stored()), "[::1]:0");
  // Comparing the whole list also proves that the win was logged exactly once.
  EXPECT_EQ(lines_from_here(Level::Debug),
            std::vector<std::string>{"Found public IPv6 address via STUN server " + v6.server() +
                                     ": [::1]:0"});
  EXPECT_TRUE(lines_from_here(Level::Error).empty());
}

TEST_F(Ipv6DiscoveryTest, AllFailedLogsTheLastErrorAndKeepsTheAddress) {
  {
    std::lock_guard lock(PUBLIC_IPV6_STATE().mutex);
    PUBLIC_IPV6_STATE().public_address = UdpEndpoint(asio::ip::make_address("2001:db8::7"), 0);
  }
  // The IPv4 answer and the failed lookup come back at once, while the silent server uses up the
  // full 300 ms. It stands first in the list, which shows that the last error in time is logged,
  // not the last in list order.
  set_stun_timing({20ms, 300ms});
  FakeStunServer v4(Mode::AnswerIpv4), silent(Mode::Silent);
  ASSERT_TRUE(v4.ok() && silent.ok());
  // The silent server is the last to fail.
  set_stun_servers({silent.server(), "localhost:3478", v4.server()});
  rt_.block_on(query_stun_ipv6());

  EXPECT_EQ(text(*stored()), "[2001:db8::7]:0");
  EXPECT_EQ(lines_from_here(Level::Error),
            std::vector<std::string>{"Failed to get public IPv6 address: deadline has elapsed"});
  EXPECT_TRUE(lines_from_here(Level::Debug).empty());
}

TEST_F(Ipv6DiscoveryTest, AtMostOneDiscoveryPerMinute) {
  FakeStunServer v6(Mode::ReflectSource);
  ASSERT_TRUE(v6.ok());
  // The same server fills all three places: three queries run in each discovery, yet only one may
  // win and log.
  set_stun_servers({v6.server(), v6.server(), v6.server()});
  Clock::time_point now = Clock::now();
  // The clock reads `now` by reference, so changing the variable below moves the time the
  // discovery sees.
  set_discovery_clock([&now] { return now; });
  auto discover = [&] {
    return rt_.block_on([]() -> asio::awaitable<bool> {
      auto task = co_await discover_public_ipv6();
      if (!task) co_return false;
      // Waits for the query task as well; otherwise its log line might not be there yet when the
      // test counts.
      co_await task->wait();
      co_return true;
    }());
  };

  EXPECT_TRUE(discover());
  const size_t found = lines_from_here(Level::Debug).size();
  EXPECT_EQ(found, 1u);
  // 59.999 s after the first start, 1 ms short of the limit.
  now += 59s + 999ms;
  EXPECT_FALSE(discover());
  // Now 10.001 s before the first start; a negative age is refused like one that is too short.
  now -= 70s;  // the clock went back
  EXPECT_FALSE(discover());
  // From -10.001 s this reaches exactly 60 s. It is accepted only because the refused calls did
  // not move the recorded start.
  now += 70s + 1ms;  // 60 s after the first start
  EXPECT_TRUE(discover());
  EXPECT_EQ(lines_from_here(Level::Debug).size(), found + 1);
  // Nothing at all was logged for the refused starts.
  EXPECT_TRUE(lines_from_here(Level::Warn).empty());
  EXPECT_TRUE(lines_from_here(Level::Error).empty());
}

TEST_F(Ipv6DiscoveryTest, LocalCheckIgnoresNonGlobalAndWarnsOnFailure) {
  FakeStunServer v6(Mode::ReflectSource);
  ASSERT_TRUE(v6.ok());
  // The route towards ::1 leaves from ::1, which is not a public address.
  set_stun_servers({v6.server()});
  rt_.block_on(ipv6_discovery_future());
  EXPECT_TRUE(lines_from_here(Level::Warn).empty());
  EXPECT_EQ(lines_from_here(Level::Debug),
            std::vector<std::string>{"Found public IPv6 address via STUN server " + v6.server() +
                                     ": [::1]:0"});

  log_.clear();
  {
    // This test runs on the real clock, so without clearing the start the second discovery would
    // be refused as less than 60 s old.
    std::lock_guard lock(PUBLIC_IPV6_STATE().mutex);
    PUBLIC_IPV6_STATE().last_discovery_start.reset();
  }
  // The local check uses the first server only, and localhost has no IPv6 address here, so the
  // check fails while the second server can still answer a query.
  set_stun_servers({"localhost:3478", v6.server()});
  rt_.block_on(ipv6_discovery_future());
  EXPECT_EQ(lines_from_here(Level::Warn),
            std::vector<std::string>{"Failed to bind IPv6 socket: Failed to resolve STUN ipv6 "
                                     "server address: localhost:3478"});
  // The queries ran all the same.
  EXPECT_EQ(lines_from_here(Level::Debug).size(), 1u);
}

TEST(Ipv6AddressTest, GlobalUnicastBlock) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"2001:db8::1", true}, {"2000::", true},   {"3fff:ffff::1", true}, {"::1", false},
      {"::", false},         {"fc00::1", false}, {"fd12::1", false},     {"fe80::1", false},
      {"ff02::1", false},    {"1fff::1", false}, {"4000::1", false},     {"::ffff:8.8.8.8", false},
  };
  for (const auto& [a, want] : cases)
    EXPECT_EQ(is_global_unicast_v6(asio::ip::make_address_v6(a)), want) << a;
  EXPECT_EQ(socket_addr_text(UdpEndpoint(asio::ip::make_address("2001:db8::1"), 0)),
            "[2001:db8::1]:0");
  EXPECT_EQ(socket_addr_text(UdpEndpoint(asio::ip::make_address("192.0.2.1"), 80)), "192.0.2.1:80");
}

TEST_F(Ipv6DiscoveryTest, LocalCheckFindsAGlobalAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a network namespace of its own";
  // 2001:db8::2 lies in the loopback's /64, so the route towards it leaves
  // from 2001:db8::1; nothing answers there.
  const auto run = testing::run_in_private_network("2001:db8::1", 64, "2001:db8::2", [] {
    wyt_common::log::CaptureLogger cap;
    // Nothing answers at the target, so the short limit keeps the certain failure to about 100 ms.
    set_stun_timing({20ms, 100ms});
    set_stun_servers({"[2001:db8::2]:3478"});
    {
      std::lock_guard lock(PUBLIC_IPV6_STATE().mutex);
      PUBLIC_IPV6_STATE().last_discovery_start.reset();
    }
    wyt_common::runtime::Runtime rt;
    rt.block_on(ipv6_discovery_future());
    std::optional<UdpEndpoint> got;
    {
      std::lock_guard lock(PUBLIC_IPV6_STATE().mutex);
      got = PUBLIC_IPV6_STATE().public_address;
    }
    const auto msgs = cap.messages();
    const bool logged =
        std::find(msgs.begin(), msgs.end(), "Found public IPv6 address locally: [2001:db8::1]:0") !=
        msgs.end();
    // Whether nothing answers or the route refuses, the query fails.
    const bool failed = std::any_of(msgs.begin(), msgs.end(), [](const std::string& m) {
      return m.starts_with("Failed to get public IPv6 address: ");
    });
    // The address found locally must still be stored after the STUN queries have failed.
    const bool stored = got && text(*got) == "[2001:db8::1]:0";
    if (!failed || !logged || !stored) {
      for (const auto& m : msgs) std::fprintf(stderr, "child log: %s\n", m.c_str());
      std::fprintf(stderr, "child stored: %s\n", got ? text(*got).c_str() : "nothing");
    }
    // The outcome leaves the lambda only as this status, which is why the details are printed to
    // stderr first.
    return stored && logged && failed ? 0 : 1;
  });
  // Only a namespace that cannot be made at all skips; a set-up that fails in
  // one is a failure.
  if (!run.made) GTEST_SKIP() << "network namespaces unavailable";
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace libtessarel::common
