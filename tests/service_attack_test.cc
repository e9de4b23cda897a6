// The service started as root while another local account works against it in
// the shared /tmp: it prepares the socket directory ahead of the service, swaps
// directories under it while it starts, and plants entries in its way.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_harness.h"

namespace fs = std::filesystem;
using e2e::kPidFile;
using e2e::kRequest;
using e2e::kSocket;
using e2e::kSocketDir;
using e2e::Service;

namespace {

constexpr uid_t kAttackerUid = 65534;

// A process of another account: it runs `prepare` once, tells the test it is
// ready, then runs `loop` until it is killed.
class Attacker {
 public:
  Attacker(const std::function<bool()>& prepare, const std::function<void()>& loop) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgroups(0, nullptr) != 0 ||
          ::setresgid(kAttackerUid, kAttackerUid, kAttackerUid) != 0 ||
          ::setresuid(kAttackerUid, kAttackerUid, kAttackerUid) != 0)
        ::_exit(126);
      ::umask(0);
      if (!prepare()) ::_exit(125);
      char one = 1;
      if (::write(ready[1], &one, 1) != 1) ::_exit(124);
      ::close(ready[1]);
      for (;;) loop();
    }
    ::close(ready[1]);
    char c = 0;
    ready_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~Attacker() { stop(); }
  bool ready() const { return ready_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The service, started without waiting for its socket (the socket path is
// not stable while the attacker swaps directories).
class RawStart {
 public:
  explicit RawStart(const Service& svc) {
    std::string exe = svc.bin("service");
    std::string home = "HOME=" + svc.home();
    std::string path = "PATH=/usr/bin:/bin";
    pid_ = ::fork();
    if (pid_ == 0) {
      char* envp[] = {home.data(), path.data(), nullptr};
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::execle(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr), envp);
      ::_exit(127);
    }
  }
  ~RawStart() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  bool exited() {
    int st = 0;
    if (!exited_ && ::waitpid(pid_, &st, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Runs `fn` in a process of the other account; true when it returned true.
bool as_attacker(const std::function<bool()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(kAttackerUid, kAttackerUid, kAttackerUid) != 0 ||
        ::setresuid(kAttackerUid, kAttackerUid, kAttackerUid) != 0)
      ::_exit(126);
    ::umask(0);
    ::_exit(fn() ? 0 : 1);
  }
  int st = 0;
  return ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

bool write_text(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

struct stat lstat_or_zero(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) st = {};
  return st;
}

// True once an admitted client is answered at the socket path (up to 30 s).
bool serves(const Service& svc) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = svc.client({"send", kRequest, "recv"});
    if (r.lines.size() == 2 && r.lines[1].rfind(R"(recv {"t":"SyncConfig","c":[)", 0) == 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Entries of `dir` that the service made (owned by root, a socket, or holding
// a pid), as "name" texts.
std::vector<std::string> service_entries_in(const std::string& dir, pid_t service) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    struct stat st = lstat_or_zero(e.path());
    if (S_ISSOCK(st.st_mode) && st.st_uid == 0)
      found.push_back(e.path().filename().string() + " (socket)");
    if (S_ISREG(st.st_mode) && Service::read_file(e.path()) == std::to_string(service))
      found.push_back(e.path().filename().string() + " (pid)");
  }
  return found;
}

constexpr uid_t kThirdUid = 65533;

// Runs `fn` in a process of account `uid`; true when it returned true.
bool as_account(uid_t uid, const std::function<bool()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      ::_exit(126);
    ::umask(0);
    ::_exit(fn() ? 0 : 1);
  }
  int st = 0;
  return ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string fmt_aside(const std::string& dir, int pid, int n) {
  return dir + "/.ipc_service.removed-" + std::to_string(pid) + "-" + std::to_string(n);
}

// An entry as it was made: its identity, owner and mode.
struct Found {
  dev_t dev = 0;
  ino_t ino = 0;
  uid_t uid = 0;
  mode_t mode = 0;
};

Found found_at(const std::string& path) {
  struct stat st = lstat_or_zero(path);
  return {st.st_dev, st.st_ino, st.st_uid, st.st_mode};
}

// Where in /tmp the entry `f` now is, links never followed, with its owner and
// mode unchanged; "" when it is nowhere.
std::string where_is(const Found& f) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/tmp", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st = lstat_or_zero(it->path());
    if (st.st_dev == f.dev && st.st_ino == f.ino && st.st_uid == f.uid && st.st_mode == f.mode)
      return it->path();
  }
  return "";
}

class Attack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "the service's channel admits only root and the console user";
    // Another account's entries must not reach the real /tmp.
    ASSERT_TRUE(e2e::has_private_tmp());
  }
  Service svc;
};

