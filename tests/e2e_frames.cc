/*
 * Socket helpers that send and receive length-prefixed frames. The header is little-endian: its
 * low two bits hold the header length minus one, the rest the payload size, so one byte tells the
 * receiver how much more to read.
 */
#include "tests/e2e_frames.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace e2e {

bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string frame(const std::string& payload) {
  std::string out;
  out.reserve(payload.size() + 4);
  uint64_t n = payload.size();
  // For 100 payload bytes len is 2 and h is 100 * 4 + 1 = 0x191, sent as 91 01. Four bytes leave
  // 30 bits for the size.
  int len = n <= 0x3F ? 1 : n <= 0x3FFF ? 2 : n <= 0x3FFFFF ? 3 : 4;
  uint64_t h = (n << 2) | static_cast<uint64_t>(len - 1);
  for (int i = 0; i < len; ++i) out.push_back(static_cast<char>((h >> (8 * i)) & 0xFF));
  out.append(payload);
  return out;
}

// Here n is the wanted total size of `into`, counting bytes already there. Gives 1 when reached, 0
// at the end of the stream, -1 on timeout or error. The timeout restarts with every poll.
int read_exact(int fd, std::string& into, size_t n, int timeout_ms) {
  while (into.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return -1;
    char buf[65536];
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - into.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == ECONNRESET ? 0 : -1;
    if (got == 0) return 0;
    into.append(buf, static_cast<size_t>(got));
  }
  return 1;
}

std::string recv_frame(int fd, int timeout_ms) {
  std::string head;
  int r = read_exact(fd, head, 1, timeout_ms);
  if (r == 0) return "closed";
  if (r < 0) return "timeout";
  size_t len = (static_cast<uint8_t>(head[0]) & 3) + 1;
  // Keeps the first byte and reads only the len - 1 that follow.
  r = read_exact(fd, head, len, timeout_ms);
  if (r <= 0) return r == 0 ? "closed" : "timeout";
  uint64_t h = 0;
  for (size_t i = 0; i < len; ++i)
    h |= static_cast<uint64_t>(static_cast<uint8_t>(head[i])) << (8 * i);
  std::string body;
  r = read_exact(fd, body, h >> 2, timeout_ms);
  if (r <= 0) return r == 0 ? "closed" : "timeout";
  return "recv " + body;
}

int connect_to(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, which callers print.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace e2e
