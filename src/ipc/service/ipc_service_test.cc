#include "src/ipc/service/ipc_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/log/log.h"
#include "libs/wyt_common/src/testing/process_config.h"
#include "src/platform/macos.h"

namespace libtessarel::ipc {
namespace {

// The test renames the application; later tests in the process find the name
// a fresh process has.
class StartIpcService : public ::testing::Test {
 protected:
  void SetUp() override { wyt_common::testing::reset_process_config(); }
  void TearDown() override { wyt_common::testing::reset_process_config(); }
};

TEST_F(StartIpcService, LogsTheUserNameFirstAndAFailedStart) {
  // A name so long that the socket path does not fit a socket address: the
  // listener cannot bind, so the service start logs the failure and returns.
  std::string name = "tessarel-start-test-" + std::to_string(::getpid()) + "-";
  name.resize(90, 'x');
  wyt_common::config::APP_NAME().write([&](std::string& n) { n = name; });
  const std::string dir = "/tmp/" + name + "-service";
  wyt_common::log::CaptureLogger capture(wyt_common::log::Level::Info);
  start_ipc_service();
  ::rmdir(dir.c_str());
  auto entries = capture.entries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, wyt_common::log::Level::Info);
  EXPECT_EQ(entries[0].target, "libtessarel::platform::macos");
  EXPECT_EQ(entries[0].message, "Username: " + platform::macos::current_user_name());
  EXPECT_EQ(entries.back().level, wyt_common::log::Level::Error);
  EXPECT_EQ(entries.back().target, "libtessarel::platform::macos");
  EXPECT_EQ(entries.back().message.rfind("Failed to start ipc_service: ", 0), 0u)
      << entries.back().message;
}

}  // namespace
}  // namespace libtessarel::ipc