// The attacker prepares the socket directory and a second one of its own, each
// with a hard link to a root-owned file as pid file, and swaps the two while
// the service starts. Whichever way the race goes, the service serves from a
// directory of its own and leaves nothing in the attacker's.
TEST_F(Attack, DirectoriesSwappedDuringTheStartNeverGetTheSocketOrThePidFile) {
  constexpr int kStarts = 40;
  const std::string decoy = "/tmp/decoy";
  const std::string victim = "/tmp/victim";
  const std::string dir = kSocketDir;
  for (int start = 1; start <= kStarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove_all(decoy, ec);
    {
      int fd = ::open(victim.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "precious", 8), 8);
      ASSERT_EQ(::fchmod(fd, 0666), 0);
      ::close(fd);
    }
    Attacker attacker(
        [&] {
          for (const std::string& d : {dir, decoy}) {
            if (::mkdir(d.c_str(), 0777) != 0) return false;
            if (::link(victim.c_str(), (d + "/ipc_service.pid").c_str()) != 0) return false;
          }
          return true;
        },
        [&] { ::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE); });
    ASSERT_TRUE(attacker.ready());

    RawStart service(svc);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !service.exited()) {
      if (svc.log_count("Started protected ipc service server") >= static_cast<size_t>(start) ||
          svc.log_count("Failed to start ipc_service") > 0)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    attacker.stop();
    ASSERT_FALSE(service.exited()) << svc.log_text();
    EXPECT_TRUE(serves(svc)) << svc.log_text();

    struct stat st = lstat_or_zero(dir);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    EXPECT_EQ(Service::read_file(kPidFile), std::to_string(service.pid()));
    EXPECT_EQ(lstat_or_zero(kPidFile).st_nlink, 1u);
    // The other directory holds nothing of the service's, whoever owns it now.
    EXPECT_THAT(service_entries_in(decoy, service.pid()), ::testing::IsEmpty());
    EXPECT_EQ(Service::read_file(victim), "precious");
    EXPECT_EQ(lstat_or_zero(victim).st_mode & 07777, 0666u);
    if (HasFailure()) break;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::remove_all(decoy, ec);
  fs::remove(victim, ec);
}

// Entries another account put where the service's directory, socket or pid
// file belong do not keep it from starting, and nothing they point to is
// touched.
TEST_F(Attack, PlantedEntriesDoNotBlockTheStart) {
  const std::string dir = kSocketDir;
  const std::string target = "/tmp/target";
  const std::string precious = "/tmp/precious";
  // A tree of the other account's, with a link out of it and a deeper level.
  auto full_tree = [&](const std::string& at) {
    return ::mkdir(at.c_str(), 0777) == 0 && write_text(at + "/file", "x", 0666) &&
           ::symlink(precious.c_str(), (at + "/out").c_str()) == 0 &&
           ::mkdir((at + "/sub").c_str(), 0777) == 0 &&
           ::mkdir((at + "/sub/deeper").c_str(), 0777) == 0 &&
           write_text(at + "/sub/deeper/file", "y", 0666) &&
           ::symlink(target.c_str(), (at + "/sub/to-target").c_str()) == 0;
  };
  struct Case {
    const char* what;
    std::function<bool()> plant;  // run as the other account
    bool root_owned_after;        // the directory as a failed earlier start left it
  };
  const Case cases[] = {
      {"a link in place of the directory",
       [&] { return ::symlink(target.c_str(), dir.c_str()) == 0; }, false},
      {"a dangling link in place of the directory",
       [&] { return ::symlink("/tmp/nowhere", dir.c_str()) == 0; }, false},
      {"a file in place of the directory", [&] { return write_text(dir, "x", 0666); }, false},
      {"a FIFO in place of the directory", [&] { return ::mkfifo(dir.c_str(), 0666) == 0; }, false},
      {"full directories at the socket's and the pid file's names",
       [&] {
         return ::mkdir(dir.c_str(), 0777) == 0 && full_tree(dir + "/ipc_service") &&
                full_tree(dir + "/ipc_service.pid");
       },
       false},
      {"a full directory at the socket's name in a directory of root's that others could write",
       [&] { return ::mkdir(dir.c_str(), 0777) == 0 && full_tree(dir + "/ipc_service"); }, true},
      {"names planted where entries in the way could be moved aside",
       [&] {
         if (::mkdir(dir.c_str(), 0777) != 0 || !full_tree(dir + "/ipc_service")) return false;
         // The names of moved-aside entries a service could predict: one for
         // each pid near the next, and the first of every random form.
         const int next = std::stoi(Service::read_file("/proc/sys/kernel/ns_last_pid")) + 1;
         for (int pid = next; pid < next + 20; ++pid)
           for (int n = 0; n <= 1000; n += 50)
             if (!write_text(fmt_aside(dir, pid, n), "", 0666)) return false;
         return write_text("/tmp/.PelVarin Remote-service.aaaaaaaaaaaaaaaa", "", 0666) &&
                write_text(dir + "/.ipc_service.aaaaaaaaaaaaaaaa", "", 0666);
       },
       false},
  };
  auto clean = [&] {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove_all(target, ec);
    fs::remove(precious, ec);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    ASSERT_TRUE(write_text(precious, "precious", 0644));
    ASSERT_TRUE(as_attacker([&] { return ::mkdir(target.c_str(), 0777) == 0; }));
    ASSERT_TRUE(as_attacker(c.plant));
    if (c.root_owned_after) {
      ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    }
    // A third account keeps a private directory in a shared one at the
    // socket's name.
    std::optional<Found> third;
    if (S_ISDIR(lstat_or_zero(dir + "/ipc_service").st_mode)) {
      ASSERT_TRUE(as_account(kThirdUid, [&] {
        return ::mkdir((dir + "/ipc_service/third").c_str(), 0700) == 0 &&
               write_text(dir + "/ipc_service/third/secret", "third's", 0600);
      }));
      third = found_at(dir + "/ipc_service/third");
    }
    // With a directory of root's kept, the planted tree is what must stay.
    const Found planted = found_at(c.root_owned_after ? dir + "/ipc_service" : dir);

    if (svc.start() <= 0) {
      ADD_FAILURE() << "the start failed: " << svc.log_text();
      clean();
      continue;
    }
    struct stat st = lstat_or_zero(dir);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    EXPECT_TRUE(S_ISSOCK(lstat_or_zero(kSocket).st_mode));
    EXPECT_EQ(Service::read_file(kPidFile), std::to_string(svc.pid()));
    EXPECT_TRUE(serves(svc));
    // What the planted entries led to is as it was.
    EXPECT_EQ(Service::read_file(precious), "precious");
    st = lstat_or_zero(target);
    EXPECT_EQ(st.st_uid, kAttackerUid);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_TRUE(fs::is_empty(target, ec));
    // What the other accounts made is where the service moved it, as it was.
    EXPECT_NE(where_is(planted), "") << "the planted entry is gone";
    if (third) {
      const std::string at = where_is(*third);
      ASSERT_NE(at, "") << "the third account's directory is gone";
      struct stat t = lstat_or_zero(at);
      EXPECT_EQ(t.st_uid, kThirdUid);
      EXPECT_EQ(t.st_mode & 07777, 0700u);
      EXPECT_EQ(Service::read_file(at + "/secret"), "third's");
    }

    svc.kill_service(SIGKILL);
    clean();
  }
}

