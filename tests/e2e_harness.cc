/*
 * Gives end-to-end tests a scratch tree, a service process to run in it and ways to observe that
 * process. Static objects set up the temporary directory before main runs, and a listener clears
 * it ahead of each test. A Service object then copies the executables, forks the service and polls
 * it through the client copy, whose printed lines come back through a pipe. The process id and
 * last wait status are shared by starting, waiting, killing and destruction, so whichever call
 * reaps the process sets the id to -1 and the others leave it alone.
 */
#include "tests/e2e_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/ipc/channel/testing/private_tmp.h"

namespace fs = std::filesystem;

namespace e2e {
namespace {

bool g_private_tmp = false;

// Each CTest entry is its own process: as root, give it a private /tmp so the
// fixed socket directory never meets another test's.
struct PrivateTmp {
  PrivateTmp() {
    if (geteuid() != 0) return;
    g_private_tmp = libtessarel::ipc::testing::enter_private_tmp();
  }
} g_private_tmp_setup;

// The private /tmp is made once per process, but a run of the whole binary
// holds many tests: each starts with it as empty as a fresh process finds it,
// so that nothing an earlier test left there (the fixed socket directory,
// planted or moved-aside entries) meets it. Entries on another device (the
// build tree bound back in) stay.
class FreshPrivateTmp : public ::testing::EmptyTestEventListener {
  // GoogleTest calls this before it constructs the fixture, so a Service held as a fixture member
  // makes its scratch tree after the clearing.
  void OnTestStart(const ::testing::TestInfo&) override {
    if (!g_private_tmp) return;
    struct stat tmp;
    if (::lstat("/tmp", &tmp) != 0) return;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/tmp", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      struct stat st;
      // lstat looks at a link itself, so a link is judged by the device it lies on, not by its
      // target's.
      if (::lstat(it->path().c_str(), &st) != 0 || st.st_dev != tmp.st_dev) continue;
      std::error_code rm;
      fs::remove_all(it->path(), rm);
      EXPECT_FALSE(rm) << "cannot clear " << it->path() << " before the test: " << rm.message();
    }
  }
};

// The listener list takes ownership of the appended object, so nothing here deletes it.
struct FreshPrivateTmpSetup {
  FreshPrivateTmpSetup() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshPrivateTmp);
  }
} g_fresh_private_tmp_setup;

void copy_exe(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0755));
}

}  // namespace

bool has_private_tmp() { return g_private_tmp; }

std::string reply_body(const std::string& line) {
  return line.rfind("recv ", 0) == 0 ? line.substr(5) : std::string();
}

// The assertion returns from this function only; after a failure the caller goes on with `s`
// unchanged.
void replace_once(std::string& s, const std::string& from, const std::string& to) {
  auto p = s.find(from);
  ASSERT_NE(p, std::string::npos) << from << " in " << s;
  s.replace(p, from.size(), to);
}

// Takes the text up to the next quote and undoes no escapes. In {"id":"42"} the key is found at 1
// and is 6 long, so the value runs from 7 to the quote at 9: "42".
std::string text_member(const std::string& body, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  auto p = body.find(key);
  if (p == std::string::npos) return "<none>";
  p += key.size();
  return body.substr(p, body.find('"', p) - p);
}

Service::Service() {
  char tmpl[] = "/tmp/e2e.XXXXXX";
  root_ = ::mkdtemp(tmpl);
  fs::create_directories(root_ + "/bin");
  home_ = root_ + "/home";
  fs::create_directories(home_);
  copy_exe(WYT_SERVICE_EXE, bin("service"));
  copy_exe(WYT_CLIENT_EXE, bin("PelVarin Remote"));
  // With a private /tmp the listener has already cleared this directory; in a shared one an
  // earlier run's may remain.
  if (!g_private_tmp) fs::remove_all(kSocketDir);
}

Service::~Service() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The error code overloads keep a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
  if (!g_private_tmp) fs::remove_all(kSocketDir, ec);
}

