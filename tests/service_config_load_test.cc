// The service's configuration files as it finds them at its first request:
// a file it cannot open for want of descriptors, a FIFO in place of a file,
// and the temporary files of a store that a kill interrupted.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_harness.h"

namespace fs = std::filesystem;
using e2e::kRequest;
using e2e::replace_once;
using e2e::reply_body;
using e2e::Service;
using e2e::text_member;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

constexpr const char* kConfigDir = "/Library/Preferences/com.pelvarin.PelVarin-Remote";

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<int> open_descriptors(pid_t pid) {
  std::vector<int> fds;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    fds.push_back(std::stoi(it->path().filename().string()));
  std::sort(fds.begin(), fds.end());
  return fds;
}

// True when `pid` holds every descriptor below `limit`, so that its next open
// fails.
bool no_descriptor_free(pid_t pid, rlim_t limit) {
  std::vector<int> fds = open_descriptors(pid);
  size_t below = 0;
  for (int fd : fds) below += static_cast<rlim_t>(fd) < limit;
  return below == limit;
}

template <class P>
bool wait_until(P pred, int ms = 30000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The client in its holding mode, steered through its standard input.
class HoldingClient {
 public:
  HoldingClient(const std::string& exe, int held, const std::vector<std::string>& steps) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<std::string> args = {exe, "--hold", std::to_string(held), e2e::kSocket};
      args.insert(args.end(), steps.begin(), steps.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = ::fdopen(out[0], "r");
  }
  ~HoldingClient() { finish(); }

  // The next line it prints, without its line break; "" at its end.
  std::string line() {
    char buf[65536];
    if (out_ == nullptr || std::fgets(buf, sizeof buf, out_) == nullptr) return "";
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void go() { (void)!::write(in_, "go\n", 3); }
  // Closes every connection and waits for the client to end.
  void finish() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (out_ != nullptr) std::fclose(out_);
    out_ = nullptr;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

class ServiceConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "the service's channel admits only root and the console user";
  }
  std::string dir() const { return svc.home() + kConfigDir; }
  std::string fetch() {
    auto r = svc.client({"send", kRequest, "recv"});
    EXPECT_EQ(r.lines.size(), 2u);
    return r.lines.size() == 2 ? reply_body(r.lines[1]) : std::string();
  }
  // Stores records of its own through a replacement; the fetch after it.
  std::string store_records() {
    std::string pair = fetch();
    replace_once(pair, R"("rendezvous_server":"")", R"("rendezvous_server":"rs.kept")");
    replace_once(pair, R"("options":{})", R"("options":{"kept":"Y"})");
    EXPECT_EQ(reply_body(svc.client({"send", pair, "recv"}).lines.at(1)), kRequest);
    return fetch();
  }
  Service svc;
};

// At the first request every descriptor is taken by admitted connections that
// wait. The request fails and ends its connection, nothing is made from
// defaults or set aside; once the connections are gone the stored records are
// served and a replacement keeps the device's identity.
TEST_F(ServiceConfigLoad, NoFreeDescriptorAtTheFirstRequestLosesNothing) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check, built beside ASan, opens a pipe of its own to look at
  // memory: with no descriptor free the service would report every virtual call.
  GTEST_SKIP() << "the vptr check needs a free descriptor; runs in the default and tsan builds";
#endif
  ASSERT_GT(svc.start(), 0);
  const std::string stored = store_records();
  ASSERT_THAT(stored, HasSubstr(R"("options":{"kept":"Y"})"));
  const std::string config_text = Service::read_file(svc.config_path(""));
  svc.kill_service(SIGKILL);

  ASSERT_GT(svc.start(), 0);
  const pid_t pid = svc.pid();
  rlimit saved{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &saved), 0);
  // A limit that leaves three descriptors free: the lowest numbers not in use.
  const std::vector<int> in_use = open_descriptors(pid);
  rlimit low = saved;
  low.rlim_cur = 0;
  for (int free_left = 3; free_left > 0; ++low.rlim_cur) {
    if (!std::binary_search(in_use.begin(), in_use.end(), static_cast<int>(low.rlim_cur)))
      --free_left;
  }
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);

  HoldingClient holder(svc.bin("PelVarin Remote"), 8, {"send", kRequest, "recv"});
  ASSERT_EQ(holder.line(), "connected");
  ASSERT_EQ(holder.line(), "held 8");
  // The service has taken connections until no descriptor was left.
  ASSERT_TRUE(svc.wait_for_log("Couldn't get client: ")) << svc.log_text();
  ASSERT_TRUE(wait_until([&] { return no_descriptor_free(pid, low.rlim_cur); }))
      << ::testing::PrintToString(open_descriptors(pid));
  holder.go();
  EXPECT_EQ(holder.line(), "closed");
  holder.finish();
  ASSERT_TRUE(
      svc.wait_for_log("Ended SyncConfig connection, configuration could not be read: "
                       "error=Failed to load configuration file, peer_uid=Some(0)"))
      << svc.log_text();
  EXPECT_THAT(svc.log_text(), HasSubstr("Failed to load config '" + svc.config_path("") +
                                        "': Failed to load configuration file"));
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &saved, nullptr), 0);

  std::string again;
  ASSERT_TRUE(wait_until([&] {
    auto r = svc.client({"send", kRequest, "recv"});
    again = r.lines.size() == 2 ? reply_body(r.lines[1]) : std::string();
    return !again.empty();
  }));
  EXPECT_EQ(text_member(again, "id"), text_member(stored, "id"));
  EXPECT_THAT(again, HasSubstr(R"("rendezvous_server":"rs.kept")"));
  EXPECT_THAT(again, HasSubstr(R"("options":{"kept":"Y"})"));
  EXPECT_EQ(Service::read_file(svc.config_path("")), config_text);
  std::string next = again;
  replace_once(next, R"("kept":"Y")", R"("kept":"N")");
  EXPECT_EQ(reply_body(svc.client({"send", next, "recv"}).lines.at(1)), kRequest);
  EXPECT_EQ(fetch(), next);
  EXPECT_THAT(list_dir(dir()), ElementsAre("PelVarin Remote.toml", "PelVarin Remote2.toml"));
  EXPECT_EQ(svc.log_count("ID is invalid, generating new one"), 1u);  // the first lifetime's
}