// Accounts that re-create links, FIFOs, files and directories of their own at
// the directory's path as fast as they can, each in its own process, while the
// service starts again and again: every start serves from a directory of
// root's, and whatever an account had put there is left to it beside.
TEST_F(Attack, EntriesRecreatedAtThePathNeverKeepTheServiceOut) {
  constexpr int kStarts = 200;
  const std::string dir = kSocketDir;
  const std::string target = "/tmp/target";
  ASSERT_TRUE(as_attacker([&] { return ::mkdir(target.c_str(), 0777) == 0; }));
  const char* p = kSocketDir;
  auto ready = [] { return true; };
  std::vector<std::unique_ptr<Attacker>> attackers;
  // Each makes its entry and removes it again, so the path is now free, now
  // taken, at every moment of the start.
  attackers.push_back(std::make_unique<Attacker>(ready, [&] {
    if (::symlink(target.c_str(), p) == 0) ::unlink(p);
  }));
  attackers.push_back(std::make_unique<Attacker>(ready, [&] {
    if (::mkfifo(p, 0666) == 0) ::unlink(p);
  }));
  attackers.push_back(std::make_unique<Attacker>(ready, [&] {
    int fd = ::open(p, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(p);
    }
  }));
  attackers.push_back(std::make_unique<Attacker>(ready, [&] {
    if (::mkdir(p, 0777) == 0) ::rmdir(p);
  }));
  for (auto& a : attackers) ASSERT_TRUE(a->ready());

  for (int start = 1; start <= kStarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    ASSERT_GT(svc.start(), 0) << svc.log_text();
    struct stat st = lstat_or_zero(dir);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    EXPECT_TRUE(S_ISSOCK(lstat_or_zero(kSocket).st_mode));
    EXPECT_EQ(Service::read_file(kPidFile), std::to_string(svc.pid()));
    auto r = svc.client({"send", kRequest, "recv"});
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[1].rfind(R"(recv {"t":"SyncConfig","c":[)", 0), 0u) << r.lines[1];
    svc.kill_service(SIGKILL);
    // The path is free again for the accounts' next round.
    std::error_code ec;
    fs::remove_all(dir + "/ipc_service", ec);
    fs::remove(kPidFile, ec);
    ASSERT_EQ(::rmdir(dir.c_str()), 0);
    if (HasFailure()) break;
  }
  attackers.clear();
  // What was moved aside is the accounts' own, as they made it; the link's
  // target is untouched.
  std::error_code ec;
  int moved = 0;
  for (const auto& e : fs::directory_iterator("/tmp", ec)) {
    const std::string name = e.path().filename();
    if (name.rfind(".PelVarin Remote-service.", 0) != 0) continue;
    struct stat st = lstat_or_zero(e.path());
    EXPECT_EQ(st.st_uid, kAttackerUid) << name;
    fs::remove_all(e.path(), ec);
    ++moved;
  }
  // The accounts were in the way of the starts, not beside them.
  EXPECT_GT(moved, 0);
  EXPECT_TRUE(fs::is_empty(target, ec));
  EXPECT_EQ(lstat_or_zero(target).st_mode & 07777, 0777u);
  fs::remove_all(dir, ec);
  fs::remove_all(target, ec);
}

}  // namespace
