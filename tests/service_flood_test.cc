// The service against hostile local accounts and an unfriendly start: floods of
// connections and of refusals, executable names built to forge log records,
// an upgrade that renames a new executable over the running one, and a start
// under a umask of 000 or with almost no free descriptors.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e_harness.h"

namespace fs = std::filesystem;
using e2e::kRequest;
using e2e::Service;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

constexpr const char* kExeRefusal =
    "Rejected unauthorized connection on protected service-scoped IPC channel due to executable "
    "mismatch: ";
constexpr const char* kNobody = "65534";

mode_t mode_of(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void copy_exe(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0755));
}

// A child process whose standard output is read through a pipe.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;

  Child() = default;
  Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)), out(std::exchange(o.out, nullptr)) {}
  Child& operator=(Child&&) = delete;

  // Runs `argv` with `env`; a non-negative `nofile` limits its descriptors,
  // and standard error goes to `stderr_file` when one is given.
  static Child spawn(std::vector<std::string> argv, std::vector<std::string> env = {},
                     const std::string& stderr_file = "", rlim_t nofile = RLIM_INFINITY) {
    int p[2];
    Child c;
    if (::pipe2(p, O_CLOEXEC) != 0) return c;
    int err = stderr_file.empty()
                  ? -1
                  : ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    c.pid = ::fork();
    if (c.pid == 0) {
      ::dup2(p[1], 1);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::close(null);
      if (err >= 0) ::dup2(err, 2);
      if (nofile != RLIM_INFINITY) {
        rlimit lim{nofile, nofile};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(126);
      }
      std::vector<char*> args, envp;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(args[0], args.data(), env.empty() ? environ : envp.data());
      std::_Exit(127);
    }
    ::close(p[1]);
    if (err >= 0) ::close(err);
    c.out = ::fdopen(p[0], "r");
    return c;
  }

  // The next line of its output without the line end; empty at the end, or
  // when none comes within a minute.
  std::string line() {
    char buf[4096];
    if (out == nullptr) return "";
    pollfd p{::fileno(out), POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1 || std::fgets(buf, sizeof buf, out) == nullptr) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // Its wait status once it has ended within `limit`; -1 when it still runs.
  int wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return st;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
  }

  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out != nullptr) std::fclose(out);
  }
};

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "peers switch accounts and the service runs as root";
    // Other accounts run copies from the scratch tree.
    fs::permissions(svc.root(), fs::perms(0755));
  }

  std::vector<std::string> service_env() const {
    return {"HOME=" + svc.home(), "PATH=/usr/bin:/bin"};
  }

  // Runs a client copy as another account.
  Child as_nobody(const std::string& client, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", std::string("--reuid=") + kNobody,
                                     std::string("--regid=") + kNobody, "--clear-groups",
                                     svc.bin(client)};
    argv.insert(argv.end(), args.begin(), args.end());
    return Child::spawn(argv, e2e::environment_for_other_account());
  }

  Service svc;
};

// Four processes of another account keep the listener's backlog full. Admitted
// clients wait for room and are all answered; a second instance started
// meanwhile sees a live instance and leaves the channel to it.
TEST_F(HostileTest, FloodDelaysAdmittedClientsAndKeepsASecondInstanceOut) {
  ASSERT_GT(svc.start(), 0);
  copy_exe(WYT_CLIENT_EXE, svc.bin("flooder"));
  std::vector<Child> flooders;
  for (int i = 0; i < 4; ++i) flooders.push_back(as_nobody("flooder", {"--flood", e2e::kSocket}));
  for (auto& f : flooders) ASSERT_EQ(f.line(), "backlog full");

  auto fetched = Service::run(svc.bin("PelVarin Remote"), {"--fetch", "20", "30000", e2e::kSocket});
  EXPECT_EQ(fetched.lines, std::vector<std::string>{"answered 20 of 20"});

  Child second = Child::spawn({svc.bin("service")}, service_env());
  const int status = second.wait_exit(60s);
  ASSERT_NE(status, -1) << "a second instance serves beside the first";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(svc.wait_for_log("Failed to start ipc_service: Address already in use"))
      << svc.log_text();

  // Still flooded, the first instance keeps the channel and serves.
  EXPECT_EQ(Service::read_file(e2e::kPidFile), std::to_string(svc.pid()));
  fetched = Service::run(svc.bin("PelVarin Remote"), {"--fetch", "1", "30000", e2e::kSocket});
  EXPECT_EQ(fetched.lines, std::vector<std::string>{"answered 1 of 1"});
  flooders.clear();
  int st = 0;
  EXPECT_EQ(::waitpid(svc.pid(), &st, WNOHANG), 0) << "the first instance ended";
}

