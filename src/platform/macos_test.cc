/*
 * Checks the user-name fallback with a table of inputs, and the descriptor and SIGPIPE set-up
 * inside child processes, since closing standard descriptors or changing a signal's action would
 * otherwise carry over into the tests that follow.
 */
#include "src/platform/macos.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

namespace libtessarel::platform::macos {
namespace {

using namespace std::string_literals;

TEST(CurrentUserName, FallsBackToUnknownAndDropsTrailingNuls) {
  // The `s` literals keep embedded NULs: "alice\0\0"s has seven characters and loses its last two,
  // while the NUL inside "a\0b"s stays.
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
          // The exit code tells which descriptor failed: 11 for 1, 12 for 2.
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
  // Were SIGPIPE not ignored, the child would die at the write and never reach its exit code.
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

}  // namespace
}  // namespace libtessarel::platform::macos
