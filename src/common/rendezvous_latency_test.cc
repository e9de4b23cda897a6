#include "src/common/rendezvous_latency.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/wyt_common/src/config/config2.h"
#include "libs/wyt_common/src/config/config_options.h"
#include "libs/wyt_common/src/config/proxy_settings.h"
#include "libs/wyt_common/src/config/rendezvous_choice.h"
#include "libs/wyt_common/src/testing/net_fixture.h"
#include "libs/wyt_common/src/testing/ws_peer.h"
#include "src/common/nat_type.h"
#include "src/common/testing/fake_rendezvous.h"

namespace libtessarel::common {
namespace {

namespace config = wyt_common::config;
using wyt_common::testing::FakePeer;
using wyt_common::testing::tcp;

std::map<std::string, int64_t> latencies() {
  std::lock_guard lock(config::SERVER_LATENCIES().mutex);
  return config::SERVER_LATENCIES().latencies;
}

// An HTTP CONNECT proxy that serves every connection at once. It answers 200
// to each request, except that a request for `held` target gets no answer
// until release(), and then none at all: its connection is closed.
class HoldingProxy {
 public:
  HoldingProxy(wyt_common::runtime::Runtime& rt, std::string held)
      : state_(std::make_shared<State>(rt, std::move(held))) {
    wyt_common::runtime::spawn(rt.executor(), serve(state_));
  }
  ~HoldingProxy() {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
    release();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
  }
  // The request lines, in arrival order.
  const std::vector<std::string>& requests() const { return state_->requests; }
  void release() {
    state_->released = true;
    state_->release.cancel();
  }

 private:
  struct State {
    State(wyt_common::runtime::Runtime& rt, std::string h)
        : acceptor(rt.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          release(rt.context()),
          held(std::move(h)) {}
    tcp::acceptor acceptor;
    asio::steady_timer release;
    bool released = false;
    std::string held;
    std::vector<std::string> requests;
  };
  static asio::awaitable<void> serve(std::shared_ptr<State> state) {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(state->acceptor.get_executor());
      boost::system::error_code ec;
      co_await state->acceptor.async_accept(*s, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      wyt_common::runtime::spawn(state->acceptor.get_executor(), one(state, s));
    }
  }
  static asio::awaitable<void> one(std::shared_ptr<State> state, std::shared_ptr<tcp::socket> s) {
    const std::string head = co_await wyt_common::testing::read_head(*s);
    const std::string line = head.substr(0, head.find("\r\n"));
    state->requests.push_back(line);
    boost::system::error_code ec;
    if (line == "CONNECT " + state->held + " HTTP/1.1") {
      state->release.expires_at(asio::steady_timer::time_point::max());
      while (!state->released)
        co_await state->release.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      s->close(ec);
      co_return;
    }
    co_await wyt_common::testing::write_text(*s, "HTTP/1.1 200 Connection established\r\n\r\n");
    char b[256];
    while (!ec && s->is_open())
      co_await s->async_read_some(asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
  }
  std::shared_ptr<State> state_;
};

// A parameter, not a lambda capture: the coroutine outlives the lambda.
asio::awaitable<void> test_then_note(bool* done) {
  co_await test_rendezvous_servers();
  *done = true;
}

class RendezvousLatencyTest : public wyt_common::testing::NetTest {
 protected:
  // The settings these tests read are process-wide: an earlier test in the
  // same process may have left a proxy, WebSockets, a server or results.
  void SetUp() override {
    NetTest::SetUp();
    config::set_socks(std::nullopt);
    config::set_option("allow-websocket", "");
    config::set_option("custom-rendezvous-server", "");
    config::set_option("rendezvous-servers", "");
    config::clear_server_latencies();
    config::CONFIG2().write([](config::Config2& c) { c.rendezvous_server.clear(); });
  }
  void use_servers(const std::string& list) {
    config::set_serial(4);  // a server list is in force only from serial 4 on
    config::set_option("rendezvous-servers", list);
  }
  // Runs this runtime until `done` holds or a minute has passed.
  bool run_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < give_up)
      rt_.context().run_one_for(std::chrono::milliseconds(10));
    return done();
  }
  std::string adopted() const {
    return config::CONFIG2().read([](const config::Config2& c) { return c.rendezvous_server; });
  }
  FakePeer live_{rt_, [](tcp::socket&) -> asio::awaitable<void> { co_return; }};
};

TEST_F(RendezvousLatencyTest, EveryServerAtOnceAndTheSlowestDelaysNoOther) {
  // Through an HTTP proxy, which holds the first server's tunnel; the others
  // must be measured meanwhile.
  HoldingProxy proxy(rt_, "slow.example.test:21116");
  config::set_socks(config::Socks5Server{proxy.url(), "", ""});
  use_servers("slow.example.test,fast-a.example.test,fast-b.example.test:443");
  bool done = false;
  wyt_common::runtime::spawn(rt_.executor(), test_then_note(&done));

  ASSERT_TRUE(run_until([] {
    const auto got = latencies();
    return got.contains("fast-a.example.test") && got.contains("fast-b.example.test:443");
  }));
  const auto got = latencies();
  EXPECT_FALSE(got.contains("slow.example.test"));
  EXPECT_GT(got.at("fast-a.example.test"), 0);
  EXPECT_GT(got.at("fast-b.example.test:443"), 0);
  EXPECT_FALSE(done);
  // One tunnel per server, the targets as formatted and left to the proxy to
  // resolve.
  auto requests = proxy.requests();
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests, (std::vector<std::string>{
                          "CONNECT fast-a.example.test:21116 HTTP/1.1",
                          "CONNECT fast-b.example.test:443 HTTP/1.1",
                          "CONNECT slow.example.test:21116 HTTP/1.1",
                      }));
  EXPECT_TRUE(lookups_.empty());
  const std::string first = adopted();
  EXPECT_TRUE(first == "fast-a.example.test" || first == "fast-b.example.test:443") << first;

