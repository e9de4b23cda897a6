// Admission decided on real peers: processes that connect to a real socket,
// some after switching to another account, then run the executable under test.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/macplat/src/process_testing.h"
#include "libs/wyt_common/src/log/log.h"
#include "src/ipc/channel/auth.h"
#include "src/ipc/channel/testing/temp_dir.h"

namespace libtessarel::ipc::auth {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using wyt_common::log::CaptureLogger;

constexpr const char* kExeWarn =
    "Rejected unauthorized connection on protected service-scoped IPC channel due to executable "
    "mismatch: ";

// A listening socket and the peers that connect to it.
class RealPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root: peers switch accounts and run installed copies";
    mkdir((dir_ / "bin").c_str(), 0755);
    mkdir((dir_ / "elsewhere").c_str(), 0755);
    // Distinct files (distinct inodes) that can run and wait.
    for (const char* f :
         {"bin/service", "bin/pelvarin REMOTE", "bin/other", "elsewhere/PelVarin Remote"})
      testing::copy_file("/bin/sleep", dir_ / f);
    ASSERT_EQ(link((dir_ / "bin/service").c_str(), (dir_ / "bin/hardlink").c_str()), 0);
    ASSERT_EQ(symlink("service", (dir_ / "bin/symlink").c_str()), 0);

    socket_path_ = dir_ / "s";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_un addr = address();
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(chmod(socket_path_.c_str(), 0777), 0);
    ASSERT_EQ(listen(listener_, 16), 0);
  }

  void TearDown() override {
    for (pid_t p : children_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    if (listener_ >= 0) close(listener_);
    macplat::testing::set_console_device_path("");
  }

  sockaddr_un address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }

  // Starts a peer that connects as `uid` (this account when none), then runs
  // `exe` (relative to the temp dir; when empty it stays this test program).
  // Returns the server end of its connection, or -1.
  int connect_peer(std::optional<uid_t> uid, const std::string& exe) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    std::string exe_path = exe.empty() ? "" : dir_ / exe;
    sockaddr_un addr = address();
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      if (uid && (setgroups(0, nullptr) != 0 || setresgid(*uid, *uid, *uid) != 0 ||
                  setresuid(*uid, *uid, *uid) != 0))
        _exit(126);
      int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(125);
      if (exe_path.empty()) {
        char c = 1;
        (void)!write(ready[1], &c, 1);
        for (;;) pause();
      }
      execl(exe_path.c_str(), "peer", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    if (pid < 0) return -1;
    children_.push_back(pid);
    // A byte or the end of the pipe (closed by a successful exec) says the peer is in place.
    char c;
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 3000) != 1) return -1;
    return accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  }

  // The live system, except that the service's own executable is the copy in bin/
  // (unless `own_real`) and the clock and limiter are the test's.
  AuthFacts facts(bool own_real = false) {
    AuthFacts f = system_auth_facts([] { return std::string("PelVarin Remote"); });
    if (!own_real) {
      std::string own = dir_ / "bin/service";
      f.current_exe = [own]() -> wyt_common::Result<std::string> { return own; };
    }
    f.now = [this] { return now_; };
    f.limiter = &limiter_;
    return f;
  }

  bool admit(std::string_view postfix, std::optional<uid_t> uid, const std::string& exe,
             bool own_real = false) {
    return admit_with(facts(own_real), postfix, uid, exe);
  }

  bool admit_with(const AuthFacts& f, std::string_view postfix, std::optional<uid_t> uid,
                  const std::string& exe) {
    int fd = connect_peer(uid, exe);
    EXPECT_GE(fd, 0) << exe;
    if (fd < 0) return false;
    bool ok = authorize_ipc_peer(postfix, fd, f);
    close(fd);
    return ok;
  }

  pid_t last_pid() const { return children_.back(); }

  TempDir dir_;
  std::string socket_path_;
  int listener_ = -1;
  std::vector<pid_t> children_;
  RejectionLogLimiter limiter_;
  Clock::time_point now_ = Clock::time_point{} + 1000h;
};

TEST_F(RealPeers, RootRunningTheServiceExecutableIsAdmitted) {
  CaptureLogger cap;
  EXPECT_TRUE(admit("_service", std::nullopt, "", /*own_real=*/true));  // this very program
  EXPECT_TRUE(admit("_service", std::nullopt, "bin/service"));
  EXPECT_TRUE(admit("_service", std::nullopt, "bin/hardlink"));
  EXPECT_TRUE(admit("_service", std::nullopt, "bin/symlink"));
  EXPECT_TRUE(admit("_uinput_kb", std::nullopt, "bin/service"));
  EXPECT_TRUE(cap.messages().empty());
}

