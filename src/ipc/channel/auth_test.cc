/*
 * Checks which peers authorize_peer() admits, what a refusal logs and how often, and when two
 * paths count as one file. The fixture lays out real files, while the peer, the console owner and
 * the clock are faked through the callbacks of AuthFacts. A case fills the maps behind those
 * callbacks, asks for a verdict and compares it, or the captured log, with what it expects.
 * Limiter and clock are shared within a test, so an earlier refusal can silence a later one until
 * now_ is moved on.
 */
#include "src/ipc/channel/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "libs/wyt_common/src/log/log.h"
#include "src/ipc/channel/testing/temp_dir.h"

namespace libtessarel::ipc::auth {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;
using wyt_common::log::CaptureLogger;

constexpr const char* kUidWarn =
    "Rejected unauthorized connection on protected service-scoped IPC channel: ";
constexpr const char* kExeWarn =
    "Rejected unauthorized connection on protected service-scoped IPC channel due to executable "
    "mismatch: ";

// stat() follows symbolic links, so a link yields its target's identity, and hard links of one
// file yield equal ones. A path that cannot be examined gives nothing.
std::optional<macplat::FileIdentity> id_of(const std::string& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return std::nullopt;
  return macplat::FileIdentity{st.st_dev, st.st_ino};
}

// Executables laid out as an installation: the service in bin/, siblings beside
// it, and look-alikes elsewhere. Paths and files are real; the peer's pid, uid,
// recorded path and the console owner are given by each case.
class AuthMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((dir_ / "bin").c_str(), 0755);
    mkdir((dir_ / "elsewhere").c_str(), 0755);
    for (const char* f : {"bin/service", "bin/pelvarin REMOTE", "bin/SERVICE-not", "bin/SERVICE",
                          "bin/svc", "bin/other", "elsewhere/PelVarin Remote"})
      write_file(dir_ / f, f, 0755);
    // Same inode as bin/service under a name that is neither the service's nor the app's. It
    // serves both as a peer and as an own executable.
    ASSERT_EQ(link((dir_ / "bin/service").c_str(), (dir_ / "bin/hardlink").c_str()), 0);
    ASSERT_EQ(symlink("service", (dir_ / "bin/symlink").c_str()), 0);
  }

  // The callbacks read paths_, runs_ and now_ when called, so a test may build the facts first and
  // add peers or move the clock afterwards. The console owner and own_exe are copied and stay as
  // given. All facts point at the one limiter_, so refusals made through different facts share its
  // windows.
  AuthFacts facts(std::optional<uint32_t> console, std::string own_exe) {
    AuthFacts f;
    f.console_uid = [console] { return console; };
    f.process_path = [this](int32_t pid) -> std::optional<std::string> {
      auto it = paths_.find(pid);
      if (it == paths_.end()) return std::nullopt;
      return it->second;
    };
    // An entry in runs_ wins over the recorded path, so a process can have a path that names one
    // file and the identity of another. A pid in neither map has no identity.
    f.process_identity = [this](int32_t pid) -> std::optional<macplat::FileIdentity> {
      auto it = runs_.find(pid);
      if (it != runs_.end()) return id_of(it->second);
      auto p = paths_.find(pid);
      return p == paths_.end() ? std::nullopt : id_of(p->second);
    };
    f.current_exe = [own_exe]() -> wyt_common::Result<std::string> { return own_exe; };
    f.app_name = [] { return std::string("PelVarin Remote"); };
    f.now = [this] { return now_; };
    f.limiter = &limiter_;
    return f;
  }

  TempDir dir_;
  std::map<int32_t, std::string> paths_;  // what the platform records for a pid
  std::map<int32_t, std::string> runs_;   // the file a pid really runs, when it differs
  RejectionLogLimiter limiter_;
  Clock::time_point now_ = Clock::time_point{} + 1000h;
};

