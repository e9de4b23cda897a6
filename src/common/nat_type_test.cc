/*
 * Drives the NAT test against fake rendezvous servers, nearly always on loopback, that listen on
 * two adjacent ports, P (index 0) and P - 1 (index 1), and answer through a handler each test
 * supplies. A test stores the server's address in the process-wide configuration, runs either a
 * single attempt or the whole thread body, and then reads the outcome from the configuration, the
 * captured log and the requests the server saw. The first fixture swaps the pause, the
 * main-channel query and the thread start for hooks that record or answer locally, and undoes that
 * afterwards because hooks, running flag and IPv6 state outlive a test. The second fixture clears
 * leftover settings and checks how server texts and received server lists are read.
 */
#include "src/common/nat_type.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/wyt_common/src/config/config2.h"
#include "libs/wyt_common/src/config/config_options.h"
#include "libs/wyt_common/src/config/proxy_settings.h"
#include "libs/wyt_common/src/config/rendezvous_choice.h"
#include "libs/wyt_common/src/testing/net_fixture.h"
#include "src/common/ipv6_discovery.h"
#include "src/common/testing/fake_rendezvous.h"
#include "src/common/testing/private_network.h"
#include "src/ipc/channel/testing/fake_main_channel.h"

namespace libtessarel::common {
namespace {

namespace config = wyt_common::config;
using testing::FakeRendezvous;
using wyt_common::log::Level;
using Seen = FakeRendezvous::Seen;
namespace envelope = wyt_common::rendezvous_envelope;
using ipc::Data;
using wyt_common::Result;
namespace data = ipc::data;

// The host lies in a block reserved for documentation, so a probe that did try to use this proxy
// would find nothing there.
const config::Socks5Server kProxy{"socks5://192.0.2.9:1080", "", ""};

// Answers like a server with no address translation in between: it reports the source port it saw.
// Both probes leave from one local port, so the two replies agree and the run stores ASYMMETRIC.
std::optional<envelope::RendezvousEnvelope> echo_port(const Seen& s) {
  return FakeRendezvous::nat_response(s.from.port());
}

// The list travels inside the NAT response itself, so one reply gives both a port and a server
// list. The pointer from get is used unchecked because nat_response has just set that member.
envelope::RendezvousEnvelope with_servers(int32_t port, int32_t serial,
                                          std::vector<std::string> servers) {
  auto e = FakeRendezvous::nat_response(port);
  envelope::RendezvousServerList list;
  list.serial = serial;
  list.servers = std::move(servers);
  e.get<envelope::kNatResponseField>()->server_list = std::move(list);
  return e;
}

// Forgets any discovery started or address found in this process.
void reset_ipv6_state() {
  // The lock is needed because a real discovery thread, as RealThreadsWithAProxy starts, shares
  // this state.
  std::lock_guard lock(PUBLIC_IPV6_STATE().mutex);
  PUBLIC_IPV6_STATE().last_discovery_start.reset();
  PUBLIC_IPV6_STATE().public_address.reset();
}

// Gives each test a clean running flag, IPv6 state and hook set. Tests that need another
// main-channel answer or pause install their own hooks over these.
class NatTypeTest : public wyt_common::testing::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // As a fresh process has them: a flag left set, or a discovery started
    // less than a minute ago, would keep this test's threads from running.
    NAT_TEST_RUNNING().store(false);
    reset_ipv6_state();
    // Kept because RealThreadsWithAProxy replaces the process-wide list; TearDown puts it back.
    stun_servers_ = STUN_SERVERS();
    NatTestHooks h;
    // Records the pause in place of sleeping, so a retry sequence that would last many minutes
    // runs through at once.
    h.sleep = [this](uint64_t s) { pauses_.push_back(s); };
    // Answers the main-channel query from this process's own settings, so a test steers the thread
    // with set_socks or set_option and needs no IPC peer.
    h.fetch_socks_ws = []() -> asio::awaitable<ipc::SocksWsSettings> {
      co_return ipc::SocksWsSettings(config::get_socks(), config::get_option("allow-websocket"));
    };
    // Notes the thread body without starting it, which lets a test check what would be started and
    // in which order.
    h.spawn = [this](void (*body)()) { spawned_.push_back(body); };
    set_nat_test_hooks(std::move(h));
  }
  // The hooks go first: their lambdas hold a pointer to this fixture and must not stay installed
  // once it is destroyed. Empty members bring the defaults back.
  void TearDown() override {
    set_nat_test_hooks({});
    NAT_TEST_RUNNING().store(false);
    reset_ipv6_state();
    set_stun_servers(stun_servers_);
    NetTest::TearDown();
  }
  void use_server(const std::string& address) {
    config::set_option("custom-rendezvous-server", address);
  }
  // Makes one attempt without the running flag, the main-channel query or the retries, which
  // belong to nat_test_thread. The fake server lives on the same runtime, so blocking here also
  // serves its connections.
  Result<bool> run() { return rt_.block_on(nat_test_run()); }
  // Filters by target as well as level, so that messages logged by the libraries underneath do not
  // upset the exact comparisons.
  std::vector<std::string> lines(Level level) const {
    std::vector<std::string> out;
    for (const auto& e : log_.entries())
      if (e.level == level && e.target == "libtessarel::common") out.push_back(e.message);
    return out;
  }
  // Runs nat_test_thread on a thread of its own while this runtime serves.
  void run_thread() {
    // nat_test_thread blocks its caller, while the fake servers need rt_ to be driven, so the two
    // must run on different threads. The loop serves in slices of at most 5 ms to notice the flag
    // soon after the body returns.
    std::atomic<bool> done = false;
    std::thread t([&] {
      nat_test_thread();
      done = true;
    });
    while (!done) rt_.context().run_one_for(std::chrono::milliseconds(5));
    // After the join, what the hooks wrote on the other thread, such as pauses_, can be read here
    // without a lock.
    t.join();
  }