// A first instance that is stopped never empties its backlog, whoever filled
// it: with every connection held open, or with connections closed at once
// (which stay queued all the same). A later start sees that nobody accepts,
// takes the channel over and serves.
TEST_F(HostileTest, StoppedInstanceWithAFullBacklogIsReplaced) {
  copy_exe(WYT_CLIENT_EXE, svc.bin("filler"));
  for (const char* how : {"--fill", "--flood"}) {
    SCOPED_TRACE(how);
    ASSERT_GT(svc.start(), 0);
    const size_t started = svc.log_count("Started protected ipc service server");
    ASSERT_EQ(::kill(svc.pid(), SIGSTOP), 0);
    {
      Child filler = as_nobody("filler", {how, e2e::kSocket});
      ASSERT_EQ(filler.line(), "backlog full");
    }
    Child second = Child::spawn({svc.bin("service")}, service_env());
    EXPECT_TRUE(svc.wait_for_log("Started protected ipc service server", started + 1, 30000))
        << svc.log_text();
    EXPECT_EQ(second.wait_exit(0ms), -1) << "the later start ended";
    // The pid file is written once the listener stands, after the record.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (Service::read_file(e2e::kPidFile) != std::to_string(second.pid) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Service::read_file(e2e::kPidFile), std::to_string(second.pid));
    auto fetched =
        Service::run(svc.bin("PelVarin Remote"), {"--fetch", "1", "30000", e2e::kSocket});
    EXPECT_EQ(fetched.lines, std::vector<std::string>{"answered 1 of 1"});
    EXPECT_THAT(svc.log_text(), Not(HasSubstr("Failed to start ipc_service")));
    svc.kill_service(SIGKILL);
    if (HasFailure()) break;
  }
}

// A root process whose executable is not the service's own is refused each
// time, but written to the log once per 5 seconds, with the count of the
// refusals in between.
TEST_F(HostileTest, ExecutableRefusalsAreRateLimited) {
  ASSERT_GT(svc.start(), 0);
  copy_exe(WYT_CLIENT_EXE, svc.bin("other"));
  constexpr int kTries = 30;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kTries; ++i)
    EXPECT_EQ(svc.client({"eof"}, "other").lines,
              (std::vector<std::string>{"connected", "closed"}));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(svc.wait_for_log(kExeRefusal)) << svc.log_text();
  // Past the window of every record so far: the next refusal is written.
  std::this_thread::sleep_for(5500ms);
  EXPECT_EQ(svc.client({"eof"}, "other").lines, (std::vector<std::string>{"connected", "closed"}));
  ASSERT_TRUE(svc.wait_for_log("similar events)")) << svc.log_text();

  auto lines = svc.log_lines_with(kExeRefusal);
  // One record per 5-second window the loop spanned, and the last one.
  const auto windows = std::chrono::duration_cast<std::chrono::seconds>(took).count() / 5 + 1;
  EXPECT_LE(static_cast<long>(lines.size()), windows + 1) << svc.log_text();
  // Every refusal is accounted for: written, or counted in the next record.
  uint64_t counted = 0;
  for (const auto& l : lines) {
    auto at = l.find(" (suppressed ");
    if (at != std::string::npos) counted += std::stoull(l.substr(at + 13));
  }
  EXPECT_EQ(lines.size() + counted, static_cast<size_t>(kTries + 1)) << svc.log_text();
}