  // The held tunnel fails: that server gets -1, and the test ends with an
  // empty table.
  proxy.release();
  ASSERT_TRUE(run_until([&done] { return done; }));
  EXPECT_TRUE(latencies().empty());
  EXPECT_NE(adopted(), "slow.example.test");
  EXPECT_EQ(live_.connections(), 0);
}

TEST_F(RendezvousLatencyTest, WebSocketsWhenAllowedWhateverTheProxy) {
  // A proxy is configured, but the WebSocket path leaves it out.
  HoldingProxy proxy(rt_, "");
  config::set_socks(config::Socks5Server{proxy.url(), "", ""});
  config::set_option("allow-websocket", "Y");
  auto accept = [](std::shared_ptr<wyt_common::testing::WsPeerLog> log) {
    return wyt_common::testing::ws_script(
        log,
        [](wyt_common::testing::ws::stream<tcp::socket>&,
           wyt_common::testing::WsPeerLog&) -> asio::awaitable<void> { co_return; });
  };
  auto log_a = std::make_shared<wyt_common::testing::WsPeerLog>();
  auto log_b = std::make_shared<wyt_common::testing::WsPeerLog>();
  FakePeer a(rt_, accept(log_a));
  // An address literal maps to its port + 2, or + 3 when it lies just below
  // the rendezvous port (the first server's here); keep clear of that.
  std::optional<FakePeer> b;
  for (int i = 0; i < 10 && (!b || b->port() + 1 == a.port()); ++i) b.emplace(rt_, accept(log_b));
  ASSERT_NE(b->port() + 1, a.port());
  const std::string server_a = "127.0.0.1:" + std::to_string(a.port() - 2);
  const std::string server_b = "127.0.0.1:" + std::to_string(b->port() - 2);
  use_servers(server_a + "," + server_b);
  rt_.block_on(test_rendezvous_servers());

  for (const auto& [log, port] : {std::pair(log_a, a.port()), std::pair(log_b, b->port())}) {
    EXPECT_TRUE(log->request.starts_with(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"))
        << log->request;
    EXPECT_NE(log->request.find("Upgrade: websocket"), std::string::npos) << log->request;
  }
  EXPECT_EQ(a.connections(), 1);
  EXPECT_EQ(b->connections(), 1);
  EXPECT_TRUE(proxy.requests().empty());
  // Recorded under the texts as configured, not the WebSocket URLs.
  const std::string chosen = adopted();
  EXPECT_TRUE(chosen == server_a || chosen == server_b) << chosen;
  EXPECT_TRUE(latencies().empty());
}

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

TEST_F(RendezvousLatencyTest, OnlyPlainDistinctServersAreTested) {
  FakePeer other(rt_, [](tcp::socket&) -> asio::awaitable<void> { co_return; });
  // As an earlier version may have stored it.
  use_servers(live_.address() + ",line\u2028sep.test,bidi\u202e.test,\ufeffbom.test," +
              "zero\u200bwidth.test,sp ace.test," + live_.address() + "," + other.address());
  rt_.block_on(test_rendezvous_servers());
  EXPECT_EQ(live_.connections(), 1);
  EXPECT_EQ(other.connections(), 1);
  EXPECT_TRUE(lookups_.empty());
  for (const auto& e : log_.entries())
    for (const char* hidden : {"\u2028", "\u202e", "\ufeff", "\u200b", "sp ace"})
      EXPECT_EQ(e.message.find(hidden), std::string::npos) << e.message;
}

// Descriptors open in this process, or -1 when none is left to look.
int open_descriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = -1;  // the directory's own
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n - 2;  // "." and ".."
}

// Inodes of the sockets this process has open.
std::set<unsigned long> own_socket_inodes() {
  std::set<unsigned long> inodes;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return inodes;
  while (const dirent* e = ::readdir(d)) {
    char link[64];
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = 0;
    unsigned long inode = 0;
    if (std::sscanf(link, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  ::closedir(d);
  return inodes;
}

// Connections of this process still waiting for the answer to their SYN to
// 127.0.0.1:`port`, or -1 when the table cannot be read. Other processes'
// connections are not counted: tests running beside this one may connect to
// a port of the same number. Each is counted once: the table is read in
// pieces while other sockets come and go, so a line can be read twice.
int syn_sent_to(uint16_t port) {
  const std::set<unsigned long> own = own_socket_inodes();
  std::FILE* f = std::fopen("/proc/net/tcp", "re");
  if (f == nullptr) return -1;
  char line[512];
  std::set<unsigned long> waiting;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned remote_port = 0;
    unsigned state = 0;
    unsigned long inode = 0;
    if (std::sscanf(line, " %*u: %*x:%*x %*x:%x %x %*x:%*x %*x:%*x %*x %*u %*u %lu", &remote_port,
                    &state, &inode) == 3 &&
        remote_port == port && state == 2 && own.count(inode))  // TCP_SYN_SENT
      waiting.insert(inode);
  }
  std::fclose(f);
  return static_cast<int>(waiting.size());
}

// Every name is the never-accepting listener's address.
asio::awaitable<wyt_common::Result<wyt_common::resolver::Endpoints>> to_loopback(std::string,
                                                                                 uint16_t port) {
  co_return wyt_common::resolver::Endpoints{{asio::ip::make_address("127.0.0.1"), port}};
}

// In a child process under a descriptor limit a little above what it has
// open: a rendezvous server hands out thousands of entries, each naming a
// listener that never accepts, so every connection to it waits out its whole
// time-out. While the latency test runs, other opens in the process must keep
// succeeding. The child's exit status tells what went wrong.
int thousands_of_servers_in_a_child() {
  wyt_common::runtime::Runtime rt;
  // Backlog 0 and one connection in the queue: the kernel drops every
  // further SYN, so connects hang.
  tcp::acceptor hole(rt.context());
  hole.open(tcp::v4());
  hole.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  hole.listen(0);
  tcp::socket queued(rt.context());
  queued.connect(hole.local_endpoint());
  const std::string port = std::to_string(hole.local_endpoint().port());
  wyt_common::resolver::set_resolver(to_loopback);

  std::vector<std::string> entries;
  for (int i = 0; i < 4000; ++i) entries.push_back("h" + std::to_string(i / 2) + ".test:" + port);
  testing::FakeRendezvous server(rt, [&](const testing::FakeRendezvous::Seen&) {
    auto e = testing::FakeRendezvous::nat_response(40000);
    wyt_common::rendezvous_envelope::RendezvousServerList list;
    list.serial = 5;
    list.servers = entries;
    e.get<wyt_common::rendezvous_envelope::kNatResponseField>()->server_list = std::move(list);
    return e;
  });
  if (!server.ok()) return 10;
  config::set_option("custom-rendezvous-server", server.address());
  if (!rt.block_on(nat_test_run()).ok()) return 11;
  config::set_option("custom-rendezvous-server", "");
  const auto stored = config::get_rendezvous_servers();
  std::fprintf(stderr, "stored %zu servers\n", stored.size());

  const int before = open_descriptors();
  ::rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(before + 40);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 12;
  // On this thread's runtime, driven between the opens below (a child of a
  // process with threads had better start none); the child ends with _exit
  // while connects still wait.
  wyt_common::runtime::spawn(rt.executor(), test_rendezvous_servers());

  int failed_opens = 0;
  int most_waiting = 0;
  int polls_after_start = -1;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Until the attempts are under way, then 200 opens more while they wait.
  while (polls_after_start < 200 && std::chrono::steady_clock::now() < give_up) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ++failed_opens;
    } else {
      ::close(fd);
    }
    const int waiting = syn_sent_to(hole.local_endpoint().port());
    if (waiting < 0) ++failed_opens;
    most_waiting = std::max(most_waiting, waiting);
    if (polls_after_start >= 0) {
      ++polls_after_start;
    } else if (waiting >= static_cast<int>(kMaxConcurrentRendezvousTests) || failed_opens > 0) {
      polls_after_start = 0;
    }
    rt.context().run_for(std::chrono::milliseconds(5));
  }
  std::fprintf(stderr, "at most %d connects waiting at once, %d opens failed\n", most_waiting,
               failed_opens);
  if (polls_after_start < 0) return 13;  // the attempts never got under way
  if (failed_opens > 0) return 14;
  if (stored.size() > config::kMaxRendezvousServers) return 15;
  if (most_waiting > static_cast<int>(kMaxConcurrentRendezvousTests)) return 16;
  return 0;
}

TEST_F(RendezvousLatencyTest, ThousandsOfReceivedServersLeaveDescriptorsToTheRest) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int code = thousands_of_servers_in_a_child();
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  pid_t waited = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((waited = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (waited == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child did not end";
  }
  ASSERT_EQ(waited, child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace libtessarel::common
