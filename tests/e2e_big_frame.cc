// A user-side client for the end-to-end memory tests: it sends one large frame
// of a given shape and prints what came back.
//
//   e2e_big_frame SOCKET SHAPE BYTES
//   shapes: tag-first      RemoveTrustedDevices, "t" before "c", many empty elements
//           content-first  the same with "c" before "t"
//           sync           SyncConfig replacing both records, Config2 holding
//                          many short options
//           sync-content-first  the same with "c" before "t"
//           sync-other     as sync, every option holding "v": a record of the
//                          same size that differs from it
//           sync-wide, sync-wide-other  as sync and sync-other, every option
//                          holding 64 bytes ("a" or "b" repeated)
//   prints "recv <text>" for a reply, "closed" when the service ended the
//   connection, or "timeout".
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string header(uint64_t n) {
  std::string out;
  int len = n <= 0x3F ? 1 : n <= 0x3FFF ? 2 : n <= 0x3FFFFF ? 3 : 4;
  uint64_t h = (n << 2) | static_cast<uint64_t>(len - 1);
  for (int i = 0; i < len; ++i) out.push_back(static_cast<char>((h >> (8 * i)) & 0xFF));
  return out;
}

// A JSON array of `bytes` bytes at least: "[" and as many `element`s as fit.
std::string elements(const std::string& element, size_t bytes) {
  std::string out = "[";
  out.reserve(bytes + element.size() + 2);
  while (out.size() < bytes) {
    if (out.size() > 1) out.push_back(',');
    out += element;
  }
  out.push_back(']');
  return out;
}

std::string payload(const std::string& shape, size_t bytes) {
  if (shape == "tag-first")
    return R"({"t":"RemoveTrustedDevices","c":)" + elements(R"("")", bytes) + "}";
  if (shape == "content-first")
    return R"({"c":)" + elements(R"("")", bytes) + R"(,"t":"RemoveTrustedDevices"})";
  if (shape == "sync" || shape == "sync-content-first" || shape == "sync-other" ||
      shape == "sync-wide" || shape == "sync-wide-other") {
    const std::string value = shape == "sync-other"        ? "v"
                              : shape == "sync-wide"       ? std::string(64, 'a')
                              : shape == "sync-wide-other" ? std::string(64, 'b')
                                                           : "";
    std::string options = "{";
    options.reserve(bytes + 128);
    char key[128];
    for (unsigned k = 0; options.size() < bytes; ++k) {
      std::snprintf(key, sizeof key, "%s\"k%08x\":\"%s\"", k ? "," : "", k, value.c_str());
      options += key;
    }
    options += "}";
    const std::string records =
        R"([{},{"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"",)"
        R"("trusted_devices":"","socks":null,"options":)" +
        options + "}]";
    if (shape != "sync-content-first") return R"({"t":"SyncConfig","c":)" + records + "}";
    return R"({"c":)" + records + R"(,"t":"SyncConfig"})";
  }
  return {};
}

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

// 1 = got the bytes, 0 = closed, -1 = timeout or error.
int read_exact(int fd, std::string& into, size_t n) {
  while (into.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) return -1;
    char buf[4096];
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - into.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == ECONNRESET ? 0 : -1;
    if (got == 0) return 0;
    into.append(buf, static_cast<size_t>(got));
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::signal(SIGPIPE, SIG_IGN);
  const std::string body = payload(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (body.empty()) return 2;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::printf("connect-failed %s\n", std::strerror(errno));
    return 1;
  }
  // A refused frame may be refused before all of it is written.
  write_all(fd, header(body.size()) + body);
  std::string head;
  int r = read_exact(fd, head, 1);
  if (r == 1) {
    const size_t len = (static_cast<uint8_t>(head[0]) & 3) + 1;
    r = read_exact(fd, head, len);
    if (r == 1) {
      uint64_t h = 0;
      for (size_t i = 0; i < len; ++i)
        h |= static_cast<uint64_t>(static_cast<uint8_t>(head[i])) << (8 * i);
      std::string reply;
      r = read_exact(fd, reply, h >> 2);
      if (r == 1) std::printf("recv %s\n", reply.c_str());
    }
  }
  if (r == 0) std::printf("closed\n");
  if (r < 0) std::printf("timeout\n");
  ::close(fd);
  return 0;
}
