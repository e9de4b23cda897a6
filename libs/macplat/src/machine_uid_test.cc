#include "libs/macplat/src/machine_uid.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace macplat {
namespace {

constexpr const char* kNoUuid =
    "No matching IOPlatformUUID in `ioreg -rd1 -c IOPlatformExpertDevice` command.";

// What `ioreg -rd1 -c IOPlatformExpertDevice` prints, trimmed to the lines that matter.
constexpr const char* kIoregFixture =
    "+-o Mac-ABCDEF  <class IOPlatformExpertDevice, id 0x100000110, registered, matched, active, "
    "busy 0 (29 ms), retain 34>\n"
    "    {\n"
    "      \"IOPolledInterface\" = \"AppleARMWatchdogTimerHibernateHandler is not serializable\"\n"
    "      \"IOPlatformSerialNumber\" = \"C02ABCDEF123\"\n"
    "      \"IOPlatformUUID\" = \"8A4C1B2E-1F3D-5A6B-9C7D-0E1F2A3B4C5D\"\n"
    "      \"model\" = <\"MacBookPro16,1\">\n"
    "    }\n";

TEST(IoregParser, TakesTheValueOfTheIOPlatformUUIDLine) {
  auto r = parse_ioreg_platform_uuid(kIoregFixture);
  ASSERT_TRUE(r.uuid) << r.error;
  EXPECT_EQ(*r.uuid, "8A4C1B2E-1F3D-5A6B-9C7D-0E1F2A3B4C5D");

  // The parser cuts the line at the newline; trimming then removes the tab, spaces, carriage
  // return and quotes, leaving AB-CD.
  auto spaced = parse_ioreg_platform_uuid("\t\"IOPlatformUUID\"   =   \"AB-CD\"  \r\n");
  ASSERT_TRUE(spaced.uuid);
  EXPECT_EQ(*spaced.uuid, "AB-CD");
}

TEST(IoregParser, FailsWithTheExactTextWithoutTheLine) {
  // Covers no input at all, well-formed output that lacks the property, and text of another shape;
  // all three must give the same message.
  for (const char* text : {"", "{\n  \"IOPlatformSerialNumber\" = \"C02\"\n}\n", "garbage"}) {
    auto r = parse_ioreg_platform_uuid(text);
    EXPECT_FALSE(r.uuid) << text;
    EXPECT_EQ(r.error, kNoUuid);
  }
}

TEST(MachineIdForm, LaysOutThirtyTwoHexDigitsAsUpperCaseUuid) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: rejected
  };
  const Case cases[] = {
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
      {"3d1219c7c4c5404aaa1f6d2a48adfda4", "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
      {"", nullptr},
      {"uninitialized\n", nullptr},
      {"3d1219c7c4c5404aaa1f6d2a48adfda\n", nullptr},     // 31 digits
      {"3d1219c7c4c5404aaa1f6d2a48adfda4a\n", nullptr},   // 33 digits
      {"3d1219c7c4c5404aaa1f6d2a48adfdg4\n", nullptr},    // not hex
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n\n", nullptr},  // a second line
  };
  // The row with a "g" has the right length, so it reaches the digit check, while the 31- and
  // 33-digit rows already fail on length.
  for (const auto& c : cases) {
    auto r = platform_uuid_from_machine_id(c.in);
    if (c.out) {
      ASSERT_TRUE(r.uuid) << c.in;
      EXPECT_EQ(*r.uuid, c.out);
    } else {
      EXPECT_FALSE(r.uuid) << c.in;
      EXPECT_EQ(r.error, "Invalid machine-id");
    }
  }
}

TEST(IoregRunner, RunsIoregFromPathAndParsesItsOutput) {
  namespace fs = std::filesystem;
  // The pid in the directory name keeps test processes running at the same time apart.
  fs::path dir = fs::temp_directory_path() / ("ioreg-stub-" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    // The inner scope closes the stream, so the script is completely written before it is run.
    std::ofstream f(dir / "ioreg");
    // The script prints a UUID only for the exact argument list; with other arguments it prints
    // nothing and the parse fails.
    f << "#!/bin/sh\n"
         "[ \"$*\" = \"-rd1 -c IOPlatformExpertDevice\" ] || exit 1\n"
         "echo '  \"IOPlatformUUID\" = \"11111111-2222-3333-4444-555555555555\"'\n";
  }
  chmod((dir / "ioreg").c_str(), 0755);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Putting the directory in front makes the script win over another ioreg later in PATH.
  setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  auto r = read_ioreg_platform_uuid();
  fs::remove(dir / "ioreg");
  // With the script gone, the second call covers the path where ioreg cannot be started.
  auto missing = read_ioreg_platform_uuid();
  // Restored before the assertions, because a failing ASSERT_TRUE returns from the test at once
  // and would skip any cleanup after it.
  setenv("PATH", old_path.c_str(), 1);
  fs::remove_all(dir);

  ASSERT_TRUE(r.uuid) << r.error;
  EXPECT_EQ(*r.uuid, "11111111-2222-3333-4444-555555555555");
  EXPECT_FALSE(missing.uuid);
}

TEST(IoregRunner, IoregStartsWithDefaultSignalsAndNoneBlocked) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("ioreg-signals-" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    // Answers only when it was started with no signal ignored or blocked,
    // apart from the two the C library keeps for itself (32 and 33).
    std::ofstream f(dir / "ioreg");
    // Signal n is bit n-1 in these masks, so 32 and 33 are bits 31 and 32, together 0x180000000.
    // Any other bit left in either mask makes the script exit without an answer.
    f << "#!/bin/sh\n"
         "blk=$(sed -n 's/^SigBlk:\t//p' /proc/$$/status)\n"
         "ign=$(sed -n 's/^SigIgn:\t//p' /proc/$$/status)\n"
         "[ $(( 0x$blk & ~0x180000000 )) -eq 0 ] || exit 1\n"
         "[ $(( 0x$ign & ~0x180000000 )) -eq 0 ] || exit 1\n"
         "echo '  \"IOPlatformUUID\" = \"66666666-2222-3333-4444-555555555555\"'\n";
  }
  chmod((dir / "ioreg").c_str(), 0755);
  struct sigaction old_pipe {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal and a blocked signal both survive exec, so without the spawn attributes the
  // script would see SIGPIPE in SigIgn and SIGUSR2 in SigBlk.
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  auto r = read_ioreg_platform_uuid();
  setenv("PATH", old_path.c_str(), 1);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  fs::remove_all(dir);

  ASSERT_TRUE(r.uuid) << r.error;
  EXPECT_EQ(*r.uuid, "66666666-2222-3333-4444-555555555555");
}

}  // namespace
}  // namespace macplat