TEST_F(AuthMatrix, AdmitsOnlyTheRightAccountsAndExecutables) {
  struct Case {
    const char* what;
    std::optional<uint32_t> uid;
    std::optional<uint32_t> console;
    std::string peer_exe;  // relative to the temp dir; empty: pid has no recorded path
    std::string own_exe;
    std::string postfix;
    bool admitted;
  };
  // Root passes even when the console belongs to 1000 or is unreadable; another uid passes only as
  // the console owner. Names are compared whole and without regard to case: SERVICE will do for a
  // sibling, SERVICE-not will not. The own executable needs a fitting name too: peer bin/SERVICE
  // is admitted beside bin/service but refused beside bin/hardlink, though those two are one file.
  // On _uinput_kb the sibling that _service admits is refused.
  const Case cases[] = {
      {"root, the service itself", 0, 0, "bin/service", "bin/service", "_service", true},
      {"root, a hard link to the service", 0, 0, "bin/hardlink", "bin/service", "_service", true},
      {"root, a symlink to the service", 0, 0, "bin/symlink", "bin/service", "_service", true},
      {"root, the service itself, not named like it", 0, 0, "bin/svc", "bin/svc", "_service", true},
      {"root, the service itself on a uinput channel", 0, 1000, "bin/service", "bin/service",
       "_uinput_kb", true},
      {"console user, the service itself", 1000, 1000, "bin/service", "bin/service", "_service",
       true},
      {"console user, sibling named like the app", 1000, 1000, "bin/pelvarin REMOTE", "bin/service",
       "_service", true},
      {"console user, sibling named service", 1000, 1000, "bin/SERVICE", "bin/service", "_service",
       true},
      {"sibling of the service started as a link of another name", 1000, 1000, "bin/SERVICE",
       "bin/hardlink", "_service", false},
      {"sibling on a uinput channel", 1000, 1000, "bin/pelvarin REMOTE", "bin/service",
       "_uinput_kb", false},
      {"sibling of a service not named like the app", 1000, 1000, "bin/pelvarin REMOTE", "bin/svc",
       "_service", false},
      {"same name, another directory", 1000, 1000, "elsewhere/PelVarin Remote", "bin/service",
       "_service", false},
      {"root, a foreign executable", 0, 0, "bin/other", "bin/service", "_service", false},
      {"root, a name that only starts like service", 0, 0, "bin/SERVICE-not", "bin/service",
       "_service", false},
      {"another user", 1001, 1000, "bin/service", "bin/service", "_service", false},
      {"console unreadable, non-root", 1000, std::nullopt, "bin/service", "bin/service", "_service",
       false},
      {"console unreadable, root", 0, std::nullopt, "bin/service", "bin/service", "_service", true},
      {"uid unknown", std::nullopt, 0, "bin/service", "bin/service", "_service", false},
  };
  int32_t pid = 100;
  for (const auto& c : cases) {
    ++pid;
    paths_[pid] = dir_ / c.peer_exe;
    // The rows share limiter_, which suppresses refusals of the same kind for five seconds. With
    // the clock standing still, the second such refusal would log nothing and the count of one
    // below would fail.
    now_ += 10s;  // every uid refusal is written
    CaptureLogger cap;
    bool got = authorize_peer(c.postfix, PeerCred{pid, c.uid}, facts(c.console, dir_ / c.own_exe));
    EXPECT_EQ(got, c.admitted) << c.what;
    // An admission is silent, and a refusal logs exactly one line, whichever check it failed.
    EXPECT_EQ(cap.messages().size(), c.admitted ? 0u : 1u) << c.what;
  }
}

TEST_F(AuthMatrix, SiblingNamedServiceIsAdmittedBesideAServiceNamedLikeTheApp) {
  // Both names may differ from each other: the peer "SERVICE" and the own "pelvarin REMOTE".
  paths_[7] = dir_ / "bin/SERVICE";
  // The peer is not the running file. It passes because both lie in one directory and each name,
  // apart from case, is an accepted one.
  EXPECT_TRUE(
      authorize_peer("_service", PeerCred{7, 1000}, facts(1000, dir_ / "bin/pelvarin REMOTE")));
}

