/*
 * Makes Linux calls for sockets, renames, threads and child processes. A new descriptor goes
 * straight into a UniqueFd, so an early return closes it. The listener query sends one dump
 * request over netlink and reads records until the end marker, giving no answer if a step fails. A
 * child is started through posix_spawn, with its signal attributes prepared beforehand and
 * released on return.
 */
#include "libs/wyt_common/src/base/os.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "libs/wyt_common/src/base/errno_text.h"
#include "libs/wyt_common/src/base/runtime.h"

// Passed to posix_spawn as it stands, which is how a child gets this process's environment.
extern char** environ;

namespace wyt_common::os {

Result<UniqueFd> open_socket(int family, int type, int protocol) {
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
  if (!fd) return os_error(errno);
  return fd;
}

// A successful Result may hold an empty descriptor, so a caller tests the Result first and then
// the descriptor. EINTR is not retried here.
Result<UniqueFd> accept_connection(int listener) {
  UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (fd) return fd;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return UniqueFd();
  return os_error(errno);
}

// Passes the result of send through: on a non-blocking descriptor it may be fewer bytes than
// `len`, or -1 with EAGAIN.
ssize_t send_no_signal(int fd, const void* data, size_t len) {
  return ::send(fd, data, len, MSG_NOSIGNAL);
}

void name_current_thread(const char* name) { (void)pthread_setname_np(pthread_self(), name); }

timespec modification_time(const struct stat& st) { return st.st_mtim; }

int rename_exchange(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat2(from_dir, from, to_dir, to, RENAME_EXCHANGE);
}

int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}

std::optional<bool> local_listener_full(const struct stat& socket_file) {
  // The kernel's socket diagnostics list every listening local socket with the
  // file it is bound to and its queue; the one bound to this file is looked for.
  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return std::nullopt;
  struct {
    nlmsghdr head;
    unix_diag_req req;
  } ask{};
  constexpr unsigned kListening = 10;  // the kernel's TCP_LISTEN state
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // A dump asks for all matching sockets, so the answer is a series of records closed by
  // NLMSG_DONE.
  ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.head.nlmsg_seq = 1;
  ask.req.sdiag_family = AF_UNIX;
  // One bit per state: 1 << 10 is 0x400, which limits the dump to listening sockets.
  ask.req.udiag_states = 1u << kListening;
  ask.req.udiag_show = UDIAG_SHOW_VFS | UDIAG_SHOW_RQLEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof ask))
    return std::nullopt;
  // The device as the kernel writes it in these records.
  const auto dev =
      static_cast<uint32_t>((major(socket_file.st_dev) << 20) | minor(socket_file.st_dev));
  // Narrowed to the 32 bits of the record's inode field, or the two could not compare equal for
  // larger numbers. The device above is packed likewise: 8:1 becomes 0x800001.
  const auto ino = static_cast<uint32_t>(socket_file.st_ino);
  // Stays empty until a record matches, so reaching the end of the dump without one means no such
  // listener.
  std::optional<bool> full;
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    // The netlink socket is blocking, so this waits for the answer. One datagram may carry several
    // records, and the dump may take several datagrams.
    ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return full;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
        continue;
      auto* msg = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
      // What remains of the record after its header and fixed part; RTA_NEXT counts it down as the
      // attributes are walked.
      int attr_len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
      bool bound_here = false;
      std::optional<bool> queue_full;
      for (auto* a = reinterpret_cast<rtattr*>(msg + 1); RTA_OK(a, attr_len);
           a = RTA_NEXT(a, attr_len)) {
        if (a->rta_type == UNIX_DIAG_VFS && RTA_PAYLOAD(a) >= sizeof(unix_diag_vfs)) {
          unix_diag_vfs vfs;
          std::memcpy(&vfs, RTA_DATA(a), sizeof vfs);
          bound_here = vfs.udiag_vfs_ino == ino && vfs.udiag_vfs_dev == dev;
        } else if (a->rta_type == UNIX_DIAG_RQLEN && RTA_PAYLOAD(a) >= sizeof(unix_diag_rqlen)) {
          unix_diag_rqlen q;
          std::memcpy(&q, RTA_DATA(a), sizeof q);
          // A connect is refused once more are waiting than the backlog allows.
          queue_full = q.udiag_rqueue > q.udiag_wqueue;
        }
      }
      // Judged after the whole attribute list, since the file and the queue arrive as separate
      // attributes. A record lacking either one leaves the answer as it was.
      if (bound_here && queue_full) full = queue_full;
    }
  }
}

namespace {

// The attributes that give a child default signal actions and an empty mask.
class SpawnAttributes {
 public:
  // error_ must be declared before initialised_, because members are initialised in declaration
  // order and the second reads the first.
  SpawnAttributes() : error_(posix_spawnattr_init(&attr_)), initialised_(error_ == 0) {}
  ~SpawnAttributes() {
    if (initialised_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // 0, or the error number of the first step that failed.
  int apply_signal_policy() {
    // The constructor has no return value, so a failed init is reported here, before the
    // attributes are touched.
    if (error_ != 0) return error_;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if ((error_ = posix_spawnattr_setsigdefault(&attr_, &all)) != 0) return error_;
    if ((error_ = posix_spawnattr_setsigmask(&attr_, &none)) != 0) return error_;
    // The two sets take effect only through these flags. An exec by itself resets handled signals
    // but keeps ignored and blocked ones.
    error_ = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    return error_;
  }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int error_;
  // Kept apart from error_, which a later step may overwrite: attributes that were initialised
  // must be destroyed even if setting them failed.
  bool initialised_;
};

}  // namespace

Result<pid_t> spawn_process(const SpawnSpec& spec) {
  if (spec.argv.empty()) return os_error(EINVAL);
  SpawnAttributes attr;
  if (const int error = attr.apply_signal_policy(); error != 0) return os_error(error);
  // posix_spawn takes pointers to non-const characters, so they point into a copy. `args` must not
  // change once its pointers are taken.
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Both calls return the error number themselves, so errno is not consulted.
  const int error =
      spec.search_path
          ? posix_spawnp(&pid, spec.program.c_str(), nullptr, attr.get(), argv.data(), environ)
          : posix_spawn(&pid, spec.program.c_str(), nullptr, attr.get(), argv.data(), environ);
  if (error != 0) return os_error(error);
  return pid;
}

namespace detail {
// Defined here so that the spawn_detached template in the header does not need runtime.h.
void thread_start_failed() { runtime::fatal("failed to spawn thread"); }
}  // namespace detail

}  // namespace wyt_common::os
