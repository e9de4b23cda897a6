// What one large frame costs the running service: its peak resident memory
// while it reads the frame, measured from outside through /proc.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e_harness.h"

namespace fs = std::filesystem;
using e2e::Service;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Frames stay below the longest the channel takes (16 MiB), which a header
// announcing more never gets past.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators and shadow memory make resident sizes say
// nothing about this code: only the outcome is checked there.
constexpr bool kMeasure = false;
constexpr size_t kFrameBytes = size_t{12} << 20;
constexpr size_t kSyncBytes = size_t{2} << 20;
#else
constexpr bool kMeasure = true;
constexpr size_t kFrameBytes = size_t{15} << 20;
constexpr size_t kSyncBytes = size_t{8} << 20;
#endif

// A field of /proc/PID/status in bytes ("VmHWM", "VmRSS").
size_t status_bytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  ADD_FAILURE() << field << " of " << pid;
  return 0;
}

// Starts a new peak from the present resident size.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

class ServiceMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "the service's channel admits only root and the console user";
    // Admitted beside the service: the application's name, in another case.
    fs::copy_file(WYT_BIG_FRAME_EXE, big_client_, fs::copy_options::overwrite_existing);
    fs::permissions(big_client_, fs::perms(0755));
    ASSERT_GT(svc.start(), 0);
  }

  // Sends one frame of `shape`; gives the client's lines and the rise of the
  // service's peak resident size above what it held before.
  std::vector<std::string> send(const std::string& shape, size_t bytes, size_t& rise) {
    reset_peak(svc.pid());
    const size_t before = status_bytes(svc.pid(), "VmRSS");
    auto r = Service::run(big_client_, {e2e::kSocket, shape, std::to_string(bytes)});
    const size_t peak = status_bytes(svc.pid(), "VmHWM");
    rise = peak > before ? peak - before : 0;
    return r.lines;
  }

  Service svc;
  const std::string big_client_ = svc.bin("PELVARIN REMOTE");
};

// A frame that is not SyncConfig is refused by its tag, whichever member
// comes first: it costs little more than the frame itself, though read in
// full its content would hold many times that.
TEST_F(ServiceMemoryTest, ARefusedLargeFrameCostsLittleMoreThanItself) {
  for (const std::string shape : {"tag-first", "content-first"}) {
    size_t rise = 0;
    EXPECT_THAT(send(shape, kFrameBytes, rise), ElementsAre("closed")) << shape;
    if (kMeasure) {
      EXPECT_LE(rise, kFrameBytes + kFrameBytes / 2) << shape;
    }
    std::printf("%s: peak rise %zu for a frame of %zu\n", shape.c_str(), rise, kFrameBytes);
  }
  EXPECT_THAT(svc.log_text(),
              HasSubstr("Rejected non-sync data on protected _service IPC channel: "
                        "postfix=_service, data_kind=Discriminant(52), peer_uid=Some(0)"));
  // The service serves on.
  auto r = svc.client({"send", e2e::kRequest, "recv"});
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_THAT(r.lines[1], StartsWith(R"(recv {"t":"SyncConfig","c":[)"));
}

// A large replacement, in either member order, is read, stored and
// acknowledged within a constant multiple of its frame. (Most of it is the
// record itself, held while it is read, copied for its file and written out:
// a map entry takes some hundred bytes for the fifteen of its text.)
TEST_F(ServiceMemoryTest, ALargeReplacementIsStoredWithinAConstantMultipleOfItsFrame) {
  for (const std::string shape : {"sync", "sync-content-first"}) {
    size_t rise = 0;
    EXPECT_THAT(send(shape, kSyncBytes, rise), ElementsAre(R"(recv {"t":"SyncConfig","c":null})"))
        << shape;
    if (kMeasure) {
      EXPECT_LE(rise, kSyncBytes * 40) << shape;
    }
    std::printf("%s: peak rise %zu for a frame of %zu\n", shape.c_str(), rise, kSyncBytes);
  }
  EXPECT_THAT(Service::read_file(svc.config_path("2")), HasSubstr("k0000ffff = ''"));
  // And over a stored record of its size.
  size_t rise = 0;
  EXPECT_THAT(send("sync-other", kSyncBytes, rise),
              ElementsAre(R"(recv {"t":"SyncConfig","c":null})"));
  if (kMeasure) {
    EXPECT_LE(rise, kSyncBytes * 40);
  }
  std::printf("sync-other over a stored record: peak rise %zu for a frame of %zu\n", rise,
              kSyncBytes);
  EXPECT_THAT(Service::read_file(svc.config_path("2")), HasSubstr("k0000ffff = 'v'"));
}

// A replacement over a stored record of its size, in the service's two
// states: the stored record still to be read from its file (the first use
// after a start), and already read (after a fetch). For options of a few
// bytes and of 64. After a load the service holds heap the load freed, which
// a replacement reuses before it takes more: the rise after a fetch is a
// lower bound of what the replacement costs.
TEST_F(ServiceMemoryTest, AReplacementOverAStoredRecordOfItsSize) {
  const auto fetch = [&] {
    auto r = svc.client({"send", e2e::kRequest, "recv"});
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_THAT(r.lines[1], StartsWith(R"(recv {"t":"SyncConfig","c":[)"));
  };
  const auto restart = [&] {
    svc.kill_service(SIGKILL);
    ASSERT_GT(svc.start(), 0);
  };
  const struct {
    std::string first, other, first_line, other_line;
  } shapes[] = {
      {"sync", "sync-other", "k0000ffff = ''", "k0000ffff = 'v'"},
      // Entries of 64-byte values: a frame of 2 MiB holds some 26,000 of them.
      {"sync-wide", "sync-wide-other", "k00003fff = '" + std::string(64, 'a') + "'",
       "k00003fff = '" + std::string(64, 'b') + "'"},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.first);
    // A fresh service with no stored record.
    svc.kill_service(SIGKILL);
    fs::remove(svc.config_path("2"));
    ASSERT_GT(svc.start(), 0);
    size_t rise = 0;
    const auto replace = [&](const std::string& shape, const std::string& line,
                             const std::string& what) {
      EXPECT_THAT(send(shape, kSyncBytes, rise),
                  ElementsAre(R"(recv {"t":"SyncConfig","c":null})"));
      if (kMeasure) {
        EXPECT_LE(rise, kSyncBytes * 40) << what;
      }
      std::printf("%s %s: peak rise %zu for a frame of %zu\n", shape.c_str(), what.c_str(), rise,
                  kSyncBytes);
      EXPECT_THAT(Service::read_file(svc.config_path("2")), HasSubstr(line)) << what;
    };
    replace(s.first, s.first_line, "first");
    restart();
    replace(s.other, s.other_line, "over a stored record, first use after a start");
    restart();
    fetch();
    replace(s.first, s.first_line, "over a stored record read before");
  }
}

}  // namespace