  // Seconds passed to the sleep hook, in call order.
  std::vector<uint64_t> pauses_;
  // Bodies handed to the spawn hook, in call order; none of them has been run.
  std::vector<void (*)()> spawned_;
  std::vector<std::string> stun_servers_;
};

TEST_F(NatTypeTest, EqualPortsFromOneLocalAddress) {
  FakeRendezvous server(rt_, echo_port);
  ASSERT_TRUE(server.ok());
  use_server(server.address());
  auto got = run();
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_TRUE(*got);

  // An ASSERT, since the indexing below would run past the end if a probe were missing.
  ASSERT_EQ(server.seen().size(), 2u);
  const Seen& a = server.seen()[0];
  const Seen& b = server.seen()[1];
  EXPECT_EQ(a.index, 0);
  EXPECT_EQ(b.index, 1);  // port P - 1
  // Address and port must both match: comparing the reported ports says something about the NAT
  // only if both probes left from the same local endpoint.
  EXPECT_EQ(a.from, b.from);
  for (const auto& s : server.seen()) {
    ASSERT_TRUE(s.request.has_value());
    const auto* req = s.request->get<envelope::kNatRequestField>();
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->serial, 3);  // a serial never stored reads as 3
  }

  // 1 is ASYMMETRIC, since the server reported the same port twice.
  EXPECT_EQ(config::get_nat_type(), 1);
  EXPECT_EQ(config::get_option("local-ip-addr"), "127.0.0.1");
  const std::string port = std::to_string(a.from.port());
  // The first line names the server as configured, the second the target with its port lowered by
  // one: for a server on 5001 the second line names 5000.
  EXPECT_EQ(lines(Level::Debug), (std::vector<std::string>{
                                     "Got nat response from " + server.address() + ": port=" + port,
                                     "Got nat response from 127.0.0.1:" +
                                         std::to_string(server.port() - 1) + ": port=" + port}));
  const auto info = lines(Level::Info);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], "Testing nat ...");
  // The duration differs from run to run, so only its shape is matched: digits, an optional
  // fraction and one of the units duration_debug_text writes.
  EXPECT_TRUE(
      RE2::FullMatch(info[1], R"(Tested nat type: ASYMMETRIC in [0-9]+(\.[0-9]+)?(s|ms|µs|ns))"))
      << info[1];
}