TEST_F(RealPeers, SiblingNamedLikeTheAppOnlyOnTheServiceChannel) {
  CaptureLogger cap;
  EXPECT_TRUE(admit("_service", std::nullopt, "bin/pelvarin REMOTE"));
  EXPECT_TRUE(cap.messages().empty());
  EXPECT_FALSE(admit("_uinput_kb", std::nullopt, "bin/pelvarin REMOTE"));
  now_ += 5s;  // past the window of the refusal just written
  EXPECT_FALSE(admit("_service", std::nullopt, "elsewhere/PelVarin Remote"));
  ASSERT_EQ(cap.messages().size(), 2u);
  EXPECT_NE(cap.messages()[0].find("Peer executable path mismatch on ipc channel '_uinput_kb'"),
            std::string::npos);
}

TEST_F(RealPeers, ForeignExecutableIsRefusedWithTheExactWarning) {
  CaptureLogger cap;
  EXPECT_FALSE(admit("_service", std::nullopt, "bin/other"));
  pid_t pid = last_pid();
  ASSERT_EQ(cap.messages().size(), 1u);
  std::string root = dir_.path();
  EXPECT_EQ(cap.messages()[0],
            std::string(kExeWarn) + "postfix=_service, peer_pid=Some(" + std::to_string(pid) +
                "), err=Peer executable path mismatch on ipc channel '_service': peer_pid=" +
                std::to_string(pid) + ", peer_exe='" + root + "/bin/other', current_exe='" + root +
                "/bin/service'");
}

TEST_F(RealPeers, PeerThatHasExitedIsRefused) {
  CaptureLogger cap;
  int fd = connect_peer(std::nullopt, "bin/service");
  ASSERT_GE(fd, 0);
  pid_t pid = last_pid();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  children_.pop_back();
  EXPECT_FALSE(authorize_ipc_peer("_service", fd, facts()));
  close(fd);
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_EQ(cap.messages()[0],
            std::string(kExeWarn) + "postfix=_service, peer_pid=Some(" + std::to_string(pid) +
                "), err=Failed to query peer process path from pid " + std::to_string(pid));
}

TEST_F(RealPeers, OtherAccountsAreRefusedByUidAndRateLimited) {
  CaptureLogger cap;
  EXPECT_FALSE(admit("_service", 65534, "bin/service"));
  now_ += 1s;
  EXPECT_FALSE(admit("_service", 65534, "bin/pelvarin REMOTE"));
  now_ += 4s;  // 5 whole seconds after the first
  EXPECT_FALSE(admit("_service", 65534, "bin/service"));
  std::vector<std::string> want = {
      "Rejected unauthorized connection on protected service-scoped IPC channel: postfix=_service, "
      "peer_uid=Some(65534), active_uid=Some(0)",
      "Rejected unauthorized connection on protected service-scoped IPC channel: postfix=_service, "
      "peer_uid=Some(65534), active_uid=Some(0) (suppressed 1 similar events)",
  };
  EXPECT_EQ(cap.messages(), want);
}

TEST_F(RealPeers, TheConsoleUserIsAdmittedFromTheSibling) {
  testing::write_file(dir_ / "console", "");
  ASSERT_EQ(chown((dir_ / "console").c_str(), 1000, 1000), 0);
  macplat::testing::set_console_device_path(dir_ / "console");
  CaptureLogger cap;
  EXPECT_TRUE(admit("_service", 1000, "bin/pelvarin REMOTE"));
  EXPECT_TRUE(admit("_service", 0, "bin/service"));
  EXPECT_TRUE(cap.messages().empty());
  EXPECT_FALSE(admit("_service", 1001, "bin/pelvarin REMOTE"));
  EXPECT_EQ(cap.messages(),
            std::vector<std::string>{
                "Rejected unauthorized connection on protected service-scoped IPC channel: "
                "postfix=_service, peer_uid=Some(1001), active_uid=Some(1000)"});

  // Without a console device only root passes.
  macplat::testing::set_console_device_path(dir_ / "no-console");
  now_ += 10s;
  cap.clear();
  EXPECT_FALSE(admit("_service", 1000, "bin/pelvarin REMOTE"));
  EXPECT_TRUE(admit("_service", 0, "bin/service"));
  EXPECT_EQ(cap.messages(),
            std::vector<std::string>{
                "Rejected unauthorized connection on protected service-scoped IPC channel: "
                "postfix=_service, peer_uid=Some(1000), active_uid=None"});
}

