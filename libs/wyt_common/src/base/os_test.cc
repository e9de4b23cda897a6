/*
 * Runs the wrappers against the real kernel, using sockets and files under a scratch path, child
 * processes and /proc. Tests that change signal state in this process put it back afterwards.
 * Those that lower limits or drop privileges do so in a child, whose exit status or signal carries
 * the verdict. Paths are removed at the end of a test and, where a leftover would get in the way,
 * also at its start.
 */
#include "libs/wyt_common/src/base/os.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/wyt_common/src/base/errno_text.h"

namespace wyt_common::os {
namespace {

// F_GETFD changes nothing and fails with EBADF on a closed number. The answer holds only while
// nothing else opens a descriptor, since a freed number is soon given out again.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool non_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// An unset or empty TMPDIR falls back to /tmp, and the pid keeps concurrent runs apart: process 42
// with leaf "mtime" gets /tmp/os_test_42_mtime.
std::string scratch_path(const std::string& leaf) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/os_test_" +
         std::to_string(::getpid()) + "_" + leaf;
}

// A file that cannot be opened reads as an empty string, so the caller's comparison is what fails.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Also reaps the child. The value is the raw wait status, to be taken apart with WIFEXITED and
// WEXITSTATUS, and a wait interrupted by a signal is begun again.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(UniqueFdTest, ClosesExactlyOnceWhateverPathOwnershipTakes) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The plain numbers are kept because a UniqueFd forgets its own once it is moved from or closed.
  const int a = fds[0];
  const int b = fds[1];
  {
    UniqueFd first(a);
    UniqueFd moved(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(moved.get(), a);
    UniqueFd target(b);
    // Taking another descriptor closes the one held before.
    target = std::move(moved);
    EXPECT_FALSE(is_open(b));
    EXPECT_TRUE(is_open(a));
    EXPECT_EQ(target.get(), a);
  }
  // The end of the block destroyed three objects, of which only `target` still held a descriptor.
  EXPECT_FALSE(is_open(a));

  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    UniqueFd kept(fds[0]);
    // After release the number belongs to the test again: it outlives the block, and `last` takes
    // it over below so that it is closed after all.
    EXPECT_EQ(kept.release(), fds[0]);
    EXPECT_FALSE(kept);
    UniqueFd other(fds[1]);
    other.reset();
    EXPECT_FALSE(is_open(fds[1]));
    EXPECT_EQ(other.close(), 0);  // nothing held: nothing to report
  }
  EXPECT_TRUE(is_open(fds[0]));
  UniqueFd last(fds[0]);
  EXPECT_EQ(last.close(), 0);
  EXPECT_FALSE(is_open(fds[0]));
  EXPECT_FALSE(last.valid());
}

TEST(OsTest, SocketsAreCloseOnExecAndNonBlockingFromTheStart) {
  struct Case {
    int family, type, protocol;
  };
  for (const Case& c : {Case{AF_UNIX, SOCK_STREAM, 0}, Case{AF_INET, SOCK_STREAM, IPPROTO_TCP},
                        Case{AF_INET6, SOCK_DGRAM, 0}}) {
    SCOPED_TRACE(testing::Message() << "family " << c.family << " type " << c.type);
    const auto fd = open_socket(c.family, c.type, c.protocol);
    ASSERT_TRUE(fd.ok()) << fd.error().message;
    ASSERT_TRUE(fd->valid());
    EXPECT_TRUE(close_on_exec(fd->get()));
    EXPECT_TRUE(non_blocking(fd->get()));
  }
  // A refusal by the kernel must come back as the same error that os_error builds from its errno.
  const auto refused = open_socket(AF_UNIX, 0x7777, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), os_error(EINVAL));
}