// Feeds made-up port pairs to the run, whatever ports the probes really used, to pin down when a
// type is stored.
TEST_F(NatTypeTest, PortPairs) {
  struct Case {
    int32_t first, second;
    bool stored;
    int32_t type;
  };
  // A port of 0 or below counts as not seen, so 40000 with 0 and -5 with 40000 both store nothing
  // and leave the type at 0. The pair 1, 1 is the lowest one that counts.
  const std::vector<Case> cases = {
      {40000, 40000, true, 1}, {40000, 40001, true, 2}, {40000, 0, false, 0},
      {-5, 40000, false, 0},   {1, 1, true, 1},
  };
  for (const auto& c : cases) {
    // The type and the log carry over between cases; without the reset a case that stores nothing
    // would show the type of the case before it.
    config::set_nat_type(0);
    log_.clear();
    FakeRendezvous server(rt_, [&](const Seen& s) {
      return FakeRendezvous::nat_response(s.index == 0 ? c.first : c.second);
    });
    ASSERT_TRUE(server.ok());
    use_server(server.address());
    auto got = run();
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, c.stored) << c.first << "," << c.second;
    EXPECT_EQ(config::get_nat_type(), c.type) << c.first << "," << c.second;
    // "Testing nat ..." is logged in each case, the line with the result only when a type was
    // stored.
    EXPECT_EQ(lines(Level::Info).size(), c.stored ? 2u : 1u);
  }
}

// A connection closed without a reply and a reply of another kind both leave the port missing.
// Neither is an error: the run succeeds with false.
TEST_F(NatTypeTest, NoAnswerOrAnotherMemberObservesNothing) {
  FakeRendezvous server(rt_, [](const Seen& s) -> std::optional<envelope::RendezvousEnvelope> {
    if (s.index == 0) return std::nullopt;  // closes without a reply
    envelope::RendezvousEnvelope other;
    other.set<envelope::kRendezvousServerListField>({});
    return other;
  });
  ASSERT_TRUE(server.ok());
  use_server(server.address());
  auto got = run();
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_FALSE(*got);
  EXPECT_EQ(config::get_nat_type(), 0);
  EXPECT_TRUE(lines(Level::Debug).empty());
}

// Both replies carry a list, with serials 7 and 9, and the second probe's list is the one left in
// place. Its last entry is dropped: the option joins entries with commas, so an entry containing
// one would read back as two servers.
TEST_F(NatTypeTest, ServerListsAreTakenOverInProbeOrder) {
  FakeRendezvous server(rt_, [](const Seen& s) {
    if (s.index == 0) return with_servers(40000, 7, {"a.example.test", "b.example.test"});
    return with_servers(40000, 9, {"c.example.test", "d.example.test:21116", "x.test,y.test"});
  });
  ASSERT_TRUE(server.ok());
  use_server(server.address());
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(config::get_option("rendezvous-servers"), "c.example.test,d.example.test:21116");
  EXPECT_EQ(config::get_serial(), 9);

  // An empty list is taken over too: it clears the stored servers and still moves the serial on,
  // from 9 to 11.
  FakeRendezvous empty(rt_, [](const Seen&) { return with_servers(40000, 11, {}); });
  ASSERT_TRUE(empty.ok());
  use_server(empty.address());
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(config::get_option("rendezvous-servers"), "");
  EXPECT_EQ(config::get_serial(), 11);
}

// The second probe goes to the port below the first whatever form the
// server's address is written in, and from the first probe's local address.
// Returns what went wrong, or nothing.
std::optional<std::string> probes_both_ports(wyt_common::runtime::Runtime& rt,
                                             const std::string& listen,
                                             const std::function<std::string(uint16_t)>& target) {
  // Problems are returned as text instead of asserted, because one caller runs inside a private
  // network and reports through its return value and stderr.
  FakeRendezvous server(rt, echo_port, listen);
  if (!server.ok()) return "no two adjacent ports on " + listen;
  // The text can be built only now, since the port is not known until the server listens.
  const std::string first = target(server.port());
  config::set_option("custom-rendezvous-server", first);
  config::set_nat_type(0);
  auto got = rt.block_on(nat_test_run());
  if (!got.ok()) return first + ": " + got.error().message;
  if (!*got) return first + ": no pair of ports";
  if (server.seen().size() != 2)
    return first + ": " + std::to_string(server.seen().size()) + " probes";
  if (server.seen()[0].index != 0 || server.seen()[1].index != 1)
    return first + ": probes on ports " + std::to_string(server.seen()[0].index) + " and " +
           std::to_string(server.seen()[1].index);
  if (server.seen()[0].from != server.seen()[1].from) return first + ": two local addresses";
  // echo_port reports the one local port twice, so anything other than 1 (ASYMMETRIC) is a
  // failure.
  if (config::get_nat_type() != 1)
    return first + ": stored " + std::to_string(config::get_nat_type());
  return std::nullopt;
}