// The service's own path is resolved once and kept between connections; a
// change of the file, of its directory or of a component further up made
// between two connections is seen at the second, as resolving anew sees it.
TEST_F(RealPeers, AChangeOfTheOwnPathBetweenConnectionsIsSeen) {
  struct Case {
    const char* what;
    std::function<void(const std::string& root)> change;
    bool sibling_admitted;  // after the change
    const char* own;        // the canonical own path after the change, under the case's root
  };
  const auto dir_with_copies = [](const std::string& d) {
    mkdir(d.c_str(), 0755);
    for (const char* f : {"service", "PelVarin Remote", "other"})
      testing::copy_file("/bin/sleep", d + "/" + f);
  };
  const auto must = [](int rc, const char* what) { ASSERT_EQ(rc, 0) << what << ": " << errno; };
  const Case cases[] = {
      {"the file replaced by a link to a file named otherwise",
       [&](const std::string& root) {
         must(unlink((root + "/top/app/service").c_str()), "unlink");
         must(symlink("other", (root + "/top/app/service").c_str()), "symlink");
       },
       false, "top/app/other"},
      {"the file renamed away and a link to it put at its name",
       [&](const std::string& root) {
         must(rename((root + "/top/app/service").c_str(), (root + "/top/app/svc").c_str()),
              "rename");
         must(symlink("svc", (root + "/top/app/service").c_str()), "symlink");
       },
       false, "top/app/svc"},
      {"its directory replaced by a link to another one",
       [&](const std::string& root) {
         must(rename((root + "/top/app").c_str(), (root + "/top/app-old").c_str()), "rename");
         dir_with_copies(root + "/top/app-new");
         must(symlink("app-new", (root + "/top/app").c_str()), "symlink");
       },
       true, "top/app-new/service"},
      {"its directory replaced by a link to another that held a link to the file already",
       [&](const std::string& root) {
         must(rename((root + "/top/app").c_str(), (root + "/top/app-old").c_str()), "rename");
         must(symlink("app-linked", (root + "/top/app").c_str()), "symlink");
       },
       true, "top/app-linked/service"},
      {"a directory further up replaced by a link to another one",
       [&](const std::string& root) {
         must(rename((root + "/top").c_str(), (root + "/top-old").c_str()), "rename");
         mkdir((root + "/top-new").c_str(), 0755);
         dir_with_copies(root + "/top-new/app");
         must(symlink("top-new", (root + "/top").c_str()), "symlink");
       },
       true, "top-new/app/service"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string rel = "case" + std::to_string(i);
    const std::string root = dir_ / rel;
    mkdir(root.c_str(), 0755);
    mkdir((root + "/top").c_str(), 0755);
    dir_with_copies(root + "/top/app");
    // The same files under a second name, linked before either is looked at.
    mkdir((root + "/top/app-linked").c_str(), 0755);
    for (const char* f : {"service", "PelVarin Remote"})
      must(link((root + "/top/app/" + f).c_str(), (root + "/top/app-linked/" + f).c_str()), "link");
    testing::copy_file("/bin/sleep", root + "/foreign");
    // One set of facts for both connections, as the service's loop keeps it.
    AuthFacts f = facts();
    const std::string own = root + "/top/app/service";
    f.current_exe = [own]() -> wyt_common::Result<std::string> { return own; };
    // The own path as the refusal of a foreign peer names it.
    const auto own_named = [&]() -> std::string {
      CaptureLogger cap;
      now_ += 5s;  // past the window of the last refusal written
      EXPECT_FALSE(admit_with(f, "_service", std::nullopt, rel + "/foreign"));
      const std::vector<std::string> messages = cap.messages();
      if (messages.size() != 1u) return "<no refusal>";
      const std::string& m = messages[0];
      const size_t at = m.find("current_exe='");
      return at == std::string::npos ? m : m.substr(at + 13, m.size() - at - 14);
    };

    EXPECT_TRUE(admit_with(f, "_service", std::nullopt, rel + "/top/app/PelVarin Remote"));
    EXPECT_EQ(own_named(), own);
    c.change(root);
    now_ += 5s;
    EXPECT_EQ(admit_with(f, "_service", std::nullopt, rel + "/top/app/PelVarin Remote"),
              c.sibling_admitted);
    EXPECT_EQ(own_named(), root + "/" + c.own);
    // Resolved anew by a fresh set of facts: the same answer.
    AuthFacts fresh = facts();
    fresh.current_exe = f.current_exe;
    now_ += 5s;
    EXPECT_EQ(admit_with(fresh, "_service", std::nullopt, rel + "/top/app/PelVarin Remote"),
              c.sibling_admitted);
  }
}

}  // namespace
}  // namespace libtessarel::ipc::auth
