#include "src/platform/macos.h"

#include <gtest/gtest.h>

#include "libs/wyt_common/src/log.h"

namespace libtessarel::platform::macos {
namespace {

using namespace std::string_literals;

TEST(CurrentUserName, FallsBackToUnknownAndDropsTrailingNuls) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"root"s, "root"},
      {"alice\0\0"s, "alice"},
      {"a\0b"s, "a\0b"s},
      {std::nullopt, "Unknown"},
      {""s, "Unknown"},
      {"bad\xff"s, "Unknown"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(user_name_or_unknown(in), out);
  EXPECT_FALSE(current_user_name().empty());
}

TEST(StartIpcService, LogsTheUserNameFirst) {
  wyt_common::log::CaptureLogger capture(wyt_common::log::Level::Info);
  start_ipc_service();
  auto entries = capture.entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].level, wyt_common::log::Level::Info);
  EXPECT_EQ(entries[0].target, "libtessarel::platform::macos");
  EXPECT_EQ(entries[0].message, "Username: " + current_user_name());
}

}  // namespace
}  // namespace libtessarel::platform::macos
