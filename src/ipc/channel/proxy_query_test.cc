#include "src/ipc/channel/proxy_query.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "libs/wyt_common/src/config/config_options.h"
#include "libs/wyt_common/src/config/proxy_settings.h"
#include "libs/wyt_common/src/testing/config_store_fixture.h"
#include "src/ipc/channel/testing/fake_main_channel.h"
#include "src/ipc/channel/testing/private_tmp.h"
#include "src/ipc/message/json_write.h"

namespace libtessarel::ipc {
namespace {

namespace config = wyt_common::config;
using std::chrono::milliseconds;
using testing::FakeMainChannel;
using Clock = std::chrono::steady_clock;
using wyt_common::config::Socks5Server;

const Socks5Server kProxy{"socks5://192.0.2.9:1080", "alice", "secret"};
const Socks5Server kOther{"http://192.0.2.10:3128", "", ""};

Data socks_ws(std::optional<Socks5Server> socks, std::string allow) {
  data::SocksWs m;
  m.value = std::pair(std::move(socks), std::move(allow));
  return Data{std::move(m)};
}

class ProxyQueryTest : public config::testing::StoreTest {
 protected:
  std::string socket_path() const { return home() + "/ipc"; }
  SocksWsSettings fetch() { return rt_.block_on(fetch_socks_ws_at(socket_path())); }
  static SocksWsSettings stored() {
    return {config::get_socks(), config::get_option("allow-websocket")};
  }