// A FIFO at each configuration path, with no writer: the service answers
// instead of waiting for one, and the FIFOs are set aside by the stores.
TEST_F(ServiceConfigLoad, FifoAtTheConfigurationPathsIsUnreadableAndNeverWaitedFor) {
  fs::create_directories(dir());
  for (const char* suffix : {"", "2"})
    ASSERT_EQ(::mkfifo(svc.config_path(suffix).c_str(), 0644), 0);
  ASSERT_GT(svc.start(), 0);
  std::string pair = fetch();
  ASSERT_THAT(pair, StartsWith(R"({"t":"SyncConfig","c":[{)"));
  for (const char* suffix : {"", "2"}) {
    EXPECT_THAT(svc.log_text(), HasSubstr("Failed to load config '" + svc.config_path(suffix) +
                                          "': Failed to read configuration file"));
  }
  replace_once(pair, R"("options":{})", R"("options":{"after":"fifo"})");
  EXPECT_EQ(reply_body(svc.client({"send", pair, "recv"}).lines.at(1)), kRequest);
  EXPECT_EQ(fetch(), pair);
  auto names = list_dir(dir());
  ASSERT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "PelVarin Remote.toml");
  EXPECT_THAT(names[1], StartsWith("PelVarin Remote.toml.bad-"));
  EXPECT_EQ(names[2], "PelVarin Remote2.toml");
  EXPECT_THAT(names[3], StartsWith("PelVarin Remote2.toml.bad-"));
  for (size_t i : {0u, 2u}) {
    struct stat st {};
    ASSERT_EQ(::lstat((dir() + "/" + names[i]).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << names[i];
  }
}

// A service killed during its stores leaves temporary files; the next one
// removes them when it first reads each file, and leaves those of a process
// that still runs.
TEST_F(ServiceConfigLoad, TemporaryFilesOfAKilledServiceAreRemovedAtTheNextLoad) {
  ASSERT_GT(svc.start(), 0);
  const std::string stored = store_records();
  const std::string dead = std::to_string(svc.pid());
  svc.kill_service(SIGKILL);
  const std::string live = std::to_string(::getpid());
  const std::vector<std::string> leftovers = {
      "PelVarin Remote." + dead + "_ThreadId(1)_1766700000000000001",
      "PelVarin Remote." + dead + "_ThreadId(3)_1766700000000000002",
      "PelVarin Remote2." + dead + "_ThreadId(1)_1766700000000000003",
  };
  const std::string kept = "PelVarin Remote2." + live + "_ThreadId(1)_1766700000000000004";
  for (const auto& name : leftovers) {
    std::FILE* f = std::fopen((dir() + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("enc_id = '00", f);
    std::fclose(f);
  }
  std::FILE* f = std::fopen((dir() + "/" + kept).c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);

  ASSERT_GT(svc.start(), 0);
  const std::string again = fetch();
  EXPECT_EQ(text_member(again, "id"), text_member(stored, "id"));
  EXPECT_THAT(again, HasSubstr(R"("options":{"kept":"Y"})"));
  EXPECT_THAT(list_dir(dir()), ElementsAre("PelVarin Remote.toml", kept, "PelVarin Remote2.toml"));
  for (const auto& name : leftovers) {
    EXPECT_TRUE(svc.wait_for_log("Removed temporary file '" + dir() + "/" + name +
                                 "' left by an interrupted store"))
        << svc.log_text();
  }
}

}  // namespace
