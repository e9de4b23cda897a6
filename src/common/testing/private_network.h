// A network namespace of its own for a test that needs addresses this machine
// does not have, such as a global IPv6 address on the loopback device. Only
// root can make one, and CI runs as root. The namespace is made in a forked
// child, so the test process keeps its own network.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ipv6.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace libtessarel::common::testing {

// Brings the loopback device of the caller's network namespace up and gives it
// `address`/`prefix`, with ioctls, so that no outside tool is needed. Returns
// once a datagram socket connected towards `towards` leaves from `address`;
// otherwise an error text.
inline std::optional<std::string> add_loopback_address(const char* address, int prefix,
                                                       const char* towards) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq up{};
  std::strncpy(up.ifr_name, "lo", IFNAMSIZ - 1);
  bool up_ok = ::ioctl(fd, SIOCGIFFLAGS, &up) == 0;
  if (up_ok) {
    up.ifr_flags |= IFF_UP;
    up_ok = ::ioctl(fd, SIOCSIFFLAGS, &up) == 0;
  }
  if (!up_ok) {
    const std::string e = std::string("bringing lo up: ") + std::strerror(errno);
    ::close(fd);
    return e;
  }
  // Without duplicate-address detection the address is usable at once
  // (sysctl files under /proc/sys/net belong to the reader's namespace).
  for (const char* f :
       {"/proc/sys/net/ipv6/conf/lo/accept_dad", "/proc/sys/net/ipv6/conf/default/accept_dad"}) {
    const int s = ::open(f, O_WRONLY | O_CLOEXEC);
    if (s >= 0) {
      (void)!::write(s, "0", 1);
      ::close(s);
    }
  }
  in6_ifreq a{};
  if (::inet_pton(AF_INET6, address, &a.ifr6_addr) != 1) {
    ::close(fd);
    return std::string("not an IPv6 address: ") + address;
  }
  a.ifr6_prefixlen = static_cast<uint32_t>(prefix);
  a.ifr6_ifindex = static_cast<int>(::if_nametoindex("lo"));
  if (::ioctl(fd, SIOCSIFADDR, &a) != 0) {
    const std::string e = std::string("adding the address: ") + std::strerror(errno);
    ::close(fd);
    return e;
  }
  ::close(fd);

  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(3478);
  ::inet_pton(AF_INET6, towards, &to.sin6_addr);
  // A fresh socket for every look: a connected datagram socket keeps the source
  // address it was first given, which is ::1 while the new address is not yet
  // chosen.
  std::string last = "never tried";
  for (int i = 0; i < 500; ++i) {
    const int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::string("socket: ") + std::strerror(errno);
    sockaddr_in6 local{};
    socklen_t len = sizeof local;
    const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    const int err = errno;
    const bool named =
        connected && ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0;
    ::close(s);
    if (named && std::memcmp(&local.sin6_addr, &a.ifr6_addr, sizeof a.ifr6_addr) == 0)
      return std::nullopt;
    char text[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET6, &local.sin6_addr, text, sizeof text);
    last = connected ? std::string("leaves from ") + text
                     : std::string("connect: ") + std::strerror(err);
    ::usleep(10000);
  }
  return "the address never became the source towards " + std::string(towards) + " (" + last + ")";
}

// What became of a body run in a namespace of its own.
struct PrivateNetworkRun {
  bool made = false;  // false: the namespace could not be made (not root)
  int status = -1;    // the body's result; 128 + n for a child ended by signal n
};

// Runs `body` in a forked child inside a fresh network namespace whose
// loopback device is up and also holds `address`/`prefix` (`towards` as in
// add_loopback_address). The child reports a failed set-up on standard error
// and ends with status 1; `body` returns the child's exit status. The child
// has only the forking thread: `body` must not need a lock that another
// thread could have held at the fork, so callers fork before they start any.
inline PrivateNetworkRun run_in_private_network(const char* address, int prefix,
                                                const char* towards,
                                                const std::function<int()>& body) {
  constexpr int kNoNamespace = 77;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(kNoNamespace);
    if (const auto failed = add_loopback_address(address, prefix, towards)) {
      std::fprintf(stderr, "private network set-up: %s\n", failed->c_str());
      std::fflush(stderr);
      ::_exit(1);
    }
    const int status = body();
    std::fflush(nullptr);
    ::_exit(status);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) return {};
  if (WIFSIGNALED(status)) return {true, 128 + WTERMSIG(status)};
  return {true, WEXITSTATUS(status)};
}

}  // namespace libtessarel::common::testing