TEST_F(NatTypeTest, SecondProbeGoesToThePortBelowForEveryAddressForm) {
  struct Case {
    std::string listen;
    std::function<std::string(uint16_t)> target;
  };
  const auto port = [](uint16_t p) { return std::to_string(p); };
  // Each case pairs the address to listen on with a way to write it. The last one is an IPv4
  // address in IPv6 notation, which has to reach the IPv4 listener.
  const std::vector<Case> cases = {
      {"127.0.0.1", [&](uint16_t p) { return "127.0.0.1:" + port(p); }},
      {"127.0.0.1", [&](uint16_t p) { return "localhost:" + port(p); }},
      // IPv6 texts that begin with "::", which the address pattern misses.
      {"::1", [&](uint16_t p) { return "[::1]:" + port(p); }},
      {"127.0.0.1", [&](uint16_t p) { return "[::ffff:127.0.0.1]:" + port(p); }},
  };
  for (const auto& c : cases) {
    const auto failed = probes_both_ports(rt_, c.listen, c.target);
    EXPECT_FALSE(failed.has_value()) << *failed;
  }
  // The log names the second target with the lowered port.
  log_.clear();
  FakeRendezvous v6(rt_, echo_port, "::1");
  ASSERT_TRUE(v6.ok());
  use_server("[::1]:" + std::to_string(v6.port()));
  ASSERT_TRUE(run().ok());
  const auto debug = lines(Level::Debug);
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_TRUE(debug[1].starts_with("Got nat response from [::1]:" + std::to_string(v6.port() - 1) +
                                   ": port="))
      << debug[1];
  // The local address is stored bare, without the brackets the server text has.
  EXPECT_EQ(config::get_option("local-ip-addr"), "::1");
}

// Loopback cannot stand for a global address, so the test sets up a network that holds one, which
// takes root. It is skipped, not failed, where that cannot be done.
TEST_F(NatTypeTest, SecondProbeGoesToThePortBelowOnAGlobalIpv6Address) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a network namespace of its own";
  const auto run = testing::run_in_private_network("2001:db8::5", 64, "2001:db8::5", [] {
    // The body uses a logger and runtime of its own and none of the fixture's.
    wyt_common::log::CaptureLogger cap;
    wyt_common::runtime::Runtime rt;
    const auto failed = probes_both_ports(
        rt, "2001:db8::5", [](uint16_t p) { return "[2001:db8::5]:" + std::to_string(p); });
    if (failed) std::fprintf(stderr, "%s\n", failed->c_str());
    const std::string local = config::get_option("local-ip-addr");
    if (local != "2001:db8::5") std::fprintf(stderr, "local-ip-addr %s\n", local.c_str());
    // 0 reports success and needs both the pair of probes and the recorded local address to be
    // right; the reasons for a 1 are on stderr.
    return !failed && local == "2001:db8::5" ? 0 : 1;
  });
  if (!run.made) GTEST_SKIP() << "network namespaces unavailable";
  EXPECT_EQ(run.status, 0);
}