// A peer's executable name is the peer's choice: a line break in it is written
// escaped, inside the one refusal record.
TEST_F(HostileTest, LineBreakInAPeerPathForgesNoRecord) {
  ASSERT_GT(svc.start(), 0);
  const std::string forged = "[2001-01-01 00:00:00.000000 +00:00] INFO [forged.cc:1] forged";
  copy_exe(WYT_CLIENT_EXE, svc.bin("evil\n" + forged));
  EXPECT_EQ(svc.client({"eof"}, "evil\n" + forged).lines,
            (std::vector<std::string>{"connected", "closed"}));
  ASSERT_TRUE(svc.wait_for_log(kExeRefusal)) << svc.log_text();
  auto lines = svc.log_lines_with(kExeRefusal);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("/bin/evil\\n" + forged + "'"));
  EXPECT_THAT(svc.log_lines_with("forged.cc"), testing::ElementsAre(lines[0]));
}

// An upgrade renames the new executable over the running one. The service then
// compares its peers with the new file, so its sibling client is admitted; a
// client whose own file was renamed over while it ran is still refused.
TEST_F(HostileTest, ExecutableRenamedOverKeepsAdmittingItsSibling) {
  ASSERT_GT(svc.start(), 0);
  copy_exe(WYT_SERVICE_EXE, svc.bin(".service.new"));
  ASSERT_EQ(::rename(svc.bin(".service.new").c_str(), svc.bin("service").c_str()), 0);
  auto r = svc.client({"send", kRequest, "recv"});
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_THAT(r.lines[1], testing::StartsWith(R"(recv {"t":"SyncConfig","c":[)"));
  EXPECT_THAT(svc.log_text(), Not(HasSubstr("Rejected")));

  // The client starts, then its file is replaced before it connects.
  const std::string flag = svc.root() + "/go";
  std::vector<std::string> lines;
  std::thread client([&] {
    lines = svc.client({"eof"}, "PelVarin Remote", {"--after", flag}).lines;
  });
  for (int i = 0; i < 3000 && ::access((flag + ".ready").c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(10ms);
  copy_exe(WYT_CLIENT_EXE, svc.bin(".client.new"));
  ::rename(svc.bin(".client.new").c_str(), svc.bin("PelVarin Remote").c_str());
  ::close(::open(flag.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  client.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"connected", "closed"}));
  EXPECT_TRUE(svc.wait_for_log(kExeRefusal)) << svc.log_text();
}

// The service's file deleted from a directory others may write: a link that
// another account plants at its name, to a directory of its own holding a
// sibling named like the application, makes no peer there a sibling. With its
// own file gone the service knows no own path and admits no one by it.
TEST_F(HostileTest, LinkPlantedAtTheNameOfADeletedExecutableMakesNoSibling) {
  fs::permissions(svc.root() + "/bin", fs::perms(01777));
  ASSERT_GT(svc.start(), 0);
  ASSERT_EQ(::unlink(svc.bin("service").c_str()), 0);
  const std::string theirs = svc.root() + "/theirs";
  fs::create_directories(theirs);
  fs::permissions(theirs, fs::perms(0777));
  copy_exe(WYT_CLIENT_EXE, theirs + "/PelVarin Remote");
  copy_exe(WYT_CLIENT_EXE, theirs + "/service");
  Child planter = Child::spawn(
      {"/usr/bin/setpriv", std::string("--reuid=") + kNobody, std::string("--regid=") + kNobody,
       "--clear-groups", "/bin/ln", "-s", theirs + "/service", svc.bin("service")},
      e2e::environment_for_other_account());
  ASSERT_NE(planter.wait_exit(30s), -1);
  ASSERT_TRUE(fs::is_symlink(svc.bin("service")));

  // The console user's client in the planter's directory.
  auto r = Service::run(theirs + "/PelVarin Remote", {e2e::kSocket, "send", kRequest, "recv"});
  EXPECT_THAT(r.lines, Not(::testing::Contains(::testing::StartsWith("recv {"))));
  ASSERT_TRUE(svc.wait_for_log(kExeRefusal)) << svc.log_text();
  EXPECT_THAT(svc.log_text(), HasSubstr("err=Failed to resolve current executable path: "));
}

// Started under umask 000, the service still creates what it owns with the
// modes of the usual umask: directories 0755, the log 0644, secrets 0600.
TEST_F(HostileTest, ModesDoNotDependOnTheInheritedUmask) {
  ASSERT_GT(svc.start({}, "", 0), 0);
  auto r = svc.client({"send", kRequest, "recv"});
  ASSERT_EQ(r.lines.size(), 2u);
  std::string pair = r.lines[1].substr(5);
  auto at = pair.find(R"("rendezvous_server":"")");
  ASSERT_NE(at, std::string::npos);
  pair.replace(at, 22, R"("rendezvous_server":"rs.test")");
  ASSERT_EQ(svc.client({"send", pair, "recv"}).lines.at(1), std::string("recv ") + kRequest);

  const std::string h = svc.home();
  const std::string logs = h + "/Library/Logs/PelVarin Remote/service";
  const std::string prefs = h + "/Library/Preferences/com.pelvarin.PelVarin-Remote";
  struct Want {
    std::string path;
    mode_t mode;
  };
  for (const Want& w : std::vector<Want>{
           {h + "/Library", 0755},
           {h + "/Library/Logs", 0755},
           {h + "/Library/Logs/PelVarin Remote", 0755},
           {logs, 0755},
           {logs + "/service_rCURRENT.log", 0644},
           {h + "/Library/Preferences", 0755},
           {prefs, 0755},
           {svc.config_path("2"), 0600},
           {e2e::kSocketDir, 0711},
           {e2e::kSocket, 0666},
           {e2e::kPidFile, 0600},
       })
    EXPECT_EQ(mode_of(w.path), w.mode) << w.path;
  for (const auto& e : fs::directory_iterator(prefs))
    EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
}

// With almost no free descriptors the start fails cleanly: the runtime cannot
// be built (its own fatal text) or the start fails and is logged; no task ever
// fails half-way because the runtime's drivers were missing.
TEST_F(HostileTest, LowDescriptorLimitFailsWithTheRuntimeText) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check, built beside ASan, opens a pipe of its own to look at
  // memory, so with hardly a descriptor free it reports every virtual call.
  GTEST_SKIP() << "the vptr check needs a free descriptor; runs in the default and tsan builds";
#endif
  bool runtime_text = false;
  for (rlim_t limit = 4; limit <= 12; ++limit) {
    const std::string home = svc.root() + "/home." + std::to_string(limit);
    fs::create_directories(home);
    const std::string log = home + "/Library/Logs/PelVarin Remote/service/service_rCURRENT.log";
    const std::string err_file = svc.root() + "/stderr." + std::to_string(limit);
    Child c =
        Child::spawn({svc.bin("service")}, {"HOME=" + home, "PATH=/usr/bin:/bin"}, err_file, limit);
    // It ends by itself, or serves (with or without a pid file).
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int status = -1;
    while ((status = c.wait_exit(0ms)) == -1 && std::chrono::steady_clock::now() < deadline &&
           Service::read_file(log).find("Started protected ipc service server") ==
               std::string::npos)
      std::this_thread::sleep_for(10ms);
    if (status == -1) {
      ::kill(c.pid, SIGKILL);
      c.wait_exit(30s);
    }
    const std::string err = Service::read_file(err_file);
    EXPECT_THAT(err, Not(HasSubstr("a task failed"))) << "limit " << limit;
    if (err.find("Failed building the Runtime") != std::string::npos) {
      runtime_text = true;
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "limit " << limit;
    }
  }
  EXPECT_TRUE(runtime_text);
}

}  // namespace
