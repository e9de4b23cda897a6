#include "src/platform/macos.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/log/log.h"
#include "libs/wyt_common/src/testing/process_config.h"

namespace libtessarel::platform::macos {
namespace {

using namespace std::string_literals;

TEST(CurrentUserName, FallsBackToUnknownAndDropsTrailingNuls) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"root"s, "root"},         {"alice\0\0"s, "alice"}, {"a\0b"s, "a\0b"s},
      {std::nullopt, "Unknown"}, {""s, "Unknown"},        {"bad\xff"s, "Unknown"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(user_name_or_unknown(in), out);
  EXPECT_FALSE(current_user_name().empty());
}

TEST(ProcessPreparation, ClosedStdDescriptorsLandOnDevNull) {
  EXPECT_EXIT(
      {
        int p[2];
        if (pipe(p) != 0 || dup2(p[0], 0) != 0) _exit(9);
        close(1);
        close(2);
        reopen_closed_std_descriptors();
        std::error_code ec;
        for (int fd : {1, 2}) {
          if (std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec) !=
              "/dev/null")
            _exit(10 + fd);
        }
        // An open descriptor is left as it was.
        if (std::filesystem::read_symlink("/proc/self/fd/0", ec).string().rfind("pipe:", 0) != 0)
          _exit(20);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProcessPreparation, WritesToAClosedPipeFailInsteadOfKilling) {
  EXPECT_EXIT(
      {
        ignore_sigpipe();
        int p[2];
        if (pipe(p) != 0) _exit(10);
        close(p[0]);
        _exit(write(p[1], "x", 1) == -1 && errno == EPIPE ? 0 : 11);
      },
      ::testing::ExitedWithCode(0), "");
}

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
  EXPECT_EQ(entries[0].message, "Username: " + current_user_name());
  EXPECT_EQ(entries.back().level, wyt_common::log::Level::Error);
  EXPECT_EQ(entries.back().target, "libtessarel::platform::macos");
  EXPECT_EQ(entries.back().message.rfind("Failed to start ipc_service: ", 0), 0u)
      << entries.back().message;
}

}  // namespace
}  // namespace libtessarel::platform::macos