pid_t Service::start(std::vector<std::string> env, const std::string& exe, mode_t umask) {
  std::string path = exe.empty() ? bin("service") : exe;
  env.push_back("HOME=" + home_);
  env.push_back("PATH=/usr/bin:/bin");
  pid_ = ::fork();
  if (pid_ == 0) {
    std::vector<char*> envp;
    // These pointers borrow the strings in `env`, so everything must be added to it before this
    // loop.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::umask(umask);
    ::execle(path.c_str(), path.c_str(), static_cast<char*>(nullptr), envp.data());
    // Leaves the forked child without running the test process's exit handlers or flushing its
    // copied stdio buffers.
    std::_Exit(127);
  }
  // Each round runs a client, so the limit is a time, not a count of rounds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // Connect from the admitted client: a connect from this test executable
    // would be refused and leave a Warn record in the log under test.
    // It stays until the service has closed its side, so the service finds
    // its executable while it runs.
    if (::access(kSocket, F_OK) == 0 &&
        client({"shut", "eof"}).lines == std::vector<std::string>{"connected", "closed"})
      break;
    int st;
    // The process ended before it was ready: its status is kept for wait_exit, and start returns
    // -1.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_status_ = st;
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pid_;
}

// A process already reaped gives its remembered status at once, so repeated calls agree. -1 means
// either the time ran out or no status was ever recorded.
int Service::wait_exit(int ms) {
  if (pid_ <= 0) return exited_status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      exited_status_ = st;
      return st;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void Service::kill_service(int sig) {
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  // This wait has no time limit, so `sig` must be one that ends the process.
  int st;
  ::waitpid(pid_, &st, 0);
  exited_status_ = st;
  pid_ = -1;
}

RunResult Service::run(const std::string& exe, const std::vector<std::string>& args) {
  int pipefd[2];
  RunResult r;
  // Both ends close on exec, but the copy dup2 makes at descriptor 1 does not, so the program
  // keeps just its stdout. On failure the status stays -1.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return r;
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipefd[1], 1);
    std::vector<char*> argv;
    std::string e = exe;
    argv.push_back(e.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    std::_Exit(127);
  }
  ::close(pipefd[1]);
  // The parent's write end must be closed first, or the read would never see the end. Output is
  // drained before waitpid, since a child blocked on a full pipe could not exit.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  ::waitpid(child, &r.status, 0);
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) r.lines.push_back(line);
  return r;
}

RunResult Service::client(const std::vector<std::string>& steps, const std::string& client_name,
                          const std::vector<std::string>& pre_args) const {
  std::vector<std::string> args = pre_args;
  args.push_back(kSocket);
  args.insert(args.end(), steps.begin(), steps.end());
  return run(bin(client_name), args);
}

// A file that cannot be opened reads as empty text, so the log can be polled before it exists.
std::string Service::read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Service::log_text() const {
  return read_file(home_ + "/Library/Logs/PelVarin Remote/service/service_rCURRENT.log");
}

std::vector<std::string> Service::log_lines_with(const std::string& needle) const {
  std::vector<std::string> out;
  std::istringstream in(log_text());
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

bool Service::wait_for_log(const std::string& needle, size_t times, int ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Checked before the deadline, so even a limit of 0 ms gets one look at the log.
    if (log_count(needle) >= times) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

size_t Service::log_count(const std::string& needle) const {
  const std::string log = log_text();
  size_t n = 0;
  // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
  return n;
}

std::string Service::config_path(const std::string& suffix) const {
  return home_ + "/Library/Preferences/com.pelvarin.PelVarin-Remote/PelVarin Remote" + suffix +
         ".toml";
}

std::vector<std::string> environment_for_other_account() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (v.rfind("TSAN_OPTIONS=", 0) == 0) v = "TSAN_OPTIONS=halt_on_error=1";
    env.push_back(std::move(v));
  }
  return env;
}

}  // namespace e2e
