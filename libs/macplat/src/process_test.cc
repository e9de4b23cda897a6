/*
 * Checks process services against facts that the kernel or the test process itself can supply: its
 * own ids, the stat of its own executable, and forked children whose life the test controls. Small
 * helpers turn the C-style calls into strings and lists, so a failed lookup shows as empty text.
 * Children are started, observed, then killed and reaped in a fixed order, because a process id
 * stays taken until its parent has waited for it.
 */
#include "libs/macplat/src/process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libs/macplat/src/peer_credentials.h"
#include "libs/macplat/src/process_testing.h"
#include "libs/macplat/src/user.h"

namespace macplat {
namespace {

std::string pidpath(int pid) {
  char buf[PROC_PIDPATHINFO_MAXSIZE] = {};
  // The result counts the path's bytes, so the string is built from that length; zero or less
  // means failure and gives empty text.
  int n = proc_pidpath(pid, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string name_of(int pid) {
  char buf[256] = {};
  int n = proc_name(pid, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::vector<pid_t> all_pids() {
  // A null buffer asks only for the count. The 64 spare entries leave room for processes that
  // start before the second call, whose own count then trims the list.
  int n = proc_listallpids(nullptr, 0);
  EXPECT_GT(n, 0);
  std::vector<pid_t> pids(static_cast<size_t>(n) + 64);
  int got = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  EXPECT_GT(got, 0);
  pids.resize(static_cast<size_t>(std::max(got, 0)));
  return pids;
}

// A child of this test (same executable) that renames its thread and waits to be killed.
pid_t spawn_renamed_child() {
  int ready[2];
  // The pipe is a handshake: the parent's read returns only after the child has renamed its
  // thread, so no caller can look at it too early.
  EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    pthread_setname_np(pthread_self(), "main");
    char c = 1;
    (void)!write(ready[1], &c, 1);
    for (;;) pause();
  }
  // With the parent's copy of the write end closed, a child that dies early makes the read return
  // 0 instead of blocking forever.
  close(ready[1]);
  char c;
  EXPECT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  return pid;
}

pid_t dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status;
  // Reaping is what frees the id; without it the child would remain as a zombie that still has an
  // entry.
  waitpid(pid, &status, 0);
  return pid;
}

TEST(PeerCredentials, ReadTheConnectingProcessOfALocalSocket) {
  int sv[2];
  // Both ends belong to this process, so the peer's ids must equal its own.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  uid_t uid = 12345;
  gid_t gid = 12345;
  ASSERT_EQ(getpeereid(sv[0], &uid, &gid), 0);
  EXPECT_EQ(uid, geteuid());
  EXPECT_EQ(gid, getegid());

  pid_t pid = 0;
  socklen_t len = sizeof pid;
  ASSERT_EQ(macplat::getsockopt(sv[0], SOL_LOCAL, LOCAL_PEERPID, &pid, &len), 0);
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(len, sizeof(pid_t));

  // Too small a buffer is refused rather than written past.
  char small = 0;
  len = 1;
  EXPECT_EQ(macplat::getsockopt(sv[0], SOL_LOCAL, LOCAL_PEERPID, &small, &len), -1);
  EXPECT_EQ(errno, EINVAL);
  close(sv[0]);
  close(sv[1]);

  // Other options pass through; the peer-pid pair is not answered on an IP socket.
  int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tcp, 0);
  int type = 0;
  len = sizeof type;
  ASSERT_EQ(macplat::getsockopt(tcp, SOL_SOCKET, SO_TYPE, &type, &len), 0);
  EXPECT_EQ(type, SOCK_STREAM);
  // The length is set back to full size, so a short buffer cannot be the cause of this failure.
  len = sizeof pid;
  EXPECT_EQ(macplat::getsockopt(tcp, SOL_LOCAL, LOCAL_PEERPID, &pid, &len), -1);
  close(tcp);
}

TEST(ProcessExecutable, PathAndIdentityOfLiveAndDeadProcesses) {
  auto own = executable_path();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(pidpath(getpid()), *own);
  struct stat st {};
  ASSERT_EQ(stat(own->c_str(), &st), 0);
  auto id = proc_pidexe_identity(getpid());
  ASSERT_TRUE(id.has_value());
  // Device and inode together identify a file, whatever path leads to it.
  EXPECT_EQ(*id, (FileIdentity{st.st_dev, st.st_ino}));

  pid_t gone = dead_pid();
  EXPECT_EQ(pidpath(gone), "");
  EXPECT_FALSE(proc_pidexe_identity(gone).has_value());
  for (int bad : {0, -1}) {
    char buf[16];
    EXPECT_LE(proc_pidpath(bad, buf, sizeof buf), 0);
    EXPECT_FALSE(proc_pidexe_identity(bad).has_value());
  }
  // A buffer too small for the path fails instead of returning a cut path.
  char tiny[4];
  EXPECT_LE(proc_pidpath(getpid(), tiny, sizeof tiny), 0);
}

TEST(ProcessTable, ListsRunningProcessesAndNamesThemByExecutable) {
  pid_t child = spawn_renamed_child();
  auto pids = all_pids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), getpid()), pids.end());
  EXPECT_NE(std::find(pids.begin(), pids.end(), child), pids.end());

  // The child renamed its thread, yet both report the executable's file name.
  std::string own = name_of(getpid());
  std::string own_path = *executable_path();
  // Keeps what follows the last slash: "/a/b_test" gives "b_test".
  EXPECT_EQ(own, own_path.substr(own_path.rfind('/') + 1));
  EXPECT_EQ(name_of(child), own);

  kill(child, SIGKILL);
  // SIGKILL alone is not enough: the child stays in the process table until this wait.
  waitpid(child, nullptr, 0);
  pids = all_pids();
  EXPECT_EQ(std::find(pids.begin(), pids.end(), child), pids.end());
  EXPECT_EQ(name_of(child), "");

  // A short buffer gets a cut, terminated name.
  char two[3] = {'x', 'x', 'x'};
  // Three bytes hold two characters and the terminator, and the result leaves the terminator out.
  // The 'x' filling proves that the last byte was written.
  EXPECT_EQ(proc_name(getpid(), two, sizeof two), 2);
  EXPECT_EQ(two[2], '\0');
}

TEST(ConsoleDevice, DefaultsToDevConsoleAndCanBeRedirectedByTests) {
  EXPECT_EQ(console_device_path(), "/dev/console");
  testing::set_console_device_path("/tmp/somewhere/console");
  EXPECT_EQ(console_device_path(), "/tmp/somewhere/console");
  // The path is shared by the whole process, so the test puts the default back for those that run
  // after it.
  testing::set_console_device_path("");
  EXPECT_EQ(console_device_path(), "/dev/console");
}

}  // namespace
}  // namespace macplat
