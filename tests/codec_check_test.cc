// The service executable started as the codec check starts it: with the one
// argument "--check-hwcodec-config". It must end at once, and never act as a
// second service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_harness.h"

namespace fs = std::filesystem;
using e2e::Service;

namespace {

// Runs `exe` with `args` and HOME set to `home`; gives its wait status, or -1
// when it has not ended within a generous time (it is then killed).
int run_with_home(const std::string& exe, const std::vector<std::string>& args,
                  const std::string& home) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string home_env = "HOME=" + home;
    std::string path_env = "PATH=/usr/bin:/bin";
    char* envp[] = {home_env.data(), path_env.data(), nullptr};
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    std::string arg0 = exe;
    argv.push_back(arg0.data());
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::execve(exe.c_str(), argv.data(), envp);
    std::_Exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    out.push_back(fs::relative(it->path(), dir).string());
  return out;
}

TEST(CodecCheckArgument, EndsAtOnceWithoutLoggingConfigurationOrSocket) {
  Service svc;
  int st = run_with_home(svc.bin("service"), {"--check-hwcodec-config"}, svc.home());
  ASSERT_NE(st, -1) << "still running: it started as a service";
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(tree(svc.home()), std::vector<std::string>{});
  if (e2e::has_private_tmp()) {
    EXPECT_FALSE(fs::exists(e2e::kSocketDir));
  }
}

TEST(CodecCheckArgument, BesideALiveServiceTouchesNothingOfIt) {
  if (geteuid() != 0) GTEST_SKIP() << "the service's channel admits only root and the console user";
  Service svc;
  ASSERT_GT(svc.start(), 0);
  // Served in order: once this is answered, the start-up probe's refusal is
  // in the log too.
  ASSERT_EQ(svc.client({"send", e2e::kRequest, "recv"}).lines.size(), 2u);
  const std::string pid_file = Service::read_file(e2e::kPidFile);
  const std::vector<std::string> before = tree(svc.home());
  const std::string log_before = svc.log_text();

  // The live service's own executable, as the relay would start it.
  int st = run_with_home(svc.bin("service"), {"--check-hwcodec-config"}, svc.home());
  ASSERT_NE(st, -1) << "still running: it started as a service";
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(tree(svc.home()), before);
  EXPECT_EQ(svc.log_text(), log_before);
  EXPECT_EQ(Service::read_file(e2e::kPidFile), pid_file);
  auto r = svc.client({"send", e2e::kRequest, "recv"});
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[1].rfind(R"(recv {"t":"SyncConfig","c":[)", 0), 0u) << r.lines[1];
}

// Any other argument list is no check: the service starts as always.
TEST(CodecCheckArgument, WithAnotherArgumentBesideItTheServiceStarts) {
  Service svc;
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string home_env = "HOME=" + svc.home();
    char* envp[] = {home_env.data(), nullptr};
    std::string exe = svc.bin("service");
    char a1[] = "--check-hwcodec-config";
    char a2[] = "x";
    char* argv[] = {exe.data(), a1, a2, nullptr};
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::execve(exe.c_str(), argv, envp);
    std::_Exit(127);
  }
  bool logged = false;
  for (int i = 0; i < 3000 && !logged; ++i) {
    logged = svc.log_text().find("Username: ") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(logged);
}

}  // namespace