TEST_F(AuthMatrix, RefusalTextsNameTheReason) {
  CaptureLogger cap;
  auto f = facts(0, dir_ / "bin/service");
  // Each refusal in a window of its own, so that each is written.
  auto refused = [&](PeerCred peer) {
    // The peers below all have uid 0, so the uid check lets them through and the executable check
    // is what refuses them.
    EXPECT_FALSE(authorize_peer("_service", peer, f));
    // Five seconds is just enough to open a new window; a shorter step would leave the next
    // refusal unlogged and add it to a later line's count.
    now_ += 5s;
  };

  refused(PeerCred{std::nullopt, 0});
  refused(PeerCred{4242, 0});  // no recorded path: the peer is gone
  paths_[5] = dir_ / "bin/other";
  refused(PeerCred{5, 0});
  paths_[6] = dir_ / "bin/missing";
  refused(PeerCred{6, 0});
  // The recorded path names the service, but the process runs another file.
  paths_[8] = dir_ / "bin/service";
  // The identity now comes from bin/other while the path still resolves to the service. The
  // refusal reads like that of an unrecorded pid, not like a mismatch.
  runs_[8] = dir_ / "bin/other";
  refused(PeerCred{8, 0});
  // A name with control characters is written escaped, in one line.
  paths_[10] = dir_ / "bin/evil\nline\x1b";
  refused(PeerCred{10, 0});

  std::string root = dir_.path();
  std::vector<std::string> want = {
      std::string(kExeWarn) +
          "postfix=_service, peer_pid=None, err=Failed to resolve peer pid on ipc channel "
          "'_service'",
      std::string(kExeWarn) +
          "postfix=_service, peer_pid=Some(4242), err=Failed to query peer process path from pid "
          "4242",
      std::string(kExeWarn) +
          "postfix=_service, peer_pid=Some(5), err=Peer executable path mismatch on ipc channel "
          "'_service': peer_pid=5, peer_exe='" +
          root + "/bin/other', current_exe='" + root + "/bin/service'",
      std::string(kExeWarn) +
          "postfix=_service, peer_pid=Some(6), err=Failed to canonicalize peer executable path '" +
          root + "/bin/missing': No such file or directory (os error 2)",
      std::string(kExeWarn) +
          "postfix=_service, peer_pid=Some(8), err=Failed to query peer process path from pid 8",
      std::string(kExeWarn) +
          "postfix=_service, peer_pid=Some(10), err=Failed to canonicalize peer executable path '" +
          root + "/bin/evil\\nline\\x1b': No such file or directory (os error 2)",
  };
  // Compared in order and in full. No text ends in a suppressed count, which shows that no refusal
  // fell into another's window.
  EXPECT_EQ(cap.messages(), want);
  for (const auto& e : cap.entries()) {
    EXPECT_EQ(e.level, wyt_common::log::Level::Warn);
    EXPECT_EQ(e.target, "libtessarel::ipc::ipc_auth");
  }
}

TEST_F(AuthMatrix, OwnExecutableFailuresRefuse) {
  CaptureLogger cap;
  paths_[9] = dir_ / "bin/service";
  // This file is never created. The peer runs the real service, yet it is refused, since there is
  // no own file to compare it with.
  auto f = facts(0, dir_ / "bin/gone");
  EXPECT_FALSE(authorize_peer("_service", PeerCred{9, 0}, f));
  now_ += 5s;
  // Makes the lookup of the own path itself fail, a step before the canonicalizing that failed
  // above.
  f.current_exe = []() -> wyt_common::Result<std::string> {
    return wyt_common::Err("No such file or directory (os error 2)");
  };
  EXPECT_FALSE(authorize_peer("_service", PeerCred{9, 0}, f));
  std::vector<std::string> want = {
      std::string(kExeWarn) +
          "postfix=_service, peer_pid=Some(9), err=Failed to canonicalize current executable path "
          "'" +
          (dir_ / "bin/gone") + "': No such file or directory (os error 2)",
      std::string(kExeWarn) +
          "postfix=_service, peer_pid=Some(9), err=Failed to resolve current executable path: No "
          "such file or "
          "directory (os error 2)",
  };
  EXPECT_EQ(cap.messages(), want);
}

TEST_F(AuthMatrix, UidRefusalsAreWrittenOncePerFiveWholeSeconds) {
  CaptureLogger cap;
  auto f = facts(1000, dir_ / "bin/service");
  paths_[3] = dir_ / "bin/service";
  // The refusals fall at 0, 100 and so on up to 900 ms. The first is logged and the other nine are
  // counted; the clock ends 1 s past the logged one.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(authorize_peer("_service", PeerCred{3, 1001}, f));
    now_ += 100ms;
  }
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_EQ(cap.messages()[0],
            std::string(kUidWarn) + "postfix=_service, peer_uid=Some(1001), active_uid=Some(1000)");

  now_ += 5s;  // 5.9 s after the written one
  // Another postfix and an unreadable console still meet the same uid count, so this line reports
  // the nine refusals made on _service.
  EXPECT_FALSE(
      authorize_peer("_uinput_x", PeerCred{3, 1001}, facts(std::nullopt, dir_ / "bin/service")));
  ASSERT_EQ(cap.messages().size(), 2u);
  EXPECT_EQ(
      cap.messages()[1],
      std::string(kUidWarn) +
          "postfix=_uinput_x, peer_uid=Some(1001), active_uid=None (suppressed 9 similar events)");

  // Executable refusals are limited in a window of their own: the uid refusal
  // just written does not hide the first of them. An admitted peer writes nothing.
  // (The capture is not cleared: that starts every window afresh.)
  const size_t before = cap.messages().size();
  paths_[4] = dir_ / "bin/other";
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(authorize_peer("_service", PeerCred{4, 0}, f));
  EXPECT_TRUE(authorize_peer("_service", PeerCred{3, 0}, f));
  // Uid and executable are both wrong here, but the uid is checked first. Had this been counted as
  // an executable refusal, the last line below would report 3 suppressed events instead of 2.
  EXPECT_FALSE(authorize_peer("_service", PeerCred{4, 1001}, f));  // still in the uid window
  now_ += 5s;
  EXPECT_FALSE(authorize_peer("_service", PeerCred{4, 0}, f));
  const std::string mismatch =
      "postfix=_service, peer_pid=Some(4), err=Peer executable path "
      "mismatch on ipc channel '_service': peer_pid=4, peer_exe='" +
      (dir_ / "bin/other") + "', current_exe='" + (dir_ / "bin/service") + "'";
  const std::vector<std::string> all = cap.messages();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (std::vector<std::string>{
                std::string(kExeWarn) + mismatch,
                std::string(kExeWarn) + mismatch + " (suppressed 2 similar events)"}));
}

