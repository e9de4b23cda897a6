/*
 * Runs fetch_socks_ws_at against a thread that plays the main channel on a socket from SocketDir.
 * Each test starts with kStored and "N" in the configuration, so an adopted answer can be told
 * from a fallback. serve has to come before fetch, and peer_ has to be joined before request_ is
 * read or serve is called again.
 */
#include "src/ipc/socks_ws.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "libs/wyt_common/src/bytes_codec.h"
#include "libs/wyt_common/src/config_options.h"
#include "libs/wyt_common/src/proxy_settings.h"
#include "libs/wyt_common/src/runtime.h"
#include "libs/wyt_common/src/testing/config_store_fixture.h"
#include "src/ipc/json_write.h"
#include "src/ipc/testing/socket_dir.h"

namespace libtessarel::ipc {
namespace {

namespace cfg = wyt_common::config;
using testing::read_exactly;
using testing::SocketDir;
using testing::write_all;

Bytes frame_of(wyt_common::ByteView payload) {
  wyt_common::ByteBuffer out(16);
  wyt_common::BytesCodec codec;
  EXPECT_TRUE(codec.encode(payload, out).ok());
  return Bytes(out.data(), out.data() + out.size());
}

Bytes frame_of(const Data& d) { return frame_of(json_write_data(d)); }

const cfg::Socks5Server kStored{"socks5://stored.test:1080", "su", "spw"};
const cfg::Socks5Server kAnswered{"http://answered.test:3128", "au", "apw"};

class FetchSocksWsTest : public cfg::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    cfg::set_socks(kStored);
    cfg::set_option("allow-websocket", "N");
  }
  void TearDown() override {
    // Destroying a joinable std::thread ends the process, and the peer may still be running when
    // the test body returns.
    if (peer_.joinable()) peer_.join();
    StoreTest::TearDown();
  }
  // The main channel's side: accepts one connection, reads the request frame
  // and then does `act` with the connection.
  void serve(std::function<void(int)> act) {
    // Assigning over a joinable std::thread also ends the process, hence the joins between rounds.
    peer_ = std::thread([this, act] {
      int fd = dir_.accept();
      if (fd < 0) return;
      // One header byte and the 24 bytes of {"t":"SocksWs","c":null}. Asking for exactly that many
      // lets the read end while the client keeps its side open for the answer.
      request_ = read_exactly(fd, 1 + 24);
      act(fd);
      ::close(fd);
    });
  }
  SocksWsSettings fetch() { return rt_.block_on(fetch_socks_ws_at(dir_.path())); }
  SocksWsSettings local() const { return {kStored, "N"}; }
  void expect_nothing_stored() {
    EXPECT_EQ(cfg::get_socks(), kStored);
    EXPECT_EQ(cfg::get_option("allow-websocket"), "N");
    // Equal values alone cannot tell a skipped write from one that stored the same values again,
    // so the file's id is compared too. remember_config2 must have run before the fetch.
    EXPECT_EQ(file_id(config_path("2")), config2_before_);
  }
  void remember_config2() { config2_before_ = file_id(config_path("2")); }

  SocketDir dir_;
  wyt_common::runtime::Runtime rt_;
  std::thread peer_;
  Bytes request_;
  FileId config2_before_;
};

TEST_F(FetchSocksWsTest, AnswerIsAdoptedAndReturnedAsReceived) {
  serve([](int fd) {
    // No proxy is a valid answer, unlike a SocksWs without a value: it replaces kStored with
    // nothing.
    write_all(fd, frame_of(Data(data::SocksWs{
                      std::pair{std::optional<cfg::Socks5Server>{}, std::string("Y")}})));
  });
  auto got = fetch();
  EXPECT_EQ(got.first, std::nullopt);
  EXPECT_EQ(got.second, "Y");
  EXPECT_EQ(cfg::get_socks(), std::nullopt);
  EXPECT_EQ(cfg::get_option("allow-websocket"), "Y");
  // The peer thread writes request_, so it has to end before the comparison reads it.
  peer_.join();
  const std::string want = "{\"t\":\"SocksWs\",\"c\":null}";
  EXPECT_EQ(request_, frame_of(wyt_common::as_bytes(want)));
}

TEST_F(FetchSocksWsTest, AProxyAnswerIsStored) {
  serve([](int fd) {
    write_all(fd,
              frame_of(Data(data::SocksWs{std::pair{std::optional(kAnswered), std::string()}})));
  });
  auto got = fetch();
  EXPECT_EQ(got, (SocksWsSettings{kAnswered, ""}));
  EXPECT_EQ(cfg::get_socks(), kAnswered);
  // An empty option value is adopted as well; it does not leave the earlier "N" in place.
  EXPECT_EQ(cfg::get_option("allow-websocket"), "");
}

TEST_F(FetchSocksWsTest, AnAnswerEqualToTheStoredValuesWritesNothing) {
  remember_config2();
  serve([](int fd) {
    write_all(fd,
              frame_of(Data(data::SocksWs{std::pair{std::optional(kStored), std::string("N")}})));
  });
  EXPECT_EQ(fetch(), (SocksWsSettings{kStored, "N"}));
  expect_nothing_stored();
}

TEST_F(FetchSocksWsTest, UnusableAnswersGiveTheLocalValues) {
  // The first two parse but fail later checks in ask: Test is another alternative, and the empty
  // SocksWs holds no value. The third has one element where a pair belongs.
  const Bytes answers[] = {
      frame_of(Data(data::Test{})),
      frame_of(Data(data::SocksWs{})),
      frame_of(wyt_common::as_bytes(std::string_view("{\"t\":\"SocksWs\",\"c\":[null]}"))),
      frame_of(wyt_common::as_bytes(std::string_view("not json"))),
      Bytes{0x09},  // half a frame, then the end
  };
  for (const Bytes& answer : answers) {
    remember_config2();
    serve([answer](int fd) { write_all(fd, answer); });
    EXPECT_EQ(fetch(), local());
    expect_nothing_stored();
    peer_.join();
  }
}

TEST_F(FetchSocksWsTest, APeerThatClosesOrStaysSilentGivesTheLocalValues) {
  remember_config2();
  serve([](int) {});  // closes right after the request
  EXPECT_EQ(fetch(), local());
  peer_.join();
  // Sleeping 1300 ms outlasts the 1000 ms limit by 300 ms, so fetch gives up while the connection
  // is still open and not because it closed.
  serve([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1300)); });
  EXPECT_EQ(fetch(), local());  // after the 1000 ms answer time-out
  expect_nothing_stored();
}

TEST_F(FetchSocksWsTest, NoMainChannelGivesTheLocalValuesAtOnce) {
  remember_config2();
  // No peer thread runs here. The first fetch finds the listener stopped, the second a path with
  // no socket.
  dir_.stop_listening();
  EXPECT_EQ(fetch(), local());
  EXPECT_EQ(rt_.block_on(fetch_socks_ws_at(dir_.dir() + "/missing")), local());
  expect_nothing_stored();
}

}  // namespace
}  // namespace libtessarel::ipc