  wyt_common::runtime::Runtime rt_;
};

TEST_F(ProxyQueryTest, NoChannelGivesTheLocalValues) {
  config::set_socks(kProxy);
  config::set_option("allow-websocket", "Y");
  const auto before = file_id(config_path("2"));
  EXPECT_EQ(fetch(), SocksWsSettings(kProxy, "Y"));
  EXPECT_EQ(file_id(config_path("2")), before);
}

TEST_F(ProxyQueryTest, AnAnswerIsAdopted) {
  config::set_socks(kProxy);
  FakeMainChannel main(rt_, socket_path(), FakeMainChannel::answer(socks_ws(std::nullopt, "Y")));
  EXPECT_EQ(fetch(), SocksWsSettings(std::nullopt, "Y"));
  EXPECT_EQ(stored(), SocksWsSettings(std::nullopt, "Y"));

  FakeMainChannel again(rt_, socket_path() + "2", FakeMainChannel::answer(socks_ws(kOther, "N")));
  EXPECT_EQ(rt_.block_on(fetch_socks_ws_at(socket_path() + "2")), SocksWsSettings(kOther, "N"));
  EXPECT_EQ(stored(), SocksWsSettings(kOther, "N"));
}

TEST_F(ProxyQueryTest, TheSameAnswerWritesNothing) {
  config::set_socks(kProxy);
  config::set_option("allow-websocket", "Y");
  const auto before = file_id(config_path("2"));
  FakeMainChannel main(rt_, socket_path(), FakeMainChannel::answer(socks_ws(kProxy, "Y")));
  EXPECT_EQ(fetch(), SocksWsSettings(kProxy, "Y"));
  EXPECT_EQ(file_id(config_path("2")), before);
}

TEST_F(ProxyQueryTest, OtherAnswersLeaveTheLocalValues) {
  config::set_socks(kProxy);
  const std::vector<std::pair<const char*, FakeMainChannel::Script>> scripts = {
      {"another variant", FakeMainChannel::answer(Data{data::SyncConfig{}})},
      {"no payload", FakeMainChannel::answer(Data{data::SocksWs{}})},
      {"not a message", FakeMainChannel::answer_text("{\"t\":\"SocksWs\",\"c\":")},
      {"closed at once",
       [](IpcConnection& c) -> asio::awaitable<void> {
         auto got = co_await c.next();
         (void)got;
         boost::system::error_code ignored;
         c.stream().socket().close(ignored);
       }},
  };
  int n = 0;
  for (const auto& [name, script] : scripts) {
    const std::string path = socket_path() + std::to_string(n++);
    FakeMainChannel main(rt_, path, script);
    EXPECT_EQ(rt_.block_on(fetch_socks_ws_at(path)), SocksWsSettings(kProxy, "")) << name;
    EXPECT_EQ(main.connections(), 1) << name;
    EXPECT_EQ(stored(), SocksWsSettings(kProxy, "")) << name;
  }
}

TEST_F(ProxyQueryTest, ASilentChannelTimesOut) {
  FakeMainChannel main(rt_, socket_path(), [](IpcConnection&) -> asio::awaitable<void> {
    co_return;  // reads on, never answers
  });
  EXPECT_EQ(fetch(), SocksWsSettings(std::nullopt, ""));
  EXPECT_EQ(main.connections(), 1);
}

// Waits (20 s at most) until `*at` is set.
asio::awaitable<void> wait_until_set(const std::optional<Clock::time_point>* at) {
  for (int i = 0; i < 4000 && !*at; ++i) co_await wyt_common::runtime::sleep_ms(5);
}

// The query waits 1000 ms for the answer, then gives up with the local values
// and lets the connection go. A timer never fires early, so the peer cannot
// see the close before 1000 ms whatever the load. That the wait is no longer
// is shown by a round whose close comes before 3000 ms: a longer wait could
// never give one, and only a round stalled by load for seconds misses it, so
// such a round is tried again.
TEST_F(ProxyQueryTest, ASilentChannelIsLeftAfterOneSecond) {
  config::set_socks(kProxy);
  std::optional<Clock::time_point> closed;
  FakeMainChannel main(rt_, socket_path(), [&closed](IpcConnection& c) -> asio::awaitable<void> {
    for (;;) {  // takes the request, never answers, and notes when the client let go
      auto more = co_await c.next();
      if (!more) break;
    }
    closed = Clock::now();
  });
  bool early = false;
  for (int round = 1; round <= 5 && !early; ++round) {
    closed.reset();
    const auto start = Clock::now();
    EXPECT_EQ(fetch(), SocksWsSettings(kProxy, "")) << round;
    rt_.block_on(wait_until_set(&closed));
    ASSERT_TRUE(closed) << round;
    EXPECT_GE(*closed - start, milliseconds(1000)) << round;
    early = *closed - start < milliseconds(3000);
    EXPECT_EQ(main.connections(), round);
  }
  EXPECT_TRUE(early) << "every round waited 3000 ms or more for the answer";
  EXPECT_EQ(stored(), SocksWsSettings(kProxy, ""));
}

// A channel served from another account must not set this process's proxy.
TEST_F(ProxyQueryTest, AnAnswerFromAnotherAccountIsIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to serve the channel as another user";
  const std::string dir = home() + "/shared";
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(home().c_str(), 0755), 0);
  const std::string path = dir + "/ipc";
  wyt_common::ByteBuffer frame(64);
  ASSERT_TRUE(wyt_common::BytesCodec().encode(json_write_data(socks_ws(kOther, "Y")), frame).ok());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0)
      ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[256];
    (void)!::read(c, buf, sizeof buf);
    (void)!::write(c, frame.data(), frame.size());
    (void)!::read(c, buf, sizeof buf);
    ::_exit(0);
  }
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  EXPECT_EQ(rt_.block_on(fetch_socks_ws_at(path)), SocksWsSettings(std::nullopt, ""));
  EXPECT_EQ(stored(), SocksWsSettings(std::nullopt, ""));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// In a private mount namespace with a /tmp of its own: the query without a
// path asks the main channel at the socket path of the empty postfix. Returns
// 0, or 1 with a reason on standard error.
int ask_the_main_channel() {
  ::mkdir("/tmp/home", 0700);
  ::setenv("HOME", "/tmp/home", 1);
  const std::string path = config::ipc_socket_path("");
  if (path.empty()) return 1;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  wyt_common::runtime::Runtime rt;
  FakeMainChannel main(rt, path, FakeMainChannel::answer(socks_ws(kOther, "N")));
  const SocksWsSettings got = rt.block_on(fetch_socks_ws());
  if (got != SocksWsSettings(kOther, "N") || main.connections() != 1) {
    std::fprintf(stderr, "answer not taken from %s (%d connections)\n", path.c_str(),
                 main.connections());
    return 1;
  }
  return 0;
}

TEST(ProxyQueryMainChannelTest, TheQueryFindsTheMainChannelByItsPostfix) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const int status = testing::exit_status_in_private_tmp(ask_the_main_channel);
  if (status == testing::kNoPrivateTmp) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace libtessarel::ipc