TEST(RejectionLogLimiter, CountsWholeSecondsAndCarriesTheCountToTheNextWrittenOne) {
  RejectionLogLimiter lim;
  Clock::time_point t{};
  EXPECT_EQ(lim.on_refusal(t), std::optional<uint64_t>(0));
  EXPECT_EQ(lim.on_refusal(t + 4900ms), std::nullopt);  // 4 whole seconds
  EXPECT_EQ(lim.on_refusal(t + 4999ms), std::nullopt);
  // The 2 are the refusals at 4900 and 4999 ms. The age is cut to whole seconds, so 4.999 s counts
  // as 4 and stays below the limit of 5.
  EXPECT_EQ(lim.on_refusal(t + 5000ms), std::optional<uint64_t>(2));
  // The window restarts at the written one, and the count was reset.
  EXPECT_EQ(lim.on_refusal(t + 9000ms), std::nullopt);
  EXPECT_EQ(lim.on_refusal(t + 3600s), std::optional<uint64_t>(1));
  EXPECT_EQ(lim.on_refusal(t + 3605s), std::optional<uint64_t>(0));
  // A clock reading before the last written one (never from a monotonic clock) is suppressed.
  EXPECT_EQ(lim.on_refusal(t), std::nullopt);
  // The other kind has a window and a count of its own.
  EXPECT_EQ(lim.on_refusal(t + 3605s, RefusalKind::Executable), std::optional<uint64_t>(0));
  EXPECT_EQ(lim.on_refusal(t + 3606s, RefusalKind::Executable), std::nullopt);
  // The uid window was last written at 3605 s. The 1 is the backward reading above: it was
  // suppressed but still counted, and a call without a kind counts as Uid.
  EXPECT_EQ(lim.on_refusal(t + 3610s, RefusalKind::Uid), std::optional<uint64_t>(1));
  EXPECT_EQ(lim.on_refusal(t + 3610s, RefusalKind::Executable), std::optional<uint64_t>(1));
  EXPECT_EQ(&rejection_log_limiter(), &rejection_log_limiter());
}

TEST(SameFile, ComparesComponentsThenIdentity) {
  TempDir dir;
  write_file(dir / "a", "a");
  write_file(dir / "b", "b");
  ASSERT_EQ(link((dir / "a").c_str(), (dir / "hard").c_str()), 0);
  ASSERT_EQ(symlink("a", (dir / "soft").c_str()), 0);
  EXPECT_TRUE(same_file(dir / "a", dir / "a"));
  // The names differ, so the identity decides here and in the next two checks: a hard link shares
  // it, a symbolic link is followed.
  EXPECT_TRUE(same_file(dir / "a", dir / "hard"));
  EXPECT_TRUE(same_file(dir / "soft", dir / "a"));
  EXPECT_TRUE(same_file(dir.path() + "//./a", dir / "hard"));
  EXPECT_FALSE(same_file(dir / "a", dir / "b"));
  // Paths that cannot be examined are equal only by their components.
  EXPECT_TRUE(same_file("/no/such//file/", "/no/such/./file"));
  // Neither path has an identity, and two missing ones must not pass for equal.
  EXPECT_FALSE(same_file("/no/such/file", "/no/such/other"));
  EXPECT_FALSE(same_file(dir / "a", "/no/such/file"));
  // The leading slash counts as a component, so the same names without it make a different path.
  EXPECT_FALSE(same_file("/no/such/file", "no/such/file"));
}

}  // namespace
}  // namespace libtessarel::ipc::auth
