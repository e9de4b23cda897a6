// Starts the built service executable as a daemon manager would, with a fresh
// HOME and odd standard descriptors, and checks what it leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/platform/macos.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct StdioPlan {
  bool close_stdin = true;
  bool close_stdout = true;
  bool close_stderr = false;  // else it goes to `stderr_file`
};

class ServiceProcess {
 public:
  ServiceProcess(const fs::path& home, std::optional<std::string> log_env, StdioPlan plan,
                 const fs::path& stderr_file) {
    std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
    if (log_env) env.push_back("TESSAREL_LOG=" + *log_env);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = WYT_SERVICE_EXE;
    char* argv[] = {exe.data(), nullptr};
    int err_fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
      if (err_fd >= 0) dup2(err_fd, 100);
      if (plan.close_stdin) close(0);
      if (plan.close_stdout) close(1);
      if (plan.close_stderr) {
        close(2);
      } else {
        dup2(100, 2);
      }
      close(100);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    if (err_fd >= 0) close(err_fd);
  }
  ~ServiceProcess() { stop(); }

  pid_t pid() const { return pid_; }

  // The exit status once the process has ended by itself; nothing while it runs.
  std::optional<int> poll() {
    if (status_) return status_;
    int st = 0;
    if (pid_ > 0 && waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_;
  }

  // Ends a process that is still running; gives its wait status.
  int stop() {
    if (!poll() && pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
      status_ = st;
    }
    return status_.value_or(0);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class ServiceStart : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/service_start_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    fs::create_directories(home_);
    log_dir_ = home_ / "Library" / "Logs" / "PelVarin Remote" / "service";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
    // The socket directory is fixed; leave nothing of ours in it.
    const fs::path sock_dir = "/tmp/PelVarin Remote-service";
    for (pid_t pid : started_) {
      fs::path pid_file = sock_dir / "ipc_service.pid";
      if (read_file(pid_file) == std::to_string(pid)) {
        fs::remove(sock_dir / "ipc_service", ec);
        fs::remove(pid_file, ec);
        fs::remove(sock_dir, ec);  // only when empty
      }
    }
  }

  // Waits until the log holds `needle` or the process has ended (30 s at
  // most); gives the log text.
  std::string wait_for_log(ServiceProcess& p, const std::string& needle) {
    const fs::path file = log_dir_ / "service_rCURRENT.log";
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      std::string text = read_file(file);
      if (text.find(needle) != std::string::npos) return text;
      if (p.poll() || std::chrono::steady_clock::now() > deadline) return read_file(file);
      std::this_thread::sleep_for(10ms);
    }
  }

  fs::path root_, home_, log_dir_;
  std::vector<pid_t> started_;
};

TEST_F(ServiceStart, StartsWithClosedStdioAndLogsWhoItRunsAs) {
  ServiceProcess p(home_, std::nullopt, StdioPlan{}, root_ / "stderr");
  started_.push_back(p.pid());
  std::string text = wait_for_log(p, "Username: ");

  const std::string user = libtessarel::platform::macos::current_user_name();
  const RE2 line(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] INFO \[src/ipc/service/ipc_service\.cc:\d+\] Username: )" +
      RE2::QuoteMeta(user));
  std::istringstream lines(text);
  std::string first;
  std::getline(lines, first);
  EXPECT_TRUE(RE2::FullMatch(first, line)) << text;

  // It serves: the pid file names it and its socket is bound, while it runs.
  const fs::path sock_dir = "/tmp/PelVarin Remote-service";
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (read_file(sock_dir / "ipc_service.pid") != std::to_string(p.pid()) && !p.poll() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(p.poll()) << "the service ended: " << *p.poll();
  ASSERT_EQ(read_file(sock_dir / "ipc_service.pid"), std::to_string(p.pid()));
  EXPECT_EQ(fs::status(sock_dir / "ipc_service").type(), fs::file_type::socket);
  // The closed descriptors were reopened on /dev/null.
  for (int fd : {0, 1}) {
    std::error_code ec;
    EXPECT_EQ(
        fs::read_symlink("/proc/" + std::to_string(p.pid()) + "/fd/" + std::to_string(fd), ec),
        "/dev/null")
        << fd;
  }
  p.stop();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(log_dir_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"service_rCURRENT.log"});
  EXPECT_EQ(read_file(root_ / "stderr"), "");
}

TEST_F(ServiceStart, AllStdioClosedStillLogs) {
  ServiceProcess p(home_, "info", StdioPlan{true, true, true}, root_ / "stderr");
  started_.push_back(p.pid());
  EXPECT_NE(wait_for_log(p, "Username: ").find("] INFO [src/ipc/service/ipc_service.cc:"),
            std::string::npos);
}

TEST_F(ServiceStart, UnreadableLogSpecificationWritesNoLogAtAll) {
  ServiceProcess p(home_, "bogus", StdioPlan{}, root_ / "stderr");
  started_.push_back(p.pid());
  // Nothing to wait for in the log: give the service a moment to start and
  // write its first record, or to end.
  auto deadline = std::chrono::steady_clock::now() + 1500ms;
  while (!p.poll() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  if (p.poll()) {
    ASSERT_TRUE(WIFEXITED(*p.poll()));
    EXPECT_EQ(WEXITSTATUS(*p.poll()), 0);
  }
  p.stop();
  EXPECT_FALSE(fs::exists(home_ / "Library" / "Logs"));
}

}  // namespace
