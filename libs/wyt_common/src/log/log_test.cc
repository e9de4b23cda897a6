#include "libs/wyt_common/src/log/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace wyt_common {
namespace {

TEST(LogFacade, CaptureSeesRecordsWithTargetAndRestoresPrevious) {
  {
    log::CaptureLogger cap(log::Level::Info);
    LOG_INFO("wyt_common::config", "stored {}", 1);
    LOG_DEBUG("wyt_common::config", "hidden");
    auto e = cap.entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].target, "wyt_common::config");
    EXPECT_EQ(e[0].message, "stored 1");
    EXPECT_EQ(e[0].file, "libs/wyt_common/src/log/log_test.cc");
  }
  EXPECT_EQ(log::current_logger(), nullptr);
}

// A worker that logs while the test's capture goes away must never reach the
// destroyed capture (the sanitizer builds see it when it does).
TEST(LogFacade, ReplacingTheLoggerWaitsForRecordsInFlight) {
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop.load()) LOG_INFO("wyt_common::config", "record from a worker");
  });
  for (int i = 0; i < 200; ++i) {
    log::CaptureLogger cap(log::Level::Info);
    LOG_INFO("wyt_common::config", "record from the test");
  }
  stop = true;
  worker.join();
  EXPECT_EQ(log::current_logger(), nullptr);
}

}  // namespace
}  // namespace wyt_common