TEST_F(NatTypeTest, ServerListEntriesWithControlCharactersAreDropped) {
  // The entry with the embedded NUL is built with an explicit length of 10 (eight characters, the
  // NUL and one more), as a plain literal would be cut at the NUL. The entry with a newline would
  // start a line of its own in the log if it were written out raw.
  const std::vector<std::string> sent = {
      "a.example.test",
      "cr.test\r",
      "lf.test\n[2026-01-01 00:00:00.000000 +00:00] INFO [src/x.cc:1] forged",
      std::string("nul.test\0x", 10),
      "tab.test\t",
      "esc.test\x1b[2J",
      "del.test\x7f",
      "nel.test\xc2\x85",   // U+0085, a C1 control
      "csi.test\xc2\x9b",   // U+009B, the last C1 control
      "nbsp\xc2\xa0.test",  // U+00A0 is no control
      "caf\xc3\xa9.test",
      "b.example.test:21116",
  };
  FakeRendezvous server(rt_, [&](const Seen&) { return with_servers(40000, 8, sent); });
  ASSERT_TRUE(server.ok());
  use_server(server.address());
  ASSERT_TRUE(run().ok());
  // Nor does a host name hold U+00A0 or any other character beyond ASCII.
  EXPECT_EQ(config::get_option("rendezvous-servers"), "a.example.test,b.example.test:21116");
  EXPECT_EQ(config::get_serial(), 8);
  // The length 3 keeps the NUL in the set of characters searched for. Entries of all levels and
  // targets are checked, so a dropped server name cannot reach the log unescaped either.
  for (const auto& e : log_.entries())
    EXPECT_EQ(e.message.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << e.message;
}

TEST_F(NatTypeTest, ASilentServerGivesNoPort) {
  // The first port accepts and reads the request but never answers; the run
  // waits out its receive time-out there, then probes the second port.
  FakeRendezvous server(rt_, echo_port);
  ASSERT_TRUE(server.ok());
  server.stay_silent_on(0);
  use_server(server.address());
  auto got = run();
  ASSERT_TRUE(got.ok()) << got.error().message;
  // The second port did answer, but one port is not a pair, so no type is stored.
  EXPECT_FALSE(*got);
  EXPECT_EQ(config::get_nat_type(), 0);
  ASSERT_EQ(server.seen().size(), 2u);
  EXPECT_TRUE(server.seen()[0].request.has_value());
  // The second probe keeps the local endpoint of the first even after the first one has timed out.
  EXPECT_EQ(server.seen()[0].from, server.seen()[1].from);
  const auto debug = lines(Level::Debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(
      debug[0].starts_with("Got nat response from 127.0.0.1:" + std::to_string(server.port() - 1)))
      << debug[0];
  EXPECT_EQ(lines(Level::Info), std::vector<std::string>{"Testing nat ..."});
}

TEST_F(NatTypeTest, ConnectionFailures) {
  const std::string dead = "127.0.0.1:" + std::to_string(closed_port());
  use_server(dead);
  auto got = run();
  ASSERT_FALSE(got.ok());
  // The error names the target that failed, which tells the two probes apart.
  EXPECT_EQ(got.error().message, "Failed to connect to " + dead);
  // The local address is taken from an established connection, so a failed first connection leaves
  // the option empty.
  EXPECT_EQ(config::get_option("local-ip-addr"), "");

  // Only port P listens: the second target fails after the first succeeded.
  FakeRendezvous server(rt_, echo_port);
  ASSERT_TRUE(server.ok());
  server.close_below();
  use_server(server.address());
  got = run();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message,
            "Failed to connect to 127.0.0.1:" + std::to_string(server.port() - 1));
  // The first connection succeeded and its local address stays stored, although the run as a whole
  // ends in an error and no type is set.
  EXPECT_EQ(config::get_option("local-ip-addr"), "127.0.0.1");
  EXPECT_EQ(config::get_nat_type(), 0);
}

TEST_F(NatTypeTest, ThreadRetriesWithGrowingPauses) {
  const std::string dead = "127.0.0.1:" + std::to_string(closed_port());
  use_server(dead);
  NatTestHooks h;
  h.sleep = [this](uint64_t s) {
    pauses_.push_back(s);
    // Ends the loop: nothing listens on the port, so no attempt can succeed, and a stored type is
    // the other way out.
    if (pauses_.size() == 11) config::set_nat_type(2);  // another test stored a type meanwhile
  };
  h.fetch_socks_ws = []() -> asio::awaitable<ipc::SocksWsSettings> {
    co_return ipc::SocksWsSettings(std::nullopt, "");
  };
  set_nat_test_hooks(std::move(h));
  run_thread();
  // Each pause is twice the one before plus one: 1, 3, 7, up to 255. The next would be 511 and is
  // capped at 300.
  EXPECT_EQ(pauses_, (std::vector<uint64_t>{1, 3, 7, 15, 31, 63, 127, 255, 300, 300, 300}));
  // Twelve failures for eleven pauses: the type appears during the eleventh pause, one more
  // attempt still runs and fails, and then the thread ends without pausing again.
  EXPECT_EQ(lines(Level::Error),
            std::vector<std::string>(12, "test nat: Failed to connect to " + dead));
  EXPECT_FALSE(NAT_TEST_RUNNING().load());
  EXPECT_EQ(config::get_nat_type(), 2);
}

// Differing ports, 40000 and 40001, give SYMMETRIC. That is a success like any other, so the
// thread ends with no pause.
TEST_F(NatTypeTest, ThreadEndsAfterASuccess) {
  FakeRendezvous server(rt_, [](const Seen& s) {
    return FakeRendezvous::nat_response(s.index == 0 ? 40000 : 40001);
  });
  ASSERT_TRUE(server.ok());
  use_server(server.address());
  run_thread();
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(config::get_nat_type(), 2);
  EXPECT_FALSE(NAT_TEST_RUNNING().load());
}

TEST_F(NatTypeTest, ThreadAdoptsTheMainChannelsProxyAndProbesNothing) {
  FakeRendezvous server(rt_, echo_port);
  ASSERT_TRUE(server.ok());
  use_server(server.address());
  data::SocksWs answer;
  // The answer pairs the proxy with the WebSocket option's text, here empty, so the proxy alone
  // decides the outcome.
  answer.value = std::pair(std::optional(kProxy), std::string());
  const std::string path = home() + "/main_ipc";
  ipc::testing::FakeMainChannel main(rt_, path,
                                     ipc::testing::FakeMainChannel::answer(Data{answer}));
  NatTestHooks h;
  // Uses the real IPC query, pointed at the fake channel's path, so the encoding and reading of
  // the answer are exercised too.
  h.fetch_socks_ws = [path] { return ipc::fetch_socks_ws_at(path); };
  set_nat_test_hooks(std::move(h));
  run_thread();
  EXPECT_EQ(main.connections(), 1);
  // Nothing had set a proxy in this process; it arrived through the channel and was stored.
  EXPECT_EQ(config::get_socks(), kProxy);
  EXPECT_EQ(config::get_nat_type(), 2);
  EXPECT_TRUE(server.seen().empty());
  EXPECT_FALSE(NAT_TEST_RUNNING().load());
}

TEST_F(NatTypeTest, WebSocketsAllowedProbeNothing) {
  FakeRendezvous server(rt_, echo_port);
  ASSERT_TRUE(server.ok());
  use_server(server.address());
  config::set_option("allow-websocket", "Y");
  run_thread();
  EXPECT_EQ(config::get_nat_type(), 2);
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(NatTypeTest, ASecondThreadEndsAtOnce) {
  // Stands in for another NAT-test thread that is still running.
  NAT_TEST_RUNNING().store(true);
  bool fetched = false;
  NatTestHooks h;
  h.fetch_socks_ws = [&fetched]() -> asio::awaitable<ipc::SocksWsSettings> {
    fetched = true;
    co_return ipc::SocksWsSettings();
  };
  set_nat_test_hooks(std::move(h));
  config::set_option("allow-websocket", "Y");
  // Called directly, without run_thread, because it must return before it waits for anything.
  nat_test_thread();
  EXPECT_FALSE(fetched);
  // The flag belongs to the thread that set it. Were it cleared here, a further thread could start
  // beside the one still running.
  EXPECT_TRUE(NAT_TEST_RUNNING().load());
  EXPECT_EQ(config::get_nat_type(), 0);
}

// Each case gives the settings now in force and the mode before them; threads start only if the
// two differ. Of the WebSocket values only an exact "Y" leaves direct mode: "y" and "YES" do not.
TEST_F(NatTypeTest, StartsOnlyWhenTheModeFlipped) {
  struct Case {
    std::optional<config::Socks5Server> socks;
    std::string allow_websocket;
    bool was_direct;
    bool starts;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", true, false},  {std::nullopt, "", false, true},
      {std::nullopt, "y", true, false}, {std::nullopt, "YES", true, false},
      {std::nullopt, "Y", true, true},  {std::nullopt, "Y", false, false},
      {kProxy, "", true, true},         {kProxy, "", false, false},
  };
  for (const auto& c : cases) {
    config::set_socks(c.socks);
    config::set_option("allow-websocket", c.allow_websocket);
    // The recorded bodies pile up across cases, so they are cleared before each one.
    spawned_.clear();
    test_nat_type(c.was_direct);
    if (c.starts) {
      EXPECT_EQ(spawned_, (std::vector<void (*)()>{ipv6_discovery_thread, nat_test_thread}))
          << c.allow_websocket << " " << c.was_direct;
    } else {
      EXPECT_TRUE(spawned_.empty()) << c.allow_websocket << " " << c.was_direct;
    }
  }
}

TEST_F(NatTypeTest, RealThreadsWithAProxy) {
  // Neither thread may reach out: the STUN servers fail at name resolution.
  set_stun_servers({"localhost:3478", "localhost:3478", "localhost:3478"});
  // The spawn member stays empty, so the default applies and real detached threads are started.
  NatTestHooks h;
  h.fetch_socks_ws = []() -> asio::awaitable<ipc::SocksWsSettings> {
    co_return ipc::SocksWsSettings(config::get_socks(), "");
  };
  set_nat_test_hooks(std::move(h));
  config::set_socks(kProxy);
  test_nat_type(true);
  const std::string stun_failed =
      "Failed to get public IPv6 address: Failed to resolve STUN ipv6 server address: "
      "localhost:3478";
  // Detached threads cannot be joined, so their effects are polled for, up to 500 times 10 ms, or
  // 5 seconds. Waiting for the cleared flag and the discovery's message as well keeps both threads
  // from running on into TearDown.
  for (int i = 0; i < 500 && !(config::get_nat_type() == 2 && !NAT_TEST_RUNNING().load() &&
                               log_.contains(stun_failed));
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Checked again because the loop also ends when its time is up.
  EXPECT_EQ(config::get_nat_type(), 2);
  EXPECT_TRUE(log_.contains(stun_failed));
}

TEST(DurationTextTest, DebugForm) {
  using std::chrono::nanoseconds;
  // The largest unit that gives a whole part is chosen, and trailing zeros of the fraction go:
  // 1500000 ns is "1.5ms", while 1000000001 ns keeps all nine digits. Seconds are the largest
  // unit, so a minute is "60s", and a negative duration reads as zero.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0ns"},
      {999, "999ns"},
      {7000, "7\u00b5s"},
      {7001, "7.001\u00b5s"},
      {1500000, "1.5ms"},
      {12000345, "12.000345ms"},
      {2250000000, "2.25s"},
      {1000000001, "1.000000001s"},
      {60000000000, "60s"},
      {-5, "0ns"},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(duration_debug_text(nanoseconds(ns)), want) << ns;
  EXPECT_EQ(nat_type_name(NatType::UNKNOWN_NAT), "UNKNOWN_NAT");
  EXPECT_EQ(nat_type_name(NatType::ASYMMETRIC), "ASYMMETRIC");
  EXPECT_EQ(nat_type_name(NatType::SYMMETRIC), "SYMMETRIC");
}

using tcp = asio::ip::tcp;

// The server text as the user or a server list writes it, against real
// listeners on loopback.
class NatServerTextTest : public wyt_common::testing::NetTest {
 protected:
  // The settings a run reads are process-wide: an earlier test in the same
  // process may have left a proxy or a serial.
  void SetUp() override {
    NetTest::SetUp();
    config::set_socks(std::nullopt);
    config::set_option("allow-websocket", "");
    config::set_option("rendezvous-servers", "");
    config::set_serial(0);
  }
  // Resets the type first, so that a type found afterwards comes from this run.
  Result<bool> run_with(const std::string& server) {
    config::set_option("custom-rendezvous-server", server);
    config::set_nat_type(0);
    return rt_.block_on(nat_test_run());
  }
};

TEST_F(NatServerTextTest, SecondProbeGoesToThePortBelowInEveryFormConnectTcpReads) {
  struct Case {
    std::string listen;
    std::function<std::string(uint16_t)> text;
  };
  const auto p = [](uint16_t port) { return std::to_string(port); };
  // Without brackets the port is what follows the last colon, however many colons the host has. A
  // plus sign before the port is accepted.
  const std::vector<Case> cases = {
      {"::1", [&](uint16_t port) { return "::1:" + p(port); }},
      {"::1", [&](uint16_t port) { return "0:0:0:0:0:0:0:1:" + p(port); }},
      {"127.0.0.1", [&](uint16_t port) { return "::ffff:127.0.0.1:" + p(port); }},
      {"::1", [&](uint16_t port) { return "[::1]:" + p(port); }},
      {"::1", [&](uint16_t port) { return "[0:0:0:0:0:0:0:1]:" + p(port); }},
      {"127.0.0.1", [&](uint16_t port) { return "127.0.0.1:+" + p(port); }},
      {"127.0.0.1", [&](uint16_t port) { return "127.0.0.1:" + p(port); }},
      {"127.0.0.1", [&](uint16_t port) { return "localhost:" + p(port); }},
  };
  // A server that closes after the client leaves the client's end of the
  // first connection waiting out its close, so a second probe to the same
  // port from the same local port is refused; one that closes first lets it
  // through, and the same port would then be seen twice.
  for (const bool server_closes_first : {false, true}) {
    for (const auto& c : cases) {
      FakeRendezvous server(rt_, echo_port, c.listen);
      ASSERT_TRUE(server.ok()) << c.listen;
      if (server_closes_first) server.close_after_reply();
      const std::string text = c.text(server.port());
      const std::string what = text + (server_closes_first ? ", server closes first" : "");
      auto got = run_with(text);
      // Notes the failure and goes on, so that one unreadable form does not hide the results of
      // the others.
      if (!got.ok()) {
        ADD_FAILURE() << what << ": " << got.error().message;
        continue;
      }
      EXPECT_TRUE(*got) << what;
      if (server.seen().size() != 2) {
        ADD_FAILURE() << what << ": " << server.seen().size() << " probes";
        continue;
      }
      EXPECT_EQ(server.seen()[0].index, 0) << what;
      EXPECT_EQ(server.seen()[1].index, 1) << what;  // port P - 1
      EXPECT_EQ(server.seen()[0].from, server.seen()[1].from) << what;
      EXPECT_EQ(config::get_nat_type(), 1) << what;
    }
  }
}

TEST_F(NatServerTextTest, WithoutAPortBelowNothingIsDialledOrStored) {
  // Port 1 listens (we run as root), so a run that dialled it would be seen;
  // the port below it, 0, is no port to dial.
  struct Case {
    std::string listen;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1:1"}, {"::1", "::1:1"},
      {"::1", "[::1]:+1"},          {"::1", "::1"},  // read as host ":" and port 1
      {"127.0.0.1", "localhost:1"},
  };
  for (const auto& c : cases) {
    tcp::acceptor port_one(rt_.context());
    // The socket has to be opened for the family of the address it is then bound to.
    port_one.open(asio::ip::make_address(c.listen).is_v6() ? tcp::v6() : tcp::v4());
    // Several cases bind port 1 on the same address in turn, and without this option leftovers of
    // an earlier case could make the bind fail.
    port_one.set_option(tcp::acceptor::reuse_address(true));
    port_one.bind(tcp::endpoint(asio::ip::make_address(c.listen), 1));
    port_one.listen();
    // A marker: a first connection would overwrite it, so finding it unchanged shows that none was
    // made.
    config::set_option("local-ip-addr", "before");
    log_.clear();
    auto got = run_with(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message, "No port below the port of " + c.text);
    EXPECT_EQ(config::get_option("local-ip-addr"), "before") << c.text;
    EXPECT_EQ(config::get_nat_type(), 0) << c.text;
    // A connection the kernel completed would wait in the queue.
    port_one.non_blocking(true);
    // With the listener non-blocking, accept returns would_block on an empty queue. A blocking
    // accept would hang in the very case the test expects.
    tcp::socket accepted(rt_.context());
    boost::system::error_code ec;
    port_one.accept(accepted, ec);
    EXPECT_EQ(ec, asio::error::would_block) << c.text;
  }
}

TEST_F(NatServerTextTest, ReceivedServerListsKeepPlainDistinctEntriesOnly) {
  // Line separators, direction marks, zero-width characters, spaces and letters beyond ASCII each
  // cost an entry its place; it is dropped whole, not trimmed or repaired. The repeated first
  // entry is kept once.
  std::vector<std::string> sent = {
      "a.example.test",       "line\u2028sep.test",   "bidi\u202e.test",     "\ufeffbom.test",
      "zero\u200bwidth.test", "sp ace.test",          " lead.test",          "caf\u00e9.test",
      "a.example.test",       "b.example.test:21116", "[2001:db8::1]:21116",
  };
  // Thousands of entries, each twice: only the first distinct ones are kept.
  for (int i = 0; i < 4000; ++i) sent.push_back("h" + std::to_string(i / 2) + ".test:21116");
  FakeRendezvous server(rt_, [&](const Seen&) { return with_servers(40000, 8, sent); });
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(run_with(server.address()).ok());
  std::string want = "a.example.test,b.example.test:21116,[2001:db8::1]:21116";
  // The three plain entries above and h0 to h12 make 16, where the stored list stops.
  for (int i = 0; i < 13; ++i) want += ",h" + std::to_string(i) + ".test:21116";
  EXPECT_EQ(config::get_option("rendezvous-servers"), want);
  EXPECT_EQ(config::get_serial(), 8);
}

}  // namespace
}  // namespace libtessarel::common