TEST(OsTest, AcceptedConnectionsAreCloseOnExecAndNonBlocking) {
  const std::string path = scratch_path("accept.sock");
  ::unlink(path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because the terminating zero must fit as well; the copy below takes size() + 1
  // bytes for it.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const UniqueFd listener = std::move(open_socket(AF_UNIX, SOCK_STREAM, 0)).value();
  ASSERT_TRUE(listener.valid());
  // Binding creates the socket file and fails with EADDRINUSE if the path exists, hence the unlink
  // beforehand.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);

  // None waiting is no failure.
  const auto none = accept_connection(listener.get());
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_FALSE(none->valid());

  // Connecting to a local listener with room in its queue completes before anyone accepts, so one
  // thread can play both sides.
  const UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const auto conn = accept_connection(listener.get());
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  ASSERT_TRUE(conn->valid());
  EXPECT_TRUE(close_on_exec(conn->get()));
  EXPECT_TRUE(non_blocking(conn->get()));
  ::unlink(path.c_str());
}

TEST(OsTest, ListenerQueueReadsFullOnlyWhileNobodyAccepts) {
  const std::string path = scratch_path("queue.sock");
  ::unlink(path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const UniqueFd listener = std::move(open_socket(AF_UNIX, SOCK_STREAM, 0)).value();
  ASSERT_TRUE(listener.valid());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  struct stat file {};
  // The lookup goes by device and inode, which exist only now that bind has made the file.
  ASSERT_EQ(::lstat(path.c_str(), &file), 0);
  // Bound but not listening: no such listener.
  EXPECT_EQ(local_listener_full(file), std::nullopt);
  // With a backlog of 2 and nothing queued, 0 > 2 is false: the listener is found and has room.
  ASSERT_EQ(::listen(listener.get(), 2), 0);
  EXPECT_EQ(local_listener_full(file), false);

  // Connections closed at once stay queued as well.
  std::vector<UniqueFd> held;
  // The backlog of 2 admits three connections, as a connect is refused only once more than 2 wait.
  // So k = 0, 1 and 2 succeed and k = 3 fails; the bound of 10 stops a loop that never meets a
  // refusal.
  for (int k = 0;; ++k) {
    ASSERT_LT(k, 10);
    // Non-blocking clients matter here: on a full queue a blocking connect would wait, whereas
    // this one fails with EAGAIN.
    UniqueFd c = std::move(open_socket(AF_UNIX, SOCK_STREAM, 0)).value();
    if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    // Even ones are held open, while odd ones close as `c` leaves scope, so the queue holds both
    // kinds.
    if (k % 2 == 0) held.push_back(std::move(c));
  }
  EXPECT_EQ(local_listener_full(file), true);
  held.clear();
  EXPECT_EQ(local_listener_full(file), true);
  // Taking one connection leaves two waiting, and 2 > 2 is false. The accepted descriptor is
  // closed at the end of the statement.
  ASSERT_TRUE(accept_connection(listener.get())->valid());
  EXPECT_EQ(local_listener_full(file), false);

  // Another file is not this listener.
  ::unlink(path.c_str());
  // The listener is still open and keeps the unlinked socket's inode in use, so the new file at
  // this path cannot get the same inode number.
  std::ofstream(path) << "x";
  ASSERT_EQ(::lstat(path.c_str(), &file), 0);
  EXPECT_EQ(local_listener_full(file), std::nullopt);
  ::unlink(path.c_str());
}

TEST(OsTest, RenamesSwapOrNeverReplace) {
  const std::string a = scratch_path("rename.a");
  const std::string b = scratch_path("rename.b");
  ::unlink(a.c_str());
  ::unlink(b.c_str());
  std::ofstream(a) << "a";
  // Only `a` exists, and a swap needs both entries.
  EXPECT_EQ(rename_exchange(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  // With `b` free the move succeeds and leaves `a` free. The next line makes a new `a`, so both
  // names are taken and the contents tell the two files apart.
  ASSERT_EQ(rename_noreplace(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str()), 0);
  std::ofstream(a) << "new a";
  EXPECT_EQ(rename_noreplace(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  // The refused move changed nothing, so `b` still held "a" and `a` held "new a"; the swap turns
  // that round.
  ASSERT_EQ(rename_exchange(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str()), 0);
  std::ifstream ia(a), ib(b);
  std::string ta, tb;
  std::getline(ia, ta);
  std::getline(ib, tb);
  EXPECT_EQ(ta, "a");
  EXPECT_EQ(tb, "new a");
  ::unlink(a.c_str());
  ::unlink(b.c_str());
}

TEST(OsTest, SendToAGonePeerFailsWithEpipeInsteadOfASignal) {
  // The default action of SIGPIPE ends the process: surviving is the test.
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // The runner may have started this process with SIGPIPE ignored, which would let a plain send
  // pass too. The old action is put back at the end.
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd mine(sv[0]);
  // The temporary takes the other end and closes it, so the peer is gone before the send.
  UniqueFd(sv[1]).reset();
  const char byte = 'x';
  errno = 0;
  EXPECT_EQ(send_no_signal(mine.get(), &byte, 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(OsTest, ThreadNameAndModificationTime) {
  std::string seen;
  // A thread of its own takes the name, so the test's thread keeps the one it had. The join makes
  // `seen` complete before it is read.
  std::thread([&seen] {
    name_current_thread("log_cleanup");
    // The entries under /proc/self/task are named by kernel thread id, which is not the value
    // pthread_self gives.
    const long tid = ::syscall(SYS_gettid);
    seen = read_file("/proc/self/task/" + std::to_string(tid) + "/comm");
  }).join();
  EXPECT_EQ(seen, "log_cleanup\n");

  const std::string path = scratch_path("mtime");
  { std::ofstream(path) << "x"; }
  // The first entry is the access time and the second the modification time. They differ, so
  // returning the wrong one would show, and the nanoseconds show that nothing is rounded to
  // seconds.
  const timespec times[2] = {{1000, 0}, {1234567890, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const timespec m = modification_time(st);
  EXPECT_EQ(m.tv_sec, 1234567890);
  EXPECT_EQ(m.tv_nsec, 123456789);
  ::unlink(path.c_str());
}

// Restores the signal state the spawn test changes.
class SignalStateGuard {
 public:
  // A null new action or mask makes these calls only report the current state.
  SignalStateGuard() {
    ::sigaction(SIGPIPE, nullptr, &pipe_);
    ::sigaction(SIGUSR1, nullptr, &usr1_);
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
  }
  ~SignalStateGuard() {
    ::sigaction(SIGPIPE, &pipe_, nullptr);
    ::sigaction(SIGUSR1, &usr1_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }

 private:
  struct sigaction pipe_ {};
  struct sigaction usr1_ {};
  sigset_t mask_{};
};

TEST(OsTest, ChildrenStartWithDefaultSignalsAndNoneBlocked) {
  // Must come before the changes below, as it saves the state it finds; its destructor restores
  // that even when an ASSERT leaves the test early.
  SignalStateGuard guard;
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGUSR1, SIG_IGN);
  // Ignored and blocked signals are both set up because both would otherwise pass through to the
  // child. Handlers need no such check, since exec drops them.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);

  // With sh -c, the argument after the script becomes its $0, so the path reaches the redirection
  // without being pasted into the script text.
  const std::string out = scratch_path("signals");
  // exec keeps the shell's ignored and blocked sets, so grep reports what the
  // child was started with.
  const auto child = spawn_process(
      {"/bin/sh",
       false,
       {"sh", "-c", "exec grep -E '^Sig(Blk|Ign):' /proc/self/status > \"$0\"", out}});
  ASSERT_TRUE(child.ok()) << child.error().message;
  const int status = wait_for(*child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Signals 32 and 33 belong to the C library, which no program can reset; an
  // environment that ignores them passes that on to every child.
  constexpr uint64_t kLibrarySignals = (uint64_t{1} << 31) | (uint64_t{1} << 32);
  // In these masks signal n is bit n - 1, hence bits 31 and 32 above for signals 32 and 33.
  // SIGPIPE, number 13, would show as 0x1000 if the child still ignored it.
  uint64_t blk = 0, ign = 0;
  // grep prints the lines in the order of the status file, SigBlk before SigIgn, and the result 2
  // confirms that both were read.
  ASSERT_EQ(
      std::sscanf(read_file(out).c_str(), "SigBlk:\t%" SCNx64 "\nSigIgn:\t%" SCNx64, &blk, &ign),
      2);
  EXPECT_EQ(blk & ~kLibrarySignals, 0u);
  EXPECT_EQ(ign & ~kLibrarySignals, 0u);
  ::unlink(out.c_str());
}

TEST(OsTest, SpawnSearchesPathOnlyWhenAskedAndReportsFailures) {
  // A file that no one may run: even the superuser runs only what has an
  // execute bit.
  const std::string not_a_program = scratch_path("not_a_program");
  // The script would exit with 0 if it ran, so the refusal comes from its mode alone; chmod sets
  // that mode whatever the umask.
  std::ofstream(not_a_program) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(::chmod(not_a_program.c_str(), 0644), 0);
  struct Case {
    SpawnSpec spec;
    int error;  // 0: the child runs and exits with status 0
    // Read only when `error` is not 0, so its value in the first case has no effect.
    ErrorCode code;
  };
  const Case cases[] = {
      {{"true", true, {"true"}}, 0, ErrorCode::kUnknown},
      {{"true", false, {"true"}}, ENOENT, ErrorCode::kNotFound},  // a name is not a path
      {{"/nonexistent/program", false, {"program"}}, ENOENT, ErrorCode::kNotFound},
      {{not_a_program, false, {"not_a_program"}}, EACCES, ErrorCode::kPermissionDenied},
      {{"/bin/true", false, {}}, EINVAL, ErrorCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec.program);
    const auto child = spawn_process(c.spec);
    // A failed start leaves no child to wait for, so these cases end here.
    if (c.error != 0) {
      ASSERT_FALSE(child.ok());
      EXPECT_EQ(child.error().code, c.code);
      EXPECT_EQ(child.error().message, os_error_text(c.error));
      continue;
    }
    ASSERT_TRUE(child.ok()) << child.error().message;
    ASSERT_GT(*child, 0);
    const int status = wait_for(*child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ::unlink(not_a_program.c_str());
}

// In this child no descriptor is left below its limit, as in a service whose
// connections use it up: a socket is refused, and so is a waiting connection,
// both as resource exhaustion. With room again, the connection is taken.
// 0 when all went so, or the number of the step that did not.
int without_descriptors(const std::string& path) {
  // Failures are returned as numbers because a failed assertion in the forked child would not
  // reach the parent's test result. Steps 1 to 4 are the behaviour under test, 10 to 13 the
  // preparation.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  auto listener = open_socket(AF_UNIX, SOCK_STREAM, 0);
  if (!listener ||
      ::bind(listener->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener->get(), 4) != 0)
    return 10;
  // Connected before the limit drops: the waiting connection needs no descriptor of its own until
  // it is accepted.
  const UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return 11;
  // Formatted while there is room: the first look of the undefined-behaviour
  // sanitizer at a type behind a virtual call opens a pipe, which it could not
  // with no descriptor left.
  const Error exhausted = os_error(EMFILE);
  // dup gives the lowest free number, so all below it are taken. If 0 to 4 are open it gives 5,
  // and a limit of 5 then allows just 0 to 4, leaving no room.
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Only the soft limit is lowered; the hard one stays, so the process may raise it again without
  // privileges.
  const rlim_t usual = lim.rlim_cur;
  lim.rlim_cur = static_cast<rlim_t>(lowest_free);
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 12;
  auto socket = open_socket(AF_INET, SOCK_STREAM, 0);
  if (socket.ok() || socket.error() != exhausted) return 1;
  if (exhausted.code != ErrorCode::kResourceExhausted) return 2;
  auto refused = accept_connection(listener->get());
  if (refused.ok() || refused.error() != exhausted) return 3;
  lim.rlim_cur = usual;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 13;
  // The refused accept left the connection in the queue, so it is still there to be taken.
  auto taken = accept_connection(listener->get());
  if (!taken.ok() || !taken->valid()) return 4;
  return 0;
}

TEST(OsTest, OutOfDescriptorsIsResourceExhaustion) {
  const std::string path = scratch_path("nofile.sock");
  ::unlink(path.c_str());
  // The lowered limit applies to the child alone, and _Exit ends it without running the test
  // framework's remaining code or exit handlers.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) std::_Exit(without_descriptors(path));
  const int status = wait_for(child);
  ::unlink(path.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(OsTest, DetachedThreadRunsItsBody) {
  // Shared with the thread, which may still be inside set_value when the test returns; the copy in
  // the lambda keeps the promise alive until then.
  auto ran = std::make_shared<std::promise<std::thread::id>>();
  std::future<std::thread::id> id = ran->get_future();
  spawn_detached([ran] { ran->set_value(std::this_thread::get_id()); });
  // The wait is bounded so that a body that never runs fails the test instead of hanging it.
  ASSERT_EQ(id.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_NE(id.get(), std::this_thread::get_id());
}

// Drops to an account with no room for another process or thread, then asks
// for a thread: the system, not the test, refuses it.
void spawn_without_room_for_a_thread() {
  // The process limit does not bind a privileged user, so the account is dropped too. Groups go
  // before the user id, because after setresuid the process may no longer change them.
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0 || ::setgroups(0, nullptr) != 0 ||
      ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
    std::fprintf(stderr, "cannot drop to the unprivileged account\n");
    std::_Exit(3);
  }
  // Each wrong outcome has its own status: 3 if the drop failed, 4 if the thread ran, 5 if
  // spawn_detached returned. None of them is the SIGABRT the test expects.
  spawn_detached([] { std::_Exit(4); });
  std::_Exit(5);
}

TEST(OsDeathTest, ThreadThatCannotStartIsFatal) {
  // This style runs the test binary afresh for the child rather than continuing from a bare fork,
  // which matters when earlier tests may have left threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(spawn_without_room_for_a_thread(), testing::KilledBySignal(SIGABRT),
              "failed to spawn thread");
}

}  // namespace
}  // namespace wyt_common::os
