#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/config/config_options.h"
#include "libs/wyt_common/src/net/stream.h"
#include "libs/wyt_common/src/testing/net_fixture.h"
#include "src/common/nat_type.h"
#include "src/common/testing/fake_rendezvous.h"

namespace libtessarel::common {
namespace {

using testing::FakeRendezvous;

std::vector<uint64_t>& receive_timeouts() {
  static wyt_common::NoDestructor<std::vector<uint64_t>> seen;
  return *seen;
}

class NatReceiveTimeoutTest : public wyt_common::testing::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    receive_timeouts().clear();  // what an earlier run in this process saw
  }
  void TearDown() override {
    wyt_common::stream::set_receive_timeout_observer(nullptr);
    NetTest::TearDown();
  }
};

// A server that answers late must still be heard: each probe waits for its
// reply as long as a stream receive does by default, 18 seconds.
TEST_F(NatReceiveTimeoutTest, EachReplyIsAwaitedForTheDefaultReceiveTimeOut) {
  // The fake server reads with 2000 ms of its own on the same runtime.
  const uint64_t server_reads = 2000;
  FakeRendezvous server(rt_, [](const FakeRendezvous::Seen& s) {
    return FakeRendezvous::nat_response(s.from.port());
  });
  ASSERT_TRUE(server.ok());
  wyt_common::config::set_option("custom-rendezvous-server", server.address());
  wyt_common::stream::set_receive_timeout_observer(
      [](uint64_t ms) { receive_timeouts().push_back(ms); });
  auto got = rt_.block_on(nat_test_run());
  wyt_common::stream::set_receive_timeout_observer(nullptr);
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_TRUE(*got);

  std::vector<uint64_t> probes;
  for (const uint64_t ms : receive_timeouts())
    if (ms != server_reads) probes.push_back(ms);
  EXPECT_EQ(probes, (std::vector<uint64_t>{18000, 18000}));
}

}  // namespace
}  // namespace libtessarel::common
